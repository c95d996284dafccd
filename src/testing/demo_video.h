#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace tovu::testing {

// The demo's background, a soft plucked chord twice a second, as ffmpeg's
// lavfi source.
extern const char kDemoBackground[];

// ffmpeg's filter graph that puts input `speech`, from 0.7 s on and padded by
// a second, over input `background` into [a].
std::string demo_mix_graph(int speech, int background);

// The demo's input video of a speech recording, as scripts/demo.sh makes it:
// a generated picture, the speech from 0.7 s on and the background under it,
// in H.264 and AAC.
Status<> make_demo_video(const std::filesystem::path& speech, const std::filesystem::path& video);

}  // namespace tovu::testing
