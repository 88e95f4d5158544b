// The tunnel service against a server that misbehaves: it logs what happened, keeps running,
// reconnects where a broken control connection calls for it, is served again once the server
// behaves, and leaves no descriptor or task behind when it is closed.
#include <gtest/gtest.h>

#include <deque>

#include "engine/config/proxy_conf.h"
#include "engine/crypto/encryption.h"
#include "engine/io/errors.h"
#include "engine/io/tcp_conn.h"
#include "engine/msg/codec.h"
#include "engine/msg/msg_io.h"
#include "engine/net/conn_util.h"
#include "engine/service/service.h"
#include "support/process_resources.h"
#include "support/run_coroutine.h"
#include "support/tcp_test_server.h"
#include "tunnel_peer.h"

namespace kyr::engine {
namespace {

using namespace std::chrono_literals;
using test::RunUntil;
constexpr const char* kToken = "fault-token";

// What the server does with one login, counted from the first.
enum class LoginFault {
  kNone,
  kSilent,           // reads Login and never answers
  kGarbage,          // answers with bytes that are no frame
  kCutMidFrame,      // closes inside the LoginResp frame
  kControlGarbage,   // accepts, then sends bytes that decrypt to no frame
  kControlCutMidFrame,  // accepts, then closes inside an encrypted frame
};

// Collects what is written to it.
class CaptureWriter final : public Writer {
 public:
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    bytes.insert(bytes.end(), buf.begin(), buf.end());
    co_return buf.size();
  }
  std::vector<std::byte> bytes;
};

// The first bytes the server would send on an encrypted control connection: its IV and the
// start of a frame, cut after `keep` bytes.
std::vector<std::byte> encryptedPrefix(const msg::Message& message, std::size_t keep) {
  auto capture = std::make_shared<CaptureWriter>();
  auto writer = crypto::NewWriter(capture, kToken).value();
  auto frame = msg::Pack(message).value();
  asio::io_context ioc;
  test::RunCoroutine(ioc, [](std::shared_ptr<crypto::Writer> w, std::string f) -> asio::awaitable<void> {
    (void)co_await w->Write(std::as_bytes(std::span(f)));
  }(writer, frame));
  capture->bytes.resize(std::min(keep, capture->bytes.size()));
  return capture->bytes;
}

// A scripted tunnel server: plain connections or yamux, one control connection at a time,
// work connections queued for the test.
struct ScriptedServer {
  ScriptedServer(asio::io_context& ioc, bool mux)
      : acceptor(ioc, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        mux(mux),
        work_conns(ioc.get_executor(), 4096) {}

  asio::ip::tcp::acceptor acceptor;
  const bool mux;
  std::vector<LoginFault> faults;  // by login, from the first; later logins are served well
  int logins = 0;
  int registrations = 0;  // NewProxy answered
  std::vector<std::shared_ptr<mux::Session>> sessions;
  std::vector<ConnPtr> conns;  // every connection and stream, closed at the end
  ConnPtr control_tcp;
  std::shared_ptr<mux::Session> control_session;
  std::shared_ptr<test::ServerControl> control;
  asio::experimental::concurrent_channel<void(boost::system::error_code, ConnPtr)> work_conns;

  unsigned short Port() const { return acceptor.local_endpoint().port(); }

  // Ends the current control connection and its transport.
  void DropControl() {
    if (control_session) (void)control_session->Close();
    if (control_tcp) (void)control_tcp->Close();
    control.reset();
  }
  void Stop() {
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& s : sessions) (void)s->Close();
    for (auto& c : conns) (void)c->Close();
    work_conns.close();
    control.reset();
  }
};

asio::awaitable<void> serveControl(std::shared_ptr<ScriptedServer> srv, ConnPtr tcp,
                                   std::shared_ptr<mux::Session> session, ConnPtr conn, msg::Login login) {
  (void)login;
  const LoginFault fault = srv->logins < static_cast<int>(srv->faults.size()) ? srv->faults[srv->logins]
                                                                              : LoginFault::kNone;
  ++srv->logins;
  auto control = std::make_shared<test::ServerControl>(conn, kToken);
  switch (fault) {
    case LoginFault::kSilent:
      co_return;  // the connection stays open and quiet
    case LoginFault::kGarbage: {
      static constexpr std::string_view kGarbage = "HTTP/1.1 400 Bad Request\r\n\r\n";
      const auto bytes = std::as_bytes(std::span(kGarbage));
      (void)co_await conn->Write(bytes);
      co_return;
    }
    case LoginFault::kCutMidFrame: {
      auto frame = msg::Pack(msg::Message(msg::LoginResp{.Version = "0.45.0", .RunID = "cut"})).value();
      const auto head = std::as_bytes(std::span(frame.data(), 12));
      (void)co_await conn->Write(head);
      (void)conn->Close();
      if (session) (void)session->Close();
      co_return;
    }
    default:
      break;
  }
  const std::string run_id = "run-" + std::to_string(srv->logins);
  msg::LoginResp accepted{.Version = "0.45.0", .RunID = run_id};
  auto answered = control->SendLoginResp(std::move(accepted));
  if (!co_await std::move(answered)) co_return;
  if (fault == LoginFault::kControlGarbage) {
    std::vector<std::byte> junk(64);
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::byte>(i * 37 + 11);
    (void)co_await conn->Write(junk);
    co_return;
  }
  if (fault == LoginFault::kControlCutMidFrame) {
    auto bytes = encryptedPrefix(msg::Message(msg::NewProxyResp{.ProxyName = "echo"}), crypto::kIvSize + 6);
    (void)co_await conn->Write(bytes);
    (void)conn->Close();
    if (session) (void)session->Close();
    co_return;
  }
  srv->control_tcp = tcp;
  srv->control_session = session;
  srv->control = control;
  for (;;) {
    auto message = co_await control->Recv();
    if (!message) co_return;
    if (auto* proxy = std::get_if<msg::NewProxy>(&*message)) {
      msg::Message resp = msg::NewProxyResp{.ProxyName = proxy->ProxyName, .RemoteAddr = ":6000"};
      auto sent = control->Send(std::move(resp));
      if (!co_await std::move(sent)) co_return;
      ++srv->registrations;
    }
  }
}

// The first frame tells a control connection from a work connection.
asio::awaitable<void> serveStream(std::shared_ptr<ScriptedServer> srv, ConnPtr tcp,
                                  std::shared_ptr<mux::Session> session, ConnPtr conn) {
  srv->conns.push_back(conn);
  auto first = co_await msg::ReadMsg(*conn);
  if (!first) co_return;
  if (auto* login = std::get_if<msg::Login>(&*first)) {
    auto serve = serveControl(srv, tcp, session, conn, std::move(*login));
    co_await std::move(serve);
  } else if (std::holds_alternative<msg::NewWorkConn>(*first)) {
    (void)srv->work_conns.try_send(boost::system::error_code{}, conn);
  }
}

asio::awaitable<void> serveSession(std::shared_ptr<ScriptedServer> srv, ConnPtr tcp) {
  auto ex = co_await asio::this_coro::executor;
  auto session = mux::Session::Server(tcp, mux::Config{}, ex);
  srv->sessions.push_back(session);
  for (;;) {
    auto stream = co_await session->AcceptStream();
    if (!stream) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, serveStream(srv, tcp, session, *stream), asio::detached);
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<ScriptedServer> srv) {
  for (;;) {
    auto [ec, socket] = co_await srv->acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    ConnPtr tcp = TcpConn::Make(std::move(socket));
    srv->conns.push_back(tcp);
    auto ex = co_await asio::this_coro::executor;
    if (srv->mux) {
      asio::co_spawn(ex, serveSession(srv, tcp), asio::detached);
    } else {
      asio::co_spawn(ex, serveStream(srv, tcp, nullptr, tcp), asio::detached);
    }
  }
}

asio::awaitable<void> echo(ConnPtr conn) {
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    if (!co_await conn->Write(std::span<const std::byte>(buf.data(), *n))) break;
  }
  (void)conn->Close();
}

