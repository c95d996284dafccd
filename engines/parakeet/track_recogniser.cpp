#include "track_recogniser.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

namespace parakeet {
namespace {

int16_t to_pcm16(float s) {
  if (std::isnan(s)) return 0;
  s = std::clamp(s, -1.0f, 1.0f);
  return static_cast<int16_t>(s * 32767.0f);
}

}  // namespace

TrackRecogniser::TrackRecogniser(std::unique_ptr<Recogniser> first, unsigned most_decoders,
                                 double seconds_per_decoder)
    : most_decoders_(std::max(1u, most_decoders)), seconds_per_decoder_(seconds_per_decoder) {
  decoders_.push_back(std::move(first));
}

bool TrackRecogniser::recognise(const float* samples, size_t count,
                                std::vector<RecognisedWord>& words, std::string& error) {
  std::vector<int16_t> pcm(count);
  std::transform(samples, samples + count, pcm.begin(), to_pcm16);
  const std::vector<Piece> pieces = speech_pieces(pcm.data(), count);
  return recognise(pcm, pieces, words, error);
}

bool TrackRecogniser::recognise(const float* samples, size_t count,
                                const std::vector<Piece>& pieces,
                                std::vector<RecognisedWord>& words, std::string& error) {
  std::vector<int16_t> pcm(count);
  std::transform(samples, samples + count, pcm.begin(), to_pcm16);
  return recognise(pcm, pieces, words, error);
}

bool TrackRecogniser::recognise(std::vector<int16_t>& pcm, const std::vector<Piece>& pieces,
                                std::vector<RecognisedWord>& words, std::string& error) {
  words.clear();
  // Dithered whole, after the silences are found: each piece gets the noise
  // it gets in a decode of the whole track.
  add_dither(pcm.data(), pcm.size());

  size_t sound = 0;
  for (const Piece& p : pieces) sound += p.end - p.begin;
  const double seconds = static_cast<double>(sound) / Recogniser::kSampleRate;
  const size_t by_work =
      seconds_per_decoder_ > 0 ? static_cast<size_t>(seconds / seconds_per_decoder_) : SIZE_MAX;
  const size_t decoders =
      std::max<size_t>(1, std::min({static_cast<size_t>(most_decoders_), pieces.size(), by_work}));
  if (decoders_.size() < decoders) decoders_.resize(decoders);

  std::vector<std::vector<RecognisedWord>> found(pieces.size());
  std::vector<std::string> failures(pieces.size());
  std::vector<char> failed(pieces.size(), 0);
  // Longest first, so that no long piece is left to run alone at the end.
  std::vector<size_t> order(pieces.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return pieces[a].end - pieces[a].begin > pieces[b].end - pieces[b].begin;
  });
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto decode = [&](Recogniser& decoder) {
    for (size_t k; !stop && (k = next++) < pieces.size();) {
      const size_t i = order[k];
      const Piece& p = pieces[i];
      try {
        if (decoder.recognise(pcm.data() + p.begin, p.end - p.begin, p.begin, found[i],
                              failures[i]))
          continue;
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
      failed[i] = 1;
      stop = true;
    }
  };
  // The extra decoders open side by side: opening one writes only two
  // process-wide values (the log level and the frequency warp's settings),
  // the same ones from the same files that the first decoder's opening has
  // already written. One that cannot be opened leaves the work to the others.
  auto work = [&](size_t d) {
    if (!decoders_[d]) {
      if (stop || next >= pieces.size()) return;
      std::string ignored;
      try {
        decoders_[d] = decoders_.front()->another(ignored);
      } catch (const std::exception&) {
      }
      if (!decoders_[d]) return;
    }
    decode(*decoders_[d]);
  };
  std::vector<std::thread> helpers;
  helpers.reserve(decoders - 1);
  for (size_t d = 1; d < decoders; ++d) {
    try {
      helpers.emplace_back(work, d);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer decoders do the work
    }
  }
  work(0);
  for (std::thread& t : helpers) t.join();

  for (size_t i = 0; i < pieces.size(); ++i) {
    if (failed[i]) {
      error = failures[i];
      words.clear();
      return false;
    }
    words.insert(words.end(), found[i].begin(), found[i].end());
  }
  return true;
}

}  // namespace parakeet
