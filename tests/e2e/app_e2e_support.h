#pragma once
// What the app's real-window tests share: a scratch folder per test, child processes that
// are always stopped, bounded waits, plain HTTP calls, and the window's pixels (the app's
// own offline page cannot report anything, so the screen is how the test sees it).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vestrel::e2e {

using Clock = std::chrono::steady_clock;

// A fresh folder, removed with its content unless the test failed (then it stays for a
// look at the app's log and output, and its path is printed).
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A program run with this process's environment, changed by env ("NAME=value" entries
// replace variables of that name), its standard output and error appended to one file.
// Whatever is still running when the object goes is stopped: SIGTERM, then SIGKILL.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& outputFile);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  bool Running();
  // The raw wait status once the program has ended, or nothing at the deadline.
  std::optional<int> WaitExit(Clock::time_point deadline);
  // Stops the program if it still runs; returns its wait status.
  std::optional<int> Stop();
  // "running", "exited with status N" or "killed by signal N".
  std::string Describe();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls pred until it holds or the deadline passes.
bool WaitUntil(Clock::time_point deadline, const std::function<bool()>& pred);

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content);
// The last lines of a text, for failure messages.
std::string Tail(const std::string& text, size_t lines = 25);

// Key-value reports of a page, waited for by the test.
class Journal {
 public:
  void Put(const std::string& key, nlohmann::json value);
  std::optional<nlohmann::json> Get(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, nlohmann::json> entries_;
};

// One HTTP exchange on loopback, redirects not followed.
struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> header;  // lower-case names, last value wins
  std::string body;
  std::string error;
};
HttpAnswer HttpCall(const std::string& method, const std::string& url);

// The pixels of one window, 0xRRGGBB each, row by row.
struct Frame {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};
size_t CountColour(const Frame& f, uint32_t rgb);
// The centre of the box around every pixel of that colour.
std::optional<std::pair<int, int>> CentreOfColour(const Frame& f, uint32_t rgb);
// The share of pixels that are equal in two frames of one size; 0 for frames of two sizes.
double Similarity(const Frame& a, const Frame& b);

// A connection to the test's X server for looking at windows and clicking into them.
// Making one also makes X errors non-fatal for the whole test process: the app's windows
// come and go while the test looks for them.
class Screen {
 public:
  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool Connected() const { return display_ != nullptr; }
  Frame Capture(unsigned long window);
  // A left click at (x, y) of the window, as a user would make it.
  void Click(unsigned long window, int x, int y);

 private:
  void* display_ = nullptr;  // Display*
};

// The whole screen to $VESTREL_E2E_SCREENSHOTS/name, when that variable is set.
void Screenshot(const std::string& name);

}  // namespace vestrel::e2e
