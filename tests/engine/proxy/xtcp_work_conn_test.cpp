/*
 * Tests HandleXTCPWorkConnection by playing the server and the visitor on two loopback UDP sockets
 * and a stream pair. Play walks through one attempt in order: the sid on the work connection, the
 * agent's question and its answer over UDP, the punch, the agent's report, the exchange of sids
 * with the visitor, and at last an encrypted stream over KCP. A Script value makes it stop or
 * misbehave at one step. The failure tests then look for the matching log line, and every test
 * checks that the agent closed the work connection.
 */
#include "engine/proxy/xtcp_work_conn.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/crypto/encryption.h"
#include "engine/io/reader_writer.h"
#include "engine/msg/codec.h"
#include "engine/msg/msg_io.h"
#include "engine/mux/session.h"
#include "engine/net/kcp/kcp_dial.h"
#include "proxy_test_fixture.h"
#include "support/conn_echo.h"
#include "support/stream_pair.h"
#include "support/tcp_test_server.h"
#include "support/udp_receive.h"

namespace kyr::engine::proxy::testing {
namespace {

using udp = asio::ip::udp;
using namespace std::chrono_literals;

constexpr const char* kSid = "hole-1";

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// This overload of send_to throws on failure, so a datagram that could not be sent fails the test
// instead of showing up later as a time-out.
void SendTo(udp::socket& socket, const std::string& bytes, const udp::endpoint& to) {
  socket.send_to(asio::buffer(bytes), to);
}

udp::socket LoopbackUdp(asio::io_context& ioc) {
  return udp::socket(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

std::string AddressOf(const udp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

// How the fake server and the fake visitor behave.
enum class Script { kErrorAnswer, kNoAnswer, kWrongSid, kVisitorSilent, kVisitorConnects };

class XtcpWorkConnTest : public ProxyTest {
 protected:
  // The short limits let an attempt that gets no reply end well within the five seconds of
  // WaitFor. The secret key must match the one Play uses for the visitor's stream.
  XtcpHoleSettings Settings() {
    XtcpHoleSettings s;
    s.server_addr = "127.0.0.1";
    s.server_udp_port = server_.local_endpoint().port();
    s.proxy_name = "web";
    s.secret_key = "xtcp-secret";
    s.server_answer_timeout = 300ms;
    s.visitor_timeout = 300ms;
    s.stream_timeout = 2s;
    return s;
  }

  config::BaseProxyConf Conf(unsigned short local_port) {
    auto conf = LocalServiceConf("xtcp", local_port);
    conf.UseEncryption = true;
    return conf;
  }

  // The server's and the visitor's side of one attempt; gives what the visitor's stream
  // read back, when the script reaches that far.
  asio::awaitable<std::string> Play(Script script, StreamPtr server_end) {
    const msg::Message sid = msg::NatHoleSid{kSid};
    auto sent_sid = co_await msg::WriteMsg(*server_end, sid);
    EXPECT_TRUE(sent_sid.has_value());

    auto question = co_await kyr::test::ReceiveWithin(server_, 2s);
    if (!question) {
      ADD_FAILURE() << "no NatHoleClient from the agent";
      co_return "";
    }
    msg::NatHoleClient asked;
    EXPECT_TRUE(msg::ReadMsgInto(Bytes(question->bytes), asked));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(asked, (msg::NatHoleClient{"web", kSid}));
    // This is the agent's UDP address as the server sees it. Later datagrams go to it, and the
    // punch must come from it.
    const udp::endpoint client = question->from;

    // The agent is left waiting; its 300 ms answer limit runs out while the caller is in WaitFor.
    if (script == Script::kNoAnswer) co_return "";
    msg::NatHoleResp resp;
    if (script == Script::kErrorAnswer) {
      resp.Error = "xtcp server for [web] doesn't exist";
    } else {
      resp.Sid = kSid;
      // This tells the agent where to punch, so it has to be the address of the very socket that
      // waits for the punch below.
      resp.VisitorAddr = AddressOf(visitor_.local_endpoint());
      resp.ClientAddr = AddressOf(client);
    }
    SendTo(server_, *msg::Pack(resp), client);
    if (script == Script::kErrorAnswer) co_return "";

    // The punch comes from the very address the server saw.
    auto punch = co_await kyr::test::ReceiveWithin(visitor_, 2s);
    EXPECT_TRUE(punch.has_value());
    if (punch) {
      EXPECT_EQ(punch->bytes, kSid);
      EXPECT_EQ(punch->from, client);
    }
    // The report arrives on the work connection, not over UDP. Reading it here also leaves that
    // stream empty, which WorkConnClosed counts on.
    msg::NatHoleClientDetectOK ok;
    auto detected = co_await msg::ReadMsgInto(*server_end, ok);
    EXPECT_TRUE(detected.has_value());

    if (script == Script::kVisitorSilent) co_return "";
    if (script == Script::kWrongSid) {
      // A well-formed datagram from the right address, but with "hole-2" where "hole-1" is
      // expected, so only the sid can be the reason for the refusal.
      SendTo(visitor_, "hole-2", client);
      co_return "";
    }
    SendTo(visitor_, kSid, client);
    auto echoed = co_await kyr::test::ReceiveWithin(visitor_, 2s);
    // The agent sending the sid back shows that datagrams pass in both directions before KCP takes
    // over the path.
    EXPECT_TRUE(echoed && echoed->bytes == kSid);

    // The socket moves into the KCP connection, so visitor_ is no longer usable and this script
    // can run only once in a test.
    auto kcp = kcp::NewKCPConnFromUDP(std::move(visitor_), false, client);
    EXPECT_TRUE(kcp.has_value());
    if (!kcp) co_return "";
    auto ex = co_await asio::this_coro::executor;
    auto session = mux::Session::Client(*kcp, mux::Config{}, ex);
    auto stream = co_await session->OpenStream();
    EXPECT_TRUE(stream.has_value());
    std::string got;
    if (stream) {
      // The stream is encrypted with the proxy's secret key.
      auto enc = crypto::WithEncryption(*stream, "xtcp-secret");
      EXPECT_TRUE(enc.has_value());
      const std::string payload = "hello through the hole";
      auto written = co_await (*enc)->Write(Bytes(payload));
      EXPECT_TRUE(written.has_value());
      got.resize(payload.size());
      auto read = co_await ReadFull(**enc, std::as_writable_bytes(std::span(got)));
      EXPECT_TRUE(read.has_value());
      (void)(*enc)->Close();
    }
    (void)session->Close();
    // Stays empty if no stream could be opened, which the calling test sees as a mismatch.
    co_return got;
  }

  // True when the agent closed the work connection.
  asio::awaitable<bool> WorkConnClosed(StreamPtr server_end) {
    std::array<std::byte, 16> buf;
    auto n = co_await server_end->Read(buf);
    // Any byte still unread makes this false as well, so it also shows that the agent sent nothing
    // more before closing.
    co_return !n && IsEndOfStream(n.error());
  }

  udp::socket server_ = LoopbackUdp(ioc_);
  udp::socket visitor_ = LoopbackUdp(ioc_);
};

struct FailureCase {
  std::string name;
  Script script;
  std::string logged;  // what tells why the attempt ended
  std::string level;   // and its level tag
};

// The log line that holds `text`, or "".
std::string LineWith(const std::string& log, const std::string& text) {
  // For the log "a\nb [E] x\n" and the text "x", the match is at 8, the line starts at 2 and the
  // next break is at 9, so 7 characters come back: "b [E] x". If no break follows, substr cuts the
  // oversized length at the log's end.
  auto at = log.find(text);
  if (at == std::string::npos) return "";
  auto start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return log.substr(start, log.find('\n', at) - start);
}

class XtcpAttemptEnds : public XtcpWorkConnTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(XtcpAttemptEnds, LogsWhyAndClosesTheWorkConnection) {
  auto [server_end, agent_end] = kyr::test::MakeStreamPair(ioc_.get_executor());
  // These attempts end before a local service is needed, so nothing listens for them and the port
  // is a filler.
  auto conf = Conf(1);
  auto done = Start(
      HandleXTCPWorkConnection(Context(), Settings(), conf, nullptr, conf, nullptr, agent_end, msg::StartWorkConn{}));
  EXPECT_EQ(Run(Play(GetParam().script, server_end)), "");
  WaitFor(done);
  EXPECT_TRUE(Run(WorkConnClosed(server_end)));
  auto line = LineWith(LogText(), GetParam().logged);
  // If the text was not logged at all, the line is empty and this check fails too, printing the
  // whole log.
  EXPECT_NE(line.find(GetParam().level + " [xtcp_work_conn.cpp:"), std::string::npos) << LogText();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XtcpAttemptEnds,
    ::testing::Values(
        FailureCase{"ErrorAnswer", Script::kErrorAnswer, "[web] NatHoleResp error: xtcp server for [web]", "[E]"},
        FailureCase{"NoAnswer", Script::kNoAnswer, "[web] get NatHoleResp error: i/o timeout", "[E]"},
        FailureCase{"WrongSid", Script::kWrongSid, "[web] incorrect sid from visitor", "[W]"},
        FailureCase{"VisitorSilent", Script::kVisitorSilent, "[web] get sid from visitor error: i/o timeout", "[E]"}),
    [](const auto& info) { return info.param.name; });

TEST_F(XtcpWorkConnTest, VisitorReachesTheLocalServiceThroughTheHole) {
  kyr::test::TcpTestServer echo(ioc_.get_executor(), kyr::test::EchoUntilEnd);
  auto [server_end, agent_end] = kyr::test::MakeStreamPair(ioc_.get_executor());
  auto conf = Conf(echo.Port());
  auto done = Start(
      HandleXTCPWorkConnection(Context(), Settings(), conf, nullptr, conf, nullptr, agent_end, msg::StartWorkConn{}));
  EXPECT_EQ(Run(Play(Script::kVisitorConnects, server_end)), "hello through the hole");
  WaitFor(done);
  EXPECT_TRUE(Run(WorkConnClosed(server_end)));
  // One visitor stream must lead to exactly one connection to the local service.
  EXPECT_EQ(echo.Accepted(), 1);
}

TEST_F(XtcpWorkConnTest, SidNeverSentEndsTheAttempt) {
  auto [server_end, agent_end] = kyr::test::MakeStreamPair(ioc_.get_executor());
  auto settings = Settings();
  // The server end stays silent in this test, so this limit alone ends the attempt.
  settings.sid_timeout = 200ms;
  auto conf = Conf(1);
  auto done = Start(
      HandleXTCPWorkConnection(Context(), settings, conf, nullptr, conf, nullptr, agent_end, msg::StartWorkConn{}));
  WaitFor(done);
  EXPECT_TRUE(Run(WorkConnClosed(server_end)));
  EXPECT_NE(LineWith(LogText(), "[web] read NatHoleSid error").find("[E]"), std::string::npos) << LogText();
}

}  // namespace
}  // namespace kyr::engine::proxy::testing
