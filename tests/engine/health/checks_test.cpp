/*
 * Pins down what a health check aims at, its default timing, and how one check turns an answer
 * into success or an error. Two tests compare plain values derived from configuration. The others
 * hand DoCheck's coroutine to a fixture that runs it on the same io_context as the scripted
 * service, so both take turns on one loop. Apart from the timeout, failures are compared by full
 * text, so rewording an engine error breaks them.
 */
#include <gtest/gtest.h>

#include "engine/health/checks.h"
#include "engine/health/monitor.h"
#include "engine/health/targets.h"
#include "engine/io/errors.h"
#include "support/scripted_http_service.h"
#include "support/run_coroutine.h"

namespace kyr::engine::health {
namespace {

using namespace std::chrono_literals;

TEST(HealthCheckTargets, DerivedFromTheLocalServiceUnlessAPluginServes) {
  struct Case {
    std::string ip;
    int port;
    std::string plugin;
    std::string url;
    std::string want_addr;
    std::string want_url;
  };
  // "health" and "/health?full=1" both end up with one slash after the port, an IPv6 address gains
  // brackets, and an empty URL stays empty instead of becoming a bare host.
  const Case cases[] = {
      {"127.0.0.1", 8080, "", "health", "127.0.0.1:8080", "http://127.0.0.1:8080/health"},
      {"127.0.0.1", 8080, "", "/health?full=1", "127.0.0.1:8080", "http://127.0.0.1:8080/health?full=1"},
      {"::1", 81, "", "ping", "[::1]:81", "http://[::1]:81/ping"},
      {"127.0.0.1", 22, "", "", "127.0.0.1:22", ""},
      // A plug-in keeps what the configuration was built with: no TCP target, the URL as given.
      {"127.0.0.1", 0, "http_kyr", "http://10.0.0.1/x", "", "http://10.0.0.1/x"},
  };
  for (const auto& c : cases) {
    config::TCPProxyConf cfg;
    cfg.LocalIP = c.ip;
    cfg.LocalPort = c.port;
    cfg.Plugin = c.plugin;
    cfg.HealthCheckURL = c.url;
    auto got = HealthCheckTargets(cfg);
    EXPECT_EQ(got.addr, c.want_addr) << c.ip << " " << c.url;
    EXPECT_EQ(got.url, c.want_url) << c.ip << " " << c.url;
  }
}

TEST(MonitorSettingsFromConf, ZeroValuesTakeTheDefaults) {
  auto defaults = MonitorSettingsFromConf("tcp", 0, 0, 0, "a:1", "");
  EXPECT_EQ(defaults.interval, 10s);
  EXPECT_EQ(defaults.timeout, 3s);
  EXPECT_EQ(defaults.max_failed_times, 1u);
  // Three different numbers, so a value that landed in the wrong field would show.
  auto given = MonitorSettingsFromConf("http", 5, 2, 4, "", "u");
  EXPECT_EQ(given.interval, 5s);
  EXPECT_EQ(given.timeout, 2s);
  EXPECT_EQ(given.max_failed_times, 4u);
}

class HealthCheckTest : public ::testing::Test {
 protected:
  Result<void> Run(asio::awaitable<Result<void>> check) {
    // The 10 s exceeds every deadline these tests set, so a check should end by its own deadline
    // first.
    return test::RunCoroutine(ioc_, std::move(check), 10s);
  }
  // Gives an absolute time, so call it anew for each check; a stored value would leave later
  // checks less than 2 s.
  static auto Deadline(std::chrono::milliseconds d = 2s) { return std::chrono::steady_clock::now() + d; }

  asio::io_context ioc_;
};

TEST_F(HealthCheckTest, HttpOutcomeDependsOnTheFinalStatus) {
  test::ScriptedHttpService service(ioc_.get_executor(), [](const std::string& path) -> std::string {
    if (path == "/204") return test::ScriptedHttpService::Status(204);
    if (path == "/moved") return test::ScriptedHttpService::Status(301, "Location: /found\r\n");
    if (path == "/found") return test::ScriptedHttpService::Status(200);
    if (path == "/broken") return test::ScriptedHttpService::Status(500);
    if (path == "/away") return test::ScriptedHttpService::Status(302, "Location: /away\r\n");
    return "";  // hangs
  });
  struct Case {
    std::string path;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"/204", ""},
      {"/moved", ""},
      {"/broken", "do http health check, StatusCode is [500] not 2xx"},
      {"/away", "Get \"" + service.Url("/away") + "\": stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    auto result = Run(DoCheck("http", "", service.Url(c.path), Deadline()));
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(result) << c.path << ": " << result.error().Text();
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().Text(), c.want_error);
    }
  }
  // 1 + (1 + 1) + 1 + (1 + 10) requests: redirects are followed, ten at most.
  EXPECT_EQ(service.Accepted(), 15);
}

TEST_F(HealthCheckTest, HangingServiceFailsAtTheDeadline) {
  test::ScriptedHttpService service(ioc_.get_executor(), [](const std::string&) { return std::string(); });
  auto started = std::chrono::steady_clock::now();
  // The empty answer leaves the request hanging, so the 200 ms deadline has to end the check; the
  // 5 s bound below tolerates a slow machine.
  auto result = Run(DoCheck("http", "", service.Url("/slow"), Deadline(200ms)));
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsTimeout(result.error())) << result.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(HealthCheckTest, TcpCheckConnectsOrReportsTheRefusal) {
  test::ScriptedHttpService service(ioc_.get_executor(), [](const std::string&) { return std::string(); });
  EXPECT_TRUE(Run(DoCheck("tcp", service.Address(), "", Deadline())));
  EXPECT_TRUE(Run(DoCheck("tcp", "", "", Deadline()))) << "no target: nothing to probe";

  // Taken while the service is up: after Stop the same address refuses connections, and it must
  // reappear in the error text.
  std::string closed = service.Address();
  service.Stop();
  auto refused = Run(DoCheck("tcp", closed, "", Deadline()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dial tcp " + closed + ": connect: Connection refused");

  // The address still refuses connections, so this text shows that the type was rejected and no
  // dial decided the result.
  auto unknown = Run(DoCheck("udp", closed, "", Deadline()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "error health check type");
}

}  // namespace
}  // namespace kyr::engine::health
