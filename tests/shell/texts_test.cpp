/*
 * Pins the Russian file-read question word for word, with the path split at its last slash; a file
 * directly under the root gets "/" as its folder, not an empty name.
 */
#include "platform/shell/texts.h"

#include <gtest/gtest.h>

namespace vestrel::shell {
namespace {

TEST(Texts, ReadFileQuestionNamesTheFileAndItsFolder) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/home/ученик/Документы/отчёт.pdf",
       "Вестрел просит прочитать файл «отчёт.pdf» из папки «/home/ученик/Документы»"},
      {"/init.txt", "Вестрел просит прочитать файл «init.txt» из папки «/»"},
  };
  for (const auto& c : cases) EXPECT_EQ(texts::ReadFileQuestion("Вестрел", c.path), c.want);
  // An empty name gives way to the generic «Приложение».
  EXPECT_EQ(texts::ReadFileQuestion("", "/a/b"),
            "Приложение просит прочитать файл «b» из папки «/a»");
}

}  // namespace
}  // namespace vestrel::shell
