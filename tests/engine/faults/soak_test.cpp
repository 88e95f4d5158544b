// A long run of the tunnel service against the development tunnel server (in this process):
// many short public connections through a tcp proxy and many drops of the control connection.
// Afterwards the service must stop cleanly (its io_context runs out of work by itself), every
// descriptor it opened must be closed, and memory must not have grown past a bound after the
// warm-up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "engine/config/proxy_conf.h"
#include "engine/io/tcp_conn.h"
#include "engine/net/conn_util.h"
#include "soak_support.h"
#include "support/process_resources.h"
#include "support/run_coroutine.h"
#include "support/tcp_test_server.h"

// Freed memory held back by the address sanitizer would look like growth; keep that small so
// resident memory says something about the service.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8:malloc_context_size=5"; }

namespace kyr::engine {
namespace {

using namespace std::chrono_literals;
using namespace soak;

constexpr int kRounds = 100;              // each ends with a drop of the control connection
constexpr int kConnectionsPerRound = 100;  // 10,000 public connections in all
constexpr int kParallel = 8;              // public connections in flight at once
constexpr int kWarmUpRounds = 10;
// Growth allowed after the warm-up: buffer pools and allocator caches settle, a leak of even
// one small object per connection (10,000 × 1 KiB) does not fit.
constexpr std::size_t kRssGrowthBound = 24u << 20;
constexpr std::size_t kHeapGrowthBound = 4u << 20;

asio::awaitable<void> echo(ConnPtr conn) {
  std::array<std::byte, 1024> buf;
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    if (!co_await conn->Write(std::span<const std::byte>(buf.data(), *n))) break;
  }
  (void)conn->Close();
}

// One short public connection: a few bytes there and back.
asio::awaitable<bool> shortConnection(unsigned short port, std::string payload) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseTuple);
  if (ec) co_return false;
  auto conn = TcpConn::Make(std::move(socket));
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + 10s);
  bool ok = (co_await net::WriteAll(*conn, payload)).has_value();
  std::string got(payload.size(), '\0');
  ok = ok && (co_await net::ReadFull(*conn, std::as_writable_bytes(std::span(got)))).has_value();
  (void)conn->Close();
  co_return ok && got == payload;
}

asio::awaitable<void> connectionWorker(unsigned short port, int count, std::shared_ptr<int> failures) {
  for (int i = 0; i < count; ++i) {
    auto connection = shortConnection(port, "soak " + std::to_string(i));
    if (!co_await std::move(connection)) ++*failures;
  }
}

// `total` connections, `kParallel` at a time; gives the number that failed.
asio::awaitable<int> connections(unsigned short port, int total) {
  auto failures = std::make_shared<int>(0);
  auto ex = co_await asio::this_coro::executor;
  auto finished = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, kParallel);
  for (int w = 0; w < kParallel; ++w) {
    int share = total / kParallel + (w < total % kParallel ? 1 : 0);
    asio::co_spawn(ex, connectionWorker(port, share, failures),
                   [finished](std::exception_ptr) { (void)finished->try_send(boost::system::error_code{}); });
  }
  for (int w = 0; w < kParallel; ++w) co_await finished->async_receive(kUseTuple);
  co_return *failures;
}

// Retries until the proxy carries bytes again (it is registering after a reconnection).
asio::awaitable<bool> servedWithin(unsigned short port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto probe = shortConnection(port, "probe");
    if (co_await std::move(probe)) co_return true;
    asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
    co_await pause.async_wait(kUseTuple);
  }
  co_return false;
}

TEST(TunnelSoak, ShortConnectionsAndReconnectionsLeaveNothingBehind) {
  InProcessTunnelServer server;
  asio::io_context client_ioc;  // public users and the LAN echo service, run by this thread
  test::TcpTestServer local(client_ioc.get_executor(), echo);
  const unsigned short public_port = FreePort();
  const std::size_t fds_before = test::OpenDescriptorCount();

  auto cfg = config::GetDefaultClientConf();
  cfg.HTTPProxy.clear();
  cfg.ServerAddr = "127.0.0.1";
  cfg.ServerPort = server.server->TunnelPort();
  cfg.Token = devserver::kDevTunnelToken;
  cfg.PoolCount = kParallel;
  auto pxy = std::make_shared<config::TCPProxyConf>();
  pxy->ProxyName = "soak";
  pxy->ProxyType = "tcp";
  pxy->LocalIP = "127.0.0.1";
  pxy->LocalPort = local.Port();
  pxy->RemotePort = public_port;
  auto sink = std::make_shared<KeepSink>();
  log::LogOutput log_output(log::Level::kWarn, sink);

  auto agent_ioc = std::make_shared<asio::io_context>();
  service::ServiceDeps deps;
  deps.manager_factory = service::ProxyManagerOfThisBuild();
  UseShortSleep(deps);
  deps.log_output = &log_output;
  auto service =
      service::Service::Create(agent_ioc->get_executor(), {{"soak", pxy}}, {}, "", cfg, std::move(deps)).value();
  std::promise<Result<void>> run_result;
  auto ended = run_result.get_future();
  asio::co_spawn(*agent_ioc, RunService(service, std::move(run_result)), asio::detached);
  // The io_context's threads end by themselves once nothing is left to do.
  std::promise<void> drained_promise;
  auto drained = drained_promise.get_future();
  auto runner = RunUntilOutOfWork(agent_ioc, std::move(drained_promise));

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::RunCoroutine(client_ioc, servedWithin(public_port, 20s)));
  std::size_t rss_after_warm_up = 0, heap_after_warm_up = 0;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    failed += test::RunCoroutine(client_ioc, connections(public_port, kConnectionsPerRound), 120s);
    if (round + 1 == kWarmUpRounds) {
      rss_after_warm_up = test::ResidentBytes();
      heap_after_warm_up = LiveHeapBytes();
    }
    server.server->DropControls();
    // Served again: the agent logged in anew and registered the proxy on the same port.
    ASSERT_TRUE(test::RunCoroutine(client_ioc, servedWithin(public_port, 20s))) << "round " << round;
  }
  const std::size_t rss_at_end = test::ResidentBytes();
  const std::size_t heap_at_end = LiveHeapBytes();
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << "soak: " << kRounds * kConnectionsPerRound << " connections and " << kRounds << " reconnections in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; rss "
            << (rss_after_warm_up >> 10) << " KiB after warm-up, " << (rss_at_end >> 10) << " KiB at end; live heap "
            << (heap_after_warm_up >> 10) << " KiB -> " << (heap_at_end >> 10) << " KiB\n";
  EXPECT_EQ(failed, 0);
  EXPECT_LT(rss_at_end, rss_after_warm_up + kRssGrowthBound);
  EXPECT_LT(heap_at_end, heap_after_warm_up + kHeapGrowthBound);

  service->Close();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  const bool clean = drained.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(clean) << "tasks of the service still running after it was closed";
  if (!clean) agent_ioc->stop();
  runner.join();
  // The io_context's own descriptors go with it.
  service.reset();
  agent_ioc.reset();
  // The server notices the agent's connection end and closes its side; the agent's side is
  // closed already.
  auto fds_settled_by = std::chrono::steady_clock::now() + 5s;
  while (test::OpenDescriptorCount() != fds_before && std::chrono::steady_clock::now() < fds_settled_by) {
    client_ioc.restart();
    client_ioc.run_for(20ms);
  }
  EXPECT_EQ(test::OpenDescriptorCount(), fds_before);
  std::lock_guard lock(sink->mu);
  for (const auto& line : sink->lines) std::cout << line;
}

}  // namespace
}  // namespace kyr::engine
