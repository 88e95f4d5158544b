// The agent's tunnel service against the in-process tunnel server over UDP: "xtcp" visitors
// meeting the agent through the server's nat hole port and reaching its local service over the
// punched path, and the tunnel itself carried by KCP.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <optional>

#include "engine/auth/auth_key.h"
#include "engine/crypto/encryption.h"
#include "engine/io/reader_writer.h"
#include "engine/io/tcp_conn.h"
#include "engine/msg/codec.h"
#include "engine/mux/session.h"
#include "engine/net/kcp/kcp_dial.h"
#include "support/conn_echo.h"
#include "support/lossy_udp_relay.h"
#include "support/run_coroutine.h"
#include "support/tcp_test_server.h"
#include "support/tunnel_service_run.h"
#include "support/udp_receive.h"

namespace kyr::devserver {
namespace {

namespace msg = engine::msg;
using engine::ConnPtr;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Keeps the agent's warnings and errors, to show them when a test fails.
class MemorySink final : public engine::log::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The visitor's question to the server for `proxy`, signed with `sk`.
asio::awaitable<msg::NatHoleResp> Ask(udp::socket& socket, unsigned short port, std::string proxy, std::string sk) {
  msg::NatHoleVisitor visitor{.ProxyName = proxy, .Timestamp = std::time(nullptr)};
  visitor.SignKey = engine::auth::GetAuthKey(sk, visitor.Timestamp);
  socket.send_to(asio::buffer(*msg::Pack(visitor)), udp::endpoint(kLoopback, port));
  msg::NatHoleResp resp;
  auto answer = co_await test::ReceiveWithin(socket, 3s);
  if (!answer) {
    resp.Error = "no answer";
  } else if (!msg::ReadMsgInto(Bytes(answer->bytes), resp)) {
    resp.Error = "unreadable answer";
  }
  co_return resp;
}

udp::endpoint EndpointOf(const std::string& address) {
  auto colon = address.rfind(':');
  return udp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                       static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
}

// The visitor's whole side: ask for the proxy until the agent has registered it, punch
// towards the agent, then send `payload` through a stream over KCP and read as many bytes back.
asio::awaitable<std::string> VisitXtcp(unsigned short nat_hole_port, std::string payload) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex, udp::endpoint(kLoopback, 0));
  const std::string proxy = "xweb";
  const std::string sk = "xtcp-secret";
  msg::NatHoleResp resp;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    resp = co_await Ask(socket, nat_hole_port, proxy, sk);
    if (resp.Error.find("doesn't exist") == std::string::npos) break;
    asio::steady_timer pause(socket.get_executor(), 50ms);
    co_await pause.async_wait(kUseTuple);
  }
  EXPECT_EQ(resp.Error, "");
  if (!resp.Error.empty()) co_return "";
  EXPECT_EQ(resp.VisitorAddr, "127.0.0.1:" + std::to_string(socket.local_endpoint().port()));
  const auto agent = EndpointOf(resp.ClientAddr);

  socket.send_to(asio::buffer(resp.Sid), agent);
  auto reply = co_await test::ReceiveWithin(socket, 3s);
  EXPECT_TRUE(reply && reply->bytes == resp.Sid && reply->from == agent);
  if (!reply) co_return "";

  auto kcp = engine::kcp::NewKCPConnFromUDP(std::move(socket), false, agent);
  EXPECT_TRUE(kcp.has_value());
  if (!kcp) co_return "";
  auto session = engine::mux::Session::Client(*kcp, engine::mux::Config{}, ex);
  auto stream = co_await session->OpenStream();
  EXPECT_TRUE(stream.has_value());
  std::string got;
  if (stream) {
    auto enc = engine::crypto::WithEncryption(*stream, "xtcp-secret").value();
    auto written = co_await enc->Write(Bytes(payload));
    EXPECT_TRUE(written.has_value());
    got.resize(payload.size());
    auto read = co_await engine::ReadFull(*enc, std::as_writable_bytes(std::span(got)));
    EXPECT_TRUE(read.has_value());
    (void)enc->Close();
  }
  (void)session->Close();
  co_return got;
}

std::string Payload(std::size_t size) {
  std::string payload(size, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + i / 251);
  return payload;
}

class UdpTunnelTest : public ::testing::Test {
 protected:
  asio::io_context ioc_;
  test::TcpTestServer echo_{ioc_.get_executor(), kyr::test::EchoUntilEnd};
  std::shared_ptr<MemorySink> agent_log_ = std::make_shared<MemorySink>();
  test::InProcessTunnelServer tunnel_{true};

  // A tcp proxy that publishes the echo service on `remote_port` of the tunnel server.
  engine::config::ProxyConfMap EchoProxy(const std::string& name, unsigned short remote_port) {
    auto pxy = std::make_shared<engine::config::TCPProxyConf>();
    pxy->ProxyName = name;
    pxy->ProxyType = "tcp";
    pxy->LocalIP = "127.0.0.1";
    pxy->LocalPort = echo_.Port();
    pxy->RemotePort = remote_port;
    return {{name, pxy}};
  }
};

