/*
 * Runs the same tests over UDPProxy and SUDPProxy, with a real UDP socket as the local service and
 * the test as the server on the work connection. A datagram travels as a message from the test to
 * the proxy, leaves through a local socket to the echo service, and comes back as a message that
 * names its sender. The echo service records source ports, and these tell the tests which local
 * socket the proxy used. SetUp opens the service before it builds the proxy, because the
 * configuration needs the service's port.
 */
#include "engine/proxy/udp_proxies.h"

#include <gtest/gtest.h>

#include "common/base_encoding.h"
#include "engine/msg/msg_io.h"
#include "proxy_test_fixture.h"
#include "support/stream_pair.h"

namespace kyr::engine::proxy::testing {
namespace {

using namespace std::chrono_literals;

// A local UDP service that answers every datagram with "echo:" + the datagram and keeps the
// source port of each datagram it saw.
struct UdpEcho {
  explicit UdpEcho(asio::io_context& ioc) : socket(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {}
  asio::ip::udp::socket socket;
  std::vector<unsigned short> source_ports;
};

// The shared pointer is taken by value, so the coroutine keeps the socket and the port list alive.
// It ends at the first receive error, which closing the socket in TearDown brings about.
asio::awaitable<void> ServeEcho(std::shared_ptr<UdpEcho> echo) {
  std::array<char, 2048> buf;
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await echo->socket.async_receive_from(asio::buffer(buf), from, kUseTuple);
    if (ec) co_return;
    echo->source_ports.push_back(from.port());
    std::string answer = "echo:" + std::string(buf.data(), n);
    co_await echo->socket.async_send_to(asio::buffer(answer), from, kUseTuple);
  }
}

msg::UDPPacket Packet(std::string data, std::int64_t sender_port) {
  msg::UDPPacket p;
  p.Content = common::Base64Encode(data);
  // The address is the same for each packet, so senders differ by port alone.
  p.RemoteAddr = msg::UdpAddr{"198.51.100.9", sender_port, ""};
  return p;
}

struct Answer {
  std::string data;
  std::int64_t sender_port = 0;
  int pings = 0;
};

// The server's side of one exchange: sends a datagram and waits for the answer, counting the
// pings that come before it.
asio::awaitable<Answer> RoundTrip(ConnPtr server_end, std::string data, std::int64_t sender_port) {
  Answer answer;
  auto sent = co_await msg::WriteMsg(*server_end, msg::Message(Packet(data, sender_port)));
  EXPECT_TRUE(sent.has_value());
  for (;;) {
    auto m = co_await msg::ReadMsg(*server_end);
    if (!m) {
      // A failed read is returned as text in angle brackets, so the caller's comparison fails with
      // the reason in its output.
      answer.data = "<" + m.error().Text() + ">";
      co_return answer;
    }
    if (std::holds_alternative<msg::Ping>(*m)) {
      ++answer.pings;
      continue;
    }
    // Only pings are skipped; a message of any other type than UDPPacket makes std::get throw and
    // so fails the test.
    const auto& packet = std::get<msg::UDPPacket>(*m);
    answer.data = common::Base64Decode(packet.Content).value_or("<bad base64>");
    // A missing address gives -1, which cannot equal a real port.
    answer.sender_port = packet.RemoteAddr ? packet.RemoteAddr->Port : -1;
    co_return answer;
  }
}

asio::awaitable<bool> EndsWithEndOfStream(ConnPtr server_end) {
  for (;;) {
    auto m = co_await msg::ReadMsg(*server_end);
    // Pings and late answers are read and dropped first. The result is true only for a clean end
    // of stream, not for another error.
    if (!m) co_return IsEndOfStream(m.error());
  }
}

class UdpProxyTest : public ProxyTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    echo_ = std::make_shared<UdpEcho>(ioc_);
    Start(ServeEcho(echo_));
    auto conf = config::DefaultProxyConf(GetParam());
    conf->GetBaseInfo().ProxyName = "dns";
    conf->GetBaseInfo().LocalPort = echo_->socket.local_endpoint().port();
    config::ClientCommonConf client;
    client.UDPPacketSize = 1500;
    BaseProxy base{client, 0, nullptr, Context()};
    // From here on the configuration is shared as const, so the changes to it have to come before
    // this line.
    std::shared_ptr<const config::ProxyConf> cfg(std::move(conf));
    // The times are tied to the 500 ms pause in HeartbeatsAndIdleSockets: it must outlast the 300
    // ms idle limit and leave room for several 20 ms heartbeats.
    UdpSessionOptions options{.heartbeat_interval = 20ms, .socket_idle_timeout = 300ms};
    if (GetParam() == "udp") {
      proxy_ = std::make_shared<UDPProxy>(base, cfg, options);
    } else {
      proxy_ = std::make_shared<SUDPProxy>(base, cfg, options);
    }
    auto ran = Run(proxy_->Run());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a proxy that did
    // not start.
    ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  }
  void TearDown() override { echo_->socket.close(); }

