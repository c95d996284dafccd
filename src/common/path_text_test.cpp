#include "common/path_text.h"

#include <gtest/gtest.h>

namespace tovu {
namespace {

namespace fs = std::filesystem;

TEST(PathText, UnicodePathsAreTheirOwnTextOthersAFileUriThatGivesTheBytesBack) {
  const struct {
    std::string path, text;
  } cases[] = {
      {"/v/clip.mp4", "/v/clip.mp4"},
      {"/v/caf\xC3\xA9 100%.mp4", "/v/caf\xC3\xA9 100%.mp4"},
      {"/v/caf\xE9.mp4", "file:///v/caf%E9.mp4"},
      {"/d\xFF/a b%.mp4", "file:///d%FF/a%20b%25.mp4"},
      // Half of a two-byte sequence.
      {"/v/\xC3.wav", "file:///v/%C3.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(path_to_text(c.path), c.text);
    EXPECT_EQ(path_from_text(c.text).native(), c.path);
  }
  // Every byte a file name may hold.
  std::string name;
  for (int b = 1; b < 256; ++b)
    if (b != '/') name += static_cast<char>(b);
  const fs::path odd = fs::path("/v") / name;
  EXPECT_EQ(path_from_text(path_to_text(odd)), odd);
}

TEST(PathText, ATextThatIsNotSuchAUriIsThePathOfItsBytes) {
  for (std::string_view text : {"file:///v/%zz.mp4", "file:///v/a%0", "file:///v/a%00b.mp4",
                                "file://host/v/a.mp4", "file:x.mp4", "relative/a.mp4", ""}) {
    EXPECT_EQ(path_from_text(text).native(), text);
  }
  // A relative path that starts like a URI goes as the URI of its absolute
  // form, so it is not misread on its way back.
  const fs::path relative = "file:x\xE9.mp4";
  const std::string text = path_to_text(relative);
  EXPECT_TRUE(text.starts_with("file:///")) << text;
  EXPECT_EQ(path_from_text(text), fs::absolute(relative));
  EXPECT_EQ(path_from_text(path_to_text("file:y.mp4")), fs::absolute("file:y.mp4"));
}

}  // namespace
}  // namespace tovu
