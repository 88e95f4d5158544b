/*
 * Exercises Runner, startService and ProcessWorld with real signals, sockets and timers. In the
 * two tunnel tests a second thread waits until SIGINT no longer has its default action, then
 * raises it in this same process, and startService must return without an error. The session timer
 * ends its whole process, so that test runs it as a death test.
 */
#include "cli/veskc_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "cli/process_world.h"
#include "support/in_process_tunnel_server.h"

namespace kyr::cli {
namespace {

using namespace std::chrono_literals;

bool sigintHandled() {
  struct sigaction current {};
  // A null new action leaves the handling unchanged and only reads the current one. The tests use
  // this both to wait for the handler and to see that it is gone again.
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler != SIG_DFL;
}

TEST(Runner, StopCancelsTheTasksItOwns) {
  Runner runner(2, 1);
  std::promise<boost::system::error_code> ended;
  auto wait_long = [](std::promise<boost::system::error_code>& done) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    done.set_value(ec);
  };
  runner.Spawn(wait_long(ended));
  runner.Stop(10s);
  auto result = ended.get_future();
  // A wait of zero accepts no delay: the one-hour timer must already have been cancelled, and the
  // task have stored its result, when Stop returns.
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(result.get(), asio::error::operation_aborted);
}

TEST(StartService, WithKcpASignalClosesTheTunnelAndRunEndsWithoutError) {
  agent::VeskcConfig configuration;
  configuration.ClientCommon = engine::config::GetDefaultClientConf();
  configuration.ClientCommon.Protocol = "kcp";
  configuration.ClientCommon.ServerAddr = "127.0.0.1";
  configuration.ClientCommon.ServerPort = 9;  // nothing answers: the service keeps retrying
  configuration.ClientCommon.LoginFailExit = false;
  configuration.ClientCommon.AuthenticationMethod = "token";
  configuration.ClientCommon.LogLevel = "error";

  Runner runner(2, 1);
  std::ostringstream err;
  std::thread interrupt([] {
    // The handler is installed by a task of the runner; a signal before it would end the test.
    while (!sigintHandled()) std::this_thread::yield();
    std::raise(SIGINT);
  });
  auto started = std::chrono::steady_clock::now();
  auto run = startService(runner, configuration, {.err = &err, .agent_name = "dev"});
  interrupt.join();
  EXPECT_TRUE(run) << run.error().Text();
  // The signal comes as soon as the handler is in place, so this lower bound shows that with kcp
  // the service does not return at once but takes time to close.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_EQ(err.str(), "Agent 'dev' started...\n");
  EXPECT_FALSE(sigintHandled());  // a second signal takes the default action again
}

TEST(StartService, WithKcpASignalClosesALoggedInTunnel) {
  test::InProcessTunnelServer tunnel(true);
  agent::VeskcConfig configuration;
  configuration.ClientCommon = engine::config::GetDefaultClientConf();
  configuration.ClientCommon.Protocol = "kcp";
  configuration.ClientCommon.ServerAddr = "127.0.0.1";
  configuration.ClientCommon.ServerPort = tunnel.server->TunnelPort();
  configuration.ClientCommon.Token = devserver::kDevTunnelToken;
  configuration.ClientCommon.HTTPProxy.clear();
  // Set, unlike in the test above, so that a failed first login ends the run with an error instead
  // of being retried until the signal.
  configuration.ClientCommon.LoginFailExit = true;
  configuration.ClientCommon.LogLevel = "error";

  Runner runner(2, 1);
  std::ostringstream err;
  std::thread interrupt([&tunnel] {
    // A user's Ctrl-C once the tunnel is up over KCP; never before the handler is in place.
    while (!sigintHandled()) std::this_thread::yield();
    // After 20 seconds the loop gives up and the signal is raised anyway. A login that never comes
    // then fails the log checks below instead of hanging the test.
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (tunnel.LogText().find("login accepted") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    std::raise(SIGINT);
  });
  auto run = startService(runner, configuration, {.err = &err, .agent_name = "dev"});
  // The thread refers to tunnel and must be joined before the test leaves its scope, whatever the
  // result of the run.
  interrupt.join();
  EXPECT_TRUE(run) << run.error().Text();
  const auto log = tunnel.LogText();
  EXPECT_NE(log.find(": kcp, yamux\n"), std::string::npos) << log;
  EXPECT_NE(log.find("login accepted"), std::string::npos) << log;
  EXPECT_EQ(err.str(), "Agent 'dev' started...\n");
}

// Meant for the child process of a death test. If the timer did not end the process, the function
// would return after the sleep, and EXPECT_EXIT counts a return as a failure.
void publishSessionOf(std::chrono::nanoseconds duration) {
  CommandContext context;
  // The real std::cerr is needed here, since EXPECT_EXIT matches what the child writes to its
  // standard error.
  context.streams = IOStreams{.In = nullptr, .Out = &std::cout, .ErrOut = &std::cerr};
  Runner runner(1, 1);
  ProcessWorld world(context, runner);
  world.ArmSessionTimer(duration);
  std::this_thread::sleep_for(30s);  // a bound: the timer ends the process long before
}

TEST(ProcessWorldDeathTest, SessionTimeoutEndsTheProcessWithStatusZero) {
  EXPECT_EXIT(publishSessionOf(1ms), testing::ExitedWithCode(0), "^connection terminated by session timeout\n$");
}

}  // namespace
}  // namespace kyr::cli
