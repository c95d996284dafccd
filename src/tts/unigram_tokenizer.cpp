#include "tts/unigram_tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/text.h"
#include "tts/errors.h"

namespace tovu::tts {
namespace {

// U+2581, the word-boundary marker.
constexpr std::string_view kMarker = "\xE2\x96\x81";
// How far below the lowest piece score an uncovered character scores, so
// that any segmentation into pieces wins over one through unknown characters.
constexpr double kUnknownPenalty = 10.0;
constexpr int64_t kUncovered = -1;

// Length of the sequence a lead byte of valid UTF-8 starts.
size_t char_length(char lead) {
  const auto b = static_cast<uint8_t>(lead);
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// Every space becomes the marker, and one marker goes in front unless the text
// then begins with one already. An empty text stays empty.
std::string mark_words(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size() + kMarker.size());
  if (text[0] != ' ' && !text.starts_with(kMarker)) out += kMarker;
  for (char c : text) {
    if (c == ' ') {
      out += kMarker;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<UnigramTokenizer> UnigramTokenizer::build(SentencePieceVocab vocab) {
  if (vocab.unk_id >= vocab.pieces.size()) {
    return unigram_build_error(fmt::format("unknown piece id {} is outside the {} pieces",
                                           vocab.unk_id, vocab.pieces.size()));
  }
  UnigramTokenizer t;
  t.trie_.emplace_back();
  double min_score = std::numeric_limits<double>::infinity();
  for (uint32_t id = 0; id < vocab.pieces.size(); ++id) {
    t.insert(vocab.pieces[id].text, id);
    min_score = std::min(min_score, vocab.pieces[id].score);
  }
  t.unk_score_ = min_score - kUnknownPenalty;
  t.pieces_ = std::move(vocab.pieces);
  t.unk_id_ = vocab.unk_id;
  return t;
}

void UnigramTokenizer::insert(std::string_view text, uint32_t id) {
  uint32_t node = 0;
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    const TrieNode* next = child(trie_[node], byte);
    if (next) {
      node = static_cast<uint32_t>(next - trie_.data());
    } else {
      const auto created = static_cast<uint32_t>(trie_.size());
      trie_[node].next.emplace_back(byte, created);
      trie_.emplace_back();
      node = created;
    }
  }
  // A repeated piece text takes the later id.
  trie_[node].id = id;
}

const UnigramTokenizer::TrieNode* UnigramTokenizer::child(const TrieNode& node,
                                                          uint8_t byte) const {
  for (const auto& [b, index] : node.next) {
    if (b == byte) return &trie_[index];
  }
  return nullptr;
}

int64_t UnigramTokenizer::find(std::string_view text) const {
  const TrieNode* node = &trie_[0];
  for (char c : text) {
    node = child(*node, static_cast<uint8_t>(c));
    if (!node) return -1;
  }
  return node->id;
}

void UnigramTokenizer::append_unknown(std::string_view run, std::vector<uint32_t>& ids) const {
  std::vector<uint32_t> bytes;
  for (char c : run) {
    const int64_t id = find(fmt::format("<0x{:02X}>", static_cast<uint8_t>(c)));
    if (id < 0) {
      ids.push_back(unk_id_);
      return;
    }
    bytes.push_back(static_cast<uint32_t>(id));
  }
  ids.insert(ids.end(), bytes.begin(), bytes.end());
}

Result<std::vector<uint32_t>> UnigramTokenizer::encode(std::string_view input) const {
  const std::string text =
      mark_words(is_valid_utf8(input) ? std::string(input) : utf8_lossy(input));
  const size_t n = text.size();

  // The best segmentation of the text up to each byte position: its score,
  // where its last segment starts, and that segment's piece id.
  struct Best {
    double score = 0.0;
    bool reached = false;
    size_t start = 0;
    int64_t id = kUncovered;
  };
  std::vector<Best> best(n + 1);
  best[0].reached = true;
  auto offer = [&](size_t start, size_t end, double score, int64_t id) {
    Best& b = best[end];
    if (!b.reached || score > b.score) b = {score, true, start, id};
  };

  // Every character boundary is reached, through a piece or an uncovered
  // character, before the walk gets to it.
  for (size_t pos = 0; pos < n;) {
    const size_t len = char_length(text[pos]);
    const double base = best[pos].score;
    bool single_char_piece = false;
    const TrieNode* node = &trie_[0];
    for (size_t end = pos; end < n;) {
      node = child(*node, static_cast<uint8_t>(text[end++]));
      if (!node) break;
      if (node->id < 0) continue;
      offer(pos, end, base + pieces_[node->id].score, node->id);
      if (end - pos == len) single_char_piece = true;
    }
    if (!single_char_piece) offer(pos, pos + len, base + unk_score_, kUncovered);
    pos += len;
  }

  struct Segment {
    size_t start, end;
    int64_t id;
  };
  std::vector<Segment> segments;
  for (size_t end = n; end > 0; end = best[end].start) {
    segments.push_back({best[end].start, end, best[end].id});
  }
  std::reverse(segments.begin(), segments.end());

  std::vector<uint32_t> ids;
  for (size_t i = 0; i < segments.size();) {
    if (segments[i].id != kUncovered) {
      ids.push_back(static_cast<uint32_t>(segments[i++].id));
      continue;
    }
    // Neighbouring uncovered characters are spelled (or are unknown) as one run.
    size_t j = i;
    while (j < segments.size() && segments[j].id == kUncovered) ++j;
    const size_t start = segments[i].start;
    append_unknown(std::string_view(text).substr(start, segments[j - 1].end - start), ids);
    i = j;
  }
  return ids;
}

}  // namespace tovu::tts
