/*
 * Checks the rules for a picture pasted from the clipboard: how many pixels it may have, which of
 * the offered types is taken, how a PNG's size is read from its first bytes, and the lines that
 * tell of a refusal. Each function is called on its own, with a table of inputs or hand-made
 * bytes.
 */
#include "platform/shell/pasted_picture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestrel::shell {
namespace {

TEST(PastedPicture, AScreenshotOfAnyUsualScreenFitsAndPixelBombsDoNot) {
  struct Case {
    const char* why;
    // The area counts, not the sides: 7680 x 4320 is 33177600 pixels and fits, while a single row
    // of 33177601 does not. 70000 x 70000 is 4900000000, more than 32 bits hold.
    int64_t width, height;
    bool fits;
  } cases[] = {
      {"a 4K screenshot", 3840, 2160, true},
      {"an 8K screenshot, the limit", 7680, 4320, true},
      {"one pixel past it", 7680 * 4320 + 1, 1, false},
      {"a drawing that declares 20000x20000", 20000, 20000, false},
      {"a 16000x16000 PNG", 16000, 16000, false},
      {"no size", 0, 100, false},
      {"a width that would overflow a 32-bit product", 70000, 70000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(PastedPictureFits(c.width, c.height), c.fits) << c.why;
}

TEST(PastedPicture, ThePicturesTypeIsPNGFirstAndNoneBesideText) {
  using Types = std::vector<std::string>;
  struct Case {
    const char* why;
    Types types;
    bool text;
    // The order of the offer does not decide, as PNG wins even when listed last. Text beside a
    // picture gives no type at all.
    std::optional<std::string> want;
  } cases[] = {
      {"a screenshot tool", {"TARGETS", "image/png"}, false, "image/png"},
      {"PNG before the others", {"image/jpeg", "image/bmp", "image/png"}, false, "image/png"},
      {"a drawing", {"image/svg+xml"}, false, "image/svg+xml"},
      {"a photo", {"image/jpeg", "image/tiff"}, false, "image/jpeg"},
      {"text beside the picture: a text paste", {"image/png", "UTF8_STRING"}, true, std::nullopt},
      {"formats decoded whole whatever their size",
       {"image/tiff", "image/bmp"},
       false,
       std::nullopt},
      {"nothing", {}, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PastedPictureType(c.types, c.text), c.want) << c.why;
}

TEST(PastedPicture, APNGsSizeComesFromItsHeader) {
  // The signature and IHDR of a 3840x2160 picture, then the rest of the chunk.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x0f\x00\0\0\x08\x70\x08\x06\0\0\0", 29);
  auto size = PNGSize(png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->Width, 3840);
  EXPECT_EQ(size->Height, 2160);
  // 4294967295 wide: held in 64 bits, and refused.
  std::string huge = png;
  // Bytes 16 to 19 hold the width and 20 to 23 the height, so fewer than 24 bytes cannot answer.
  huge.replace(16, 4, "\xff\xff\xff\xff", 4);
  ASSERT_TRUE(PNGSize(huge));
  EXPECT_EQ(PNGSize(huge)->Width, 4294967295);
  // In turn: nothing, one byte short of the height, a wrong signature, and a first chunk that is
  // not IHDR.
  for (std::string bad : {std::string(), png.substr(0, 23), "GIF89a" + png.substr(6),
                          png.substr(0, 12) + "IDAT" + png.substr(16)}) {
    EXPECT_FALSE(PNGSize(bad)) << bad.size();
  }
}

TEST(PastedPicture, TheLinesSayWhatWasNotPasted) {
  EXPECT_EQ(PictureTooLargeNote(20000, 20000),
            "a picture pasted from the clipboard was not given to the page: 20000x20000 pixels, "
            "more than 33 megapixels");
  // A shift by 20 makes units of 1048576 bytes, which the line calls MB.
  EXPECT_EQ(
      PictureTooLongNote(uint64_t{100} << 20),
      "a picture pasted from the clipboard was not given to the page: 100 MB, more than 64 MB");
}

}  // namespace
}  // namespace vestrel::shell
