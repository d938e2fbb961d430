#pragma once
// Routes requests by exact path: "/auth" serves "/auth" and "/auth?x=1", never "/auth/" or
// "/auth/x". Anything unrouted is answered 404.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/http/handler.h"

namespace vestrel::http {

class Mux {
 public:
  Mux();

  // Routes path (compared with the decoded Target.Path) to handler; a later call for the
  // same path replaces the earlier one. Register routes before serving: routing reads the
  // table without a lock.
  void Handle(std::string path, Handler handler);
  void Serve(ResponseWriter& w, Request& r) const;
  // A handler routing through this table, later routes included. It keeps the table alive,
  // so it may outlive the Mux.
  Handler AsHandler() const;

 private:
  using Routes = std::map<std::string, Handler, std::less<>>;
  std::shared_ptr<Routes> routes_;
};

}  // namespace vestrel::http
