/*
 * Writes tiny two-block GGUF models that tests can load in the real runtime. A small vocabulary
 * and a set of weights, either seeded noise or a hand-set table, go to write_model, which feeds
 * GgufWriter the metadata and tensors and has it lay out the file. In the hand-set models the
 * block weights are zero, so a token's embedding passes through unchanged: it is 1 in a single
 * dimension, and the output row with a large weight in that dimension belongs to the next token.
 * The current token alone thus decides what follows.
 */
#include "llm/testdata/tiny_gguf.h"

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"

namespace tovu::llm::testdata {
namespace {

// Must stay divisible by kHeads, and larger than the number of dimensions the hand-set models hand
// out.
constexpr uint64_t kEmbd = 32;
constexpr uint64_t kFeedForward = 64;
constexpr uint32_t kBlocks = 2;
constexpr uint32_t kHeads = 4;
constexpr uint32_t kTrainContext = 8192;
// GGUF's default alignment. write_model stores no general.alignment key, so readers assume this
// value.
constexpr uint64_t kAlignment = 32;

// The SentencePiece word marker.
constexpr std::string_view kMarker = "\xE2\x96\x81";

// These numbers are written to the file as tokenizer.ggml.token_type, so they cannot be renumbered
// to close the gaps.
enum TokenType : int32_t { kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6 };

// Three parallel arrays indexed by token id, with `ids` as the way back from text to id.
struct Vocabulary {
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<int32_t> types;
  std::map<std::string, int32_t> ids;

  void add(std::string text, float score, int32_t type) {
    // A repeated text keeps its first id, score and type, so callers may add a piece without
    // looking it up first.
    if (ids.count(text)) return;
    // Runs before the pushes, while size() is still the new token's id, and before `text` is moved
    // from.
    ids.emplace(text, static_cast<int32_t>(tokens.size()));
    tokens.push_back(std::move(text));
    scores.push_back(score);
    types.push_back(type);
  }
  // Throws std::out_of_range for a text that is not in the vocabulary, so a mistyped script stops
  // the test.
  int32_t id(const std::string& text) const { return ids.at(text); }
  uint64_t size() const { return tokens.size(); }
};

// Spells text as the vocabulary does, with the three-byte marker for each blank.
std::string word(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += kMarker;
    } else {
      out += c;
    }
  }
  return out;
}

// The tokenizer merges neighbouring pieces only into pieces of the vocabulary,
// so each word comes with all its prefixes; longer pieces score higher.
Vocabulary tiny_vocabulary() {
  // The order fixes the ids: the three special tokens get 0 to 2 and the byte tokens 3 to 258, so
  // <0xC3> is 3 + 195 = 198.
  Vocabulary v;
  v.add("<unk>", 0.0f, kUnknown);
  v.add("<s>", 0.0f, kControl);
  v.add("</s>", 0.0f, kControl);
  for (int b = 0; b < 256; ++b) v.add(fmt::format("<0x{:02X}>", b), 0.0f, kByte);
  for (std::string_view text : {" x", " Answer:", " \xC2\xA1Hola", " mundo", "!", " Broken",
                                " Hello", " world", " the", " a", " greet"}) {
    std::string w = word(text);
    size_t pos = 0;
    int points = 0;
    while (pos < w.size()) {
      // Advances by whole code points, so no prefix ends inside a multi-byte character such as the
      // one in Hola's piece.
      next_code_point(w, pos);
      ++points;
      // Skips the bare marker but keeps one-character words. " x" gives a single piece with score
      // 2, "!" gets score 1, and " Answer:" yields prefixes scored 2 to 8.
      if (points >= 2 || pos == w.size())
        v.add(w.substr(0, pos), static_cast<float>(points), kNormal);
    }
  }
  return v;
}

// Metadata is serialised into out_ as it is added, while tensors wait in a list. write() then
// reuses out_ as scratch space and uses up the metadata, so call it once, after everything has
// been added.
class GgufWriter {
 public:
  // GGUF's codes for metadata value types, stored as 32-bit numbers ahead of the values.
  enum ValueType : uint32_t {
    kUint32 = 4,
    kInt32 = 5,
    kFloat32 = 6,
    kBool = 7,
    kString = 8,
    kArray = 9
  };

