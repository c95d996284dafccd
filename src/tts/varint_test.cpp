/*
 * Runs read_varint() over two tables: accepted bytes with their value and end position, and
 * refused bytes with their message.
 */
#include "tts/varint.h"

#include <gtest/gtest.h>

#include <string>

namespace tovu::tts {
namespace {

TEST(ReadVarint, DecodesValuesAndNextPosition) {
  struct Case {
    std::string bytes;
    size_t pos;
    uint64_t value;
    size_t next;
  };
  // The zero byte is given with a length because a string built from "\x00" alone would be empty.
  // `next` counts from the start of the data: two bytes read from position 1 end at 3.
  const Case cases[] = {
      {std::string("\x00", 1), 0, 0, 1},
      {"\x7f", 0, 127, 1},
      {"\xac\x02", 0, 300, 2},
      {"\x05\xac\x02\x09", 1, 300, 3},
      // Nine continuation bytes, then a tenth whose low bit is bit 63.
      {std::string(9, '\x80') + "\x01", 0, uint64_t{1} << 63, 10},
      {std::string(9, '\xff') + "\x01", 0, ~uint64_t{0}, 10},
      // The tenth byte's other bits have no place left.
      {std::string(9, '\x80') + "\x02", 0, 0, 10},
      {std::string(9, '\x80') + "\x7f", 0, uint64_t{1} << 63, 10},
  };
  for (const Case& c : cases) {
    Result<Varint> v = read_varint(c.bytes, c.pos);
    ASSERT_TRUE(v) << v.error().chain_text();
    EXPECT_EQ(v->value, c.value);
    EXPECT_EQ(v->next, c.next);
  }
}

TEST(ReadVarint, RefusesTruncatedAndOverlongVarints) {
  struct Case {
    std::string bytes;
    size_t pos;
    const char* error;
  };
  // A position at or past the end counts as truncated. So do nine continuation bytes with nothing
  // after them, while a tenth that also continues is too large.
  const Case cases[] = {
      {"", 0, "Unexpected end of data while reading varint"},
      {"\x01", 1, "Unexpected end of data while reading varint"},
      {"\x01", 5, "Unexpected end of data while reading varint"},
      {"\x80\x80", 0, "Unexpected end of data while reading varint"},
      {std::string(9, '\x80'), 0, "Unexpected end of data while reading varint"},
      {std::string(9, '\x80') + "\x80", 0, "Varint too large"},
      {std::string(10, '\xff') + "\x01", 0, "Varint too large"},
  };
  for (const Case& c : cases) {
    Result<Varint> v = read_varint(c.bytes, c.pos);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().chain_text(), c.error);
  }
}

}  // namespace
}  // namespace tovu::tts
