/*
 * Finds the uid of the program at the far end of a TCP connection on this machine. LoopbackPeerUid
 * parses both "ip:port" texts, puts binary endpoints to the kernel over netlink, and falls back to
 * scanning the socket tables as text. Each route is tried first as IPv4, then as IPv6, because a
 * dual-stack socket is listed under IPv6 even when its peer is IPv4. The peer's address is passed
 * as the local end throughout, since the socket sought is the peer's own. No state is kept between
 * calls.
 */
#include "platform/http/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/base/fd.h"
#include "platform/base/file.h"
#include "platform/base/text.h"

namespace vestrel::http {
namespace {

// The tables print each 32-bit word of an address as the number it is in the kernel's
// (host) byte order.
std::string words(const unsigned char* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t word;
    std::memcpy(&word, bytes + i, 4);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", word);
    out += hex;
  }
  return out;
}

// Cuts the next blank-separated field off the front of line, so successive calls walk the columns.
// Runs of blanks count as one separator, and an exhausted line yields an empty field.
std::string_view nextField(std::string_view& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  size_t end = line.find_first_of(" \t");
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// The first colon is the separator here, as the table's hex addresses contain none, even for IPv6.
bool sameEndpoint(std::string_view field, const TableEndpoint& e) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  return equalFold(field.substr(0, colon), e.Address) && equalFold(field.substr(colon + 1), e.Port);
}

// Address holds network-order bytes, of which IPv4 uses the first 4 and leaves the rest zero. Port
// is in host order, so the netlink request converts it and the table form prints it directly.
struct Endpoint {
  int Family = 0;
  unsigned char Address[16] = {};
  uint16_t Port = 0;
};

// "ip:port" as the kernel keeps it in the IPv4 table, or in the IPv6 one (where an IPv4 end
// is written IPv4-mapped); an IPv6 address is written in brackets.
std::optional<Endpoint> endpointOf(std::string_view hostPort, bool v6) {
  // The last colon splits host from port, so "[::1]:8080" gives "[::1]" and "8080". An IPv6
  // address without brackets is refused further down, because its own colons would make the split
  // ambiguous.
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string host(hostPort.substr(0, colon));
  std::string_view portText = hostPort.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is not a digit, so the end check is what refuses
  // "80x".
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return std::nullopt;
  }
  Endpoint e;
  e.Family = v6 ? AF_INET6 : AF_INET;
  e.Port = static_cast<uint16_t>(port);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  unsigned char v4[4];
  unsigned char v6addr[16];
  if (!bracketed && ::inet_pton(AF_INET, host.c_str(), v4) == 1) {
    if (!v6) {
      std::memcpy(e.Address, v4, 4);
    } else {
      std::memcpy(e.Address, kMapped, 12);
      std::memcpy(e.Address + 12, v4, 4);
    }
    return e;
  }
  if (bracketed && ::inet_pton(AF_INET6, host.c_str(), v6addr) == 1) {
    if (v6) {
      std::memcpy(e.Address, v6addr, 16);
    } else {
      if (std::memcmp(v6addr, kMapped, 12) != 0) return std::nullopt;
      std::memcpy(e.Address, v6addr + 12, 4);
    }
    return e;
  }
  return std::nullopt;
}

// The kernel's socket diagnostics, asked for the one socket with these ends: a hash lookup,
// where reading the tables walks every socket of the machine (milliseconds on a large one).
std::optional<uint32_t> askKernel(const Endpoint& local, const Endpoint& remote) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  // Bounds the recv below to one second, after which it fails and the caller goes on to its next
  // source.
  timeval patience{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  struct {
    nlmsghdr Head;
    inet_diag_req_v2 Req;
  } ask{};
  ask.Head.nlmsg_len = sizeof ask;
  ask.Head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up one exact socket and sends one message, which is why a
  // single recv is enough.
  ask.Head.nlmsg_flags = NLM_F_REQUEST;
  ask.Req.sdiag_family = static_cast<uint8_t>(local.Family);
  ask.Req.sdiag_protocol = IPPROTO_TCP;
  ask.Req.idiag_states = ~0u;
  ask.Req.id.idiag_sport = htons(local.Port);
  ask.Req.id.idiag_dport = htons(remote.Port);
  std::memcpy(ask.Req.id.idiag_src, local.Address, local.Family == AF_INET ? 4 : 16);
  std::memcpy(ask.Req.id.idiag_dst, remote.Address, remote.Family == AF_INET ? 4 : 16);
  // Both cookie words must say "no cookie"; otherwise the kernel would compare them with the
  // socket's own cookie and refuse the match.
  ask.Req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.Req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[8192];
  ssize_t n = ::recv(fd.get(), answer, sizeof answer, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
  // The length is checked before the payload is read, so a truncated or different message is never
  // taken for an inet_diag_msg.
  if (!NLMSG_OK(head, static_cast<unsigned>(n)) || head->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;  // NLMSG_ERROR: no such socket
  }
  const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
  return msg->idiag_uid;
}

}  // namespace

// Port 8080 becomes "1F90". The buffer holds four digits and the terminator, which is enough
// because endpointOf refuses ports above 65535.
std::optional<TableEndpoint> TableEndpointOf(std::string_view hostPort, bool v6Table) {
  auto e = endpointOf(hostPort, v6Table);
  if (!e) return std::nullopt;
  char portHex[5];
  std::snprintf(portHex, sizeof portHex, "%04X", e->Port);
  return TableEndpoint{words(e->Address, v6Table ? 16 : 4), portHex};
}

std::optional<uint32_t> FindSocketOwner(std::string_view table, const TableEndpoint& local,
                                        const TableEndpoint& remote) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
  while (!table.empty()) {
    size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    // The line is removed before it is examined, so every continue below still moves on, and a
    // last line without a line feed ends the loop.
    table.remove_prefix(eol == std::string_view::npos ? table.size() : eol + 1);
    std::string_view slot = nextField(line);
    if (slot.empty() || slot.back() != ':') continue;  // the heading
    std::string_view loc = nextField(line);
    std::string_view rem = nextField(line);
    if (!sameEndpoint(loc, local) || !sameEndpoint(rem, remote)) continue;
    for (int skip = 0; skip < 4; ++skip) nextField(line);  // st, queues, timer, retransmits
    std::string_view uid = nextField(line);
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    // Once both ends match, an unreadable uid ends the search with nothing instead of trying later
    // lines.
    if (uid.empty() || ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<uint32_t> LoopbackPeerUid(std::string_view peer, std::string_view self,
                                        const std::string& procNet) {
  if (procNet == "/proc/net") {
    for (bool v6 : {false, true}) {
      auto local = endpointOf(peer, v6);
      auto remote = endpointOf(self, v6);
      if (!local || !remote) continue;
      // The test is whether an answer exists, not its value, so uid 0 (root) is returned like any
      // other.
      if (auto uid = askKernel(*local, *remote)) return uid;
    }
  }
  for (bool v6 : {false, true}) {
    auto local = TableEndpointOf(peer, v6);
    auto remote = TableEndpointOf(self, v6);
    if (!local || !remote) continue;
    // The tables of a busy desktop run to a few hundred lines; no limit that a real table
    // could reach.
    auto text = readWholeFile(procNet + (v6 ? "/tcp6" : "/tcp"), {.MaxBytes = 64 << 20});
    // A table that cannot be read, such as tcp6 where IPv6 is disabled, is passed over.
    if (!text) continue;
    if (auto uid = FindSocketOwner(*text, *local, *remote)) return uid;
  }
  return std::nullopt;
}

}  // namespace vestrel::http
