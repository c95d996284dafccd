/*
 * Exercises the safetensors reader and writer from both ends. Round trips send tensors through
 * serialisation and back by each of the four loaders, while hand-built images, made of a literal
 * header and raw data, reach layouts and errors the writer does not produce. Refusals are compared
 * by their whole message, so the order of the parser's checks and the byte positions it reports
 * are pinned as well.
 */
#include "tensor/safetensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "tensor/half.h"
#include "tensor/test_reference.h"
#include "testing/temp_dir.h"

namespace tovu::tensor {
namespace {

using namespace test;

// Fills n bytes by steps of 37, wrapping at 256: seed 2 gives 2, 39, 76. As 37 is odd, no value
// repeats within 256 bytes, so a shifted read shows.
std::vector<std::byte> pattern_bytes(size_t n, uint8_t seed) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(seed + i * 37);
  return out;
}

// Compares bytes, not values, so NaN patterns also have to survive. Both sides are made contiguous
// first because a view's memory order may differ from its element order.
bool same_bytes(const Tensor& a, const Tensor& b) {
  const Tensor da = must(contiguous(a)), db = must(contiguous(b));
  const size_t n = a.numel() * dtype_size(a.dtype());
  // dtype and shape come first: they make both sides n bytes long before memcmp reads them.
  return a.dtype() == b.dtype() && a.shape() == b.shape() &&
         std::memcmp(da.bytes(), db.bytes(), n) == 0;
}

// A file image from a literal header and a data section.
std::string image(std::string_view header, std::string_view data = {}) {
  // The length is the header's real size, without padding or checks, so a test controls where the
  // data starts.
  std::string out(8, '\0');
  const uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  return out.append(header).append(data);
}

TEST(Safetensors, EveryDtypeRoundTripsThroughAFile) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, Tensor>> tensors;
  uint8_t seed = 1;
  for (DType dtype : kAllDTypes) {
    const Shape shape = {2, 3};
    // The name is the dtype's own, so a failure below tells which type broke; a new seed gives
    // each tensor different bytes.
    tensors.emplace_back(
        std::string(dtype_name(dtype)),
        must(from_bytes(dtype, shape, pattern_bytes(6 * dtype_size(dtype), ++seed))));
  }
  // A scalar, an empty tensor, a non-contiguous one and a name that needs escaping.
  tensors.emplace_back("scalar", must(scalar<int64_t>(-5)));
  // Takes up no data, so its range begins and ends at the same offset.
  tensors.emplace_back("empty", must(zeros({0, 4})));
  tensors.emplace_back("view", test::scrambled(test::random_tensor({3, 2}, 7)));
  tensors.emplace_back("a \"quoted\"\\name\n/é", must(ones({1})));
  const auto path = dir.path() / "all.safetensors";
  ASSERT_TRUE(write_safetensors(path, tensors).ok());
  const TensorMap mapped = must(map_safetensors(path));
  const TensorMap read = must(read_safetensors(path));
  const TensorMap from_memory = must(parse_safetensors(must(serialize_safetensors(tensors))));
  std::string bytes = must(serialize_safetensors(tensors));
  // Taken before the move. The text is far too long to be stored inside the string object, so
  // moving hands over the same buffer and these bounds still hold afterwards.
  const std::byte* first = reinterpret_cast<const std::byte*>(bytes.data());
  const std::byte* last = first + bytes.size();
  const TensorMap adopted = must(adopt_safetensors(std::move(bytes)));
  for (const TensorMap* loaded : {&mapped, &read, &from_memory, &adopted}) {
    ASSERT_EQ(loaded->size(), tensors.size());
    for (const auto& [name, t] : tensors) {
      ASSERT_TRUE(loaded->contains(name)) << name;
      EXPECT_TRUE(same_bytes(loaded->at(name), t)) << name;
    }
  }
  // Adopted bytes are viewed where they are, not copied (one-byte elements
  // are never misaligned).
  for (const auto& [name, t] : adopted) {
    // Wider elements may have been copied for alignment, and an empty tensor has no bytes to
    // locate.
    if (t.numel() == 0 || dtype_size(t.dtype()) != 1) continue;
    EXPECT_TRUE(t.bytes() >= first && t.bytes() < last) << name;
  }
}

