/*
 * Drives a Control from the server's side of its connection and checks what it sends, what it logs
 * and how it ends. A test connects both ends with Plain or Multiplexed, calls Start, then scripts
 * the server through ServerControl or, for work connections, through streams of the server
 * session. Both sides share one io_context, which a test has to run through RunCoroutine, RunUntil
 * or a wait built on them before anything moves. Changes to cfg_ belong before Start, which hands
 * it to the control.
 */
#include "engine/control/control.h"

#include <gtest/gtest.h>

#include "engine/io/errors.h"
#include "engine/msg/msg_io.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"
#include "tunnel_peer.h"

namespace kyr::engine::control {
namespace {

using namespace std::chrono_literals;
using test::RunCoroutine;
using test::RunUntil;

constexpr auto kUnit = 25ms;  // one "second" of the heartbeat settings in these tests

// The session is taken by value, so the coroutine frame keeps it alive while the call is
// suspended.
asio::awaitable<Result<mux::MuxStreamPtr>> acceptStream(std::shared_ptr<mux::Session> s) {
  co_return co_await s->AcceptStream();
}
asio::awaitable<Result<mux::MuxStreamPtr>> openStream(std::shared_ptr<mux::Session> s) {
  co_return co_await s->OpenStream();
}
asio::awaitable<Result<msg::Message>> recv(std::shared_ptr<test::ServerControl> s) { co_return co_await s->Recv(); }
asio::awaitable<Result<void>> send(std::shared_ptr<test::ServerControl> s, msg::Message m) {
  co_return co_await s->Send(std::move(m));
}
template <typename T>
asio::awaitable<Result<T>> recvKind(std::shared_ptr<test::ServerControl> s) {
  co_return co_await s->RecvKind<T>();
}
// Reads beneath the decryption, so it sees the first bytes on the wire, IV included. What it takes
// is lost to a later Recv.
asio::awaitable<Result<std::size_t>> readRaw(ConnPtr conn) {
  std::array<std::byte, 64> buf;
  co_return co_await conn->Read(buf);
}
asio::awaitable<Result<msg::NewWorkConn>> readNewWorkConn(ConnPtr conn) {
  msg::NewWorkConn m;
  auto r = co_await msg::ReadMsgInto(*conn, m);
  if (!r) co_return Fail(r.error());
  co_return m;
}
asio::awaitable<Result<void>> writeMsg(ConnPtr conn, msg::Message m) { co_return co_await msg::WriteMsg(*conn, m); }

// Counts the Pings that arrive and answers them when asked to.
asio::awaitable<void> heartbeatPeer(std::shared_ptr<test::ServerControl> s, bool answer, std::shared_ptr<int> pings) {
  for (;;) {
    auto m = co_await s->Recv();
    // Recv fails once the connection ends, which is what ends this detached coroutine.
    if (!m) co_return;
    if (!std::holds_alternative<msg::Ping>(*m)) continue;
    ++*pings;
    if (!answer) continue;
    msg::Message pong = msg::Pong{};
    auto answered = co_await s->Send(std::move(pong));
    if (!answered) co_return;
  }
}

// Members are destroyed in reverse order, so the control goes first and ioc_ last. managers_ has
// to precede ctl_, because the factory given to the control points back to it.
class ControlTest : public ::testing::Test {
 protected:
  ControlTest() {
    cfg_.AuthenticationMethod = "token";
    cfg_.Token = "s3cret";
    setter_ = std::shared_ptr<auth::Setter>(std::move(*auth::NewAuthSetter(cfg_)));
  }

  ~ControlTest() override {
    if (ctl_) {
      (void)ctl_->Close();
      RunUntil(ioc_, [&] { return ctl_->ClosedDoneCh().Fired(); });
    }
    if (server_session_) (void)server_session_->Close();
    if (server_conn_) (void)server_conn_->Close();
    // An io_context that ran out of work stays stopped until restart. The extra 50 ms let detached
    // peers see the closed connections and return.
    ioc_.restart();
    ioc_.run_for(50ms);
  }

  // The control connection straight on a connection.
  void Plain() {
    auto [client, server] = test::MakeStreamPair(ioc_.get_executor());
    client_conn_ = client;
    server_conn_ = server;
    server_ = std::make_shared<test::ServerControl>(server, cfg_.Token);
  }

