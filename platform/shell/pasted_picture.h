#pragma once
// What a picture pasted from the clipboard may be before the shell converts it for the page.
// Any program can put a picture on the clipboard, and a few bytes of SVG can declare more
// pixels than the computer has memory for: the shell reads a picture only when the user
// pastes, off the UI thread, and converts none larger than this.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel::shell {

// An 8K screen's screenshot (7680×4320, 33 megapixels, about 130 MB decoded) still pastes.
inline constexpr uint64_t kMaxPastedPixels = uint64_t{7680} * 4320;
// The picture's bytes as the clipboard's owner hands them over.
inline constexpr uint64_t kMaxPastedBytes = uint64_t{64} << 20;

inline bool PastedPictureFits(int64_t width, int64_t height) {
  return width > 0 && height > 0 &&
         static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= kMaxPastedPixels;
}

// Of the clipboard's types, the one to read a picture in: PNG, handed over as it is (what
// screenshot tools and browsers offer), else a format whose decoder can be told to decode a
// picture too large at a small size (JPEG, SVG). Nothing when the clipboard holds text too (the
// paste is then the text), or no such picture.
std::optional<std::string> PastedPictureType(const std::vector<std::string>& types, bool text);

// A PNG's size as its header states it (which is what a decoder allocates for); nothing
// when bytes do not begin as a PNG.
struct PictureSize {
  int64_t Width = 0, Height = 0;
};
std::optional<PictureSize> PNGSize(std::string_view bytes);

// The diagnostic log's line for a picture that was not pasted.
std::string PictureTooLargeNote(int64_t width, int64_t height);
std::string PictureTooLongNote(uint64_t bytes);

}  // namespace vestrel::shell
