// Where a track is split for decoding.

#include "pieces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace parakeet {
namespace {

constexpr size_t kRate = 16000;

// A track built from stretches: each a length in seconds and a level in dB
// under full scale (a tone), or silence.
struct Stretch {
  double seconds;
  double db;  // below 0; -inf for digital silence
};

std::vector<int16_t> track(const std::vector<Stretch>& stretches) {
  std::vector<int16_t> pcm;
  for (const Stretch& s : stretches) {
    const double amplitude = std::isinf(s.db) ? 0.0 : 32767.0 * std::pow(10.0, s.db / 20.0);
    for (size_t i = 0; i < static_cast<size_t>(s.seconds * kRate); ++i) {
      pcm.push_back(static_cast<int16_t>(amplitude * std::sin(0.2 * static_cast<double>(i))));
    }
  }
  return pcm;
}

Piece seconds(double begin, double end) {
  return {static_cast<size_t>(begin * kRate + 0.5), static_cast<size_t>(end * kRate + 0.5)};
}

TEST(SpeechPieces, SilencesAreSkippedButForAMarginBesideTheSound) {
  const double kSilent = -INFINITY;
  struct Case {
    std::string name;
    std::vector<Stretch> stretches;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"digital silence", {{3, kSilent}}, {}},
      {"no silence", {{2, -20}}, {seconds(0, 2)}},
      {"silence at both ends", {{0.1, kSilent}, {1, -20}, {2, kSilent}}, {seconds(0, 1.3)}},
      {"a long pause",
       {{1, kSilent}, {1, -20}, {0.5, kSilent}, {1, -20}, {1, kSilent}},
       {seconds(0.8, 2.2), seconds(2.3, 3.7)}},
      {"a short pause stays", {{1, -20}, {0.4, kSilent}, {1, -20}}, {seconds(0, 2.4)}},
      // Quiet is measured against the track's loudest part.
      {"a soft part is sound",
       {{1, -10}, {1, kSilent}, {1, -45}, {1, kSilent}},
       {seconds(0, 1.2), seconds(1.8, 3.2)}},
      {"a faint part is silence",
       {{1, -10}, {1, -55}, {1, -10}},
       {seconds(0, 1.2), seconds(1.8, 3)}},
      {"a faint track is sound",
       {{1, -70}, {1, kSilent}, {1, -70}},
       {seconds(0, 1.2), seconds(1.8, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int16_t> pcm = track(c.stretches);
    EXPECT_EQ(speech_pieces(pcm.data(), pcm.size()), c.pieces);
  }
}

// A long stretch without silence is cut at its quietest moment, into pieces
// of at most 20 s that follow each other without a gap.
TEST(SpeechPieces, ALongStretchIsCutWhereItIsQuietest) {
  const std::vector<int16_t> pcm =
      track({{14, -20}, {0.3, -34}, {14, -20}, {0.3, -30}, {0.3, -36}, {6, -20}});
  const std::vector<Piece> pieces = speech_pieces(pcm.data(), pcm.size());
  ASSERT_EQ(pieces.size(), 3u) << pieces.size();
  EXPECT_EQ(pieces[0], seconds(0, 14.15));
  EXPECT_EQ(pieces[1], seconds(14.15, 28.75));
  EXPECT_EQ(pieces[2], seconds(28.75, 34.9));
}

}  // namespace
}  // namespace parakeet
