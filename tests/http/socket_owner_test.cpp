#include "platform/http/socket_owner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/http/server.h"
#include "tests/support/raw_http.h"

namespace vestrel::http {
namespace {

// Two lines as the kernel writes them: our listener and accepted socket (uid 1000) and the
// peer of the accepted one (uid 1001), all on 127.0.0.1.
constexpr std::string_view kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n"
    "   0: 0100007F:61A8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
    "0 1 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:61A8 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        "
    "0 2 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:D431 0100007F:61A8 01 00000000:00000000 00:00000000 00000000  1001        "
    "0 3 1 0000000000000000 20 4 30 10 -1\n";

constexpr std::string_view kTable6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:D432 0000000000000000FFFF00000100007F:61A8 01 "
    "00000000:00000000 00:00000000 00000000     0        0 4 1 0000000000000000 20 4 30 10 -1\n";

TEST(SocketOwner, EndpointsAreWrittenAsTheTablesWriteThem) {
  struct Case {
    const char* hostPort;
    bool v6;
    const char* address;  // nullptr: not an endpoint of that table
    const char* port;
  } cases[] = {
      {"127.0.0.1:25000", false, "0100007F", "61A8"},
      {"127.0.0.1:25000", true, "0000000000000000FFFF00000100007F", "61A8"},
      {"[::1]:80", true, "00000000000000000000000001000000", "0050"},
      {"[::ffff:127.0.0.1]:80", false, "0100007F", "0050"},
      {"[::1]:80", false, nullptr, nullptr},
      {"127.0.0.1", false, nullptr, nullptr},
      {"127.0.0.1:65536", false, nullptr, nullptr},
      {"127.0.0.1:8x", false, nullptr, nullptr},
      {"localhost:80", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hostPort) + (c.v6 ? " v6" : " v4"));
    auto e = TableEndpointOf(c.hostPort, c.v6);
    if (!c.address) {
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Address, c.address);
    EXPECT_EQ(e->Port, c.port);
  }
}

TEST(SocketOwner, TheOwnerIsThatOfTheLineWithBothEnds) {
  auto server = *TableEndpointOf("127.0.0.1:25000", false);
  struct Case {
    const char* what;
    std::string_view table;
    const char* peer;
    bool v6;
    std::optional<uint32_t> uid;
  } cases[] = {
      {"the peer's own socket, not our accepted one", kTable, "127.0.0.1:54321", false, 1001},
      {"a peer the table does not show", kTable, "127.0.0.1:54322", false, std::nullopt},
      {"a dual-stack peer in the IPv6 table", kTable6, "127.0.0.1:54322", true, 0},
      {"an empty table", "", "127.0.0.1:54321", false, std::nullopt},
      {"a line cut short", "   2: 0100007F:D431 0100007F:61A8 01\n", "127.0.0.1:54321", false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto local = *TableEndpointOf(c.peer, c.v6);
    auto remote = c.v6 ? *TableEndpointOf("127.0.0.1:25000", true) : server;
    EXPECT_EQ(FindSocketOwner(c.table, local, remote), c.uid);
  }
}

// The kernel's own tables: a connection this process made is this process's uid's.
TEST(SocketOwner, ALiveConnectionIsOurs) {
  uint16_t listening = 0;
  Server server([&listening](ResponseWriter& w, Request& r) {
    const std::string self = "127.0.0.1:" + std::to_string(listening);
    // The kernel's diagnostics and its tables say the same.
    auto uid = LoopbackPeerUid(r.RemoteAddr, self);
    auto fromTables = LoopbackPeerUid(r.RemoteAddr, self, "/proc/self/net");
    (void)w.Write(uid && uid == fromTables ? std::to_string(*uid) : "none");
  });
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  listening = *port;
  ASSERT_TRUE(server.Start());
  auto answer = testing::Exchange(*port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.Body, std::to_string(::getuid()));
  server.Shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace vestrel::http
