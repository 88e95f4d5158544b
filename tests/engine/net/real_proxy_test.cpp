// Dialling through real proxy servers (squid, dante) to an echo service, all on loopback.
#include <gtest/gtest.h>

#include "engine/io/tcp_conn.h"
#include "engine/net/dial.h"
#include "engine/net/proxy_url.h"
#include "peer_io.h"
#include "support/dante_fixture.h"
#include "support/run_coroutine.h"
#include "support/squid_fixture.h"

namespace kyr::engine::net {
namespace {

using asio::ip::tcp;

class RealProxyTest : public ::testing::Test {
 protected:
  RealProxyTest() {
    asio::co_spawn(ioc_, acceptLoop(acceptor_), asio::detached);
  }
  ~RealProxyTest() override { acceptor_.close(); }

  std::string EchoAddr() { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Dials the echo service through the proxy in `proxy_url` and checks that bytes come back.
  Result<std::string> DialAndEcho(const std::string& proxy_url) {
    auto proxy = ParseProxyURL(proxy_url).value();
    auto run = [](std::string addr, ProxyURL proxy) -> asio::awaitable<Result<std::string>> {
      // Built outside the co_await: GCC 12 cannot hold an initializer list across a suspension.
      std::vector<DialOption> options{WithProxy(proxy.type, proxy.address), WithProxyAuth(proxy.auth),
                                      WithTimeout(std::chrono::seconds(5))};
      auto conn = co_await DialContext(addr, std::move(options));
      if (!conn) co_return Fail(conn.error());
      std::string message = "through the proxy";
      if (auto w = co_await WriteAll(**conn, message); !w) co_return Fail(w.error());
      std::string got(message.size(), '\0');
      if (auto r = co_await ReadFull(**conn, std::as_writable_bytes(std::span(got))); !r) co_return Fail(r.error());
      (void)(*conn)->Close();
      co_return got;
    };
    return kyr::test::RunCoroutine(ioc_, run(EchoAddr(), proxy));
  }

  static asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), echo(TcpConn::Make(std::move(socket))), asio::detached);
    }
  }
  static asio::awaitable<void> echo(ConnPtr conn) {
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n || !(co_await conn->Write(std::span(buf).first(*n)))) break;
    }
    (void)conn->Close();
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

TEST_F(RealProxyTest, SquidTunnelsWithBasicCredentials) {
  kyr::test::SquidFixture squid({.user = "alice", .password = "open sesame"});
  ASSERT_EQ(squid.Error(), "");
  struct Case {
    std::string userinfo;
    std::string result;
  };
  const Case kCases[] = {
      {"alice:open%20sesame@", "through the proxy"},
      {"alice:wrong@", "DialTcpByHttpProxy error, StatusCode [407]"},
      {"", "DialTcpByHttpProxy error, StatusCode [407]"},
  };
  for (const auto& c : kCases) {
    auto got = DialAndEcho("http://" + c.userinfo + squid.Address());
    EXPECT_EQ(got ? *got : got.error().Text(), c.result) << c.userinfo;
  }
}

TEST_F(RealProxyTest, SquidTunnelsAfterNtlmChallenge) {
  kyr::test::SquidFixture squid({.ntlm = true});
  ASSERT_EQ(squid.Error(), "");
  struct Case {
    std::string userinfo;
    std::string result;
  };
  const Case kCases[] = {
      {"CORP%5Calice:pw@", "through the proxy"},
      {"alice:pw@", "through the proxy"},
      {"", "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
  };
  for (const auto& c : kCases) {
    auto got = DialAndEcho("ntlm://" + c.userinfo + squid.Address());
    EXPECT_EQ(got ? *got : got.error().Text(), c.result) << c.userinfo;
  }
}

TEST_F(RealProxyTest, DanteTunnelsWithUsernameAndPassword) {
  if (auto reason = kyr::test::DanteFixture::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  kyr::test::DanteFixture dante;
  ASSERT_EQ(dante.Error(), "");
  std::string user = kyr::test::DanteFixture::User();
  struct Case {
    std::string userinfo;
    std::string result;
  };
  const Case kCases[] = {
      {user + ":" + kyr::test::DanteFixture::Password() + "@", "through the proxy"},
      {user + ":wrong@", "socks5: username/password authentication failed"},
      {"", "socks5: no acceptable authentication methods"},
  };
  for (const auto& c : kCases) {
    auto got = DialAndEcho("socks5://" + c.userinfo + dante.Address());
    EXPECT_EQ(got ? *got : got.error().Text(), c.result) << c.userinfo;
  }
}

}  // namespace
}  // namespace kyr::engine::net
