/*
 * Builds an ffmpeg command that renders a demo clip from a speech recording. The picture and the
 * background sound are generated by ffmpeg, so the recording is the one input file.
 */
#include "testing/demo_video.h"

#include <fmt/format.h>

#include "pipeline/ffmpeg.h"

namespace tovu::testing {

// mod(t,0.5) restarts the decay every half second: each chord starts at full level and fades to
// exp(-2), about 0.14 of it. Three sines scaled by 0.05 stay within 0.15. The single quotes keep
// ffmpeg from reading the commas as filter separators.
const char kDemoBackground[] =
    "aevalsrc='0.05*exp(-4*mod(t,0.5))*(sin(2*PI*220*t)+sin(2*PI*277.2*t)+sin(2*PI*329.6*t))'"
    ":s=44100";

// The mix ends with its first input, the padded voice: 3 s of speech give 0.7 + 3 + 1 = 4.7 s.
// normalize=0 keeps amix from lowering the speech.
std::string demo_mix_graph(int speech, int background) {
  return fmt::format(
      "[{}:a]aresample=44100,adelay=700|700,apad=pad_dur=1[voice];"
      "[voice][{}:a]amix=inputs=2:duration=first:normalize=0[a]",
      speech, background);
}

// Input order matters: picture 0, speech 1, background 2, as the graph arguments and "0:v" assume.
// The picture has no end, so -shortest stops it with the audio.
Status<> make_demo_video(const std::filesystem::path& speech, const std::filesystem::path& video) {
  return pipeline::run_ffmpeg("ffmpeg", {"-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc2=size=320x240:rate=25",
                                         "-i",
                                         speech.string(),
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         kDemoBackground,
                                         "-filter_complex",
                                         demo_mix_graph(1, 2),
                                         "-map",
                                         "0:v",
                                         "-map",
                                         "[a]",
                                         "-shortest",
                                         "-c:v",
                                         "libx264",
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-c:a",
                                         "aac",
                                         video.string()});
}

}  // namespace tovu::testing