  void add_string(std::string_view key, std::string_view value) {
    begin(key, kString);
    put_string(value);
  }
  void add_u32(std::string_view key, uint32_t value) {
    begin(key, kUint32);
    put(value);
  }
  void add_f32(std::string_view key, float value) {
    begin(key, kFloat32);
    put(value);
  }
  void add_bool(std::string_view key, bool value) {
    begin(key, kBool);
    put(static_cast<uint8_t>(value));
  }
  // An array is written as its element type, a 64-bit count and then the elements; strings carry
  // their own lengths.
  void add_strings(std::string_view key, const std::vector<std::string>& values) {
    begin(key, kArray);
    put(static_cast<uint32_t>(kString));
    put(static_cast<uint64_t>(values.size()));
    for (const auto& s : values) put_string(s);
  }
  // `type` must describe T, because the elements are written at sizeof(T) and nothing compares the
  // two.
  template <typename T>
  void add_array(std::string_view key, ValueType type, const std::vector<T>& values) {
    begin(key, kArray);
    put(static_cast<uint32_t>(type));
    put(static_cast<uint64_t>(values.size()));
    for (T x : values) put(x);
  }

  // `dims` fastest-varying first, as the format stores them.
  void add_tensor(std::string name, std::vector<uint64_t> dims, std::vector<float> data) {
    tensors_.push_back({std::move(name), std::move(dims), std::move(data)});
  }

