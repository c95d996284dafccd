/*
 * Runs ONNX models with known gains through loading and separation and compares the stems with a
 * second, direct cross-fade. `noise` supplies repeatable audio, `cross_faded` the expected stem
 * and `Recorder` the progress reports. Many comparisons are exact, so both sides must do the float
 * operations in the same order. Further cases cover thread counts, segment counts at the edges, an
 * early stop, bags of models and the error texts.
 */
#include "stems/separator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>

#include "stems/segment_run.h"
#include "stems/separation_session.h"
#include "testing/restricted_cpus.h"

namespace tovu::stems {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

fs::path model(const std::string& name) { return fs::path(TOVU_TEST_DATA_DIR) / (name + ".onnx"); }

// A generator with a fixed seed: the 32-bit state wraps around and is read as signed, then scaled
// by 2^-31 into -1 to 1. Left and right take turns, so a shorter track equals the start of a
// longer one, and right has half the level.
StereoAudio noise(size_t n) {
  StereoAudio a;
  a.left.resize(n);
  a.right.resize(n);
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(state)) * 0x1p-31f;
  };
  for (size_t t = 0; t < n; ++t) {
    a.left[t] = next();
    a.right[t] = 0.5f * next();
  }
  return a;
}

// The cross-fade written out directly: every segment adds gain * (x + its
// offset) weighted by its window, and the sum is divided by the summed
// weights. `offset` gives a segment's offset from its first sample and length.
std::vector<float> cross_faded(
    const std::vector<float>& x, float gain,
    const std::function<float(size_t start, size_t len)>& offset = [](size_t, size_t) {
      return 0.0f;
    }) {
  const size_t n = x.size();
  // 343979 - 85994 = 257985, the hop: a segment starts to fall where the next starts to rise. At
  // step t of the overlap the weights are (85994 - t) / 85994 and t / 85994, together 1.
  const size_t ramp = 85994;
  std::vector<float> acc(n, 0.0f), weight(n, 0.0f);
  // Written as plain numbers, so a change to the separator's own constants shows up as a mismatch.
  for (size_t start = 0; start < n; start += 257985) {
    size_t len = std::min(n, start + 343980) - start;
    const float shift = offset(start, len);
    for (size_t t = 0; t < len; ++t) {
      float w = 1.0f;
      if (t <= ramp) w = static_cast<float>(t) / static_cast<float>(ramp);
      if (t >= 343979 - ramp) w = static_cast<float>(343979 - t) / static_cast<float>(ramp);
      // The grouping matters: gain first, then window. Another order can round differently and
      // break the exact comparisons.
      acc[start + t] += (gain * (x[start + t] + shift)) * w;
      weight[start + t] += w;
    }
  }
  for (size_t t = 0; t < n; ++t) acc[t] /= std::max(weight[t], 1e-8f);
  return acc;
}

// Notes each report and answers no at report number `stop_at`; the default is out of reach. The
// tests read `calls` afterwards, so the separator has to call this very object, not a copy.
struct Recorder {
  std::vector<std::pair<int, double>> calls;
  size_t stop_at = SIZE_MAX;
  bool operator()(int stage, double fraction) {
    calls.emplace_back(stage, fraction);
    return calls.size() != stop_at;
  }
  std::vector<double> fractions() const {
    std::vector<double> f;
    for (const auto& c : calls) f.push_back(c.second);
    return f;
  }
};

Separator open_one(const std::string& name) {
  auto s = open_separator({model(name)}, false);
  EXPECT_TRUE(s) << s.error().chain_text();
  return std::move(s).value();
}

