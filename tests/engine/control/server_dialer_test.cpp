/*
 * Checks what a ServerDialer puts on the wire first for each transport, and which stage it reports
 * when dialing fails. For the first, a local TCP server records what arrives while a detached
 * coroutine dials and closes; the test polls the shared record until it is filled.
 */
#include "engine/control/server_dialer.h"

#include <gtest/gtest.h>

#include "support/run_coroutine.h"
#include "support/tcp_test_server.h"
#include "tunnel_peer.h"

namespace kyr::engine::control {
namespace {

using namespace std::chrono_literals;

// Keeps what a client sends before it closes, or the request head of a WebSocket handshake.
asio::awaitable<void> recordFirstBytes(ConnPtr conn, std::shared_ptr<std::optional<std::string>> received) {
  std::string got;
  std::array<std::byte, 512> buf;
  for (;;) {
    // A failed read is the normal end here: the client has closed, and what came before is the
    // result.
    auto n = co_await conn->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    // Searches all bytes so far, so a blank line split over two reads is found. Stopping matters,
    // as a WebSocket client would otherwise wait for an answer and not close.
    if (got.find("\r\n\r\n") != std::string::npos) break;
  }
  *received = got;
  (void)conn->Close();
}

asio::awaitable<void> dialAndClose(std::shared_ptr<const ServerDialer> dialer) {
  auto conn = co_await dialer->Dial();
  if (conn) (void)(*conn)->Close();
}

struct TransportCase {
  const char* name;
  std::string protocol;
  bool tls;
  bool disable_head_byte;
  std::string first_bytes;
};

class ServerDialerTransportTest : public ::testing::TestWithParam<TransportCase> {};

TEST_P(ServerDialerTransportTest, SendsWhatTheServerExpectsFirst) {
  const auto& c = GetParam();
  asio::io_context ioc;
  // An empty optional means that recording still goes on; an empty string means that the client
  // closed without sending anything.
  auto received = std::make_shared<std::optional<std::string>>();
  test::TcpTestServer server(ioc.get_executor(), [received](ConnPtr conn) { return recordFirstBytes(conn, received); });
  config::ClientCommonConf cfg;
  cfg.ServerAddr = "127.0.0.1";
  cfg.ServerPort = server.Port();
  cfg.Protocol = c.protocol;
  cfg.DialServerTimeout = 5;
  cfg.TLSEnable = c.tls;
  cfg.DisableCustomTLSFirstByte = c.disable_head_byte;
  auto dialer = std::make_shared<const ServerDialer>(cfg, nullptr);
  asio::co_spawn(ioc, dialAndClose(dialer), asio::detached);
  ASSERT_TRUE(test::RunUntil(ioc, [&] { return received->has_value(); }));
  EXPECT_TRUE((*received)->starts_with(c.first_bytes)) << **received;
  // Every string starts with the empty one, so the check above proves nothing for these cases and
  // equality is needed.
  if (c.first_bytes.empty()) {
    EXPECT_EQ(**received, "");
  }
  server.Stop();
  ioc.restart();
  ioc.run_for(20ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerDialerTransportTest,
    ::testing::Values(TransportCase{"TlsStartsWithTheHeadByte", "tcp", true, false, "\x17"},
                      TransportCase{"TlsWithTheHeadByteDisabled", "tcp", true, true, ""},
                      TransportCase{"PlainTcpSendsNothing", "tcp", false, false, ""},
                      TransportCase{"WebSocketAsksForItsPath", "websocket", false, false, "GET /~!vesk HTTP/1.1\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A successful dial gives nullopt, which the caller reports as a failure of the case.
asio::awaitable<std::optional<ServerDialError::Stage>> failedStage(std::shared_ptr<const ServerDialer> dialer) {
  auto conn = co_await dialer->Dial();
  if (conn) co_return std::nullopt;
  co_return conn.error().stage;
}

TEST(ServerDialer, TellsWhichStepFailed) {
  struct Case {
    const char* name;
    std::function<void(config::ClientCommonConf&)> set;
    ServerDialError::Stage stage;
  };
  // No listener is started, so each case has to fail without one. A malformed proxy URL and an
  // unsupported proxy type are told apart: the second parses and fails only at the dial stage.
  const Case cases[] = {
      {"unreadable CA file", [](auto& c) {
         c.TLSEnable = true;
         c.TLSTrustedCaFile = "/nonexistent/ca.pem";
       },
       ServerDialError::Stage::kTLSConfig},
      {"proxy text that is no URL", [](auto& c) { c.HTTPProxy = "http://[::1"; }, ServerDialError::Stage::kProxyURL},
      {"unsupported proxy type", [](auto& c) { c.HTTPProxy = "https://127.0.0.1:3128"; },
       ServerDialError::Stage::kDial},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    config::ClientCommonConf cfg;
    cfg.ServerAddr = "127.0.0.1";
    cfg.ServerPort = 9;
    cfg.Protocol = "tcp";
    c.set(cfg);
    auto stage = test::RunCoroutine(ioc, failedStage(std::make_shared<const ServerDialer>(cfg, nullptr)));
    ASSERT_TRUE(stage.has_value()) << c.name;
    EXPECT_EQ(*stage, c.stage) << c.name;
  }
}

}  // namespace
}  // namespace kyr::engine::control
