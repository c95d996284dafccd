#include "tts/tokenizer_file.h"

#include "tts/sentencepiece_model.h"
#include "tts/unigram_tokenizer.h"

namespace tovu::tts {

Result<std::shared_ptr<const TextTokenizer>> load_tokenizer(std::string_view file_content) {
  TOVU_ASSIGN(SentencePieceVocab vocab, read_sentencepiece_model(file_content));
  if (vocab.pieces.empty()) return error_from_message("No vocabulary found in SentencePiece model");
  TOVU_ASSIGN(UnigramTokenizer tokenizer, UnigramTokenizer::build(std::move(vocab)));
  return std::shared_ptr<const TextTokenizer>(
      std::make_shared<const UnigramTokenizer>(std::move(tokenizer)));
}

}  // namespace tovu::tts