  // A new work connection handed to the proxy; gives the server's end and the task's flag.
  std::pair<ConnPtr, std::shared_ptr<std::atomic<bool>>> Connect() {
    auto [server_end, agent_end] = kyr::test::MakeStreamPair(ioc_.get_executor());
    auto done = Start(proxy_->InWorkConn(agent_end, msg::StartWorkConn{}));
    return {server_end, done};
  }

  std::shared_ptr<UdpEcho> echo_;
  ProxyPtr proxy_;
};

TEST_P(UdpProxyTest, DatagramsRoundTripAndCloseEndsEveryTask) {
  auto [first, first_done] = Connect();
  auto answer = Run(RoundTrip(first, "hello", 5000));
  EXPECT_EQ(answer.data, "echo:hello");
  EXPECT_EQ(answer.sender_port, 5000);
  // A second sender gets its own local socket; the first keeps its own.
  EXPECT_EQ(Run(RoundTrip(first, "b", 5001)).sender_port, 5001);
  EXPECT_EQ(Run(RoundTrip(first, "a", 5000)).data, "echo:a");
  // The senders were 5000, 5001 and 5000 in that order, so entries 0 and 2 must share a port and
  // entry 1 must differ.
  ASSERT_EQ(echo_->source_ports.size(), 3u);
  EXPECT_NE(echo_->source_ports[0], echo_->source_ports[1]);
  EXPECT_EQ(echo_->source_ports[0], echo_->source_ports[2]);

  auto [second, second_done] = Connect();
  EXPECT_EQ(Run(RoundTrip(second, "again", 5000)).data, "echo:again");
  if (GetParam() == "udp") {
    // Only the newest work connection is served.
    EXPECT_TRUE(Run(EndsWithEndOfStream(first)));
    WaitFor(first_done);
  } else {
    // With sudp the older connection goes on working beside the new one, so both are still open
    // when Close is called below.
    EXPECT_EQ(Run(RoundTrip(first, "still", 5000)).data, "echo:still");
  }

  proxy_->Close();
  EXPECT_TRUE(Run(EndsWithEndOfStream(second)));
  WaitFor(second_done);
  // For udp this flag is already true and the wait returns at once; for sudp it proves that Close
  // ended the older session too.
  WaitFor(first_done);
  auto log = LogText();
  EXPECT_NE(log.find("[I] [udp_proxies.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("[web] incoming a new work connection for udp proxy, "), std::string::npos) << log;
  EXPECT_NE(log.find("[web] writer goroutine for udp work connection closed\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[web] heartbeat goroutine for udp work connection closed\n"), std::string::npos) << log;
}

TEST_P(UdpProxyTest, HeartbeatsAndIdleSockets) {
  auto [conn, done] = Connect();
  EXPECT_EQ(Run(RoundTrip(conn, "one", 7000)).data, "echo:one");
  // After the idle time-out the sender's socket is gone and a new one is opened.
  asio::steady_timer pause(ioc_, 500ms);
  // The pause runs on the io_context, so the proxy's timers go on working meanwhile; a blocking
  // sleep would hold them up.
  Run(pause.async_wait(asio::use_awaitable));
  auto later = Run(RoundTrip(conn, "two", 7000));
  EXPECT_EQ(later.data, "echo:two");
  // Nobody reads during the pause, so its pings, up to about 500 / 20 = 25, are queued ahead of
  // the answer and counted by RoundTrip.
  EXPECT_GT(later.pings, 0);
  ASSERT_EQ(echo_->source_ports.size(), 2u);
  EXPECT_NE(echo_->source_ports[0], echo_->source_ports[1]);
  // The server ending the work connection ends the session.
  conn->Close();
  WaitFor(done);
  EXPECT_NE(LogText().find("[W] [udp_work_session.cpp:"), std::string::npos);
  EXPECT_NE(LogText().find("[web] read from workConn for udp error: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Types, UdpProxyTest, ::testing::Values("udp", "sudp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kyr::engine::proxy::testing
