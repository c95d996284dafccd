#include "recogniser.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <type_traits>

namespace parakeet {
namespace {

namespace fs = std::filesystem;

// An error line in storage that needs no destructor: a trial child reads it
// from an exit handler, and exit() destroys the thread's objects before it
// runs those.
class DecoderError {
 public:
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  DecoderError& operator=(std::string_view line) {
    size_ = std::min(line.size(), sizeof text_);
    std::memcpy(text_, line.data(), size_);
    return *this;
  }
  operator std::string_view() const { return {text_, size_}; }

 private:
  char text_[1024];
  size_t size_ = 0;
};
static_assert(std::is_trivially_destructible_v<DecoderError>);

// pocketsphinx reports through one process-wide callback; its error lines are
// kept per thread so that a failing call can say why.
thread_local DecoderError tls_decoder_error;

void on_decoder_message(void*, err_lvl_t level, const char* format, ...) {
  if (level != ERR_ERROR && level != ERR_FATAL) return;
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::string line = buf;
  // Drop the source-location prefix: ERROR: "file.c", line 12: message
  if (auto at = line.find("\", line "); at != std::string::npos) {
    if (auto colon = line.find(": ", at); colon != std::string::npos) line.erase(0, colon + 2);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  // The first error names the file that failed; those after it only sum up
  // ("Failed to read acoustic model").
  if (tls_decoder_error.empty()) tls_decoder_error = line;
}

void route_decoder_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No log file and no configuration dump on standard error.
    err_set_logfp(nullptr);
    err_set_callback(on_decoder_message, nullptr);
  });
}

std::string with_decoder_reason(std::string text) {
  if (!tls_decoder_error.empty()) text.append(" (").append(tls_decoder_error).append(")");
  return text;
}

// The words of the model's noise dictionary: silences, sentence markers and
// noises, which are no spoken words.
std::unordered_set<std::string> read_fillers(const fs::path& noise_dict) {
  std::unordered_set<std::string> fillers{"<s>", "</s>", "<sil>"};
  std::ifstream in(noise_dict);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    if (fields >> word) fillers.insert(word);
  }
  return fillers;
}

// "read(2)" names the second pronunciation of "read".
std::string without_variant(const char* word) {
  std::string w = word;
  if (w.size() > 3 && w.back() == ')') {
    auto open = w.rfind('(');
    if (open != std::string::npos && open > 0 &&
        std::all_of(w.begin() + open + 1, w.end() - 1, [](char c) { return c >= '0' && c <= '9'; }))
      w.erase(open);
  }
  return w;
}

// A decoder over the model files, or null with the reason in tls_decoder_error.
// It adds no dither of its own: its noise source is shared by every decoder
// of the process (see add_dither). A `trial` decoder reads the mixture
// weights into memory, where their length is checked (mapped, a cut-off file
// is read past its end), and scores every senone on every frame, so that
// decoding reads all of the acoustic model and not only what a clip happens
// to reach.
ps_decoder_t* init_decoder(const fs::path& hmm, const fs::path& lm, const fs::path& dict,
                           int& frame_rate, bool trial = false) {
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                 "-dict", dict.c_str(), "-samprate", "16000", "-remove_silence",
                                 "no", "-dither", "no", nullptr);
  if (config == nullptr) return nullptr;
  if (trial) {
    cmd_ln_set_boolean_r(config, "-mmap", FALSE);
    cmd_ln_set_boolean_r(config, "-compallsen", TRUE);
  }
  ps_decoder_t* decoder = ps_init(config);
  frame_rate = cmd_ln_int32_r(config, "-frate");
  cmd_ln_free_r(config);
  return decoder;
}

// Decodes a second of a tone gliding through the speech band over noise.
// Loading alone leaves model data unread that decoding reads, and a damaged
// file can crash the decoder there.
bool decodes_a_trial_stretch(ps_decoder_t* decoder) {
  std::vector<int16_t> pcm(16000);
  uint32_t noise = 1;
  double phase = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    phase += 2 * M_PI * (200.0 + 3000.0 * t) / 16000.0;
    noise = noise * 1664525u + 1013904223u;
    const double hiss = (static_cast<double>(noise >> 16) / 32768.0 - 1.0) * 0.05;
    pcm[i] = static_cast<int16_t>((0.3 * std::sin(phase) + hiss) * 32767.0);
  }
  if (ps_start_utt(decoder) < 0) return false;
  if (ps_process_raw(decoder, pcm.data(), pcm.size(), FALSE, TRUE) < 0) return false;
  return ps_end_utt(decoder) >= 0;
}

int child_report_fd = -1;

// Runs first among the exit handlers of a trial child (it is registered last),
// so none of the host's own handlers run there.
void report_and_leave() {
  const std::string_view reason = tls_decoder_error;
  if (!reason.empty()) (void)!::write(child_report_fd, reason.data(), reason.size());
  ::_exit(1);
}

