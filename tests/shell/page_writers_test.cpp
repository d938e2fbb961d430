// The shell's own pages as the window shows them.

#include "platform/shell/page_writers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vestrel::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(PageProcessEndedPage, SaysWhatHappenedOffersAReloadAndNamesTheLog) {
  const Color beige{251, 246, 238, 255};
  struct Case {
    bool outOfMemory;
    const char* logPath;
    const char* says;
  };
  const Case cases[] = {
      {false, "/tmp/kelvane-desktop.log", "завершился с ошибкой"},
      {true, "/tmp/kelvane-desktop.log", "не хватило памяти"},
      {false, "", "завершился с ошибкой"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.says) + (c.outOfMemory ? " (out of memory)" : ""));
    std::string page = PageProcessEndedPage(beige, "https://127.0.0.1:25000/tasks?id=1&x=2",
                                            c.outOfMemory, c.logPath);
    EXPECT_THAT(page, HasSubstr("<html lang=\"ru\">"));
    EXPECT_THAT(page, HasSubstr("<title>Страница перестала работать</title>"));
    EXPECT_THAT(page, HasSubstr(c.says));
    // The page names one cause only: after running out of memory it does not speak of an error
    // exit, and otherwise it does not mention memory.
    EXPECT_THAT(page, Not(HasSubstr(c.outOfMemory ? "завершился с ошибкой" : "памяти")));
    // The reload link leads back to the address the page had, with its & written as &amp; since it
    // stands in an attribute.
    EXPECT_THAT(page,
                HasSubstr("href=\"https://127.0.0.1:25000/tasks?id=1&amp;x=2\">Перезагрузить</a>"));
    // An empty log path drops the sentence about the log, not just the path.
    if (*c.logPath) {
      EXPECT_THAT(page, HasSubstr("журнал диагностики:<br>/tmp/kelvane-desktop.log</p>"));
    } else {
      EXPECT_THAT(page, Not(HasSubstr("журнал")));
    }
  }
}

TEST(PageProcessEndedPage, APathOrAddressCannotAddMarkup) {
  // The address tries to close its attribute with a quote and open a script, and the log path
  // brings a tag, single quotes and an ampersand. All of them must come out as entities.
  std::string page = PageProcessEndedPage({}, "https://127.0.0.1:25000/\"><script>x()</script>",
                                          false, "/tmp/<b>'a'&.log");
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
  EXPECT_THAT(page, Not(HasSubstr("<b>")));
  EXPECT_THAT(page, HasSubstr("&quot;&gt;&lt;script&gt;"));
  EXPECT_THAT(page, HasSubstr("/tmp/&lt;b&gt;&#39;a&#39;&amp;.log"));
}

}  // namespace
}  // namespace vestrel::shell
