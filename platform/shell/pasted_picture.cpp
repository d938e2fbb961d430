#include "platform/shell/pasted_picture.h"

#include <algorithm>

namespace vestrel::shell {

std::optional<std::string> PastedPictureType(const std::vector<std::string>& types, bool text) {
  if (text) return std::nullopt;
  // In order of preference; formats whose decoders take all their pixels whatever they are
  // told (GIF, BMP, TIFF, ICO and others) are left out.
  for (std::string_view want : {"image/png", "image/jpeg", "image/svg+xml"}) {
    if (std::find(types.begin(), types.end(), want) != types.end()) return std::string(want);
  }
  return std::nullopt;
}

std::optional<PictureSize> PNGSize(std::string_view bytes) {
  // The signature, then the IHDR chunk: length 13, "IHDR", width and height big-endian.
  static constexpr std::string_view kStart("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  if (bytes.size() < 24 || bytes.substr(0, 16) != kStart) return std::nullopt;
  auto word = [&](size_t at) {
    int64_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return PictureSize{word(16), word(20)};
}

std::string PictureTooLargeNote(int64_t width, int64_t height) {
  return "a picture pasted from the clipboard was not given to the page: " + std::to_string(width) +
         "x" + std::to_string(height) + " pixels, more than " +
         std::to_string(kMaxPastedPixels / 1000000) + " megapixels";
}

std::string PictureTooLongNote(uint64_t bytes) {
  return "a picture pasted from the clipboard was not given to the page: " +
         std::to_string(bytes >> 20) + " MB, more than " + std::to_string(kMaxPastedBytes >> 20) +
         " MB";
}

}  // namespace vestrel::shell