asio::awaitable<Result<ConnPtr>> nextWorkConn(std::shared_ptr<ScriptedServer> srv) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
  using namespace asio::experimental::awaitable_operators;
  auto received = srv->work_conns.async_receive(kUseTuple);
  auto expired = timer.async_wait(kUseTuple);
  auto first = co_await (std::move(received) || std::move(expired));
  if (first.index() == 1) co_return Fail("no work connection came");
  auto [ec, conn] = std::get<0>(std::move(first));
  if (ec) co_return Fail(Error(ec));
  co_return conn;
}

asio::awaitable<Result<void>> askWorkConns(std::shared_ptr<ScriptedServer> srv, int n) {
  for (int i = 0; i < n; ++i) {
    if (!srv->control) co_return Fail("no control connection");
    msg::Message request = msg::ReqWorkConn{};
    auto send = srv->control->Send(std::move(request));
    if (auto sent = co_await std::move(send); !sent) co_return sent;
  }
  co_return Result<void>{};
}

// One public user served through the "echo" proxy: the server asks for a work connection,
// names the proxy and gets its bytes back.
asio::awaitable<Result<void>> roundTrip(std::shared_ptr<ScriptedServer> srv, std::string proxy, std::string payload) {
  auto ask = askWorkConns(srv, 1);
  if (auto asked = co_await std::move(ask); !asked) co_return asked;
  auto take = nextWorkConn(srv);
  auto conn = co_await std::move(take);
  if (!conn) co_return Fail(conn.error());
  msg::Message start = msg::StartWorkConn{.ProxyName = proxy, .SrcAddr = "203.0.113.7", .SrcPort = 40000};
  if (auto w = co_await msg::WriteMsg(**conn, start); !w) co_return w;
  if (auto w = co_await net::WriteAll(**conn, payload); !w) co_return Fail(w.error());
  std::string got(payload.size(), '\0');
  auto r = co_await net::ReadFull(**conn, std::as_writable_bytes(std::span(got)));
  (void)(*conn)->Close();
  if (!r) co_return Fail(r.error());
  if (got != payload) co_return Fail("echo differs");
  co_return Result<void>{};
}

