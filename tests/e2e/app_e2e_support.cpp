/*
 * Helpers that let a test run a program from outside and observe it through its exit status,
 * output file, HTTP answers and window pixels. Failures come back as values, such as an empty
 * path, an empty optional, status 0 or an empty frame, so the test decides what is fatal. Child
 * keeps one wait status, which Running and Stop fill in and its other methods read. WaitUntil
 * supplies the polling behind Child's timed waits. Screen turns a window into a Frame, which the
 * colour and similarity functions then examine without touching X.
 */
#include "tests/e2e/app_e2e_support.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vestrel::e2e {

ScratchDir::ScratchDir() {
  // mkdtemp replaces the X's in this buffer with the name it created, so the string must be
  // writable. On failure path_ stays empty, which callers can test through Path().
  std::string pattern = (std::filesystem::temp_directory_path() / "vestrel-app-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // This asks about the test now running, so the object has to be destroyed inside the test body.
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "kept for a look: %s\n", path_.c_str());
    return;
  }
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& outputFile) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // The name keeps its '=', so an entry "HOME=/x" replaces HOME but leaves a variable such as
    // HOMEPAGE alone.
    std::string_view name = v.substr(0, v.find('=') + 1);
    bool replaced = std::any_of(env.begin(), env.end(),
                                [&](const std::string& x) { return x.starts_with(name); });
    if (!replaced) vars.emplace_back(v);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // Pointers are taken only after vars has its final size; growing it later could move the strings
  // and leave envp dangling.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // File actions run in the order added: standard output must be open before it is duplicated onto
  // standard error. Both then share one file offset, and O_APPEND keeps what the file already
  // held.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // posix_spawn does not search PATH, so argv[0] must be a usable path. It returns an error number
  // on failure, and -1 then marks the child as never started.
  if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() { Stop(); }

// A successful waitpid also reaps the child, and its status can be collected only once. It is
// therefore stored, and later calls answer from status_.
bool Child::Running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

std::optional<int> Child::WaitExit(Clock::time_point deadline) {
  // Each poll may reap the child and fill status_. For a child that never started this returns at
  // once, with nothing.
  WaitUntil(deadline, [&] { return !Running(); });
  return status_;
}

std::optional<int> Child::Stop() {
  // Checking first avoids signalling a reaped process, whose number the system may have given to
  // another one.
  if (!Running()) return status_;
  ::kill(pid_, SIGTERM);
  if (WaitExit(Clock::now() + std::chrono::seconds(10))) return status_;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait has no deadline of its own.
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
  return status_;
}

std::string Child::Describe() {
  if (pid_ <= 0) return "never started";
  // This call must come before status_ is read, because it is what records the ending. On Linux,
  // exit code 3 is stored as 768 (3 * 256), and the macros below unpack it.
  if (Running()) return "running";
  if (WIFEXITED(*status_)) return "exited with status " + std::to_string(WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_)) return "killed by signal " + std::to_string(WTERMSIG(*status_));
  return "ended with wait status " + std::to_string(*status_);
}

bool WaitUntil(Clock::time_point deadline, const std::function<bool()>& pred) {
  for (;;) {
    // The condition is tested before the clock, so it gets one try even when the deadline has
    // already passed, and one more after the last sleep.
    if (pred()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  // The extra round accounts for the newline that ends the text. For "a\nb\nc\n" and one line, at
  // goes 6, 5, 3 and the result is "\nc\n", starting with the newline before it.
  for (size_t n = 0; at > 0 && n <= lines; ++n) {
    size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return text.substr(at);
}

void Journal::Put(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mu_);
  entries_[key] = std::move(value);
}

std::optional<nlohmann::json> Journal::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The caller gets a copy, so nothing refers into the map once the lock is released.
  return it->second;
}

namespace {

// curl may deliver a body in several pieces, hence the append. Returning anything but n would make
// it abort the transfer.
size_t onBody(char* p, size_t, size_t n, void* ud) {
  static_cast<HttpAnswer*>(ud)->body.append(p, n);
  return n;
}

size_t onHeader(char* p, size_t, size_t n, void* ud) {
  std::string line(p, n);
  size_t colon = line.find(':');
  // The status line and the blank line that ends the headers also arrive here; without a colon
  // they are skipped.
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon), value = line.substr(colon + 1);
  // Header names are case-insensitive, so lookups use lower case. The unsigned char parameter
  // keeps tolower defined for bytes above 127.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  static_cast<HttpAnswer*>(ud)->header[name] = value;
  return n;
}

}  // namespace

