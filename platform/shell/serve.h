#pragma once
// What the shell makes of one request of the window, once it is past the door (door.h), the
// same on every platform: the verdict on whose request it is (verdict.h), the shell's own
// scripts, the start-page insertion and the asset handler. The engine does everything else
// an http site gets: redirects, bodies of every kind, ranges, caching.

#include <string>
#include <string_view>

#include "platform/http/handler.h"
#include "platform/http/header_map.h"
#include "platform/shell/shell.h"

namespace vestrel::shell {

// Start pages get the shell's scripts: GET of "/", ".../" or ".../index.html".
bool IsIndexPath(std::string_view path);

struct ServeConfig {
  http::Handler Handler;
  std::string RuntimeScript;  // as served, bindings filled in
  std::string BridgeScript;
  Color Background;  // of the shell's own 404 page
};

// Serves one request into w. Not ours (JudgeRequest) and unsafe: 403, nothing forwarded.
// Otherwise the asset handler sees it with kForeignInitiatorHeader set exactly when it is
// not ours (MarkVerdict). A throwing handler becomes a 500 or a broken-off answer.
void Serve(const ServeConfig& config, http::Request& req, http::ResponseWriter& w);

}  // namespace vestrel::shell