TEST_F(UdpTunnelTest, XtcpVisitorReachesTheLocalServiceThroughThePunchedPath) {
  const unsigned short nat_hole_port = tunnel_.server->NatHolePort();
  ASSERT_NE(nat_hole_port, 0);
  auto pxy = std::make_shared<engine::config::XTCPProxyConf>();
  pxy->ProxyName = "xweb";
  pxy->ProxyType = "xtcp";
  pxy->Role = "server";
  pxy->Sk = "xtcp-secret";
  pxy->LocalIP = "127.0.0.1";
  pxy->LocalPort = echo_.Port();
  pxy->UseEncryption = true;
  const std::string payload = Payload(64 * 1024);
  test::WithTunnelService(tunnel_, {{pxy->ProxyName, pxy}}, agent_log_, [&] {
    EXPECT_EQ(test::RunCoroutine(ioc_, VisitXtcp(nat_hole_port, payload), 30s), payload) << agent_log_->Text();

    // A wrong key or an unknown proxy get an answer that says so, and no hole.
    auto refusals = [](unsigned short port) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      udp::socket socket(ex, udp::endpoint(kLoopback, 0));
      const std::string proxy = "xweb", unknown_proxy = "nobody", sk = "xtcp-secret", wrong_sk = "guessed";
      auto bad_key = co_await Ask(socket, port, proxy, wrong_sk);
      EXPECT_NE(bad_key.Error.find("auth failed"), std::string::npos) << bad_key.Error;
      EXPECT_EQ(bad_key.Sid, "");
      auto unknown = co_await Ask(socket, port, unknown_proxy, sk);
      EXPECT_NE(unknown.Error.find("doesn't exist"), std::string::npos) << unknown.Error;
    };
    test::RunCoroutine(ioc_, refusals(nat_hole_port), 10s);
  });
  EXPECT_EQ(echo_.Accepted(), 1);
}

asio::awaitable<std::string> EchoThrough(unsigned short port, std::string payload) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint proxy_port(kLoopback, port);
  auto [ec] = co_await socket.async_connect(proxy_port, kUseTuple);
  EXPECT_FALSE(ec) << ec.message();
  if (ec) co_return "";
  auto conn = engine::TcpConn::Make(std::move(socket));
  auto written = co_await conn->Write(Bytes(payload));
  EXPECT_TRUE(written.has_value());
  std::string got(payload.size(), '\0');
  auto read = co_await engine::ReadFull(*conn, std::as_writable_bytes(std::span(got)));
  EXPECT_TRUE(read.has_value());
  (void)conn->Close();
  co_return got;
}

TEST_F(UdpTunnelTest, TunnelOverKcpServesATcpProxy) {
  // KCP has no end-of-session signal, so without yamux a work connection whose public side has
  // closed stays open on the agent until it next writes; only the multiplexed tunnel is checked.
  const unsigned short port = test::FreeLoopbackPort();
  const std::string payload = Payload(256 * 1024);
  test::WithTunnelService(
      tunnel_, EchoProxy("over-kcp", port), agent_log_,
      [&] {
        ASSERT_TRUE(test::ServedWithin(port, 10s)) << agent_log_->Text();
        EXPECT_EQ(test::RunCoroutine(ioc_, EchoThrough(port, payload), 30s), payload);
      },
      [](engine::config::ClientCommonConf& cfg) {
        cfg.Protocol = "kcp";
        cfg.TCPMux = true;
      });
  // The run came over KCP, with yamux inside.
  auto log = tunnel_.LogText();
  EXPECT_NE(log.find(": kcp, yamux\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(": yamux\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(": single stream\n"), std::string::npos) << log;
}

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Polls `done` every 50 ms until it holds or `limit` has passed.
bool Eventually(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST_F(UdpTunnelTest, DeadKcpLinkEndsTheSessionAndTheServiceLogsInAgain) {
  // The tunnel runs through a relay that can cut the link. While it is cut the agent's
  // heartbeats go unacknowledged until KCP declares the link dead; the service must then log in
  // again over a new session once the link is back.
  test::LossyUdpRelay relay(tunnel_.server->TunnelPort(), {});
  const unsigned short port = test::FreeLoopbackPort();
  const std::string payload = Payload(64 * 1024);
  const std::string login = "login accepted";
  test::WithTunnelService(
      tunnel_, EchoProxy("through-relay", port), agent_log_,
      [&] {
        ASSERT_TRUE(test::ServedWithin(port, 10s)) << agent_log_->Text();
        EXPECT_EQ(test::RunCoroutine(ioc_, EchoThrough(port, payload), 30s), payload);
        ASSERT_EQ(Count(tunnel_.LogText(), login), 1u);

        relay.Cut(true);
        EXPECT_TRUE(Eventually(30s, [&] { return agent_log_->Text().find("dead link") != std::string::npos; }))
            << agent_log_->Text();
        relay.Cut(false);
        EXPECT_TRUE(Eventually(30s, [&] { return Count(tunnel_.LogText(), login) == 2; })) << tunnel_.LogText();
        EXPECT_TRUE(test::ServedWithin(port, 10s));
        EXPECT_EQ(test::RunCoroutine(ioc_, EchoThrough(port, payload), 30s), payload) << agent_log_->Text();
      },
      [&](engine::config::ClientCommonConf& cfg) {
        cfg.Protocol = "kcp";
        cfg.ServerPort = relay.Port();
        // Heartbeats keep data in flight, so the cut is noticed; their own time-out stays far off.
        cfg.HeartbeatInterval = 1;
        cfg.HeartbeatTimeout = 600;
      });
}

}  // namespace
}  // namespace kyr::devserver
