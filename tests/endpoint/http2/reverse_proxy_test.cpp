// The reverse proxy to a LAN service, unchanged, behind HTTP/2: curl speaks HTTP/2 to the
// agent, the proxy HTTP/1.1 to the service.
#include "endpoint/reverse_proxy/reverse_proxy.h"

#include <gtest/gtest.h>

#include <fstream>

#include "h2_fixture.h"
#include "peer_tools.h"

namespace kyr::endpoint::http2::test {
namespace {

class ReverseProxyOverHttp2Test : public H2Fixture {
 protected:
  void SetUp() override {
    if (!Installed("curl")) GTEST_SKIP() << "curl is not installed";
    lan_server_ = http::Server::Make(http::HandlerFunc([](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      w.Header().set("X-Origin", "lan");
      // The body comes back as it arrives, so the service answers chunked.
      std::byte buf[16 * 1024];
      for (;;) {
        auto n = co_await req.body->Read(buf);
        if (!n || *n == 0) co_return;
        if (!co_await w.Write(std::span(buf, *n))) co_return;
      }
    }));
    lan_.emplace(ioc_.get_executor(), [server = lan_server_](engine::ConnPtr conn) { return server->ServeConn(conn); });
    reverse_proxy::ReverseProxyOptions options;
    options.addresses = {"203.0.113.7", "192.168.1.20"};
    options.error_log = [](std::string_view) {};
    auto proxy = reverse_proxy::GetReverseProxy("http://" + lan_->Address(), std::move(options));
    ASSERT_TRUE(proxy);
    Start(*proxy);
  }
  void TearDown() override {
    if (lan_) lan_->Stop();
    if (lan_server_) lan_server_->Close();
    H2Fixture::TearDown();
  }

  std::shared_ptr<http::Server> lan_server_;
  std::optional<kyr::test::TcpTestServer> lan_;
  kyr::test::TempDir files_;
};

TEST_F(ReverseProxyOverHttp2Test, StreamsBodiesBothWays) {
  auto body = Pattern(3 * 1024 * 1024 + 7, 3);
  auto file = files_.Path() / "body.bin";
  std::ofstream(file, std::ios::binary) << body;
  auto out = Curl({"--http2", "-i", "--data-binary", "@" + file.string(), Url("/echo")});
  auto split = out.out.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << out.err;
  std::string head = out.out.substr(0, split + 2);
  EXPECT_EQ(head.rfind("HTTP/2 200", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nx-origin: lan\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nkeloway-agent-wan-ip: 203.0.113.7\r\n"), std::string::npos) << head;
  // HTTP/2 has no place for the service's chunked coding or its connection fields.
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("connection"), std::string::npos) << head;
  std::string answer = out.out.substr(split + 4);
  EXPECT_EQ(answer.size(), body.size());
  EXPECT_EQ(Sha256(answer), Sha256(body));
}

}  // namespace
}  // namespace kyr::endpoint::http2::test
