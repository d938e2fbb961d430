#pragma once
// What the fault and load tests share: child processes with their stdout on a pipe, what
// /proc says about a process, and a raw HTTP/1.1 client that shows every byte of an
// answer, so a test can tell a well-formed answer from one that merely parses.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vestrel::reliability {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child process; killed and reaped on destruction if still running.
class Child {
 public:
  // env: "NAME=value" settings added to the child's environment (replacing the same name).
  Child(const std::string& bin, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {}) {
    // Everything the child needs is built here: between fork and exec a threaded parent's
    // child may not allocate.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& add) {
        return kv.substr(0, kv.find('=') + 1) == add.substr(0, add.find('=') + 1);
      });
      if (!replaced) envText.emplace_back(kv);
    }
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{bin};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) Kill(SIGKILL);
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line of stdout without its newline; none at end of stream or past the wait.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends sig and waits for the end; the raw wait status, or -1 when it did not end within
  // ten seconds.
  int Kill(int sig) {
    if (pid_ <= 0 || reaped_) return -1;
    ::kill(pid_, sig);
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      std::this_thread::sleep_for(2ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string buffered_;
};

inline size_t countEntries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Open file descriptors of pid (from /proc; the count includes none of the reader's own).
inline size_t OpenFds(pid_t pid) {
  size_t n = countEntries("/proc/" + std::to_string(pid) + "/fd");
  return pid == ::getpid() && n > 0 ? n - 1 : n;  // the directory being read
}

inline size_t Threads(pid_t pid) {
  return countEntries("/proc/" + std::to_string(pid) + "/task");
}

// Resident memory of pid in KiB, from VmRSS.
inline long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Polls until pred() holds or the wait is over; the last value of pred().
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds wait) {
  for (auto deadline = Clock::now() + wait; Clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// "listening on http://127.0.0.1:PORT" -> PORT, or 0.
inline uint16_t PortFromBanner(const std::string& line) {
  size_t colon = line.rfind(':');
  if (line.rfind("listening on http://127.0.0.1:", 0) != 0 || colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
}

// A folder of its own under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vestrel-reliability-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// vestrel-origin as a child process, with its diagnostic log in a folder of its own.
class OriginProcess {
 public:
  OriginProcess(const std::string& bin, const std::vector<std::string>& args)
      : child_(bin, args, {"TMPDIR=" + logDir_.Path().string()}) {
    if (auto line = child_.ReadLine(20s)) port_ = PortFromBanner(*line);
  }
  ~OriginProcess() { child_.Kill(SIGKILL); }

  uint16_t Port() const { return port_; }  // 0: it did not start
  pid_t Pid() const { return child_.Pid(); }
  // The exit status after SIGTERM: 0 for a clean stop.
  int Stop() {
    int status = child_.Kill(SIGTERM);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  TempDir logDir_;
  Child child_;
  uint16_t port_ = 0;
};

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
inline int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Answer {
  bool complete = false;  // a whole answer arrived: head, and the body its framing announced
  int status = 0;
  std::string head;  // status line and fields, through the blank line, as received
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;  // with chunked framing removed
  std::string error;

  // First value of a field, any case; empty when absent.
  std::string Field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return {};
  }
  size_t Count(std::string_view name) const {
    size_t n = 0;
    for (const auto& f : fields)
      if (f.first.size() == name.size() &&
          std::equal(f.first.begin(), f.first.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        ++n;
    return n;
  }
};

// Reads one answer off raw bytes that end where the server closed the connection.
inline Answer ParseAnswer(const std::string& raw) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos || raw.size() < 12) {
    a.error = "no status line and head";
    return a;
  }
  a.head = raw.substr(0, end + 4);
  a.status = std::atoi(raw.c_str() + 9);
  std::string_view rest(a.head);
  rest.remove_prefix(rest.find("\r\n") + 2);
  while (rest.size() > 2) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    a.fields.emplace_back(line.substr(0, colon), value);
  }
  std::string_view body(raw);
  body.remove_prefix(end + 4);
  if (a.Field("Transfer-Encoding") == "chunked") {
    for (;;) {
      size_t eol = body.find("\r\n");
      if (eol == std::string_view::npos) return a;
      size_t size = std::strtoul(std::string(body.substr(0, eol)).c_str(), nullptr, 16);
      body.remove_prefix(eol + 2);
      if (size == 0) {
        a.complete = body.starts_with("\r\n");
        return a;
      }
      if (body.size() < size + 2) return a;
      a.body.append(body.substr(0, size));
      body.remove_prefix(size + 2);
    }
  }
  if (std::string cl = a.Field("Content-Length"); !cl.empty()) {
    size_t want = std::strtoul(cl.c_str(), nullptr, 10);
    a.body = std::string(body.substr(0, want));
    a.complete = body.size() >= want;
    return a;
  }
  a.body = std::string(body);
  a.complete = true;  // read until the close
  return a;
}

// Sends request as is and reads until the server closes the connection or the wait is
// over; the request should ask for "Connection: close".
inline Answer Exchange(uint16_t port, std::string_view request,
                       std::chrono::milliseconds wait = 30s) {
  Answer a;
  int fd = ConnectLoopback(port);
  if (fd < 0) {
    a.error = "connect failed";
    return a;
  }
  std::string raw;
  std::thread sender([fd, request] {
    std::string_view left = request;
    while (!left.empty()) {
      ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server stopped reading; its answer says why
      left.remove_prefix(static_cast<size_t>(n));
    }
  });
  const auto deadline = Clock::now() + wait;
  bool timedOut = true;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      timedOut = false;
      break;
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  a = ParseAnswer(raw);
  if (timedOut) {
    a.complete = false;
    a.error = "no end of answer within the wait";
  }
  return a;
}

}  // namespace vestrel::reliability
