// The app's window for bench/run-websocket.sh: the shell and the local origin's handler chain
// the app builds (NewOriginHandler, with a memory-only jar), against the service given on
// the command line, so that one build serves both ws and wss runs. The page is the
// service's; it posts its figures to the service itself.
//
//   vestrel-ws-window http://127.0.0.1:9201

#include <cstdio>
#include <string>

#include "apps/desktop/jar.h"
#include "apps/desktop/origin.h"
#include "platform/shell/shell.h"

int main(int argc, char** argv) {
  using namespace vestrel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: vestrel-ws-window SERVICE_URL\n");
    return 2;
  }
  auto jar = desktop::OpenSessionJar("");
  http::WebSocketRegistry sockets;
  desktop::OriginOptions origin;
  origin.BackendURL = argv[1];
  origin.Jar = jar.get();
  origin.Sockets = &sockets;
  auto handler = desktop::NewOriginHandler(std::move(origin));
  if (!handler) {
    std::fprintf(stderr, "%s\n", handler.error().Message().c_str());
    return 1;
  }
  shell::Options o;
  o.Title = "Вестрел";
  o.Width = 1024;
  o.Height = 730;
  o.AssetHandler = std::move(*handler);
  o.OnShutdown = [&sockets](shell::Context) { sockets.CloseAll(); };
  auto ran = shell::Run(std::move(o));
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().Message().c_str());
    return 1;
  }
  return 0;
}
