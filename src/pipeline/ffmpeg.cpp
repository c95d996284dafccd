/*
 * Runs ffmpeg as a child process to extract, stretch, remux and probe media. Conversions go
 * through run_ffmpeg(), which turns a nonzero exit code into an error, while the probes and the
 * remux trial call spawn() directly and judge the output themselves. The real remux and its trial
 * share remux_args(), so the trial exercises the same stream mapping and codecs. Media paths given
 * as arguments pass through ffmpeg_path_arg() so that ffmpeg reads them as files.
 */
#include "pipeline/ffmpeg.h"

#include <fmt/format.h>

#include <locale.h>

#include <cctype>
#include <cstdlib>
#include <optional>

#include "common/atomic_file.h"
#include "common/text.h"
#include "platform/process.h"

namespace tovu::pipeline {
namespace {

// Limit on how much of ffmpeg's error output goes into an error message.
constexpr size_t kStderrChars = 2000;

// Fails only when the process could not be run. A nonzero exit code still comes back as a value,
// so callers that care must look at exit_code.
Result<platform::ProcessOutput> spawn(const std::filesystem::path& ffmpeg,
                                      const std::vector<std::string>& args) {
  auto r = platform::run_process(ffmpeg, args);
  if (!r)
    return error_with_context("spawning " + utf8_lossy(ffmpeg.string()), wrap_io_error(r.error()));
  return std::move(r).value();
}

// Decimal text of a double for the parsing rule "a piece that does not parse counts as 0".
double parse_piece(std::string_view piece) {
  // strtod_l needs a terminating NUL, which a view into a longer line lacks.
  std::string s(piece);
  if (s.empty()) return 0.0;
  // Only plain decimal forms count; strtod alone would also take hex, "inf" and "nan".
  for (char c : s) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E')) {
      return 0.0;
    }
  }
  // ffmpeg always prints "." as the decimal point, whatever locale the program
  // runs under; "C" never fails to open.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  char* end = nullptr;
  double v = strtod_l(s.c_str(), &end, c_locale);
  // The whole piece must be used up: "1.5e" passes the character check, but parsing stops before
  // the "e", so it counts as 0.
  return (end == s.c_str() + s.size()) ? v : 0.0;
}

}  // namespace

Status<> run_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args) {
  // "-y" overwrites an existing output instead of asking, and "-v error" keeps the banner and
  // statistics out of the text that a failure message quotes.
  std::vector<std::string> full = {"-y", "-v", "error"};
  full.insert(full.end(), args.begin(), args.end());
  TOVU_ASSIGN(auto out, spawn(ffmpeg, full));
  if (out.exit_code == 0) return {};
  std::string text = utf8_lossy(out.standard_error);
  return error_from_message("ffmpeg failed: " + std::string(utf8_prefix(text, kStderrChars)));
}

Status<> extract_audio(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                       const std::filesystem::path& output, uint32_t sample_rate,
                       uint32_t channels) {
  return run_ffmpeg(ffmpeg,
                    {"-i", ffmpeg_path_arg(input), "-vn", "-ar", std::to_string(sample_rate), "-ac",
                     std::to_string(channels), ffmpeg_path_arg(output)});
}

Status<> change_tempo(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                      const std::filesystem::path& output, double ratio) {
  // The ratio is a speed: 1.25 turns 10 seconds into 8.
  return run_ffmpeg(ffmpeg, {"-i", ffmpeg_path_arg(input), "-filter:a",
                             fmt::format("atempo={:.4f}", ratio), ffmpeg_path_arg(output)});
}

// The codec follows the container: WebM does not take AAC, and other extensions than those listed
// here get it.
std::string remux_audio_codec(const std::filesystem::path& output) {
  std::string ext = lower_extension(output);
  if (ext == "webm") return "libopus";
  if (ext == "mpg" || ext == "mpeg") return "mp2";
  return "aac";
}

namespace {

// The video of `video` as it is, with the sound of the second input (given by
// `sound_input`, its options and "-i" included), into `output_args`.
std::vector<std::string> remux_args(const std::filesystem::path& video,
                                    const std::vector<std::string>& sound_input,
                                    const std::filesystem::path& output,
                                    const std::vector<std::string>& output_args) {
  std::vector<std::string> args = {"-i", ffmpeg_path_arg(video)};
  args.insert(args.end(), sound_input.begin(), sound_input.end());
  // The "?" makes the video optional, so an input without any still maps, whereas the sound is
  // required. Video packets are copied, not encoded again.
  for (const char* a : {"-map", "0:v?", "-map", "1:a", "-c:v", "copy", "-c:a"}) args.push_back(a);
  args.push_back(remux_audio_codec(output));
  args.insert(args.end(), output_args.begin(), output_args.end());
  return args;
}

}  // namespace

