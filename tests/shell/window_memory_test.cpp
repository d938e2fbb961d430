/*
 * Checks the JSON text that keeps a window's size, maximised state and zoom, and the fitting of a
 * kept size to a screen. WindowMemoryJSON and ParseWindowMemory are run as a pair for the round
 * trip, then apart: the writer under a locale with a decimal comma, the parser on damaged and on
 * newer text. FitToScreen gets its values directly, without any text.
 */
#include "platform/shell/window_memory.h"

#include <gtest/gtest.h>

#include <clocale>

namespace vestrel::shell {
namespace {

TEST(WindowMemory, ReadsWhatItWrites) {
  // Maximised and Zoom differ from their defaults, false and 1.0, so a field lost on the way
  // shows.
  WindowMemory m{1400, 900, true, 1.25};
  auto back = ParseWindowMemory(WindowMemoryJSON(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Width, 1400);
  EXPECT_EQ(back->Height, 900);
  EXPECT_TRUE(back->Maximised);
  EXPECT_DOUBLE_EQ(back->Zoom, 1.25);
}

// The file is written under the user's locale: a comma would make it unreadable next time.
TEST(WindowMemory, ZoomIsWrittenWithAPointUnderARussianLocale) {
  const char* was = std::setlocale(LC_ALL, nullptr);
  // Copied because the next setlocale call may overwrite the string that was points to.
  std::string saved = was ? was : "C";
  ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr)
      << "the ru_RU.UTF-8 locale is missing; make deps generates it";
  std::string text = WindowMemoryJSON({1000, 700, false, 1.1});
  // Put back before the check, so that a failure here does not leave later tests under the Russian
  // locale.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_NE(text.find("\"zoom\": 1.1"), std::string::npos) << text;
}

TEST(WindowMemory, BrokenFilesAreIgnoredWhole) {
  struct Case {
    const char* why;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"cut short by a crash", "{\"width\": 1200, \"height\": 8"},
      {"not an object", "[1200, 800]"},
      {"no height", "{\"width\": 1200}"},
      {"size as text", "{\"width\": \"1200\", \"height\": 800}"},
      {"fractional size", "{\"width\": 1200.5, \"height\": 800}"},
      {"zero width", "{\"width\": 0, \"height\": 800}"},
      {"negative height", "{\"width\": 1200, \"height\": -5}"},
      {"absurd size", "{\"width\": 99999999, \"height\": 800}"},
      {"zoom too small", "{\"width\": 1200, \"height\": 800, \"zoom\": 0.01}"},
      {"zoom too large", "{\"width\": 1200, \"height\": 800, \"zoom\": 40}"},
      {"zoom as text", "{\"width\": 1200, \"height\": 800, \"zoom\": \"1,25\"}"},
      {"maximised as number", "{\"width\": 1200, \"height\": 800, \"maximised\": 1}"},
      {"binary junk", "\x89PNG\r\n\x1a\n"},
  };
  // One bad optional field costs the good ones too: with zoom 40, the valid 1200 by 800 is refused
  // as well.
  for (const auto& c : cases) EXPECT_FALSE(ParseWindowMemory(c.text)) << c.why;
}

TEST(WindowMemory, OptionalFieldsDefault) {
  auto m = ParseWindowMemory("{\"width\": 1200, \"height\": 800, \"later\": {\"x\": 1}}");
  ASSERT_TRUE(m);  // fields a later version adds do not spoil the file
  EXPECT_FALSE(m->Maximised);
  EXPECT_DOUBLE_EQ(m->Zoom, 1.0);
}

TEST(WindowMemory, FitsTheScreen) {
  struct Case {
    const char* why;
    int w, h, screenW, screenH, minW, minH;
    int wantW, wantH;
  } cases[] = {
      {"fits as it is", 1200, 800, 1920, 1080, 960, 640, 1200, 800},
      {"larger than a smaller screen", 2500, 1400, 1366, 768, 960, 640, 1366, 768},
      {"only too tall", 1200, 1400, 1920, 1040, 960, 640, 1200, 1040},
      {"below the minimum", 300, 200, 1920, 1080, 960, 640, 960, 640},
      {"unknown screen", 2500, 1400, 0, 0, 960, 640, 2500, 1400},
  };
  // Each side is limited by itself: 1200 by 1400 on a 1920 by 1040 screen becomes 1200 by 1040. A
  // screen of 0 by 0 sets no limit.
  for (const auto& c : cases) {
    WindowMemory m = FitToScreen({c.w, c.h, true, 1.5}, c.screenW, c.screenH, c.minW, c.minH);
    EXPECT_EQ(m.Width, c.wantW) << c.why;
    EXPECT_EQ(m.Height, c.wantH) << c.why;
    EXPECT_TRUE(m.Maximised) << c.why;
    EXPECT_DOUBLE_EQ(m.Zoom, 1.5) << c.why;
  }
}

}  // namespace
}  // namespace vestrel::shell
