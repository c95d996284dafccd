// How much splitting a track at its silences costs the recogniser: a made-up
// talk is decoded whole on one decoder and split into pieces on several, and
// the word error rate of each against the sentences spoken is printed. The
// talk is flite's voices slt and awb in turn, with pauses of several lengths
// between the sentences (some under a second), pauses of 0.2 to 0.5 s inside
// most of them before words that start softly (s, f, h), all over a quiet
// background noise. It also tells whether a piece's edge cuts through speech
// and whether the words at the pieces' edges are heard as in the whole decode.
// Usage: split_recognition_bench [talk seconds, default 330]

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "audio/wav_reader.h"
#include "must.h"
#include "pieces.h"
#include "platform/cpus.h"
#include "platform/process.h"
#include "talk.h"
#include "testing/temp_dir.h"
#include "track_recogniser.h"

namespace {

namespace fs = std::filesystem;
using namespace tovu;
using Clock = std::chrono::steady_clock;

constexpr size_t kRate = 16000;
constexpr char kModel[] = "/usr/share/pocketsphinx/model/en-us";

// Most words start softly; a pause inside a sentence falls after its subject
// or after its verb.
constexpr bench::TalkWords kWords = {
    {"Several farmers", "Her sister", "Five sailors", "His father", "Some fishermen",
     "Sixteen students", "The ferry captain", "A small family", "Four soldiers", "Seven children",
     "The old shepherd", "Our neighbors"},
    {"slowly carried", "finally found", "happily shared", "silently followed", "often forgot",
     "suddenly saw", "fondly remembered", "hardly noticed", "firmly held", "softly sang about",
     "secretly hid", "hastily sold"},
    {"heavy suitcases", "fresh flowers", "her father's hat", "some soft shells",
     "five silver spoons", "houses on the hill", "handfuls of seeds", "ferries to the south",
     "his favorite song", "several small fish", "hot soup", "faded photographs"}};
constexpr std::array<double, 7> kPausesBetween = {0.6, 1.0, 0.8, 2.0, 0.7, 1.5, 3.0};
constexpr std::array<double, 4> kPausesInside = {0.2, 0.3, 0.4, 0.5};
// The background's level, well under the speech's but over digital silence.
constexpr double kBackgroundDb = -66.0;
// Speech is 10 ms over this level.
constexpr double kSoundDb = -55.0;
constexpr size_t kLeadIn = kRate;  // background alone before the first word and after the last
// Kept of flite's silence on each side of the words: soft beginnings and
// endings fall under kSoundDb.
constexpr size_t kGuard = kRate / 10;

// One stretch of speech spoken by flite in one go.
struct Part {
  std::vector<std::string> words;
  size_t sound_begin = 0, sound_end = 0;  // samples of the track
};

struct Talk {
  std::vector<float> samples;
  std::vector<Part> parts;
  size_t sentences = 0, paused_sentences = 0;
};

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    std::string clean;
    for (char c : w) {
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'')
        clean += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!clean.empty()) words.push_back(clean);
  }
  return words;
}

std::vector<float> speak(const fs::path& dir, const std::string& voice, const std::string& text) {
  const fs::path wav = dir / "part.wav";
  auto spoken = platform::run_process("flite", {"-voice", voice, "-t", text, "-o", wav});
  if (!spoken || spoken->exit_code != 0) {
    fmt::print(stderr, "flite failed on \"{}\"\n", text);
    std::exit(1);
  }
  audio::MonoBuffer said = bench::must(audio::read_wav_first_channel(wav));
  if (said.sample_rate != kRate) {
    fmt::print(stderr, "flite spoke at {} Hz, not {}\n", said.sample_rate, kRate);
    std::exit(1);
  }
  return said.samples;
}

// The samples from the first to the last 10 ms over kSoundDb: flite's voices
// breathe at about -65 dBFS before and after the words.
std::pair<size_t, size_t> sound_span(const std::vector<float>& said) {
  constexpr size_t kFrame = kRate / 100;
  const double floor = std::pow(10.0, kSoundDb / 10.0) * kFrame;
  size_t first = said.size(), last = 0;
  for (size_t f = 0; f * kFrame < said.size(); ++f) {
    const size_t begin = f * kFrame, end = std::min(said.size(), begin + kFrame);
    double energy = 0;
    for (size_t i = begin; i < end; ++i) energy += static_cast<double>(said[i]) * said[i];
    if (energy < floor) continue;
    first = std::min(first, begin);
    last = end;
  }
  return first < last ? std::pair{first, last} : std::pair{size_t{0}, said.size()};
}

// Quiet noise, low-passed so that it rumbles like a room, at kBackgroundDb.
void add_background(std::vector<float>& track) {
  std::minstd_rand source(7);
  std::uniform_real_distribution<float> white(-1.0f, 1.0f);
  std::vector<float> noise(track.size());
  float low = 0;
  double energy = 0;
  for (float& n : noise) {
    low = 0.9f * low + 0.1f * white(source);
    n = low;
    energy += static_cast<double>(n) * n;
  }
  const double rms = std::sqrt(energy / static_cast<double>(std::max<size_t>(1, noise.size())));
  const float gain = static_cast<float>(std::pow(10.0, kBackgroundDb / 20.0) / rms);
  for (size_t i = 0; i < track.size(); ++i) track[i] += gain * noise[i];
}