  void write(const std::filesystem::path& path) {
    std::string header = "GGUF";
    // The tensor and key counts come before the metadata in the file but are known only now, so
    // the metadata is set aside while put() builds them.
    std::string meta = std::move(out_);
    // A moved-from string has unspecified contents, so it is cleared before reuse.
    out_.clear();
    // The format version, which follows the magic letters.
    put(uint32_t{3});
    put(static_cast<uint64_t>(tensors_.size()));
    put(n_kv_);
    header += out_ + meta;
    out_.clear();
    // Tensor offsets count from the start of the data section, not of the file.
    uint64_t offset = 0;
    for (const auto& t : tensors_) {
      put_string(t.name);
      put(static_cast<uint32_t>(t.dims.size()));
      for (uint64_t d : t.dims) put(d);
      put(uint32_t{0});  // F32
      put(offset);
      // Must round exactly as the padding in the data loop does, or later tensors would be read
      // from the wrong place.
      offset = align(offset + t.data.size() * sizeof(float));
    }
    header += out_;
    // The data section has to begin on an aligned boundary, and readers find it by rounding up the
    // end of the tensor list.
    header.resize(align(header.size()), '\0');
    for (const auto& t : tensors_) {
      size_t start = header.size();
      header.append(reinterpret_cast<const char*>(t.data.data()), t.data.size() * sizeof(float));
      // `start` is aligned already, so padding the tensor's length keeps the next one aligned too.
      header.resize(start + align(t.data.size() * sizeof(float)), '\0');
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(header.data(), static_cast<std::streamsize>(header.size()));
    // Also catches a file that could not be opened, since writing to it sets the stream's failure
    // state.
    if (!file) throw std::runtime_error("cannot write " + path.string());
  }

 private:
  struct Tensor {
    std::string name;
    std::vector<uint64_t> dims;
    std::vector<float> data;
  };

  // Rounds up to a multiple of 32: 33 becomes 64 / 32 * 32 = 64, while 32 and 0 stay as they are.
  static uint64_t align(uint64_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

  // Writes exactly sizeof(T) bytes in the machine's own order, which is what GGUF expects on a
  // little-endian host. Callers cast to the width the format wants, since the argument's type
  // decides the layout.
  template <typename T>
  void put(T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out_.append(bytes, sizeof(T));
  }
  // A 64-bit length and the bytes, with no terminator.
  void put_string(std::string_view s) {
    put(static_cast<uint64_t>(s.size()));
    out_.append(s);
  }
  // The metadata adders all start here, which keeps n_kv_ equal to the number of keys written.
  void begin(std::string_view key, ValueType type) {
    put_string(key);
    put(static_cast<uint32_t>(type));
    ++n_kv_;
  }

  std::string out_;
  uint64_t n_kv_ = 0;
  std::vector<Tensor> tensors_;
};

// Flat arrays with one row per token: the weight of token t in dimension d is at t * kEmbd + d.
struct Weights {
  std::vector<float> token_embd;  // [vocab][embd]
  std::vector<float> output;      // [vocab][embd]
  // Per block: q, k, v, o, gate, down, up.
  std::vector<std::vector<float>> blocks[kBlocks];
};

// The metadata sizes and the tensor shapes come from the same constants and must agree, or the
// runtime refuses the file.
void write_model(const std::filesystem::path& path, const Vocabulary& v, const Weights& w,
                 bool add_bos) {
  GgufWriter g;
  g.add_string("general.architecture", "llama");
  g.add_string("general.name", "tiny");
  g.add_u32("llama.context_length", kTrainContext);
  g.add_u32("llama.embedding_length", kEmbd);
  g.add_u32("llama.block_count", kBlocks);
  g.add_u32("llama.feed_forward_length", kFeedForward);
  g.add_u32("llama.attention.head_count", kHeads);
  g.add_u32("llama.attention.head_count_kv", kHeads);
  g.add_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
  // Size of one attention head: 32 / 4 = 8.
  g.add_u32("llama.rope.dimension_count", kEmbd / kHeads);
  g.add_string("tokenizer.ggml.model", "llama");
  g.add_strings("tokenizer.ggml.tokens", v.tokens);
  g.add_array("tokenizer.ggml.scores", GgufWriter::kFloat32, v.scores);
  g.add_array("tokenizer.ggml.token_type", GgufWriter::kInt32, v.types);
  g.add_u32("tokenizer.ggml.unknown_token_id", v.id("<unk>"));
  g.add_u32("tokenizer.ggml.bos_token_id", v.id("<s>"));
  g.add_u32("tokenizer.ggml.eos_token_id", v.id("</s>"));
  g.add_bool("tokenizer.ggml.add_bos_token", add_bos);
  g.add_bool("tokenizer.ggml.add_eos_token", false);

  // Unit weights still leave the RMS norm itself at work. It scales a vector with a single 1 in 32
  // dimensions to sqrt(32), about 5.66, so an output weight of 4 ends up as a logit near 22.6.
  const std::vector<float> ones(kEmbd, 1.0f);
  g.add_tensor("token_embd.weight", {kEmbd, v.size()}, w.token_embd);
  g.add_tensor("output_norm.weight", {kEmbd}, ones);
  g.add_tensor("output.weight", {kEmbd, v.size()}, w.output);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    // The indices 0 to 6 follow the order in which make_weights pushes the matrices.
    const auto& m = w.blocks[b];
    auto name = [b](std::string_view part) { return fmt::format("blk.{}.{}.weight", b, part); };
    g.add_tensor(name("attn_norm"), {kEmbd}, ones);
    g.add_tensor(name("attn_q"), {kEmbd, kEmbd}, m[0]);
    g.add_tensor(name("attn_k"), {kEmbd, kEmbd}, m[1]);
    g.add_tensor(name("attn_v"), {kEmbd, kEmbd}, m[2]);
    g.add_tensor(name("attn_output"), {kEmbd, kEmbd}, m[3]);
    g.add_tensor(name("ffn_norm"), {kEmbd}, ones);
    g.add_tensor(name("ffn_gate"), {kEmbd, kFeedForward}, m[4]);
    // The reverse shape of the gate and up matrices. The element count is the same, so swapped
    // dimensions would not show in the data's size.
    g.add_tensor(name("ffn_down"), {kFeedForward, kEmbd}, m[5]);
    g.add_tensor(name("ffn_up"), {kEmbd, kFeedForward}, m[6]);
  }
  g.write(path);
}

// Calls `fill` with each tensor's element count in a fixed order, which makes seeded weights
// repeatable. Four square matrices come first, then three feed-forward ones.
template <typename Fill>
Weights make_weights(uint64_t vocab_size, Fill fill) {
  Weights w;
  w.token_embd = fill(vocab_size * kEmbd);
  w.output = fill(vocab_size * kEmbd);
  for (auto& block : w.blocks) {
    for (int i = 0; i < 4; ++i) block.push_back(fill(kEmbd * kEmbd));
    for (int i = 0; i < 3; ++i) block.push_back(fill(kEmbd * kFeedForward));
  }
  return w;
}

// Zero matrices make a block's attention and feed-forward outputs zero, so the residual path hands
// the embedding on unchanged.
std::vector<float> zeros(uint64_t n) { return std::vector<float>(n, 0.0f); }

// The next token's logit, far above every other (which stay 0).
constexpr float kLead = 4.0f;

// The answer models: the pieces in order, then the end of generation, or
// with `endless` the last piece again and again.
void write_answer(const std::filesystem::path& path, const std::vector<std::string>& pieces,
                  bool sampled_detour, bool endless) {
  Vocabulary v = tiny_vocabulary();
  // A blank of its own, so that a prompt of long unknown words still needs no
  // more tokens than it has bytes (three byte tokens per blank otherwise).
  v.add(std::string(kMarker), 0.0f, kNormal);
  // The pieces followed by what comes after the last one; each neighbouring pair becomes one
  // transition.
  std::vector<int32_t> chain;
  for (const std::string& piece : pieces) {
    v.add(word(piece), 0.0f, kNormal);
    chain.push_back(v.id(word(piece)));
  }
  // Dimensions 0 and 1 are taken; each piece needs one of its own.
  if (pieces.empty() || pieces.size() + 2 > kEmbd) throw std::invalid_argument("1 to 30 pieces");
  // With `endless` a single piece p gives the chain p, p, so p becomes its own successor.
  chain.push_back(endless ? chain.back() : v.id("</s>"));
  Weights w = make_weights(v.size(), zeros);
  // Dimension 0 carries every token outside the answer into it; with the
  // detour, only just ahead of the letters, which dimension 1 ends at once.
  std::vector<uint64_t> dim(v.size(), 0);
  // In the detour the first piece weighs 4.01 against 4 for each of the 52 letters. Greedy choice
  // takes the piece, while plain sampling at temperature 1 takes it only about once in 50 draws
  // and otherwise lands on a letter.
  w.output[chain.front() * kEmbd + 0] = kLead + (sampled_detour ? 0.01f : 0.0f);
  if (sampled_detour) {
    for (char first : {'A', 'a'}) {
      for (char c = first; c < first + 26; ++c) {
        const int32_t letter = v.id(fmt::format("<0x{:02X}>", c));
        dim[letter] = 1;
        w.output[letter * kEmbd + 0] = kLead;
      }
    }
    // Letters live in dimension 1, so the token after one is the end of generation.
    w.output[v.id("</s>") * kEmbd + 1] = kLead;
  }
  // For pieces a and b the chain is a, b, </s>: a gets dimension 2, where b's row holds kLead, and
  // b gets 3, where the row of </s> does. Pieces must differ, since a token has one dimension and
  // a repeat would keep only its last successor.
  for (size_t k = 0; k + 1 < chain.size(); ++k) {
    dim[chain[k]] = 2 + k;
    w.output[chain[k + 1] * kEmbd + 2 + k] = kLead;
  }
  // Runs once the dimensions are settled, because each token gets its single 1 here.
  for (uint64_t t = 0; t < v.size(); ++t) w.token_embd[t * kEmbd + dim[t]] = 1.0f;
  write_model(path, v, w, true);
}

}  // namespace

