// vestrel-standin: a small local stand-in for the hosted service, for development and for
// end-to-end tests of the app. It listens on loopback only: it hands out sign-in codes and
// session cookies, which nobody beyond this machine should reach.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/base/stop_signals.h"
#include "platform/http/server.h"
#include "tools/standin/routes.h"

namespace {

struct Args {
  uint16_t port = 8765;
  vestrel::standin::Options service;
};

// An empty problem means help was asked for: exit status 0 instead of 2. It never returns, so
// parseArgs needs no error path.
[[noreturn]] void usage(std::string_view problem) {
  if (!problem.empty()) std::cerr << "vestrel-standin: " << problem << "\n";
  std::cerr << "usage: vestrel-standin [--listen 127.0.0.1:PORT] [--down] [--autotest]\n"
               "  --listen    loopback address to listen on (default 127.0.0.1:8765; port 0: any)\n"
               "  --down      start with /health answering 503\n"
               "  --autotest  every start page runs its checks and reports them\n";
  std::exit(problem.empty() ? 0 : 2);
}

Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--listen") {
      if (i + 1 >= argc) usage("--listen needs a value");
      std::string v = argv[++i];
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) usage("--listen wants 127.0.0.1:PORT");
      std::string host = v.substr(0, colon);
      if (host != "127.0.0.1" && host != "localhost") {
        usage("--listen accepts the loopback address 127.0.0.1 only");
      }
      char* end = nullptr;
      long p = std::strtol(v.c_str() + colon + 1, &end, 10);
      if (colon + 1 == v.size() || *end != '\0' || p < 0 || p > 65535)
        usage("bad port in --listen");
      a.port = static_cast<uint16_t>(p);
    } else if (arg == "--down") {
      a.service.startDown = true;
    } else if (arg == "--autotest") {
      a.service.autotest = true;
    } else if (arg == "--help" || arg == "-h") {
      usage("");
    } else {
      usage("unknown option " + std::string(arg));
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vestrel;
  Args args = parseArgs(argc, argv);

  const StopSignals stopSignals;  // before any thread starts

  // Declared before the server, so it is destroyed after it: the handlers hold a pointer to the
  // service.
  standin::Service service(args.service);
  http::ServerOptions opts;
  opts.HeaderTimeout = std::chrono::seconds(10);
  http::Server server(service.Handler(), opts);
  auto port = server.Listen("127.0.0.1", args.port);
  if (!port) {
    std::cerr << "vestrel-standin: " << port.error().message << "\n";
    return 1;
  }
  // With port 0 the real number is known only after Listen, and the Host check in Service::Handler
  // compares against it, so it is set before Start lets requests in.
  service.SetPort(*port);
  if (auto started = server.Start(); !started) {
    std::cerr << "vestrel-standin: serve: " << started.error().message << "\n";
    return 1;
  }
  // Printed once requests can be served, with the port really bound. The flush matters when stdout
  // is a pipe, where the line would otherwise sit in the buffer.
  std::printf("listening on http://127.0.0.1:%u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);

  stopSignals.Wait();
  // Long enough for an event stream in progress to finish.
  server.Shutdown(std::chrono::seconds(2));
  return 0;
}
