#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tts/sentencepiece_model.h"
#include "tts/text_tokenizer.h"

namespace tovu::tts {

// A Unigram tokenizer: the text is marked at word boundaries with U+2581 and
// segmented as a whole into the pieces whose summed score is highest.
// Characters no piece covers are spelled with the vocabulary's byte pieces
// ("<0x41>") when it has them all, and are the unknown piece otherwise.
class UnigramTokenizer final : public TextTokenizer {
 public:
  // Refuses an unknown-piece id outside the vocabulary.
  static Result<UnigramTokenizer> build(SentencePieceVocab vocab);

  Result<std::vector<uint32_t>> encode(std::string_view text) const override;

  const std::string& piece(uint32_t id) const { return pieces_[id].text; }
  size_t size() const { return pieces_.size(); }

 private:
  // A byte trie over the piece texts, for finding every piece that starts at
  // a position in one walk.
  struct TrieNode {
    int64_t id = -1;
    std::vector<std::pair<uint8_t, uint32_t>> next;
  };

  UnigramTokenizer() = default;
  void insert(std::string_view text, uint32_t id);
  // The id of a piece with exactly this text, or -1.
  int64_t find(std::string_view text) const;
  const TrieNode* child(const TrieNode& node, uint8_t byte) const;
  // Appends the ids of a run of characters that no piece covers.
  void append_unknown(std::string_view run, std::vector<uint32_t>& ids) const;

  std::vector<ScoredPiece> pieces_;
  uint32_t unk_id_ = 0;
  // Score of an uncovered character: well below every piece.
  double unk_score_ = 0.0;
  std::vector<TrieNode> trie_;
};

}  // namespace tovu::tts