// The same seed gives the same file with the same standard library; std::normal_distribution may
// draw differently in another.
void write_tiny_random_model(const std::filesystem::path& path, uint32_t seed) {
  Vocabulary v = tiny_vocabulary();
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.2f);
  Weights w = make_weights(v.size(), [&](uint64_t n) {
    std::vector<float> data(n);
    for (float& x : data) x = normal(rng);
    return data;
  });
  write_model(path, v, w, true);
}

void write_tiny_scripted_model(const std::filesystem::path& path, bool add_bos) {
  Vocabulary v = tiny_vocabulary();
  // Each row names a token and its successor, and both must already be in the vocabulary. "
  // Answer:" runs through three more pieces to the end, " Broken" stops after the first byte of a
  // two-byte character, and " x" repeats itself without end.
  const std::pair<std::string, std::string> script[] = {
      {word(" Answer:"), word(" \xC2\xA1Hola")},
      {word(" \xC2\xA1Hola"), word(" mundo")},
      {word(" mundo"), "!"},
      {"!", "</s>"},
      {word(" Broken"), "<0xC3>"},
      {"<0xC3>", "</s>"},
      {word(" x"), word(" x")},
  };
  Weights w = make_weights(v.size(), zeros);
  // Dimension 0 carries every unscripted token, and leads to the end.
  std::vector<uint64_t> dim(v.size(), 0);
  // Ends generation after a token that no row lists on its left.
  w.output[v.id("</s>") * kEmbd + 0] = kLead;
  // Dimension 0 is taken by the default, so the seven rows use 1 to 7.
  uint64_t next_dim = 1;
  for (const auto& [from, to] : script) {
    dim[v.id(from)] = next_dim;
    // A successor's row can hold several leads: </s> has one in dimension 0 and, from the two rows
    // that end in it, in 4 and 6.
    w.output[v.id(to) * kEmbd + next_dim] = kLead;
    ++next_dim;
  }
  for (uint64_t t = 0; t < v.size(); ++t) w.token_embd[t * kEmbd + dim[t]] = 1.0f;
  write_model(path, v, w, add_bos);
}

void write_tiny_answer_model(const std::filesystem::path& path,
                             const std::vector<std::string>& pieces, bool sampled_detour) {
  write_answer(path, pieces, sampled_detour, false);
}

// The piece follows itself, so generation stops only at a limit set by the caller.
void write_tiny_endless_model(const std::filesystem::path& path, const std::string& piece) {
  write_answer(path, {piece}, false, true);
}

}  // namespace tovu::llm::testdata
