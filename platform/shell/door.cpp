/*
 * Decides whether a request may enter the loopback origin and takes the door's cookie out of one
 * that did. CheckDoor tests host, secret and socket owner in that order, and the first mismatch
 * names the refusal. StripDoorCookie has to run after it, since it removes the secret that
 * CheckDoor looks for. Nothing is kept between calls.
 */
#include "platform/shell/door.h"

#include "platform/base/random.h"
#include "platform/http/cookie.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vestrel::shell {
namespace {

// Equal contents in a time that depends on the lengths only.
bool sameSecret(std::string_view a, std::string_view b) {
  // Two empty strings do not match, so keys without a secret let nobody in.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string NewDoorSecret() {
  return RandomHex(32);
}

const char* DoorRefusalText(DoorRefusal r) {
  switch (r) {
    case DoorRefusal::LetIn:
      return "let in";
    case DoorRefusal::WrongHost:
      return "another Host than the origin's";
    case DoorRefusal::NoSecret:
      return "without the window's secret";
    case DoorRefusal::OtherUser:
      return "from a program of another user (or one the socket tables do not show)";
  }
  return "?";
}

DoorRefusal CheckDoor(const DoorKeys& keys, std::string_view host, const http::HeaderMap& header,
                      std::optional<uint32_t> peerUid) {
  if (host != keys.Host) return DoorRefusal::WrongHost;
  // Every Host field must match as well as host, so a second, different one refuses the request;
  // with no such field, host alone decides.
  if (const auto* hosts = header.Values("Host")) {
    for (const auto& h : *hosts) {
      if (h != keys.Host) return DoorRefusal::WrongHost;
    }
  }
  bool secret = false;
  if (const auto* fields = header.Values("Cookie")) {
    for (const auto& f : *fields) {
      http::ForEachCookiePair(f,
                              [&](std::string_view, std::string_view name, std::string_view value) {
                                if (name == kDoorCookie && sameSecret(value, keys.Secret))
                                  secret = true;
                              });
    }
  }
  if (!secret) return DoorRefusal::NoSecret;
  if (!peerUid || *peerUid != keys.Uid) return DoorRefusal::OtherUser;
  return DoorRefusal::LetIn;
}

void StripDoorCookie(http::HeaderMap& header) {
  const auto* fields = header.Values("Cookie");
  if (!fields) return;
  std::vector<std::string> kept;
  for (const auto& f : *fields) {
    std::string out;
    http::ForEachCookiePair(f, [&](std::string_view pair, std::string_view name, std::string_view) {
      // A field "a=1", door's cookie, "b=2" comes out as "a=1; b=2".
      if (name == kDoorCookie || pair.empty()) return;
      if (!out.empty()) out += "; ";
      out += pair;
    });
    if (!out.empty()) kept.push_back(std::move(out));
  }
  // kept holds copies, so the old fields can go before the remaining ones are added back, still as
  // separate fields.
  header.Del("Cookie");
  for (auto& k : kept) header.Add("Cookie", k);
}

}  // namespace vestrel::shell
