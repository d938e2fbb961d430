#include "platform/shell/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

namespace vestrel::shell {
namespace {

// Runs the cases under the Russian locale, whose decimal separator is a comma: the locale
// that broke the window's colours. Fails when the machine lacks it (make deps generates it),
// as passing under "C" alone would prove nothing.
class UnderRussianLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* was = std::setlocale(LC_ALL, nullptr);
    saved_ = was ? was : "C";
    ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr)
        << "the ru_RU.UTF-8 locale is missing; make deps generates it";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5") << "the locale did not change the decimal separator";
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(UnderRussianLocale, DecimalsUseAPoint) {
  struct Case {
    double v;
    int digits;
    const char* want;
  } cases[] = {
      {1.0, 3, "1"},
      {0.5, 3, "0.5"},
      {128 / 255.0, 3, "0.502"},
      {1.25, 2, "1.25"},
      {1.255, 0, "1"},
      {0.0004, 3, "0"},   // rounds to zero: no "0." left over
      {-0.0001, 3, "0"},  // nor a negative zero
      {-2.5, 1, "-2.5"},
      {1234567.0, 2, "1234567"},
      {0.1 + 0.2, 6, "0.3"},
      {2.0, -1, "2"},       // a negative digit count means none
      {1.0 / 0.0, 3, "0"},  // no consumer takes "inf"
      {0.0 / 0.0, 3, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDecimal(c.v, c.digits), c.want) << c.v << " with " << c.digits;
  }
}

TEST_F(UnderRussianLocale, ColoursAreValidCSS) {
  EXPECT_EQ(CSSColor({251, 246, 238, 255}), "rgba(251,246,238,1)");
  EXPECT_EQ(CSSColor({0, 0, 0, 0}), "rgba(0,0,0,0)");
  EXPECT_EQ(CSSColor({255, 255, 255, 128}), "rgba(255,255,255,0.502)");
}

}  // namespace
}  // namespace vestrel::shell
