#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pipeline/media_report.h"

namespace tovu::pipeline {

// Runs ffmpeg with "-y -v error" and the given arguments; a non-zero exit gives
// "ffmpeg failed: " and the first 2000 characters of its standard error.
Status<> run_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args);

// The sound track of `input` as 16-bit WAV at the given rate and channel count.
Status<> extract_audio(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                       const std::filesystem::path& output, uint32_t sample_rate,
                       uint32_t channels);

// Re-times a clip by `ratio` (above 1 is faster) without changing its pitch.
Status<> change_tempo(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                      const std::filesystem::path& output, double ratio);

// Copies the video stream of `video`, if it has one, and replaces its sound by
// `audio`, encoded with a codec the output's container accepts.
Status<> remux_video(const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
                     const std::filesystem::path& audio, const std::filesystem::path& output);

// What remux_trial() found about an output's format.
enum class RemuxTrial { kWritable, kUnknownFormat, kRefused };

// Whether remux_video() can write a file of `output`'s format from `video`:
// ffmpeg writes a tenth of a second of it, with silence in place of the dubbed
// sound, into a file of that format in `scratch_dir`, removed afterwards.
Result<RemuxTrial> remux_trial(const std::filesystem::path& ffmpeg,
                               const std::filesystem::path& video,
                               const std::filesystem::path& output,
                               const std::filesystem::path& scratch_dir);

// The streams of `input` and the one extract_audio() takes the sound from.
// Fails only when ffmpeg cannot be started; a file that is no media gives a
// report that says so.
Result<MediaReport> probe_media(const std::filesystem::path& ffmpeg,
                                const std::filesystem::path& input);

// The duration ffmpeg reports for a media file, in seconds.
Result<double> probe_duration(const std::filesystem::path& ffmpeg,
                              const std::filesystem::path& media);

bool is_video_path(const std::filesystem::path& path);

// The audio encoder for a remuxed video of this file name: Opus for WebM, MP2
// for MPEG-1 program streams, AAC for every other container.
std::string remux_audio_codec(const std::filesystem::path& output);

// The duration in the first "Duration: " line of ffmpeg's banner text.
std::optional<double> parse_duration_line(std::string_view standard_error);

// A path as an ffmpeg argument that ffmpeg takes as a plain file name.
std::string ffmpeg_path_arg(const std::filesystem::path& path);

// The lower-cased extension of the final file-name component ("" when it has none).
std::string lower_extension(const std::filesystem::path& path);

}  // namespace tovu::pipeline
