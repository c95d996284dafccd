#include "pieces.h"

#include <algorithm>

namespace parakeet {
namespace {

constexpr size_t kFrame = 160;  // 10 ms at 16 kHz
// A frame is quiet 40 dB (in energy, 1e-4) under the loudest half second of
// the track: the track's own level decides, so quiet recordings keep their
// speech and digital silence is always quiet.
constexpr size_t kLoudWindow = 50;
constexpr double kQuietBelowLoud = 1e-4;
// Quiet shorter than this inside the sound is part of it (stops and short
// pauses); at either end of the track any quiet is silence.
constexpr size_t kShortestSilence = 50;
// The silence kept on each side of the sound: the decoder needs some to place
// the first and last words.
constexpr size_t kMargin = 20;
// A stretch longer than 20 s is cut between 10 and 20 s from its start, at
// the middle of the quietest window of frames there, so that its pieces
// spread over many decoders.
constexpr size_t kLongestPiece = 2000;
constexpr size_t kCutWindow = 30;

// Each frame's mean energy; the last frame may be short.
std::vector<double> frame_energies(const int16_t* pcm, size_t count) {
  std::vector<double> energy((count + kFrame - 1) / kFrame);
  for (size_t f = 0; f < energy.size(); ++f) {
    const size_t begin = f * kFrame, end = std::min(count, begin + kFrame);
    double sum = 0;
    for (size_t i = begin; i < end; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
    energy[f] = sum / static_cast<double>(end - begin);
  }
  return energy;
}

// The mean energy of frames [a, b) from the running sums.
double mean_energy(const std::vector<double>& running, size_t a, size_t b) {
  return (running[b] - running[a]) / static_cast<double>(b - a);
}

// Splits frames [begin, end) into pieces no longer than kLongestPiece; no
// piece left after a cut is shorter than a quarter of that.
void cut_long(const std::vector<double>& running, size_t begin, size_t end,
              std::vector<Piece>& out) {
  while (end - begin > kLongestPiece) {
    const size_t last = std::min(begin + kLongestPiece, end - kLongestPiece / 4);
    size_t best = last;
    double quietest = -1;
    for (size_t c = begin + kLongestPiece / 2; c <= last; ++c) {
      const double level = mean_energy(running, c - kCutWindow / 2, c + kCutWindow / 2);
      if (quietest < 0 || level < quietest) quietest = level, best = c;
    }
    out.push_back({begin, best});
    begin = best;
  }
  out.push_back({begin, end});
}

}  // namespace

std::vector<Piece> speech_pieces(const int16_t* pcm, size_t count) {
  const std::vector<double> energy = frame_energies(pcm, count);
  const size_t frames = energy.size();
  std::vector<double> running(frames + 1, 0.0);
  for (size_t f = 0; f < frames; ++f) running[f + 1] = running[f] + energy[f];

  const size_t window = std::min(kLoudWindow, frames);
  double loudest = 0;
  for (size_t f = 0; f + window <= frames && window > 0; ++f) {
    loudest = std::max(loudest, mean_energy(running, f, f + window));
  }
  const double quiet = loudest * kQuietBelowLoud;

  // Pieces in frames first: each stretch of sound between silences, widened
  // by the margin.
  std::vector<Piece> in_frames;
  size_t sound_begin = 0, last_sound = 0;
  bool in_sound = false;
  for (size_t f = 0; f <= frames; ++f) {
    const bool sound = f < frames && energy[f] > quiet;
    if (sound) {
      if (!in_sound) sound_begin = f, in_sound = true;
      last_sound = f;
      continue;
    }
    // Quiet: the stretch of sound ends once the quiet has lasted long enough,
    // or at the end of the track.
    if (in_sound && (f == frames || f - last_sound >= kShortestSilence)) {
      const size_t begin = sound_begin - std::min(kMargin, sound_begin);
      const size_t end = std::min(frames, last_sound + 1 + kMargin);
      cut_long(running, begin, end, in_frames);
      in_sound = false;
    }
  }

  std::vector<Piece> pieces;
  pieces.reserve(in_frames.size());
  for (const Piece& p : in_frames)
    pieces.push_back({p.begin * kFrame, std::min(count, p.end * kFrame)});
  return pieces;
}

}  // namespace parakeet
