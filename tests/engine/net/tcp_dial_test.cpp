#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/io/tcp_conn.h"
#include "engine/net/dial.h"
#include "support/run_coroutine.h"

namespace kyr::engine::net {
namespace {

using asio::ip::tcp;

class TcpDialTest : public ::testing::Test {
 protected:
  std::string ListenAddr() { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  Result<ConnPtr> Dial(std::string addr, std::vector<DialOption> options) {
    return kyr::test::RunCoroutine(ioc_, DialContext(std::move(addr), std::move(options)));
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

int SocketOption(ConnPtr conn, int level, int name) {
  auto* tcp_conn = dynamic_cast<TcpConn*>(conn.get());
  int value = -1;
  socklen_t len = sizeof value;
  if (tcp_conn) ::getsockopt(tcp_conn->Socket().native_handle(), level, name, &value, &len);
  return value;
}

TEST_F(TcpDialTest, AppliesKeepAliveAndLocalAddress) {
  struct Case {
    std::string name;
    std::vector<DialOption> options;
    int keep_alive;  // 0: off
    int keep_idle;  // also the probe interval
  };
  const Case kCases[] = {
      {"defaults", {}, 1, 15},
      {"configured period", {WithKeepAlive(std::chrono::hours(2))}, 1, 7200},
      {"keep-alive off", {WithKeepAlive(std::chrono::seconds(-1))}, 0, 0},
      {"local address", {WithLocalAddr("127.0.0.1")}, 1, 15},
      {"local address that is no IP", {WithLocalAddr("not-an-ip")}, 1, 15},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial(ListenAddr(), c.options);
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(SocketOption(*conn, SOL_SOCKET, SO_KEEPALIVE), c.keep_alive);
    if (c.keep_alive) {
      EXPECT_EQ(SocketOption(*conn, IPPROTO_TCP, TCP_KEEPIDLE), c.keep_idle);
      EXPECT_EQ(SocketOption(*conn, IPPROTO_TCP, TCP_KEEPINTVL), c.keep_idle);
    }
    EXPECT_EQ(SocketOption(*conn, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ((*conn)->RemoteAddr().address, ListenAddr());
    EXPECT_TRUE((*conn)->LocalAddr().address.starts_with("127.0.0.1:"));
  }
}

TEST_F(TcpDialTest, ReportsRefusedConnections) {
  std::string addr = ListenAddr();
  acceptor_.close();
  auto conn = Dial(addr, {});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Text().starts_with("dial tcp " + addr + ": connect: ")) << conn.error().Text();
  EXPECT_EQ(conn.error().Code().value(), ECONNREFUSED);
}

TEST_F(TcpDialTest, GivesUpAfterTheConnectTimeout) {
  // A listener with a full backlog drops new handshakes, so the connect hangs.
  acceptor_.listen(0);
  auto addr = ListenAddr();
  std::vector<int> queued;
  for (int i = 0; i < 2; ++i) {
    queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    auto ep = acceptor_.local_endpoint();
    (void)::connect(queued.back(), ep.data(), ep.size());
  }
  auto start = std::chrono::steady_clock::now();
  auto conn = Dial(addr, {WithTimeout(std::chrono::milliseconds(200))});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "dial tcp " + addr + ": i/o timeout");
  EXPECT_LT(took, std::chrono::seconds(5));
  for (int fd : queued) ::close(fd);
}

}  // namespace
}  // namespace kyr::engine::net
