#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace tovu::tts {

struct ScoredPiece {
  std::string text;
  double score = 0.0;
};

// What the tokenizer needs of a SentencePiece model file: its pieces in file
// order (a piece's index is its token id) and the unknown piece's id.
struct SentencePieceVocab {
  std::vector<ScoredPiece> pieces;
  uint32_t unk_id = 0;
};

// Reads the pieces of a SentencePiece model file (a protobuf message). Fields
// other than the pieces are skipped; a group field ends the reading with what
// was read so far. Pieces with an empty text are dropped. Fails only on a
// broken varint or a piece text that runs past the end of the data.
Result<SentencePieceVocab> read_sentencepiece_model(std::string_view data);

}  // namespace tovu::tts
