/*
 * Looks a request's path up in a map shared by the Mux and the handlers it hands out, then runs
 * the handler found or answers 404.
 */
#include "platform/http/mux.h"

#include <utility>

#include "platform/http/status.h"

namespace vestrel::http {
namespace {

template <typename Routes>
void route(const Routes& routes, ResponseWriter& w, Request& r) {
  auto it = routes.find(r.Target.Path);
  // An empty Handler counts as unrouted, since calling one would throw.
  if (it == routes.end() || !it->second) {
    NotFound(w);
    return;
  }
  it->second(w, r);
}

}  // namespace

Mux::Mux() : routes_(std::make_shared<Routes>()) {}

void Mux::Handle(std::string path, Handler handler) {
  (*routes_)[std::move(path)] = std::move(handler);
}

void Mux::Serve(ResponseWriter& w, Request& r) const {
  route(*routes_, w, r);
}

Handler Mux::AsHandler() const {
  return [routes = routes_](ResponseWriter& w, Request& r) { route(*routes, w, r); };
}

}  // namespace vestrel::http
