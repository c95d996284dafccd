#include "tts/tokenizer_file.h"

#include "tts/sentencepiece_model.h"
#include "tts/tokenizer_json.h"
#include "tts/unigram_tokenizer.h"

namespace tovu::tts {

Result<std::shared_ptr<const TextTokenizer>> load_tokenizer(std::string_view file_content) {
  // A tokenizer saved as JSON is taken as it is; a document we cannot take
  // is read as a SentencePiece file instead, without a word about it.
  if (std::optional<SentencePieceVocab> saved = read_tokenizer_json(file_content)) {
    if (Result<UnigramTokenizer> built = UnigramTokenizer::build(std::move(*saved))) {
      return std::shared_ptr<const TextTokenizer>(
          std::make_shared<const UnigramTokenizer>(std::move(built).value()));
    }
  }
  TOVU_ASSIGN(SentencePieceVocab vocab, read_sentencepiece_model(file_content));
  if (vocab.pieces.empty()) return error_from_message("No vocabulary found in SentencePiece model");
  TOVU_ASSIGN(UnigramTokenizer tokenizer, UnigramTokenizer::build(std::move(vocab)));
  return std::shared_ptr<const TextTokenizer>(
      std::make_shared<const UnigramTokenizer>(std::move(tokenizer)));
}

}  // namespace tovu::tts
