#include "platform/http/socket_owner.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>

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

bool sameEndpoint(std::string_view field, const TableEndpoint& e) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  return equalFold(field.substr(0, colon), e.Address) && equalFold(field.substr(colon + 1), e.Port);
}

}  // namespace

std::optional<TableEndpoint> TableEndpointOf(std::string_view hostPort, bool v6Table) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string host(hostPort.substr(0, colon));
  std::string_view portText = hostPort.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return std::nullopt;
  }
  char portHex[5];
  std::snprintf(portHex, sizeof portHex, "%04X", port);

  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned char v4[4];
  unsigned char v6[16];
  if (!bracketed && ::inet_pton(AF_INET, host.c_str(), v4) == 1) {
    if (!v6Table) return TableEndpoint{words(v4, 4), portHex};
    std::memset(v6, 0, 10);
    v6[10] = v6[11] = 0xff;
    std::memcpy(v6 + 12, v4, 4);
    return TableEndpoint{words(v6, 16), portHex};
  }
  if (bracketed && ::inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    if (v6Table) return TableEndpoint{words(v6, 16), portHex};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMapped, 12) != 0) return std::nullopt;
    return TableEndpoint{words(v6 + 12, 4), portHex};
  }
  return std::nullopt;
}

std::optional<uint32_t> FindSocketOwner(std::string_view table, const TableEndpoint& local,
                                        const TableEndpoint& remote) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
  while (!table.empty()) {
    size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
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
    if (uid.empty() || ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<uint32_t> LoopbackPeerUid(std::string_view peer, std::string_view self,
                                        const std::string& procNet) {
  for (bool v6 : {false, true}) {
    auto local = TableEndpointOf(peer, v6);
    auto remote = TableEndpointOf(self, v6);
    if (!local || !remote) continue;
    // The tables of a busy desktop run to a few hundred lines; no limit that a real table
    // could reach.
    auto text = readWholeFile(procNet + (v6 ? "/tcp6" : "/tcp"), {.MaxBytes = 64 << 20});
    if (!text) continue;
    if (auto uid = FindSocketOwner(*text, *local, *remote)) return uid;
  }
  return std::nullopt;
}

}  // namespace vestrel::http