Talk make_talk(double seconds) {
  testing::TempDir dir;
  Talk talk;
  size_t last_sound = 0;  // where the part before ends
  double pause = static_cast<double>(kLeadIn) / kRate;
  for (size_t i = 0;
       talk.sentences == 0 || static_cast<double>(talk.samples.size()) < seconds * kRate; ++i) {
    const auto [subject, verb, object] = bench::sentence_parts(kWords, i);
    std::vector<std::string> texts;
    if (i % 3 == 0) {
      texts = {subject + " " + verb + " " + object + "."};
    } else if (i % 3 == 1) {
      texts = {subject + " " + verb + ",", object + "."};
    } else {
      texts = {subject + ",", verb + " " + object + "."};
    }
    if (texts.size() > 1) ++talk.paused_sentences;
    const std::string voice = (i / 5) % 2 == 0 ? "slt" : "awb";
    for (size_t t = 0; t < texts.size(); ++t) {
      if (t > 0) pause = kPausesInside[(i / 3 + t) % kPausesInside.size()];
      // flite's own silence around the words is cut down to kGuard, so that
      // the pause is the time from one part's last sound to the next one's
      // first.
      const std::vector<float> said = speak(dir.path(), voice, texts[t]);
      const auto [first, last] = sound_span(said);
      const size_t keep_begin = first - std::min(first, kGuard),
                   keep_end = std::min(said.size(), last + kGuard);
      const size_t gap = static_cast<size_t>(pause * kRate),
                   have = talk.samples.size() - last_sound + (first - keep_begin);
      if (gap > have) talk.samples.resize(talk.samples.size() + gap - have, 0.0f);
      Part part;
      part.words = words_of(texts[t]);
      part.sound_begin = talk.samples.size() + (first - keep_begin);
      part.sound_end = part.sound_begin + (last - first);
      last_sound = part.sound_end;
      talk.parts.push_back(std::move(part));
      talk.samples.insert(talk.samples.end(),
                          said.begin() + static_cast<std::ptrdiff_t>(keep_begin),
                          said.begin() + static_cast<std::ptrdiff_t>(keep_end));
    }
    ++talk.sentences;
    pause = kPausesBetween[i % kPausesBetween.size()];
  }
  talk.samples.resize(talk.samples.size() + kLeadIn, 0.0f);
  add_background(talk.samples);
  return talk;
}

enum class Heard { kRight, kMisheard, kLost };

struct Score {
  size_t substituted = 0, deleted = 0, inserted = 0;
  std::vector<Heard> heard;  // per reference word
  double error_rate() const {
    return heard.empty() ? 0.0
                         : 100.0 * static_cast<double>(substituted + deleted + inserted) /
                               static_cast<double>(heard.size());
  }
};

// The least edits that turn the reference into the hypothesis.
Score score(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  const size_t n = ref.size(), m = hyp.size();
  std::vector<std::vector<size_t>> cost(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) cost[i][0] = i;
  for (size_t j = 0; j <= m; ++j) cost[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      cost[i][j] = std::min({cost[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1),
                             cost[i - 1][j] + 1, cost[i][j - 1] + 1});
    }
  }
  Score s;
  s.heard.resize(n);
  size_t i = n, j = m;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && cost[i][j] == cost[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)) {
      --i, --j;
      s.heard[i] = ref[i] == hyp[j] ? Heard::kRight : Heard::kMisheard;
      if (ref[i] != hyp[j]) ++s.substituted;
    } else if (i > 0 && cost[i][j] == cost[i - 1][j] + 1) {
      --i;
      s.heard[i] = Heard::kLost;
      ++s.deleted;
    } else {
      --j;
      ++s.inserted;
    }
  }
  return s;
}

struct Decode {
  std::vector<std::string> words;
  double seconds = 0;
};

Decode decode(parakeet::TrackRecogniser& recogniser, const std::vector<float>& samples,
              const std::vector<parakeet::Piece>& pieces) {
  std::vector<parakeet::RecognisedWord> found;
  std::string error;
  const auto start = Clock::now();
  if (!recogniser.recognise(samples.data(), samples.size(), pieces, found, error)) {
    fmt::print(stderr, "recognition failed: {}\n", error);
    std::exit(1);
  }
  Decode d;
  d.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& w : found) d.words.push_back(w.text);
  return d;
}

void print_score(const char* name, const Decode& d, const Score& s) {
  fmt::print("{}: WER {:5.2f}% (substituted {}, deleted {}, inserted {}), decoded in {:.1f} s\n",
             name, s.error_rate(), s.substituted, s.deleted, s.inserted, d.seconds);
}

