/*
 * Checks an in-memory tree of files and the HTTP handler that serves it. The tests share one
 * table, which distTree narrows to frontend/dist: names are then relative to that folder, and
 * frontend/other.txt lies outside it. Lookups are tried on the tree itself first, then the same
 * tree is put behind FileServer and asked through recorded requests.
 */
#include "platform/http/embed.h"

#include <gtest/gtest.h>

#include "platform/http/file_server.h"
#include "tests/support/recorder.h"

namespace vestrel::http {
namespace {

// Only files are listed. The directory css exists just because css/app.css has it as a prefix.
const EmbeddedFile kFiles[] = {
    {"frontend/dist/index.html", "<html></html>"},
    {"frontend/dist/.gitkeep", ""},
    {"frontend/dist/css/app.css", "body{}"},
    {"frontend/other.txt", "x"},
};

// The result of Sub is dereferenced unchecked, so the table must keep at least one file under
// frontend/dist.
EmbeddedTree distTree() {
  return *EmbeddedTree(kFiles).Sub("frontend/dist");
}

TEST(EmbeddedTree, NamesThatOpen) {
  EmbeddedTree t = distTree();
  struct Case {
    const char* name;
    bool exists;
  } cases[] = {
      {"index.html", true},
      {".gitkeep", true},
      {"css", true},
      {"css/app.css", true},
      {".", true},
      {"", false},
      {"/index.html", false},
      {"index.html/", false},
      {"css//app.css", false},
      {"./index.html", false},
      {"css/../index.html", false},
      {"missing", false},
      {"other.txt", false},
      {"Index.html", false},
  };
  // The quotes make the empty name visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(t.Exists(c.name), c.exists) << '"' << c.name << '"';
}

TEST(EmbeddedTree, ReadAndSub) {
  EmbeddedTree t = distTree();
  EXPECT_EQ(*t.ReadFile("index.html"), "<html></html>");
  // An empty file reads as a present, empty value, unlike the directory below, which gives no
  // value.
  EXPECT_EQ(*t.ReadFile(".gitkeep"), "");
  EXPECT_FALSE(t.ReadFile("css"));  // a directory is not a file
  EXPECT_FALSE(EmbeddedTree(kFiles).Sub("frontend/missing"));
  EXPECT_FALSE(EmbeddedTree(kFiles).Sub("frontend/other.txt"));
}

TEST(FileServer, ServesFilesWithTypesHeadAndErrors) {
  Handler serve = FileServer(distTree());
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "<html></html>"},
      {"GET", "/css/app.css", 200, "text/css; charset=utf-8", "body{}"},
      {"GET", "/.gitkeep", 200, "text/plain; charset=utf-8", ""},
      {"HEAD", "/css/app.css", 200, "text/css; charset=utf-8", ""},
      {"GET", "/missing", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/../frontend/other.txt", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/index.html", 405, "text/plain; charset=utf-8", "405 method not allowed\n"},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case, so no status, header or body carries over from the one
    // before.
    testing::Recorder w;
    Request r;
    r.Method = c.method;
    r.Target.Path = c.path;
    serve(w, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), c.type) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
  }
  // HEAD sends no body but still states the length a GET would have: "<html></html>" is 6 + 7 = 13
  // bytes.
  testing::Recorder head;
  Request r;
  r.Method = "HEAD";
  r.Target.Path = "/index.html";
  serve(head, r);
  EXPECT_EQ(head.sentHeader.Get("Content-Length"), "13");
}

}  // namespace
}  // namespace vestrel::http