  // The control connection as the first stream of a yamux session.
  void Multiplexed() {
    cfg_.TCPMux = true;
    auto [client, server] = test::MakeStreamPair(ioc_.get_executor());
    server_conn_ = server;
    client_session_ = mux::Session::Client(client, mux::Config{}, ioc_.get_executor());
    server_session_ = mux::Session::Server(server, mux::Config{}, ioc_.get_executor());
    // The control stream is taken off the session here, so streams that a test accepts later are
    // work connections.
    auto opened = RunCoroutine(ioc_, openStream(client_session_));
    auto accepted = RunCoroutine(ioc_, acceptStream(server_session_));
    ASSERT_TRUE(opened && accepted);
    client_conn_ = *opened;
    server_ = std::make_shared<test::ServerControl>(*accepted, cfg_.Token);
  }

  void Start(config::ProxyConfMap proxies = {}) {
    ctl_ = Control::NewControl(ioc_.get_executor(), xl_, "run-1", client_conn_, client_session_, cfg_,
                               std::move(proxies), {}, 0, setter_, ControlDeps{managers_.Factory(), nullptr, kUnit});
    ctl_->Run();
  }

  bool WaitDone(std::chrono::steady_clock::duration limit = 5s) {
    return RunUntil(ioc_, [&] { return ctl_->ClosedDoneCh().Fired(); }, limit);
  }