// The index of the piece holding sample `at`, or the piece count.
size_t piece_at(const std::vector<parakeet::Piece>& pieces, size_t at) {
  for (size_t p = 0; p < pieces.size(); ++p) {
    if (at >= pieces[p].begin && at < pieces[p].end) return p;
  }
  return pieces.size();
}

}  // namespace

int main(int argc, char** argv) {
  const double talk_seconds = argc > 1 ? std::atof(argv[1]) : 330.0;
  const Talk talk = make_talk(talk_seconds);

  std::vector<int16_t> pcm(talk.samples.size());
  std::transform(talk.samples.begin(), talk.samples.end(), pcm.begin(), [](float s) {
    return static_cast<int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
  });
  const std::vector<parakeet::Piece> pieces = parakeet::speech_pieces(pcm.data(), pcm.size());

  std::vector<std::string> reference;
  // Where each part's words start in the reference, and which words stand at
  // a piece's edge: the first of a piece's first part, the last of its last.
  std::vector<size_t> edge_words;
  size_t cut_parts = 0;
  // The least room between a piece's edge and the speech inside it.
  size_t closest_before = SIZE_MAX, closest_after = SIZE_MAX;
  for (size_t p = 0; p < talk.parts.size(); ++p) {
    const Part& part = talk.parts[p];
    const size_t first = reference.size();
    reference.insert(reference.end(), part.words.begin(), part.words.end());
    const size_t begin_piece = piece_at(pieces, part.sound_begin),
                 end_piece = piece_at(pieces, part.sound_end - 1);
    if (begin_piece != end_piece || begin_piece == pieces.size()) {
      ++cut_parts;
      fmt::print("part {} at {:.2f}-{:.2f} s is not inside one piece\n", p,
                 static_cast<double>(part.sound_begin) / kRate,
                 static_cast<double>(part.sound_end) / kRate);
      continue;
    }
    if (p == 0 || piece_at(pieces, talk.parts[p - 1].sound_end - 1) != begin_piece) {
      edge_words.push_back(first);
      closest_before = std::min(closest_before, part.sound_begin - pieces[begin_piece].begin);
    }
    if (p + 1 == talk.parts.size() ||
        piece_at(pieces, talk.parts[p + 1].sound_begin) != end_piece) {
      edge_words.push_back(reference.size() - 1);
      closest_after = std::min(closest_after, pieces[end_piece].end - part.sound_end);
    }
  }

  fmt::print(
      "talk: {:.1f} s, {} sentences ({} with a pause of 0.2-0.5 s inside), {} words; voices slt "
      "and awb; pauses between sentences 0.6-3.0 s; background at {:.0f} dBFS\n",
      static_cast<double>(talk.samples.size()) / kRate, talk.sentences, talk.paused_sentences,
      reference.size(), kBackgroundDb);
  double piece_seconds = 0;
  for (const auto& p : pieces) piece_seconds += static_cast<double>(p.end - p.begin) / kRate;
  fmt::print("pieces: {} holding {:.1f} s; spoken parts cut by a piece's edge: {}\n", pieces.size(),
             piece_seconds, cut_parts);
  fmt::print(
      "closest a piece's edge comes to speech over {:.0f} dBFS: {:.2f} s before, {:.2f} s after\n",
      kSoundDb, static_cast<double>(closest_before) / kRate,
      static_cast<double>(closest_after) / kRate);

  std::string error;
  auto first = parakeet::Recogniser::open(kModel, error);
  if (!first) {
    fmt::print(stderr, "{}\n", error);
    return 1;
  }
  const unsigned cpus = std::min(platform::available_cpus(), 16u);
  parakeet::TrackRecogniser recogniser(std::move(first), cpus, 8.0);
  const Decode whole = decode(recogniser, talk.samples, {{0, talk.samples.size()}});
  const Decode split = decode(recogniser, talk.samples, pieces);
  const Score whole_score = score(reference, whole.words),
              split_score = score(reference, split.words);
  print_score("whole, 1 decoder   ", whole, whole_score);
  print_score(fmt::format("split, {:2} decoders", cpus).c_str(), split, split_score);

  size_t lost[2] = {0, 0}, misheard[2] = {0, 0};
  for (size_t w : edge_words) {
    const Heard in_whole = whole_score.heard[w], in_split = split_score.heard[w];
    lost[0] += in_whole == Heard::kLost;
    lost[1] += in_split == Heard::kLost;
    misheard[0] += in_whole == Heard::kMisheard;
    misheard[1] += in_split == Heard::kMisheard;
    if (in_split != Heard::kRight && in_whole == Heard::kRight)
      fmt::print("  \"{}\" (word {}) heard whole, {} split\n", reference[w], w,
                 in_split == Heard::kLost ? "lost" : "misheard");
  }
  fmt::print("words at a piece's edge: {}; lost whole {}, split {}; misheard whole {}, split {}\n",
             edge_words.size(), lost[0], lost[1], misheard[0], misheard[1]);
  fmt::print("split WER not above whole: {}\n",
             split_score.error_rate() <= whole_score.error_rate() ? "yes" : "NO");
  return 0;
}
