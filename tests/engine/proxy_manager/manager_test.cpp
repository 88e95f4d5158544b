/*
 * Drives a proxy manager through its send queue and its answer calls, and checks the phases,
 * messages and log lines that result. A typical test loads a map of proxies with Reload, takes the
 * announcements off the queue with Next or NextN, then plays the server by calling StartProxy with
 * a remote address or an error text. The fakes in proxies_ count runs and closes, so a test can
 * tell a proxy that was kept from one that was started or closed again.
 */
#include "manager_fixture.h"

namespace kyr::engine::proxy {
namespace {

using namespace std::chrono_literals;

TEST_F(ManagerTest, AnswersMoveTheProxyThroughItsPhases) {
  auto m = MakeManager();
  m->Reload({{"web", Tcp("web", 6000)}});
  auto first = Next();
  ASSERT_EQ(Describe(first), "NewProxy web");
  EXPECT_EQ(std::get<msg::NewProxy>(*first).RemotePort, 6000);
  EXPECT_EQ(PhaseOf(*m, "web"), "wait start");
  EXPECT_EQ(log_.Matching("change status from [new] to [wait start]"),
            std::vector<std::string>{"[T] [run1] [web] change status from [new] to [wait start]"});

  // An empty third argument stands for acceptance; the second is the address the server assigned,
  // which the status must show unchanged.
  EXPECT_TRUE(Run(m->StartProxy("web", "example.net:6000", "")));
  auto status = m->GetAllProxyStatus();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Phase, "running");
  EXPECT_EQ(status[0].RemoteAddr, "example.net:6000");
  EXPECT_EQ(status[0].Type, "tcp");
  EXPECT_EQ(proxies_["web"]->runs, 1);

  // The proxy is already running, so a repeated answer is an error and must not start it twice:
  // runs stays at 1.
  auto duplicate = Run(m->StartProxy("web", "example.net:6000", ""));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().Text(), "status not wait start, ignore start message");
  EXPECT_EQ(proxies_["web"]->runs, 1);

  auto unknown = Run(m->StartProxy("x", "", ""));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "proxy [x] not found");

  // Registered: nothing more is sent until the proxy stops.
  EXPECT_EQ(Describe(Next(300ms)), "nothing");
  m->Close();
  EXPECT_EQ(Describe(Next()), "CloseProxy web");
  EXPECT_EQ(proxies_["web"]->closes, 1);
  EXPECT_TRUE(m->GetAllProxyStatus().empty());
}

TEST_F(ManagerTest, UnansweredAnnouncementIsResent) {
  auto m = MakeManager();
  // Taken before Reload, so the measured time can only be longer than the real gap and the lower
  // bounds below stay valid.
  auto start = Clock::now();
  m->Reload({{"web", Tcp("web", 6000)}});
  ASSERT_EQ(Describe(Next()), "NewProxy web");
  // Each announcement follows the previous one by more than the resend time.
  for (int resent = 1; resent <= 2; ++resent) {
    ASSERT_EQ(Describe(Next()), "NewProxy web");
    // The bound is cumulative: the second resend must come at least two full intervals after the
    // start.
    EXPECT_GE(Clock::now() - start, resent * settings_.start_resend_after);
  }
  // A resend goes through the same phase change again and logs it. The first announcement came
  // from [new] and does not match, so two resends give two lines.
  EXPECT_EQ(log_.Matching("change status from [wait start] to [wait start]").size(), 2u);
}

TEST_F(ManagerTest, RefusalKeepsTheServerTextAndIsRetriedLater) {
  auto m = MakeManager();
  m->Reload({{"web", Tcp("web", 6000)}});
  ASSERT_EQ(Describe(Next()), "NewProxy web");
  auto refused_at = Clock::now();
  auto refused = Run(m->StartProxy("web", "", "port already used"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "port already used");
  auto status = m->GetAllProxyStatus().at(0);
  EXPECT_EQ(status.Phase, "start error");
  EXPECT_EQ(status.Err, "port already used");
  // A refused proxy is never run locally.
  EXPECT_EQ(proxies_["web"]->runs, 0);

  ASSERT_EQ(Describe(Next()), "NewProxy web");
  EXPECT_GE(Clock::now() - refused_at, settings_.start_error_retry_after);
  EXPECT_EQ(PhaseOf(*m, "web"), "wait start");
}

TEST_F(ManagerTest, LocalStartFailureWithdrawsAndRetries) {
  // Set ahead of Reload, so the fake made for web fails its first run.
  next_run_result_ = Fail("plugin [nope] is not registered");
  auto m = MakeManager();
  m->Reload({{"web", Tcp("web", 6000)}});
  ASSERT_EQ(Describe(Next()), "NewProxy web");
  auto failed = Run(m->StartProxy("web", "example.net:6000", ""));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "plugin [nope] is not registered");
  // The server had accepted the proxy, so a local failure must withdraw it there. After a refusal
  // the next message is simply another NewProxy.
  EXPECT_EQ(Describe(Next()), "CloseProxy web");
  EXPECT_EQ(m->GetAllProxyStatus().at(0).Err, "plugin [nope] is not registered");
  EXPECT_EQ(PhaseOf(*m, "web"), "start error");

  // The retry uses the same fake, so changing its result here is enough, and runs reaches 2: one
  // failure and one success.
  proxies_["web"]->run_result = {};
  ASSERT_EQ(Describe(Next()), "NewProxy web");
  EXPECT_TRUE(Run(m->StartProxy("web", "example.net:6000", "")));
  EXPECT_EQ(proxies_["web"]->runs, 2);
}