// pocketsphinx ends its process on some damaged model files (its fatal errors
// call exit), and may crash on others; a first load and a short decode in a
// child process show whether these files are such a case before the host
// loads them. On failure `reason` is " (why)" or empty.
bool loads_in_child(const fs::path& hmm, const fs::path& lm, const fs::path& dict,
                    std::string& reason) {
  reason.clear();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    reason = std::string(" (") + std::strerror(errno) + ")";
    return false;
  }
  std::fflush(nullptr);
  const pid_t host = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    child_report_fd = report[1];
    if (std::atexit(report_and_leave) != 0) ::_exit(2);
    // Nothing is left behind by a trial whose host is gone.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != host) ::_exit(2);
    int frame_rate = 0;
    ps_decoder_t* decoder = init_decoder(hmm, lm, dict, frame_rate, true);
    if (decoder == nullptr || !decodes_a_trial_stretch(decoder)) report_and_leave();
    ::_exit(0);
  }
  ::close(report[1]);
  if (child < 0) {
    reason = std::string(" (") + std::strerror(errno) + ")";
    ::close(report[0]);
    return false;
  }
  std::string said;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n > 0) {
      said.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (said.empty() && WIFSIGNALED(status)) said = std::string(strsignal(WTERMSIG(status)));
  if (!said.empty()) reason = " (" + said + ")";
  return false;
}

}  // namespace

void add_dither(int16_t* pcm, size_t count) {
  std::mt19937 noise(1);
  for (size_t i = 0; i < count; ++i) {
    if ((noise() >> 1) % 4 == 0 && pcm[i] < INT16_MAX) ++pcm[i];
  }
}

std::unique_ptr<Recogniser> Recogniser::open(const std::string& folder, std::string& error) {
  route_decoder_messages();
  tls_decoder_error.clear();
  const fs::path root = folder;
  const fs::path hmm = root / "en-us", lm = root / "en-us.lm.bin",
                 dict = root / "cmudict-en-us.dict";
  // pocketsphinx ends the process on some missing model files, so they are
  // checked before it sees them.
  std::error_code ec;
  for (const fs::path& need : {hmm / "mdef", hmm / "feat.params", hmm / "means", hmm / "variances",
                               hmm / "transition_matrices", hmm / "noisedict", lm, dict}) {
    if (!fs::is_regular_file(need, ec)) {
      error = "not a pocketsphinx model folder: " + folder + " (missing " +
              fs::relative(need, root, ec).string() + ")";
      return nullptr;
    }
  }
  if (!loads_in_child(hmm, lm, dict, error)) {
    error = "cannot load the pocketsphinx model in " + folder + error;
    return nullptr;
  }
  int frame_rate = 0;
  ps_decoder_t* decoder = init_decoder(hmm, lm, dict, frame_rate);
  if (decoder == nullptr) {
    error = with_decoder_reason("cannot load the pocketsphinx model in " + folder);
    return nullptr;
  }
  return std::unique_ptr<Recogniser>(
      new Recogniser(root, decoder, read_fillers(hmm / "noisedict"), frame_rate));
}

std::unique_ptr<Recogniser> Recogniser::another(std::string& error) const {
  tls_decoder_error.clear();
  int frame_rate = 0;
  ps_decoder_t* decoder = init_decoder(folder_ / "en-us", folder_ / "en-us.lm.bin",
                                       folder_ / "cmudict-en-us.dict", frame_rate);
  if (decoder == nullptr) {
    error = with_decoder_reason("cannot load the pocketsphinx model in " + folder_.string());
    return nullptr;
  }
  return std::unique_ptr<Recogniser>(new Recogniser(folder_, decoder, fillers_, frame_rate));
}

Recogniser::~Recogniser() { ps_free(decoder_); }

bool Recogniser::recognise(const int16_t* samples, size_t count, size_t first_sample,
                           std::vector<RecognisedWord>& words, std::string& error) {
  tls_decoder_error.clear();
  words.clear();
  // A new stream forgets what earlier clips taught the decoder about the
  // noise, so the clip decodes as on a fresh decoder.
  if (ps_start_stream(decoder_) < 0 || ps_start_utt(decoder_) < 0) {
    error = with_decoder_reason("cannot start decoding");
    return false;
  }
  // The whole clip at once: the cepstral mean is then taken over all of it.
  if (ps_process_raw(decoder_, samples, count, FALSE, TRUE) < 0) {
    ps_end_utt(decoder_);
    error = with_decoder_reason("decoding failed");
    return false;
  }
  if (ps_end_utt(decoder_) < 0) {
    error = with_decoder_reason("decoding failed");
    return false;
  }
  const double offset = static_cast<double>(first_sample) / kSampleRate;
  for (ps_seg_t* seg = ps_seg_iter(decoder_); seg != nullptr; seg = ps_seg_next(seg)) {
    const char* word = ps_seg_word(seg);
    if (word == nullptr || fillers_.count(word) != 0) continue;
    int first = 0, last = 0;
    ps_seg_frames(seg, &first, &last);
    words.push_back({without_variant(word), offset + static_cast<double>(first) / frame_rate_,
                     offset + static_cast<double>(last + 1) / frame_rate_});
  }
  return true;
}

}  // namespace parakeet