TEST(Separator, LoadsTheModelsNamesAndShapes) {
  auto session = load_separator(model("gains4"), false);
  ASSERT_TRUE(session) << session.error().chain_text();
  ASSERT_EQ(session->inputs.size(), 1u);
  EXPECT_EQ(session->inputs[0].name, "mix");
  EXPECT_EQ(session->inputs[0].kind, ort::kOnnxTensor);
  EXPECT_EQ(session->inputs[0].element_type, ort::kElementFloat);
  EXPECT_THAT(session->inputs[0].dimensions, ElementsAre(1, 2, 343980));
  ASSERT_EQ(session->outputs.size(), 1u);
  EXPECT_EQ(session->outputs[0].name, "stems");
  EXPECT_THAT(session->outputs[0].dimensions, ElementsAre(1, 4, 2, 343980));

  // An output that is no tensor is described by its kind alone and names no
  // stems, so the four-stem names apply.
  auto sequence = open_separator({model("sequence")}, false);
  ASSERT_TRUE(sequence) << sequence.error().chain_text();
  EXPECT_EQ(sequence->sessions[0].outputs[0].kind, ort::kOnnxSequence);
  EXPECT_TRUE(sequence->sessions[0].outputs[0].dimensions.empty());
  EXPECT_THAT(sequence->stem_names, ElementsAre("drums", "bass", "other", "vocals"));
}

// A process narrowed to fewer CPUs than the machine has (a container's cpuset)
// gives each session one thread per CPU it may use; otherwise the runtime
// keeps its default.
TEST(Separator, ThreadsFollowTheAffinityMask) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "needs two CPUs";
  // With an already narrowed mask there is no default to expect, so this half applies to a full
  // mask alone.
  if (static_cast<unsigned>(CPU_COUNT(&mine)) == std::thread::hardware_concurrency()) {
    EXPECT_EQ(separation_thread_count(), std::nullopt);
  }
  // The lambda answers with a bool for the whole check: one thread, a model that loads, and a stem
  // equal to the expected one at gain 0.5. 1000 samples make a single segment.
  EXPECT_TRUE(tovu::testing::in_child_with_cpus(1, [] {
    if (separation_thread_count() != 1) return false;
    auto sep = open_separator({model("gains4")}, false);
    if (!sep) return false;
    StereoAudio audio = noise(1000);
    Recorder progress;
    auto stems = separate_stems(*sep, audio, progress);
    return stems && stems->has_value() && (**stems)[0].left == cross_faded(audio.left, 0.5f);
  }));
}

TEST(Separator, StemsFollowTheCrossFadeAcrossSegments) {
  Separator sep = open_one("gains4");
  EXPECT_THAT(sep.stem_names, ElementsAre("drums", "bass", "other", "vocals"));
  // The segments start at 0, 257985 and 515970; the last holds 600000 - 515970 = 84030 samples.
  StereoAudio audio = noise(600000);  // three segments, the last one partial
  Recorder progress;
  auto stems = separate_stems(sep, audio, progress);
  ASSERT_TRUE(stems) << stems.error().chain_text();
  ASSERT_TRUE(stems->has_value());
  const float gains[] = {0.5f, -1.25f, 2.0f, 0.3f};
  ASSERT_EQ((*stems)->size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    const Stem& stem = (**stems)[k];
    EXPECT_EQ(stem.name, sep.stem_names[k]);
    EXPECT_EQ(stem.left, cross_faded(audio.left, gains[k])) << stem.name;
    EXPECT_EQ(stem.right, cross_faded(audio.right, gains[k])) << stem.name;
    // The first sample has weight 0; inside an overlap the weights sum to 1.
    EXPECT_EQ(stem.left[0], 0.0f);
    // 300000 lies in the first overlap, 42015 samples into the second segment: the weights are
    // 43979 / 85994 and 42015 / 85994.
    EXPECT_NEAR(stem.left[300000], gains[k] * audio.left[300000], 1e-6);
  }
  // Three segments with one session make three runs. The fractions are computed in float and then
  // widened, so the expected thirds are floats too.
  EXPECT_THAT(progress.fractions(), ElementsAre(0.0, 1.0f / 3.0f, 2.0f / 3.0f, 1.0));
  for (const auto& c : progress.calls) EXPECT_EQ(c.first, kSeparateStage);
}