Status<> remux_video(const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
                     const std::filesystem::path& audio, const std::filesystem::path& output) {
  return run_ffmpeg(
      ffmpeg, remux_args(video, {"-i", ffmpeg_path_arg(audio)}, output, {ffmpeg_path_arg(output)}));
}

Result<RemuxTrial> remux_trial(const std::filesystem::path& ffmpeg,
                               const std::filesystem::path& video,
                               const std::filesystem::path& output,
                               const std::filesystem::path& scratch_dir) {
  // The extension is carried over because ffmpeg chooses the container by the output's name.
  std::filesystem::path name = "format-check";
  name += output.extension();
  TOVU_ASSIGN(UniquePartFile trial, UniquePartFile::create(scratch_dir / name));
  // A tenth of a second, with silence for the dubbed sound.
  std::vector<std::string> args =
      remux_args(video, {"-f", "lavfi", "-t", "0.1", "-i", "anullsrc=r=44100:cl=stereo"}, output,
                 {"-t", "0.1", ffmpeg_path_arg(trial.path())});
  // Added here since the trial bypasses run_ffmpeg() to see the exit code and error text itself.
  // Of the two "-t" limits above, the first ends the otherwise endless silence and the second cuts
  // the copied video.
  args.insert(args.begin(), {"-y", "-v", "error"});
  TOVU_ASSIGN(auto out, spawn(ffmpeg, args));
  if (out.exit_code == 0) return RemuxTrial::kWritable;
  // Matches ffmpeg's own wording; a failure with any other text counts as refused.
  if (out.standard_error.find("Unable to find a suitable output format") != std::string::npos)
    return RemuxTrial::kUnknownFormat;
  return RemuxTrial::kRefused;
}

Result<MediaReport> probe_media(const std::filesystem::path& ffmpeg,
                                const std::filesystem::path& input) {
  // Mapped as extract_audio() maps it, into nothing.
  const std::string input_arg = ffmpeg_path_arg(input);
  // No "-v error" here, because the stream listing to be parsed is printed at the default level.
  // The exit code is not checked.
  TOVU_ASSIGN(auto out, spawn(ffmpeg, {"-hide_banner", "-i", input_arg, "-vn", "-t", "0", "-f",
                                       "null", "-"}));
  return parse_media_report(out.standard_error, input_arg);
}

// Uses the first line that starts with the key once trimmed, and gives null when there is none. A
// value such as "N/A" yields 0, not null.
std::optional<double> parse_duration_line(std::string_view standard_error) {
  std::string text = utf8_lossy(standard_error);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    constexpr std::string_view kKey = "Duration: ";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    value = trim_white_space(value.substr(0, value.find(',')));
    // Pieces fill from the hours on, and those not reached stay "0".
    std::string_view pieces[3] = {"0", "0", "0"};
    for (int i = 0; i < 3; ++i) {
      // The third piece takes all that is left, so a further colon makes it unparsable and thus 0.
      size_t colon = i < 2 ? value.find(':') : std::string_view::npos;
      pieces[i] = value.substr(0, colon);
      if (colon == std::string_view::npos) break;
      value = value.substr(colon + 1);
    }
    // "00:01:02.50" gives 0 * 3600 + 1 * 60 + 2.5 = 62.5 seconds.
    return (parse_piece(pieces[0]) * 3600.0 + parse_piece(pieces[1]) * 60.0) +
           parse_piece(pieces[2]);
  }
  return std::nullopt;
}

Result<double> probe_duration(const std::filesystem::path& ffmpeg,
                              const std::filesystem::path& media) {
  // With no output named, ffmpeg exits with an error even after describing the input, so only the
  // duration line decides.
  TOVU_ASSIGN(auto out, spawn(ffmpeg, {"-hide_banner", "-i", ffmpeg_path_arg(media)}));
  if (auto d = parse_duration_line(out.standard_error)) return *d;
  return error_from_message("no duration in ffmpeg output for " + utf8_lossy(media.string()));
}

std::string ffmpeg_path_arg(const std::filesystem::path& path) {
  std::string text = path.string();
  // ffmpeg reads "-x" as an option and "name:rest" as a protocol URL; a
  // relative path that looks like either is anchored to the current folder.
  if (path.is_relative() && (text.starts_with('-') || text.find(':') != std::string::npos)) {
    return "./" + text;
  }
  return text;
}

std::string lower_extension(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return "";
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".mkv" gives "", while "a.b.MKV" gives
  // "mkv".
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Judges by the name alone; the file is not opened.
bool is_video_path(const std::filesystem::path& path) {
  std::string ext = lower_extension(path);
  if (ext.empty() || !is_valid_utf8(ext)) return false;
  for (const char* v : {"mp4", "mkv", "mov", "avi", "m4v", "mpg", "wmv", "ts", "webm", "mpeg"}) {
    if (ext == v) return true;
  }
  return false;
}

}  // namespace tovu::pipeline