// Whether the peer closes `conn` (a read ends) within `limit`.
asio::awaitable<bool> closedByPeer(ConnPtr conn, std::chrono::milliseconds limit) {
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + limit);
  std::array<std::byte, 64> buf;
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) {
      (void)conn->SetReadDeadline(kNoDeadline);
      co_return !IsTimeout(n.error());
    }
  }
}

asio::awaitable<std::chrono::nanoseconds> quickSleep(std::chrono::nanoseconds d, double, double) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
  co_await timer.async_wait(kUseTuple);
  co_return d;
}

asio::awaitable<void> runService(std::shared_ptr<service::Service> service,
                                 std::shared_ptr<std::optional<Result<void>>> out) {
  *out = co_await service->Run();
}

// What the server does wrong, and what the agent must say about it.
struct FaultCase {
  std::string name;
  // Faults by login; with a fault on the second login the first control connection is dropped.
  std::vector<LoginFault> logins;
  // Done by the server on a good control connection; gives an error when it failed.
  std::function<asio::awaitable<Result<void>>(std::shared_ptr<ScriptedServer>)> act;
  std::vector<std::pair<std::string, std::string>> lines;  // level tag and text, each logged at least once
  int logins_after = 1;            // logins the server has seen once the agent is served again
};

class ServerFaultTest : public ::testing::TestWithParam<std::tuple<FaultCase, bool>> {
 protected:
  void SetUp() override {
    fd_baseline_ = test::OpenDescriptorCount();
    srv_ = std::make_shared<ScriptedServer>(ioc_, std::get<1>(GetParam()));
    srv_->faults = std::get<0>(GetParam()).logins;
    asio::co_spawn(ioc_, acceptLoop(srv_), asio::detached);

    auto cfg = config::GetDefaultClientConf();
    cfg.HTTPProxy.clear();
    cfg.ServerAddr = "127.0.0.1";
    cfg.ServerPort = srv_->Port();
    cfg.Token = kToken;
    cfg.TCPMux = std::get<1>(GetParam());
    cfg.HeartbeatInterval = 0;
    auto pxy = std::make_shared<config::TCPProxyConf>();
    pxy->ProxyName = "echo";
    pxy->ProxyType = "tcp";
    pxy->LocalIP = "127.0.0.1";
    pxy->LocalPort = echo_.Port();
    service::ServiceDeps deps;
    deps.manager_factory = service::ProxyManagerOfThisBuild();
    deps.sleep = quickSleep;
    deps.log_output = &log_.Output();
    deps.login_timeout = 300ms;
    auto made = service::Service::Create(ioc_.get_executor(), {{"echo", pxy}}, {}, "", cfg, std::move(deps));
    ASSERT_TRUE(made.has_value());
    service_ = *made;
    asio::co_spawn(ioc_, runService(service_, result_), asio::detached);
  }

