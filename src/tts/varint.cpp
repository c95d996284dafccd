/*
 * Decodes one varint from a byte string, with separate errors for data that ends too early and for
 * a tenth byte that asks for more.
 */
#include "tts/varint.h"

namespace tovu::tts {
namespace {

Error end_of_data() { return error_from_message("Unexpected end of data while reading varint"); }

}  // namespace

Result<Varint> read_varint(std::string_view data, size_t pos) {
  uint64_t value = 0;
  for (int i = 0; i < 9; ++i, ++pos) {
    if (pos >= data.size()) return end_of_data();
    const auto byte = static_cast<uint8_t>(data[pos]);
    // For AC 02 the first byte gives 44 and the second 2 << 7 = 256, together 300.
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) return Varint{value, pos + 1};
  }
  if (pos >= data.size()) return end_of_data();
  const auto last = static_cast<uint8_t>(data[pos]);
  if (last & 0x80) return error_from_message("Varint too large");
  // Nine bytes gave 63 bits; the tenth can only add bit 63.
  return Varint{value | (static_cast<uint64_t>(last & 1) << 63), pos + 1};
}

}  // namespace tovu::tts