// Each output sample of this model depends on its whole segment (the mean
// over time is added to every sample), so the part of the last segment past
// the end of the audio shows: it must hold zeros, not an earlier segment's
// samples.
TEST(Separator, TheLastSegmentIsFilledUpWithZeros) {
  Separator sep = open_one("time_mean4");
  StereoAudio audio = noise(600000);  // three segments, the last one partial
  // Lifts the left channel to between 0.15 and 0.35, as the mean of plain noise is near 0 and
  // would hide what fills the padding.
  for (float& x : audio.left) x = 0.25f + 0.1f * x;
  auto mean_of = [&](const std::vector<float>& x) {
    return [&x](size_t start, size_t len) {
      double sum = 0;
      for (size_t t = start; t < start + len; ++t) sum += x[t];
      // Divides by the full segment length, not `len`, since the zeros count in the model's mean:
      // the last segment gives about 0.25 x 84030 / 343980 = 0.061.
      return static_cast<float>(sum / 343980.0);
    };
  };
  Recorder progress;
  auto stems = separate_stems(sep, audio, progress);
  ASSERT_TRUE(stems) << stems.error().chain_text();
  ASSERT_TRUE(stems->has_value());
  const float gains[] = {0.5f, -1.25f, 2.0f, 0.3f};
  for (size_t k = 0; k < 4; ++k) {
    const Stem& stem = (**stems)[k];
    const auto left = cross_faded(audio.left, gains[k], mean_of(audio.left));
    const auto right = cross_faded(audio.right, gains[k], mean_of(audio.right));
    ASSERT_EQ(stem.left.size(), left.size());
    for (size_t t = 0; t < left.size(); t += 97) {
      ASSERT_NEAR(stem.left[t], left[t], 2e-5) << stem.name << " " << t;
      ASSERT_NEAR(stem.right[t], right[t], 2e-5) << stem.name << " " << t;
    }
  }
}

TEST(Separator, SegmentCountsAtTheEdges) {
  Separator sep = open_one("gains4");
  struct Case {
    size_t n;
    size_t segments;
  };
  // 343980 samples fit one segment, yet a second starts at 257985 because that is still inside the
  // audio. 257985 samples end just before that start and give one.
  for (Case c : {Case{1, 1}, Case{257985, 1}, Case{257986, 2}, Case{343980, 2}}) {
    StereoAudio audio = noise(c.n);
    Recorder progress;
    auto stems = separate_stems(sep, audio, progress);
    ASSERT_TRUE(stems && stems->has_value()) << c.n;
    EXPECT_EQ(progress.calls.size(), c.segments + 1) << c.n;
    EXPECT_EQ(progress.calls.back().second, 1.0);
    const Stem& vocals = (**stems)[3];
    ASSERT_EQ(vocals.left.size(), c.n);
    ASSERT_EQ(vocals.right.size(), c.n);
    EXPECT_EQ(vocals.left, cross_faded(audio.left, 0.3f)) << c.n;
    EXPECT_EQ(vocals.left[0], 0.0f);
  }
  // The second segment's lone sample has weight 1 from the first and 0 from
  // its own: it comes out as the first segment made it.
  StereoAudio audio = noise(257986);
  auto stems = separate_stems(sep, audio, [](int, double) { return true; });
  ASSERT_TRUE(stems && stems->has_value());
  EXPECT_EQ((**stems)[2].left[257985], 2.0f * audio.left[257985]);
}

TEST(Separator, StopAtTheFirstReportGivesNoStems) {
  Separator sep = open_one("gains4");
  Recorder progress;
  progress.stop_at = 1;
  auto stems = separate_stems(sep, noise(600000), progress);
  ASSERT_TRUE(stems) << stems.error().chain_text();
  EXPECT_FALSE(stems->has_value());
  // One call means that neither a further run nor the closing report followed.
  EXPECT_EQ(progress.calls.size(), 1u);
}