TEST_F(ManagerTest, ReloadAppliesOnlyTheDifference) {
  auto m = MakeManager();
  m->Reload({{"a", Tcp("a", 1)}, {"b", Tcp("b", 2)}});
  EXPECT_EQ(NextN(2), (std::vector<std::string>{"NewProxy a", "NewProxy b"}));
  ASSERT_TRUE(Run(m->StartProxy("a", "", "")));
  ASSERT_TRUE(Run(m->StartProxy("b", "", "")));
  // Kept to show later that the very same object survived both reloads, and to read its close
  // count once the manager has dropped it.
  auto proxy_a = proxies_["a"];

  // An identical map (new objects, equal contents) changes nothing and logs nothing.
  m->Reload({{"a", Tcp("a", 1)}, {"b", Tcp("b", 2)}});
  EXPECT_EQ(Describe(Next(100ms)), "nothing");
  EXPECT_EQ(PhaseOf(*m, "a"), "running");
  EXPECT_EQ(proxies_["a"], proxy_a);

  // One field of b changed, c is new: b is withdrawn before it is announced again.
  m->Reload({{"a", Tcp("a", 1)}, {"b", Tcp("b", 3)}, {"c", Tcp("c", 4)}});
  EXPECT_EQ(NextN(3), (std::vector<std::string>{"CloseProxy b", "NewProxy b", "NewProxy c"}));
  EXPECT_EQ(PhaseOf(*m, "a"), "running");
  EXPECT_EQ(PhaseOf(*m, "b"), "wait start");

  // Only a is running, while b and c still wait for an answer. All three were announced, so all
  // three are withdrawn.
  m->Reload({});
  EXPECT_EQ(NextN(3), (std::vector<std::string>{"CloseProxy a", "CloseProxy b", "CloseProxy c"}));
  EXPECT_EQ(Describe(Next(100ms)), "nothing");
  EXPECT_TRUE(m->GetAllProxyStatus().empty());
  EXPECT_EQ(proxy_a->closes, 1);

  // A changed proxy counts as removed and added, so b appears in both lines of the third reload.
  // The identical second reload adds no line.
  std::vector<std::string> reload_lines;
  for (auto& line : log_.Lines()) {
    if (line.find("proxy added") != std::string::npos || line.find("proxy removed") != std::string::npos) {
      reload_lines.push_back(line);
    }
  }
  EXPECT_EQ(reload_lines, (std::vector<std::string>{
                              "[I] [run1] proxy added: [a b]",
                              "[I] [run1] proxy removed: [b]",
                              "[I] [run1] proxy added: [b c]",
                              "[I] [run1] proxy removed: [a b c]",
                          }));
}

TEST_F(ManagerTest, WorkConnectionsReachOnlyARunningProxy) {
  auto m = MakeManager();
  m->Reload({{"web", Tcp("web", 6000)}});
  ASSERT_EQ(Describe(Next()), "NewProxy web");

  auto early = std::make_shared<FakeConn>();
  // The manager closes a connection it can't hand on, whether the proxy is not yet running or, as
  // below, unknown.
  m->HandleWorkConn("web", early, {});
  EXPECT_TRUE(early->closed) << "wait start refuses work connections";
  auto stray = std::make_shared<FakeConn>();
  m->HandleWorkConn("other", stray, {});
  EXPECT_TRUE(stray->closed);

  ASSERT_TRUE(Run(m->StartProxy("web", "", "")));
  auto served = std::make_shared<FakeConn>();
  msg::StartWorkConn start;
  start.ProxyName = "web";
  start.SrcAddr = "203.0.113.9";
  m->HandleWorkConn("web", served, start);
  RunFor(50ms);
  EXPECT_FALSE(served->closed);
  ASSERT_EQ(proxies_["web"]->work_conns.size(), 1u);
  EXPECT_EQ(proxies_["web"]->work_conns[0].first, served);
  // The start message travels with the connection, so the proxy learns the source address of the
  // visitor.
  EXPECT_EQ(proxies_["web"]->work_conns[0].second, start);
}

TEST_F(ManagerTest, EventsOnAClosedQueueGiveAnError) {
  auto m = MakeManager();
  // Closed before anything is sent, so each later send meets a closed queue. HandleEvent must turn
  // that into an error result.
  send_ch_->close();
  auto sent = Run(m->HandleEvent(CloseProxyPayload{msg::CloseProxy{"web"}}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "Panic error: send on closed channel");
  // The wrappers' own events are dropped the same way, without harm.
  m->Reload({{"web", Tcp("web", 6000)}});
  RunFor(50ms);
  m->Close();
  RunFor(20ms);
}

}  // namespace
}  // namespace kyr::engine::proxy
