#pragma once
// The door of our loopback origin: who may send it a request at all. The window's web view
// is the one client; every other program on the computer and every page in the user's
// browser can reach 127.0.0.1 too, and what passes the door is answered with the user's
// session. So a request gets in only with all three:
// - the per-launch secret, an HttpOnly cookie that the shell puts into the web view's own
//   cookie store (kept in memory) before the first load, so no page script, browser or file
//   has it;
// - the origin's exact Host, "127.0.0.1:PORT": a DNS-rebinding name that points at
//   127.0.0.1 leads the user's browser here with another Host (and without the secret);
// - a connection whose other end belongs to our own uid. Cookies ignore ports: a frame in
//   the window that asks for http://127.0.0.1:OTHER/ hands the secret to whatever listens
//   there, another user's program included, and that program could then replay it to us.
//   The kernel's socket tables say whose the connecting socket is.
// What passes has the secret taken out before anything else sees the request: it never
// reaches the service, a page or a log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/header_map.h"
#include "platform/shell/identity.h"

namespace vestrel::shell {

// The secret cookie's name (kDoorCookie, identity.h); its value is DoorKeys::Secret.

struct DoorKeys {
  std::string Secret;  // NewDoorSecret()
  std::string Host;    // "127.0.0.1:PORT"
  uint32_t Uid = 0;    // ours
};

// 32 bytes from the kernel's random source, as 64 hex digits.
std::string NewDoorSecret();

enum class DoorRefusal { LetIn, WrongHost, NoSecret, OtherUser };
const char* DoorRefusalText(DoorRefusal r);

// host: the Host the request names; peerUid: the owner of the connecting socket, nothing
// when it could not be found (which refuses).
DoorRefusal CheckDoor(const DoorKeys& keys, std::string_view host, const http::HeaderMap& header,
                      std::optional<uint32_t> peerUid);

// Removes the door's cookie, of whatever value, from every Cookie field (and a field left
// empty by that): the request goes on as if the web view had never held it.
void StripDoorCookie(http::HeaderMap& header);

}  // namespace vestrel::shell