TEST(Separator, SixStemModelsAndABagOfFour) {
  Separator six = open_one("gains6");
  EXPECT_THAT(six.stem_names, ElementsAre("drums", "bass", "other", "vocals", "guitar", "piano"));
  StereoAudio audio = noise(1000);
  auto stems = separate_stems(six, audio, [](int, double) { return true; });
  ASSERT_TRUE(stems && stems->has_value());
  ASSERT_EQ((*stems)->size(), 6u);
  EXPECT_EQ((**stems)[5].right, cross_faded(audio.right, -0.7f));

  auto bag = open_separator({model("bag0"), model("bag1"), model("bag2"), model("bag3")}, false);
  ASSERT_TRUE(bag) << bag.error().chain_text();
  // The names come from the first model's output, which has six stems, so the four models leave
  // two names without a source.
  EXPECT_EQ(bag->stem_names.size(), 6u);
  Recorder progress;
  stems = separate_stems(*bag, audio, progress);
  ASSERT_TRUE(stems && stems->has_value());
  // Stem i comes from model i, whose gain is i + 1; no model supplies the last two.
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ((**stems)[k].left, cross_faded(audio.left, static_cast<float>(k + 1))) << k;
  }
  for (size_t k = 4; k < 6; ++k) {
    EXPECT_TRUE(std::all_of((**stems)[k].left.begin(), (**stems)[k].left.end(),
                            [](float v) { return v == 0.0f; }));
  }
  // 1000 samples are one segment, so the four sessions make four runs, a quarter each.
  EXPECT_THAT(progress.fractions(), ElementsAre(0.0, 0.25, 0.5, 0.75, 1.0));
}

TEST(Separator, LoadingFailures) {
  struct Case {
    std::vector<fs::path> paths;
    bool gpu;
    std::string message;
  };
  // The path count is checked after loading: two good files and an empty list both get as far as
  // that check. The GPU request fails although the file exists.
  Case cases[] = {
      {{"/nonexistent/model.onnx"}, false, "ort: File at `/nonexistent/model.onnx` does not exist"},
      {{model("gains4")}, true, "tovu_stems built without the `webgpu` feature"},
      {{model("gains4"), model("gains4")}, false, "expected 1 model file or a bag of 4, got 2"},
      {{}, false, "expected 1 model file or a bag of 4, got 0"},
      {{model("two_stems")}, false, "unsupported model: 2 stems"},
  };
  for (const auto& c : cases) {
    auto sep = open_separator(c.paths, c.gpu);
    ASSERT_FALSE(sep) << c.message;
    EXPECT_EQ(sep.error().chain_text(), c.message);
  }
  // This file exists, so it passes the existence check and the runtime itself has to reject it.
  auto not_a_model = load_separator(fs::path(TOVU_TEST_DATA_DIR) / "make_models.py", false);
  ASSERT_FALSE(not_a_model);
  EXPECT_THAT(not_a_model.error().chain_text(), StartsWith("ort: "));
}

TEST(Separator, RunFailures) {
  // Fills in the separator by hand, as `open_separator` would already refuse the model with two
  // stems.
  auto with_names = [](const std::string& name) {
    auto session = load_separator(model(name), false);
    EXPECT_TRUE(session) << session.error().chain_text();
    Separator sep;
    sep.sessions.push_back(std::move(session).value());
    sep.stem_names.assign(kStemNames4.begin(), kStemNames4.end());
    return sep;
  };
  StereoAudio audio = noise(1000);
  auto go_on = [](int, double) { return true; };
  struct Case {
    std::string model;
    std::string message;
  };
  // The two-stem model yields 1 x 2 x 2 x 343980 = 1375920 values, while the four names set by
  // hand would take 2751840.
  Case cases[] = {
      {"int_stems", "ort: Cannot extract Tensor<f32> from Tensor<i64>"},
      {"rank3", "stems output has 3 dimensions, expected 4"},
      {"two_stems", "stems output holds 1375920 values, too few for stem 3"},
      {"sequence", "ort: Cannot extract a Tensor<f32> from Sequence"},
  };
  for (const auto& c : cases) {
    auto stems = separate_stems(with_names(c.model), audio, go_on);
    ASSERT_FALSE(stems) << c.model;
    EXPECT_EQ(stems.error().chain_text(), c.message);
  }
  auto renamed = separate_stems(with_names("renamed_input"), audio, go_on);
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().chain_text(), StartsWith("ort: "));
  // The segment is fed to the input by the name "mix", which this model lacks.
  EXPECT_THAT(renamed.error().chain_text(), HasSubstr("mix"));

  Recorder progress;
  auto empty = separate_stems(with_names("gains4"), StereoAudio{}, progress);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().chain_text(), "empty input");
  EXPECT_TRUE(progress.calls.empty());
}

}  // namespace
}  // namespace tovu::stems
