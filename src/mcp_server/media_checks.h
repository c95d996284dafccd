#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "pipeline/media_report.h"

namespace tovu::mcp_server {

// Why `input` cannot be dubbed at all, told before any work: ffmpeg cannot
// read it, or it has no sound track. None when it can.
std::optional<std::string> input_media_problem(const pipeline::MediaReport& media,
                                               const std::filesystem::path& input);

// Why the dubbed copy of a video cannot be written as `output`, whose
// extension chooses its format: none, a format ffmpeg does not know, or one
// that cannot carry the input's streams as the remux copies them (the video
// is never re-encoded). Tried with ffmpeg in `scratch_dir`. None when it can.
Result<std::optional<std::string>> video_output_problem(const std::filesystem::path& ffmpeg,
                                                        const std::filesystem::path& input,
                                                        const std::filesystem::path& output,
                                                        const std::filesystem::path& scratch_dir,
                                                        const pipeline::MediaReport& media);

// The sound track the dubbing takes, as the user knows it: "sound track 2
// (eng, "Commentary")", counted among the input's sound tracks from 1.
std::string dubbed_track_name(const pipeline::MediaReport& media);

}  // namespace tovu::mcp_server