HttpAnswer HttpCall(const std::string& method, const std::string& url) {
  HttpAnswer a;
  CURL* c = curl_easy_init();
  if (!c) return a;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  // Keeps curl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  CURLcode rc = curl_easy_perform(c);
  // An HTTP error is still a completed transfer: a 404 sets status to 404 and leaves error empty.
  // A refused connection or a timeout leaves status 0 and fills error.
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    a.status = static_cast<int>(code);
  } else {
    a.error = curl_easy_strerror(rc);
  }
  curl_easy_cleanup(c);
  return a;
}

size_t CountColour(const Frame& f, uint32_t rgb) {
  return static_cast<size_t>(std::count(f.pixels.begin(), f.pixels.end(), rgb));
}

std::optional<std::pair<int, int>> CentreOfColour(const Frame& f, uint32_t rgb) {
  // The box starts inside out, so the first match sets all four sides, and right stays -1 if
  // nothing matches. Matches over x 10 to 19 and y 4 to 8 give (14, 6), a point that need not have
  // the colour itself.
  int left = f.width, top = f.height, right = -1, bottom = -1;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      if (f.pixels[static_cast<size_t>(y) * static_cast<size_t>(f.width) + static_cast<size_t>(x)] != rgb) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return std::nullopt;
  return std::pair{(left + right) / 2, (top + bottom) / 2};
}

double Similarity(const Frame& a, const Frame& b) {
  // Rejecting empty frames avoids dividing by zero and keeps two failed captures from counting as
  // identical.
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 0;
  size_t same = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) same += a.pixels[i] == b.pixels[i];
  return static_cast<double>(same) / static_cast<double>(a.pixels.size());
}

namespace {

// The app's processes make and drop windows while the test walks the window tree; a
// window that is gone by the time it is asked about is no reason to end the test, which
// Xlib's default handler would do.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

// The handler is process-wide and stays installed after this object is gone.
Screen::Screen() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignoreXErrors); }

Screen::~Screen() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

Frame Screen::Capture(unsigned long window) {
  Display* d = static_cast<Display*>(display_);
  Frame f;
  XWindowAttributes attrs;
  // Asking for the image of an unmapped window is an X error, so only viewable ones go on.
  if (!d || !XGetWindowAttributes(d, window, &attrs) || attrs.map_state != IsViewable) return f;
  XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  // The window can still vanish after the check above; the ignored error then shows up as a null
  // image.
  if (!image) return f;
  f.width = attrs.width;
  f.height = attrs.height;
  f.pixels.reserve(static_cast<size_t>(f.width) * static_cast<size_t>(f.height));
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      // Dropping the bits above the low 24 lets pixels compare equal to plain 0xRRGGBB values.
      f.pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    }
  }
  XDestroyImage(image);
  return f;
}

void Screen::Click(unsigned long window, int x, int y) {
  Display* d = static_cast<Display*>(display_);
  if (!d) return;
  int rootX = 0, rootY = 0;
  Window child;
  // XTest moves the pointer in screen coordinates, so the window's point is translated to the root
  // window first.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &rootX, &rootY, &child);
  // The button events carry no position and act wherever the pointer is, so the move must precede
  // them.
  XTestFakeMotionEvent(d, -1, rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  // Sends the queued events without waiting for the server or the app to handle them; callers must
  // wait for the effect.
  XFlush(d);
}

void Screenshot(const std::string& name) {
  const char* dir = std::getenv("VESTREL_E2E_SCREENSHOTS");
  if (!dir || !*dir) return;
  std::string cmd = "import -window root '" + std::string(dir) + "/" + name + "'";
  // A failed screenshot is only printed and does not fail the test.
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "screenshot %s failed\n", name.c_str());
}

}  // namespace vestrel::e2e