  asio::io_context ioc_;
  test::LogCapture log_;
  std::shared_ptr<log::Logger> xl_ = std::make_shared<log::Logger>(log_.Output());
  test::FakeManagers managers_;
  config::ClientCommonConf cfg_;
  std::shared_ptr<auth::Setter> setter_;
  ConnPtr client_conn_;
  ConnPtr server_conn_;
  std::shared_ptr<mux::Session> client_session_;
  std::shared_ptr<mux::Session> server_session_;
  std::shared_ptr<test::ServerControl> server_;
  std::shared_ptr<Control> ctl_;
};

TEST_F(ControlTest, WritesItsIvWithTheFirstQueuedMessageAndAppliesProxyAnswers) {
  Plain();
  Start();
  // Nothing is queued yet, so not even the IV may be on the wire.
  (void)server_->Conn()->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  // A single byte within the 100 ms would make this read succeed and stop the test.
  auto early = RunCoroutine(ioc_, readRaw(server_->Conn()));
  ASSERT_FALSE(early);
  EXPECT_TRUE(IsTimeout(early.error())) << early.error().Text();
  (void)server_->Conn()->SetReadDeadline(kNoDeadline);

  // Reloading the fake directly queues NewProxy and also makes `web` a name that its StartProxy
  // knows.
  managers_.Last()->Reload({{"web", nullptr}});
  auto announced = RunCoroutine(ioc_, recvKind<msg::NewProxy>(server_));
  ASSERT_TRUE(announced) << announced.error().Text();
  EXPECT_EQ(announced->ProxyName, "web");

  struct Case {
    msg::NewProxyResp resp;
    std::string line;
  };
  // The fake's StartProxy decides the outcome: a server error comes back as it is, the reloaded
  // `web` succeeds, and `ghost` fails as unknown although the server reported no error.
  const Case cases[] = {
      {{"web", "web.example:80", ""}, "[web] start proxy success"},
      {{"web", "", "port already used"}, "[web] start error: port already used"},
      {{"ghost", "", ""}, "[ghost] start error: proxy [ghost] not found"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(RunCoroutine(ioc_, send(server_, c.resp)));
    EXPECT_TRUE(log_.WaitFor(ioc_, c.line)) << c.line;
  }
}

TEST_F(ControlTest, EveryReqWorkConnOpensItsOwnWorkConnection) {
  Multiplexed();
  Start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunCoroutine(ioc_, send(server_, msg::ReqWorkConn{})));

  std::vector<ConnPtr> work;
  for (int i = 0; i < 3; ++i) {
    auto stream = RunCoroutine(ioc_, acceptStream(server_session_));
    ASSERT_TRUE(stream) << stream.error().Text();
    auto announce = RunCoroutine(ioc_, readNewWorkConn(*stream));
    ASSERT_TRUE(announce) << announce.error().Text();
    EXPECT_EQ(announce->RunID, "run-1");
    EXPECT_TRUE(announce->PrivilegeKey.empty());  // work connections are not authenticated by default
    work.push_back(*stream);
  }

  // The three connections meet different ends: assigned to `web`, refused with an error, closed
  // without an answer. Only the first may reach the proxy manager.
  msg::StartWorkConn assigned;
  assigned.ProxyName = "web";
  msg::StartWorkConn refused;
  refused.Error = "no capacity";
  ASSERT_TRUE(RunCoroutine(ioc_, writeMsg(work[0], assigned)));
  ASSERT_TRUE(RunCoroutine(ioc_, writeMsg(work[1], refused)));
  (void)work[2]->Close();

  EXPECT_TRUE(log_.WaitFor(ioc_, "[E] [control.cpp:"));
  EXPECT_TRUE(log_.WaitFor(ioc_, "StartWorkConn contains error: no capacity"));
  EXPECT_TRUE(log_.WaitFor(ioc_, "work connection closed before response StartWorkConn message: "));
  EXPECT_TRUE(RunUntil(ioc_, [&] { return managers_.Last()->WorkConnsFor().size() == 1; }));
  EXPECT_EQ(managers_.Last()->WorkConnsFor(), std::vector<std::string>{"web"});
}

struct HeartbeatCase {
  const char* name;
  bool tcp_mux;
  bool answer;
  bool drops;
};

class ControlHeartbeatTest : public ControlTest, public ::testing::WithParamInterface<HeartbeatCase> {};

TEST_P(ControlHeartbeatTest, DropsAnUnansweredConnectionOnlyWithoutMultiplexing) {
  const auto& c = GetParam();
  // With kUnit as the second, a ping is due every 25 ms and the timeout is 16 units, 400 ms.
  cfg_.HeartbeatInterval = 1;
  cfg_.HeartbeatTimeout = 16;
  if (c.tcp_mux) {
    Multiplexed();
  } else {
    Plain();
  }
  // Shared, because the detached peer still runs during the fixture's teardown, when this
  // function's locals are gone.
  auto pings = std::make_shared<int>(0);
  asio::co_spawn(ioc_, heartbeatPeer(server_, c.answer, pings), asio::detached);
  auto started = std::chrono::steady_clock::now();
  Start();

  // A connection that should survive is watched for 24 units, 600 ms, well past the 400 ms
  // timeout. One that should drop may take up to 5 s, but the wait ends as soon as it closes.
  bool done = WaitDone(c.drops ? 5s : 24 * kUnit);
  EXPECT_EQ(done, c.drops);
  EXPECT_EQ(log_.Find("heartbeat timeout") >= 0, c.drops);
  if (c.drops) {
    // The clock was read before Start, so the measured time cannot be shorter than the control's
    // own wait.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 16 * kUnit);
  } else {
    EXPECT_GE(*pings, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlHeartbeatTest,
                         ::testing::Values(HeartbeatCase{"SilentServerWithoutMux", false, false, true},
                                           HeartbeatCase{"AnsweringServerWithoutMux", false, true, false},
                                           HeartbeatCase{"SilentServerWithMux", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A timeout of one unit would strike after 25 ms, yet the connection has to last ten units. An
// interval of 0 thus turns off the timeout along with the pings.
TEST_F(ControlTest, HeartbeatOffSendsNothing) {
  cfg_.HeartbeatInterval = 0;
  cfg_.HeartbeatTimeout = 1;
  Plain();
  auto pings = std::make_shared<int>(0);
  asio::co_spawn(ioc_, heartbeatPeer(server_, false, pings), asio::detached);
  Start();
  EXPECT_FALSE(WaitDone(10 * kUnit));
  EXPECT_EQ(*pings, 0);
}

TEST_F(ControlTest, PongWithAnErrorEndsTheConnection) {
  Plain();
  Start();
  msg::Pong pong;
  pong.Error = "invalid privilege key";
  ASSERT_TRUE(RunCoroutine(ioc_, send(server_, pong)));
  EXPECT_TRUE(WaitDone());
  EXPECT_GE(log_.Find("[E] [control.cpp:"), 0);
  EXPECT_GE(log_.Find("Pong contains error: invalid privilege key"), 0);
}

struct TeardownSeen {
  bool observed = false;
  bool writer_ended = false;
  bool manager_closed = false;
};

// Takes its snapshot when the signal wakes it. Checks made later in the test body would also pass
// if the writer or the manager ended only after the signal. `observed` is set last, so the other
// flags are final once it is true.
asio::awaitable<void> watchDone(std::shared_ptr<Control> ctl, const test::LogCapture* log,
                                std::shared_ptr<test::FakeProxyManager> pm, std::shared_ptr<TeardownSeen> seen) {
  co_await ctl->ClosedDoneCh().Wait();
  seen->writer_ended = log->Find("control writer is closing") >= 0;
  seen->manager_closed = pm->Closed();
  seen->observed = true;
}

TEST_F(ControlTest, ClosedDoneFiresAfterTheWriterAndTheManagersHaveEnded) {
  Multiplexed();
  Start({{"web", nullptr}});
  // Receiving the announcement shows that the writer is running, so the teardown has a live writer
  // to end.
  ASSERT_TRUE(RunCoroutine(ioc_, recvKind<msg::NewProxy>(server_)));
  auto seen = std::make_shared<TeardownSeen>();
  asio::co_spawn(ioc_, watchDone(ctl_, &log_, managers_.Last(), seen), asio::detached);

  (void)server_->Conn()->Close();  // the server ends the control stream
  ASSERT_TRUE(WaitDone());
  RunUntil(ioc_, [&] { return client_session_->IsClosed(); });
  // The watcher resumes on its own turn of the loop, possibly after WaitDone has seen the signal.
  RunUntil(ioc_, [&] { return seen->observed; });
  EXPECT_GE(log_.Find("read from control connection EOF"), 0);
  EXPECT_TRUE(seen->observed);
  EXPECT_TRUE(seen->writer_ended);
  EXPECT_TRUE(seen->manager_closed);
  EXPECT_TRUE(client_session_->IsClosed());
}

TEST_F(ControlTest, GracefulCloseLetsQueuedWithdrawalsReachTheServer) {
  Plain();
  Start({{"web", nullptr}});
  ASSERT_TRUE(RunCoroutine(ioc_, recvKind<msg::NewProxy>(server_)));
  ASSERT_TRUE(ctl_->GracefulClose(100ms));

  auto withdrawn = RunCoroutine(ioc_, recvKind<msg::CloseProxy>(server_));
  ASSERT_TRUE(withdrawn) << withdrawn.error().Text();
  EXPECT_EQ(withdrawn->ProxyName, "web");
  // Uses recv and not recvKind, so that a further message of any kind fails the test instead of
  // being skipped.
  auto after = RunCoroutine(ioc_, recv(server_));
  ASSERT_FALSE(after);
  EXPECT_TRUE(IsEndOfStream(after.error())) << after.error().Text();
  EXPECT_TRUE(WaitDone());
  // A reload after the end starts nothing.
  ASSERT_TRUE(ctl_->ReloadConf({{"api", nullptr}}, {}));
  // The fake appends every name it is given, so `api` would appear here had the reload been passed
  // on.
  EXPECT_EQ(managers_.Last()->Reloaded(), std::vector<std::string>{"web"});
}

// After the server's go-away no work connection could open on the session: the control
// connection ends, so that the service logs in again.
TEST_F(ControlTest, TheServersGoAwayEndsTheConnection) {
  Multiplexed();
  Start();
  // The server closes neither the stream nor the session, so the end has to come from the client's
  // reaction to the go-away.
  ASSERT_TRUE(server_session_->GoAway());
  ASSERT_TRUE(WaitDone());
  EXPECT_GE(log_.Find("[W] "), 0);
  EXPECT_GE(log_.Find("remote end is not accepting connections"), 0);
  EXPECT_TRUE(RunUntil(ioc_, [&] { return client_session_->IsClosed(); }));
}

}  // namespace
}  // namespace kyr::engine::control
