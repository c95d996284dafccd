#pragma once

// A made-up English talk for the benchmarks: flite's voice, sentence after
// sentence with a pause between them, and the video the demo makes of it.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace tovu::bench {

// The words a made-up talk makes its sentences of: a subject, a verb and an
// object from twelve of each.
struct TalkWords {
  std::array<const char*, 12> subjects, verbs, objects;
};

// Sentence `i` of a talk over `words` as its subject, verb and object; the
// first 144 sentences are all different.
std::array<std::string, 3> sentence_parts(const TalkWords& words, size_t i);

// Speaks the talk with flite into a 16 kHz mono WAV file, sentence after
// sentence with `pause` seconds of digital silence before each but the first,
// until it lasts `seconds` (at least one sentence). The same length gives the
// same talk every time.
Status<> speak_talk(const std::filesystem::path& wav, double seconds, double pause);

// The demo's input video of a speech recording: a generated picture, the
// speech from 0.7 s on and a soft plucked-chord loop under it, in H.264 and
// AAC.
Status<> make_talk_video(const std::filesystem::path& speech, const std::filesystem::path& video);

// The background of that video alone under the speech, as 16 kHz mono,
// scaled by `gain`: what a separation into fixed shares of the mix leaves as
// the vocals.
Status<> mix_talk_background(const std::filesystem::path& speech, const std::filesystem::path& wav,
                             double gain);

}  // namespace tovu::bench