  // Closes the service and checks that it ends, releases its descriptors and leaves no task
  // running on the io_context.
  void ExpectCleanStop() {
    service_->Close();
    ASSERT_TRUE(RunUntil(ioc_, [&] { return result_->has_value(); }, 3s));
    EXPECT_TRUE(result_->value());
    srv_->Stop();
    // The echo service's listener was open when the baseline was taken.
    RunUntil(ioc_, [&] { return test::OpenDescriptorCount() <= fd_baseline_; }, 3s);
    EXPECT_EQ(test::OpenDescriptorCount(), fd_baseline_);
    echo_.Stop();
    ioc_.restart();
    ioc_.run_for(3s);
    EXPECT_TRUE(ioc_.stopped()) << "tasks still running after the service was closed";
  }

  bool logged(const std::string& level, const std::string& text) const {
    for (const auto& line : log_.Lines()) {
      if (line.find(level) != std::string::npos && line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string logText() const {
    std::string out;
    for (const auto& line : log_.Lines()) out += line;
    return out;
  }

  std::size_t fd_baseline_ = 0;
  asio::io_context ioc_;
  test::LogCapture log_;
  std::shared_ptr<ScriptedServer> srv_;
  test::TcpTestServer echo_{ioc_.get_executor(), echo};
  std::shared_ptr<service::Service> service_;
  std::shared_ptr<std::optional<Result<void>>> result_ = std::make_shared<std::optional<Result<void>>>();
};

TEST_P(ServerFaultTest, AgentLogsKeepsRunningAndIsServedAgain) {
  const FaultCase& c = std::get<0>(GetParam());
  ASSERT_TRUE(RunUntil(ioc_, [&] { return srv_->registrations >= 1; }, 5s));
  if (c.logins.size() >= 2) {
    // The first control connection works, then the server drops it and misbehaves on the
    // agent's next login.
    auto served = test::RunCoroutine(ioc_, roundTrip(srv_, "echo", "before"));
    ASSERT_TRUE(served) << served.error().Text();
    srv_->DropControl();
  } else if (c.act) {
    auto acted = test::RunCoroutine(ioc_, c.act(srv_));
    ASSERT_TRUE(acted) << acted.error().Text();
  }
  for (auto [level, text] : c.lines) {
    // The time-out error of the control connection: a multiplexed stream's or a socket's.
    if (auto at = text.find("{timeout}"); at != std::string::npos) {
      text.replace(at, 9, std::get<1>(GetParam()) ? "i/o deadline reached" : "i/o timeout");
    }
    EXPECT_TRUE(RunUntil(ioc_, [&] { return logged(level, text); }, 5s)) << level << text << "\n" << logText();
  }

  // Served again: registered on a good control connection and carrying a user's bytes.
  ASSERT_TRUE(RunUntil(ioc_, [&] { return srv_->control && srv_->logins >= c.logins_after; }, 5s));
  ASSERT_TRUE(RunUntil(ioc_, [&] { return srv_->registrations >= (c.logins_after > 1 ? 2 : 1); }, 5s));
  auto served = test::RunCoroutine(ioc_, roundTrip(srv_, "echo", "after " + c.name));
  EXPECT_TRUE(served) << served.error().Text();
  EXPECT_EQ(srv_->logins, c.logins_after);
  EXPECT_FALSE(result_->has_value());
  ExpectCleanStop();
}

asio::awaitable<Result<void>> unknownProxyWorkConn(std::shared_ptr<ScriptedServer> srv) {
  auto ask = askWorkConns(srv, 1);
  if (auto asked = co_await std::move(ask); !asked) co_return asked;
  auto take = nextWorkConn(srv);
  auto conn = co_await std::move(take);
  if (!conn) co_return Fail(conn.error());
  msg::Message start = msg::StartWorkConn{.ProxyName = "nobody"};
  if (auto w = co_await msg::WriteMsg(**conn, start); !w) co_return w;
  auto closing = closedByPeer(*conn, 2000ms);
  if (!co_await std::move(closing)) co_return Fail("work connection for an unknown proxy stayed open");
  co_return Result<void>{};
}

constexpr int kFlood = 300;

// The agent opens one work connection per request, with no limit; the server lets them all go
// unused.
asio::awaitable<Result<void>> floodReqWorkConn(std::shared_ptr<ScriptedServer> srv) {
  auto ask = askWorkConns(srv, kFlood);
  if (auto asked = co_await std::move(ask); !asked) co_return asked;
  std::vector<ConnPtr> conns;
  for (int i = 0; i < kFlood; ++i) {
    auto take = nextWorkConn(srv);
    auto conn = co_await std::move(take);
    if (!conn) co_return Fail(conn.error());
    conns.push_back(*conn);
  }
  for (auto& conn : conns) (void)conn->Close();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> answerTwice(std::shared_ptr<ScriptedServer> srv) {
  for (const char* name : {"echo", "ghost"}) {
    msg::Message again = msg::NewProxyResp{.ProxyName = name, .RemoteAddr = ":6000"};
    auto send = srv->control->Send(std::move(again));
    if (auto sent = co_await std::move(send); !sent) co_return sent;
  }
  co_return Result<void>{};
}

const FaultCase kCases[] = {
    {"SilentLogin",
     {LoginFault::kNone, LoginFault::kSilent},
     nullptr,
     {{"[W] ", "] [run-1] reconnect to server error: {timeout}, wait 1s for another retry"}},
     3},
    {"GarbageForLoginResp",
     {LoginFault::kNone, LoginFault::kGarbage},
     nullptr,
     {{"[W] ", "] [run-1] reconnect to server error: message type error, wait 1s for another retry"}},
     3},
    {"LoginRespCutMidFrame",
     {LoginFault::kNone, LoginFault::kCutMidFrame},
     nullptr,
     {{"[W] ", "] [run-1] reconnect to server error: EOF, wait 1s for another retry"}},
     3},
    {"GarbageOnControl",
     {LoginFault::kNone, LoginFault::kControlGarbage},
     nullptr,
     {{"[W] ", "] [run-2] read error: "}, {"[I] ", "] [run-2] try to reconnect to server..."}},
     3},
    {"ControlCutMidFrame",
     {LoginFault::kNone, LoginFault::kControlCutMidFrame},
     nullptr,
     {{"[D] ", "] [run-2] read from control connection EOF"}, {"[I] ", "] [run-2] try to reconnect to server..."}},
     3},
    {"StartWorkConnForUnknownProxy", {}, unknownProxyWorkConn, {}, 1},
    {"ReqWorkConnFlood",
     {},
     floodReqWorkConn,
     {{"[E] ", "] [run-1] work connection closed before response StartWorkConn message: "}},
     1},
    {"NewProxyRespTwiceAndForAnUnknownProxy",
     {},
     answerTwice,
     {{"[W] ", "] [run-1] [echo] start error: status not wait start, ignore start message"},
      {"[W] ", "] [run-1] [ghost] start error: proxy [ghost] not found"}},
     1},
};

std::string caseName(const ::testing::TestParamInfo<std::tuple<FaultCase, bool>>& info) {
  return std::get<0>(info.param).name + (std::get<1>(info.param) ? "Yamux" : "Plain");
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerFaultTest, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         caseName);

// The server says on the session that it takes no more streams, and leaves the connection open.
asio::awaitable<Result<void>> goAway(std::shared_ptr<ScriptedServer> srv) {
  if (!srv->control_session) co_return Fail("no session");
  co_return srv->control_session->GoAway();
}

const FaultCase kMuxCases[] = {
    {"GoAway",
     {},
     goAway,
     {{"[W] ", "] [run-1] remote end is not accepting connections"}, {"[I] ", "] [run-1] try to reconnect to server..."}},
     2},
};

INSTANTIATE_TEST_SUITE_P(MuxFaults, ServerFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kMuxCases), ::testing::Values(true)), caseName);

}  // namespace
}  // namespace kyr::engine