TEST(Safetensors, SixteenBitWeightsWidenExactly) {
  // Every 16-bit pattern once, in order, filling a 256 by 256 tensor, so the flat index i is also
  // the pattern.
  std::vector<uint16_t> bits(0x10000);
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint16_t>(i);
  const auto bytes = std::as_bytes(std::span(bits));
  const std::string file = must(serialize_safetensors({
      {"h", must(from_bytes(DType::F16, {256, 256}, bytes))},
      {"b", must(from_bytes(DType::BF16, {256, 256}, bytes))},
  }));
  const TensorMap loaded = must(parse_safetensors(file));
  const std::vector<float> h = must(to_flat_vec<float>(must(to_dtype(loaded.at("h"), DType::F32))));
  const std::vector<float> b = must(to_flat_vec<float>(must(to_dtype(loaded.at("b"), DType::F32))));
  for (size_t i = 0; i < bits.size(); ++i) {
    // bf16 is the upper half of the f32 pattern; f16 has its value from the format.
    ASSERT_EQ(std::bit_cast<uint32_t>(b[i]), i << 16);
    // Bits 10 to 14 hold the exponent and the low 10 the fraction. 0x3c00 has exponent 15 and
    // fraction 0: 1024 * 2^(15 - 25) = 1. Exponent 0 has no implicit 1024 and a fixed scale of
    // 2^-24.
    const int exponent = (i >> 10) & 0x1f;
    const double magnitude =
        exponent == 0 ? std::ldexp(i & 0x3ff, -24) : std::ldexp(1024 + (i & 0x3ff), exponent - 25);
    // The top exponent holds the infinities and NaNs. NaN is unequal even to itself, so these
    // patterns are checked only for being NaN or not.
    if (exponent == 0x1f) {
      ASSERT_EQ(std::isnan(h[i]), (i & 0x3ff) != 0);
    } else {
      ASSERT_EQ(h[i], (i & 0x8000) ? -magnitude : magnitude) << i;
    }
  }
}

TEST(Safetensors, TensorsViewTheFileAndCopyOnlyMisalignedOnes) {
  // Metadata, padding and members the reader does not know are accepted. The
  // data starts 8-aligned, so the one-byte tensor puts the f32 data at an odd
  // address.
  std::string header =
      R"({"__metadata__":{"format":"pt"},"b":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
      R"("f":{"dtype":"F32","shape":[2],"data_offsets":[1,9]},"u":{"dtype":"U8","shape":[4],)"
      R"("data_offsets":[9,13],"extra":[{"x":null},true,-1.5e3]}})";
  // Adds 8 spaces when the length is already a multiple of 8, so there is padding to accept
  // whatever the header's length.
  header.append(8 - header.size() % 8, ' ');
  // The lengths are given because the literals contain zero bytes, at which the string would
  // otherwise end. The middle eight bytes are 1.0f and -2.0f in little-endian order.
  const std::string file =
      image(header, std::string("\x07", 1) + std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8) +
                        std::string("\x01\x02\x03\x04", 4));
  const TensorMap t = must(parse_safetensors(file));
  EXPECT_EQ(must(to_vec1<float>(t.at("f"))), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(must(to_vec1<uint8_t>(t.at("u"))), (std::vector<uint8_t>{1, 2, 3, 4}));
  // The f32 range starts at offset 1, so it was copied into storage of its own; the two U8 tensors
  // still share the image.
  EXPECT_FALSE(t.at("f").same_storage(t.at("b")));
  EXPECT_TRUE(t.at("b").same_storage(t.at("u")));
  // No tensors and no data: zero bytes are covered and zero are present, so this is a valid file.
  EXPECT_TRUE(must(parse_safetensors(image("{}"))).empty());
}

