#pragma once
// Who owns the other end of a loopback TCP connection: the kernel's socket tables
// (/proc/net/tcp and tcp6 on Linux) list every socket of the network namespace with the
// uid that made it. A server that must answer one user's programs only looks up the peer of
// each request there; a connection from another user's program, or one the tables do not
// show, is not that user's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel::http {

// One end of a TCP connection, as the socket tables write it: the address as the kernel's
// words in hex (8 digits for IPv4, 32 for IPv6), the port as 4 hex digits.
struct TableEndpoint {
  std::string Address;
  std::string Port;
};

// The endpoint of "ip:port" (IPv4, or "[v6]:port") for the IPv4 table, or for the IPv6
// table (where an IPv4 peer of a dual-stack socket appears as ::ffff:a.b.c.d); nothing for
// text that is no address and port.
std::optional<TableEndpoint> TableEndpointOf(std::string_view hostPort, bool v6Table);

// In the text of one socket table, the uid of the socket whose local end is local and whose
// remote end is remote; nothing when no line has both.
std::optional<uint32_t> FindSocketOwner(std::string_view table, const TableEndpoint& local,
                                        const TableEndpoint& remote);

// The uid of the program at peer ("ip:port"), connected to our socket at self ("ip:port"):
// asked of the kernel's socket diagnostics (netlink) for that one socket, else read from the
// tables under procNet; nothing when neither shows that connection. (Reading the tables
// walks every socket of the machine: about 9 ms on the test machine, with three sockets
// in its namespace; the diagnostics answer in microseconds.) Another procNet than
// "/proc/net" reads those tables only, for tests.
std::optional<uint32_t> LoopbackPeerUid(std::string_view peer, std::string_view self,
                                        const std::string& procNet = "/proc/net");

}  // namespace vestrel::http
