// The WebSocket transport against gorilla/websocket (tests/interop/websocket/server.go).
#include <gtest/gtest.h>

#include "engine/net/conn_util.h"
#include "engine/net/dial.h"
#include "engine/net/transport_hooks.h"
#include "engine/net/websocket_conn.h"
#include "support/child_process.h"
#include "support/run_coroutine.h"
#include "support/temp_dir.h"

namespace kyr::engine::net {
namespace {

class WebSocketInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<kyr::test::ChildProcess>(
        std::vector<std::string>{KYR_WS_SERVER, "-addr", Addr()}, dir_.Path() / "server.log");
    ASSERT_TRUE(kyr::test::WaitForLoopbackPort(port_, *server_)) << kyr::test::LogTail(dir_.Path() / "server.log");
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Writes `data` in one Write and reads as many bytes back.
  static asio::awaitable<Result<std::string>> Echo(ConnPtr conn, std::string data) {
    if (auto w = co_await WriteAll(*conn, data); !w) co_return Fail(w.error());
    std::string got(data.size(), '\0');
    if (auto r = co_await ReadFull(*conn, std::as_writable_bytes(std::span(got))); !r) co_return Fail(r.error());
    co_return got;
  }

  asio::io_context ioc_;
  kyr::test::TempDir dir_;
  std::uint16_t port_ = kyr::test::FreeLoopbackPort();
  std::unique_ptr<kyr::test::ChildProcess> server_;
};

TEST_F(WebSocketInteropTest, CarriesAByteStreamOverTextMessages) {
  auto conn = kyr::test::RunCoroutine(ioc_, DialContext(Addr(), {WithAfterHook({0, DialHookWebsocket()})}));
  ASSERT_TRUE(conn) << conn.error().Text();
  // The server answers each message with an empty one and the payload in two halves; a
  // server-side complaint (origin, message type) would come back instead of the echo.
  for (std::size_t size : {std::size_t{5}, std::size_t{1}, std::size_t{300000}}) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    auto got = kyr::test::RunCoroutine(ioc_, Echo(*conn, payload));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == payload) << got->substr(0, 80);
  }
  EXPECT_TRUE((*conn)->Close());
}

TEST_F(WebSocketInteropTest, RefusedHandshakeFailsTheDial) {
  auto dial_other_path = [](std::string addr) -> asio::awaitable<Result<ConnPtr>> {
    auto raw = co_await DialContext(addr, {});
    if (!raw) co_return Fail(raw.error());
    co_return co_await NewWebSocketClientConn(*raw, addr, "/elsewhere");
  };
  auto conn = kyr::test::RunCoroutine(ioc_, dial_other_path(Addr()));
  ASSERT_FALSE(conn);
  EXPECT_FALSE(conn.error().Text().empty());
}

}  // namespace
}  // namespace kyr::engine::net