TEST(Safetensors, RefusesMalformedFiles) {
  // 54 bytes long. The case cut to 20 bytes keeps the 8-byte length and 12 bytes of header, which
  // are the numbers in its message.
  const std::string f32x2 = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  std::string huge_header(8, '\0');
  // Only these 8 bytes exist, so the message also shows that the size limit is tested before the
  // length is compared with the file.
  huge_header[4] = 1;  // a length of 2^32
  struct Case {
    std::string bytes;
    const char* message;
  };
  // Near twins reach different checks. 2^32 * 2^32 * 16 overflows the element count itself, while
  // 2^62 fits as a count and overflows only once multiplied by 4 bytes. The shape [0] with offsets
  // 4..0 needs no bytes, yet fails because its range runs backwards.
  const Case cases[] = {
      {"abc", "invalid safetensors file: 3 bytes, too short for its header length"},
      {huge_header, "invalid safetensors file: header length 4294967296 is too large"},
      {image(f32x2).substr(0, 20),
       "invalid safetensors file: header length 54 exceeds the 12 bytes that follow"},
      {image(R"({"t":{"dtype":"F32")"), "invalid safetensors header: expected ',' at byte 19"},
      {image("{\"t\xff\":{}}"), "invalid safetensors header: not valid UTF-8"},
      {image(f32x2 + "x", std::string(8, '\0')),
       "invalid safetensors header: trailing characters at byte 54"},
      {image(R"({"t":{"dtype":"F33","shape":[],"data_offsets":[0,4]}})", std::string(4, '\0')),
       "tensor t: unknown dtype F33"},
      {image(R"({"t":{"dtype":"F32","shape":[1]}})", std::string(4, '\0')),
       "tensor t: the header lacks its dtype, shape or data_offsets"},
      {image(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0]}})", std::string(4, '\0')),
       "tensor t: data_offsets must hold two numbers"},
      {image(f32x2, std::string(4, '\0')),
       "tensor t: data offsets 0..8 lie outside the 4 bytes of data"},
      {image(R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", std::string(4, '\0')),
       "tensor t: data offsets 4..0 lie outside the 4 bytes of data"},
      {image(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::string(8, '\0')),
       "tensor t: shape [3] of f32 needs 12 bytes but its data offsets span 8"},
      {image(R"({"t":{"dtype":"F64","shape":[4294967296,4294967296,16],"data_offsets":[0,8]}})",
             std::string(8, '\0')),
       "tensor t: shape [4294967296, 4294967296, 16] is too large"},
      {image(R"({"t":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,8]}})",
             std::string(8, '\0')),
       "tensor t: shape [4611686018427387904] is too large"},
      {image(R"({"t":{"dtype":"F32","shape":[99999999999999999999],"data_offsets":[0,8]}})"),
       "invalid safetensors header: number too large at byte 48"},
      {image(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,8]}})"),
       "invalid safetensors header: expected a non-negative integer at byte 29"},
      {image(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[1,2]}})", std::string(2, '\0')),
       "tensor a: data offsets 1..2 leave a gap or overlap at byte 0"},
      {image(R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},)"
             R"("b":{"dtype":"U8","shape":[2],"data_offsets":[1,3]}})",
             std::string(3, '\0')),
       "tensor b: data offsets 1..3 leave a gap or overlap at byte 2"},
      {image(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})", std::string(2, '\0')),
       "safetensors data holds 2 bytes but its tensors cover 1"},
      {image(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[0,0]},)"
             R"("a":{"dtype":"U8","shape":[0],"data_offsets":[0,0]}})"),
       "invalid safetensors header: duplicate entry a"},
      {image(R"({"__metadata__":{"n":1}})"),
       "invalid safetensors header: expected '\"' at byte 21"},
      {image(R"(["t"])"), "invalid safetensors header: expected '{' at byte 0"},
      {image(R"({"t\ud800":{}})"),
       "invalid safetensors header: unpaired surrogate in string at byte 9"},
  };
  for (const Case& c : cases) {
    auto r = parse_safetensors(c.bytes);
    // Stops the test on an unexpected success, since there would be no error to read below.
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Safetensors, UnreadableFilesGiveTheSystemText) {
  testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so both bytes are in the file before
  // it is loaded.
  std::ofstream(dir.path() / "short") << "12";
  // Both loaders must give the same texts, though they part ways after measuring the file.
  for (auto load : {map_safetensors, read_safetensors}) {
    EXPECT_EQ(load(dir.path() / "missing").error().message(),
              "No such file or directory (os error 2)");
    // Opening the directory succeeds; the refusal comes from the regular-file check.
    EXPECT_EQ(load(dir.path()).error().message(), "Is a directory (os error 21)");
    // Too short to map: map_safetensors reports this without calling mmap, read_safetensors after
    // reading the two bytes.
    EXPECT_EQ(load(dir.path() / "short").error().message(),
              "invalid safetensors file: 2 bytes, too short for its header length");
  }
}

}  // namespace
}  // namespace tovu::tensor
