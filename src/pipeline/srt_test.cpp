/*
 * Checks the subtitle writer from number formatting up to the finished file. Timestamps are tested
 * through both conversion steps together, and files are read back and compared byte for byte. The
 * last test makes the write fail to check the error text.
 */
#include "pipeline/srt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

TEST(Srt, Timestamps) {
  // The first case becomes 3725045.6 ms, rounds to 3725046 and splits into 1 h, 2 min, 5 s and 46
  // ms. 59.9999 shows a rounding carry that reaches the minutes.
  std::pair<double, std::string> cases[] = {
      {3725.0456, "01:02:05,046"}, {3727.5, "01:02:07,500"},
      {0.0005, "00:00:00,001"},                                  // halves go away from zero
      {0.0004999, "00:00:00,000"}, {360000.0, "100:00:00,000"},  // hours do not wrap
      {-3.0, "00:00:00,000"},      {std::nan(""), "00:00:00,000"},
      {59.9999, "00:01:00,000"},   {1e300, "5124095576030:25:51,615"},  // the largest count
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(srt_timestamp(srt_milliseconds(seconds)), text) << seconds;
  }
}

TEST(Srt, EntriesTakeTranslationsWhereFilled) {
  testing::TempDir dir;
  fs::path p = dir.path() / "subs_es.srt";
  std::vector<Utterance> utterances = {{0.48, 2.4, "Hello there"},
                                       {3.0, 4.5, "Two\nlines"},
                                       {5.0, 6.0, "Three"},
                                       {7.0, 8.0, "Four"}};
  // Three slots for four utterances cover each case: filled, unfilled, filled with empty text, and
  // no slot at all.
  ASSERT_TRUE(write_srt(utterances, {"Hola", std::nullopt, ""}, p));
  EXPECT_EQ(read_file(p),
            "1\n00:00:00,480 --> 00:00:02,400\nHola\n\n"
            "2\n00:00:03,000 --> 00:00:04,500\nTwo\nlines\n\n"
            "3\n00:00:05,000 --> 00:00:06,000\n\n\n"
            "4\n00:00:07,000 --> 00:00:08,000\nFour\n\n");

  ASSERT_TRUE(write_srt({}, {}, p));
  EXPECT_EQ(read_file(p), "");
}

TEST(Srt, WriteFailureNamesThePath) {
  testing::TempDir dir;
  fs::path p = dir.path() / "gone" / "subs_original.srt";
  // The parent folder "gone" is never created, so the write has to fail.
  auto r = write_srt({{0, 1, "x"}}, {}, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(),
            "writing " + p.string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovu::pipeline
