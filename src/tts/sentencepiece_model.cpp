#include "tts/sentencepiece_model.h"

#include <bit>
#include <optional>

#include "common/text.h"
#include "tts/varint.h"

namespace tovu::tts {
namespace {

// Protobuf wire types.
constexpr uint64_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5;

// The position after a field of wire type `wire` whose value starts at `pos`,
// clamped to the end of the data; nothing for the group and reserved wire
// types, after which the rest cannot be walked.
Result<std::optional<size_t>> skip_field(std::string_view data, size_t pos, uint64_t wire) {
  auto skip = [&](size_t from, uint64_t n) {
    return std::optional<size_t>(n > data.size() - from ? data.size() : from + n);
  };
  switch (wire) {
    case kVarint: {
      TOVU_ASSIGN(const Varint v, read_varint(data, pos));
      return std::optional<size_t>(v.next);
    }
    case kFixed64:
      return skip(pos, 8);
    case kLengthDelimited: {
      TOVU_ASSIGN(const Varint len, read_varint(data, pos));
      return skip(len.next, len.value);
    }
    case kFixed32:
      return skip(pos, 4);
    default:
      return std::optional<size_t>();
  }
}

struct PieceRead {
  ScoredPiece piece;
  bool unknown = false;
};

// One SentencePiece message occupying [pos, end).
Result<PieceRead> read_piece(std::string_view data, size_t pos, size_t end) {
  PieceRead out;
  while (pos < end) {
    TOVU_ASSIGN(const Varint tag, read_varint(data, pos));
    pos = tag.next;
    const uint64_t field = tag.value >> 3, wire = tag.value & 7;
    if (field == 1 && wire == kLengthDelimited) {
      TOVU_ASSIGN(const Varint len, read_varint(data, pos));
      if (len.value > data.size() - len.next) {
        return error_from_message("SentencePiece piece text runs past the end of the data");
      }
      out.piece.text = utf8_lossy(data.substr(len.next, len.value));
      pos = len.next + len.value;
    } else if (field == 2 && wire == kFixed32) {
      // A score cut off by the end of the data is left at 0; its bytes are
      // then read as tags.
      if (data.size() - pos >= 4) {
        uint32_t bits = 0;
        for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<uint8_t>(data[pos + i]);
        out.piece.score = std::bit_cast<float>(bits);
        pos += 4;
      }
    } else if (field == 3 && wire == kVarint) {
      TOVU_ASSIGN(const Varint type, read_varint(data, pos));
      pos = type.next;
      if (type.value == 2) out.unknown = true;
    } else {
      TOVU_ASSIGN(const std::optional<size_t> next, skip_field(data, pos, wire));
      if (!next) break;
      pos = *next;
    }
  }
  return out;
}

}  // namespace

Result<SentencePieceVocab> read_sentencepiece_model(std::string_view data) {
  constexpr uint64_t kPieceTag = (1 << 3) | kLengthDelimited;
  SentencePieceVocab vocab;
  size_t pos = 0;
  while (pos < data.size()) {
    TOVU_ASSIGN(const Varint tag, read_varint(data, pos));
    pos = tag.next;
    if (tag.value == kPieceTag) {
      TOVU_ASSIGN(const Varint len, read_varint(data, pos));
      const size_t end = len.value > data.size() - len.next ? data.size() : len.next + len.value;
      TOVU_ASSIGN(PieceRead read, read_piece(data, len.next, end));
      // The unknown piece's id is the index it gets, or would get if kept.
      if (read.unknown) vocab.unk_id = static_cast<uint32_t>(vocab.pieces.size());
      if (!read.piece.text.empty()) vocab.pieces.push_back(std::move(read.piece));
      pos = end;
    } else {
      TOVU_ASSIGN(const std::optional<size_t> next, skip_field(data, pos, tag.value & 7));
      if (!next) break;
      pos = *next;
    }
  }
  return vocab;
}

}  // namespace tovu::tts
