// A bounded run of the tunnel service against hostile peers on both of its sides. Public
// clients that never finish a request head, or send a chunk-size line that never ends, reach
// our HTTP server through a tcp proxy and the development tunnel server; the server must cut
// each of them off in time and keep answering well-behaved requests. A second service talks to
// a tunnel server that, after a good login, floods it with streams it never asked for, opens
// the same stream id twice and finally an id of the client's own parity; the service must
// survive the first two, drop the session on the third, log it and log in again. Afterwards
// both services stop cleanly and give back every descriptor, task and byte of memory.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "endpoint/http/server.h"
#include "engine/config/proxy_conf.h"
#include "engine/io/tcp_conn.h"
#include "engine/msg/msg_io.h"
#include "soak_support.h"
#include "support/process_resources.h"
#include "support/run_coroutine.h"
#include "tunnel_peer.h"

// Freed memory held back by the address sanitizer would look like growth; keep that small so
// resident memory says something about the service.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8:malloc_context_size=5"; }

namespace kyr::engine {
namespace {

using namespace std::chrono_literals;
using namespace soak;
using asio::ip::tcp;

constexpr int kSlowClients = 1000;           // a few bytes of a head, then silence
constexpr int kEndlessChunkClients = 1000;   // "1;" and then "a" until cut off
constexpr int kWarmUpClients = 128;          // of each kind, before the memory figure is taken
constexpr int kParallel = 64;                // public clients in flight at once
constexpr auto kHeaderTimeout = 300ms;
// As many as the clients in flight: a client cut off frees its place for the next, and one that
// comes before the place is free is refused by the bound.
constexpr std::size_t kMaxConnections = kParallel;
// Every hostile client is cut off within this, time-out and tunnel included.
constexpr auto kCutOffBound = 5s;
constexpr int kHostileRounds = 3;
constexpr int kStreamFlood = 1000;  // streams the hostile server opens per round
constexpr const char* kHostileToken = "hostile-token";
// Growth allowed after the warm-up. Resident memory moves with the allocator's caches under 64
// connections at once (about 20 MiB here); live heap bytes are the sharp figure: a leak of one
// small object per client (2,000 × 1 KiB) or per unasked stream does not fit.
constexpr std::size_t kRssGrowthBound = 48u << 20;
constexpr std::size_t kHeapGrowthBound = 1536u << 10;

// --- public clients ---------------------------------------------------------------------------

enum class Hostility { kSlowHead, kEndlessChunkLine };

struct ClientTally {
  int cut = 0;            // the server ended the connection within the bound
  int answered_4xx = 0;   // ... after an error answer
  int after_timeout = 0;  // ... no sooner than the header time-out
  int not_cut = 0;        // still open at the bound
  int connect_failed = 0;
  std::chrono::steady_clock::duration slowest{};
};

// Reads until the connection ends; keeps the first bytes of what came.
asio::awaitable<std::string> readUntilClosed(tcp::socket& socket) {
  std::string head;
  std::array<char, 512> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) co_return head;
    if (head.size() < 64) head.append(buf.data(), std::min<std::size_t>(n, 64 - head.size()));
  }
}

// Sends "a" until a write fails.
asio::awaitable<void> writeEndlessly(tcp::socket& socket) {
  const std::string run(1024, 'a');
  for (;;) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(run), kUseTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> hostileClient(unsigned short port, Hostility kind, ClientTally& tally) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto [cec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseTuple);
  if (cec) {
    ++tally.connect_failed;
    co_return;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::string head = kind == Hostility::kSlowHead
                               ? "GET /slow HTTP/1.1\r\nHost: soak\r\nX-Sl"
                               : "POST /upload HTTP/1.1\r\nHost: soak\r\nTransfer-Encoding: chunked\r\n\r\n1;";
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(head), kUseTuple);
  asio::steady_timer bound(ex, kCutOffBound);
  std::string answer;
  bool cut = true;
  if (!wec) {
    if (kind == Hostility::kSlowHead) {
      auto first = co_await (readUntilClosed(socket) || bound.async_wait(kUseTuple));
      if (first.index() == 0) answer = std::get<0>(first);
      cut = first.index() == 0;
    } else {
      auto first = co_await (readUntilClosed(socket) || writeEndlessly(socket) || bound.async_wait(kUseTuple));
      if (first.index() == 0) answer = std::get<0>(first);
      cut = first.index() != 2;
    }
  }
  const auto took = std::chrono::steady_clock::now() - started;
  boost::system::error_code ignored;
  socket.close(ignored);
  if (!cut) {
    ++tally.not_cut;
    co_return;
  }
  ++tally.cut;
  if (answer.starts_with("HTTP/1.1 4")) ++tally.answered_4xx;
  if (took >= kHeaderTimeout) ++tally.after_timeout;
  tally.slowest = std::max(tally.slowest, took);
}

// `total` clients of one kind, `kParallel` at a time.
asio::awaitable<void> hostileClients(unsigned short port, Hostility kind, int total, ClientTally& tally) {
  auto ex = co_await asio::this_coro::executor;
  auto next = std::make_shared<int>(0);
  auto finished = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, kParallel);
  auto worker = [](unsigned short port, Hostility kind, int total, ClientTally& tally,
                   std::shared_ptr<int> next) -> asio::awaitable<void> {
    while ((*next)++ < total) co_await hostileClient(port, kind, tally);
  };
  for (int w = 0; w < kParallel; ++w) {
    asio::co_spawn(ex, worker(port, kind, total, tally, next),
                   [finished](std::exception_ptr) { (void)finished->try_send(boost::system::error_code{}); });
  }
  for (int w = 0; w < kParallel; ++w) co_await finished->async_receive(kUseTuple);
}

// A well-behaved GET; gives the status line, or nothing when the connection failed.
asio::awaitable<std::string> plainGet(unsigned short port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseTuple);
  if (cec) co_return "";
  static constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kRequest), kUseTuple);
  if (wec) co_return "";
  auto answer = co_await readUntilClosed(socket);
  co_return answer.substr(0, answer.find("\r\n"));
}

asio::awaitable<std::string> plainGetWithin(unsigned short port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string status;
  while (std::chrono::steady_clock::now() < end) {
    status = co_await plainGet(port);
    if (status == "HTTP/1.1 200 OK") break;
    asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
    co_await pause.async_wait(kUseTuple);
  }
  co_return status;
}

// --- the hostile tunnel server ----------------------------------------------------------------

// Serves logins over yamux well and then misbehaves on the session when told to. Runs on the
// test's io_context, one thread.
struct HostileServer {
  explicit HostileServer(asio::io_context& ioc) : acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  tcp::acceptor acceptor;
  int logins = 0;
  int registrations = 0;
  int work_conns = 0;
  // The session of the latest login; an earlier one has ended with the agent's side of it.
  ConnPtr tcp_conn;
  std::shared_ptr<mux::Session> session;
  std::shared_ptr<test::ServerControl> control;

  unsigned short Port() const { return acceptor.local_endpoint().port(); }
  void CloseConnections() {
    if (session) (void)session->Close();
    if (tcp_conn) (void)tcp_conn->Close();
    control.reset();
    session.reset();
    tcp_conn.reset();
  }
};

asio::awaitable<void> serveHostileStream(std::shared_ptr<HostileServer> srv, ConnPtr tcp_conn,
                                         std::shared_ptr<mux::Session> session, ConnPtr stream) {
  auto first = co_await msg::ReadMsg(*stream);
  if (!first) co_return;
  if (std::holds_alternative<msg::NewWorkConn>(*first)) {
    ++srv->work_conns;
    (void)stream->Close();
    co_return;
  }
  if (!std::holds_alternative<msg::Login>(*first)) co_return;
  ++srv->logins;
  auto control = std::make_shared<test::ServerControl>(stream, kHostileToken);
  auto answered = control->SendLoginResp(msg::LoginResp{.Version = "0.45.0", .RunID = "hostile"});
  if (!co_await std::move(answered)) co_return;
  srv->CloseConnections();
  srv->tcp_conn = tcp_conn;
  srv->session = session;
  srv->control = control;
  for (;;) {
    auto message = co_await control->Recv();
    if (!message) co_return;
    if (auto* proxy = std::get_if<msg::NewProxy>(&*message)) {
      auto sent = control->Send(msg::NewProxyResp{.ProxyName = proxy->ProxyName, .RemoteAddr = ":6000"});
      if (!co_await std::move(sent)) co_return;
      ++srv->registrations;
    }
  }
}

asio::awaitable<void> hostileAcceptLoop(std::shared_ptr<HostileServer> srv) {
  for (;;) {
    auto [ec, socket] = co_await srv->acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    ConnPtr tcp_conn = TcpConn::Make(std::move(socket));
    auto ex = co_await asio::this_coro::executor;
    mux::Config config;
    config.enable_keepalive = false;  // the session writes only what the test makes it write
    auto session = mux::Session::Server(tcp_conn, config, ex);
    asio::co_spawn(ex, [](std::shared_ptr<HostileServer> srv, ConnPtr tcp_conn,
                          std::shared_ptr<mux::Session> session) -> asio::awaitable<void> {
      for (;;) {
        auto stream = co_await session->AcceptStream();
        if (!stream) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, serveHostileStream(srv, tcp_conn, session, *stream),
                       asio::detached);
      }
    }(srv, tcp_conn, session), asio::detached);
  }
}

// Opens `count` streams the client never asked for; it must refuse each.
asio::awaitable<Result<void>> streamFlood(std::shared_ptr<HostileServer> srv, int count) {
  auto session = srv->session;
  for (int i = 0; i < count; ++i) {
    auto stream = co_await session->OpenStream();
    if (!stream) co_return Fail(stream.error());
    (void)(*stream)->Close();
  }
  co_return Result<void>{};
}

// A yamux window-update frame opening `id`, written around the session: the server's session
// would never send it. The session is idle when this is called (no keep-alive, nothing queued),
// so the 12 bytes do not land inside one of its frames.
asio::awaitable<Result<void>> rawSyn(std::shared_ptr<HostileServer> srv, std::uint32_t id) {
  std::array<std::uint8_t, 12> h{0, 1, 0, 1};  // version 0, window update, flags SYN
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  auto written = co_await srv->tcp_conn->Write(std::as_bytes(std::span(h)));
  if (!written) co_return Fail(written.error());
  co_return Result<void>{};
}

// Whether the control connection still works: the server asks for a work connection and one
// arrives.
bool stillServed(asio::io_context& ioc, std::shared_ptr<HostileServer> srv) {
  const int before = srv->work_conns;
  auto ask = [](std::shared_ptr<HostileServer> srv) -> asio::awaitable<bool> {
    if (!srv->control) co_return false;
    auto sent = srv->control->Send(msg::ReqWorkConn{});
    co_return (co_await std::move(sent)).has_value();
  };
  if (!test::RunCoroutine(ioc, ask(srv), 5s)) return false;
  return test::RunUntil(ioc, [&] { return srv->work_conns > before; }, 5s);
}

// --- the run ----------------------------------------------------------------------------------

struct RunningService {
  RunningService(std::shared_ptr<asio::io_context> ioc, config::ClientCommonConf cfg,
                 std::string name, std::shared_ptr<config::TCPProxyConf> pxy, log::LogOutput& log_output) {
    service::ServiceDeps deps;
    deps.manager_factory = service::ProxyManagerOfThisBuild();
    UseShortSleep(deps);
    deps.log_output = &log_output;
    service = service::Service::Create(ioc->get_executor(), {{name, pxy}}, {}, "", cfg, std::move(deps))
                  .value();
    std::promise<Result<void>> run_result;
    ended = run_result.get_future();
    asio::co_spawn(*ioc, RunService(service, std::move(run_result)), asio::detached);
  }
  std::shared_ptr<service::Service> service;
  std::future<Result<void>> ended;
};

std::shared_ptr<config::TCPProxyConf> tcpProxy(std::string name, unsigned short local_port,
                                               unsigned short remote_port) {
  auto pxy = std::make_shared<config::TCPProxyConf>();
  pxy->ProxyName = std::move(name);
  pxy->ProxyType = "tcp";
  pxy->LocalIP = "127.0.0.1";
  pxy->LocalPort = local_port;
  pxy->RemotePort = remote_port;
  return pxy;
}

int countLines(const std::vector<std::string>& lines, std::string_view text) {
  int n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

TEST(HostileSoak, HostileClientsAndHostileServerLeaveNothingBehind) {
  InProcessTunnelServer tunnel_server;
  asio::io_context client_ioc;  // public clients, our HTTP server and the hostile tunnel server

  // The LAN service: our own HTTP server with a short head time-out and few connections.
  std::map<std::string, int> server_errors;  // by the line's first words
  endpoint::http::ServerOptions options;
  options.header_timeout = kHeaderTimeout;
  options.body_timeout = kHeaderTimeout;
  options.max_connections = kMaxConnections;
  options.error_log = [&server_errors](std::string_view line) {
    ++server_errors[std::string(line.substr(0, line.find_first_of("(:", 6)))];
  };
  auto http_server = endpoint::http::Server::Make(
      endpoint::http::HandlerFunc([](endpoint::http::Request& req,
                                     endpoint::http::ResponseWriter& w) -> asio::awaitable<void> {
        auto body = co_await req.ReadBody(1 << 20);
        if (!body) co_return co_await endpoint::http::WriteError(w, 400, body.error().Text());
        co_await endpoint::http::WriteResponse(w, "ok");
      }),
      options);
  tcp::acceptor http_acceptor(client_ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short http_port = http_acceptor.local_endpoint().port();
  asio::co_spawn(client_ioc, http_server->Serve(std::move(http_acceptor)), asio::detached);

  auto hostile = std::make_shared<HostileServer>(client_ioc);
  asio::co_spawn(client_ioc, hostileAcceptLoop(hostile), asio::detached);
  const unsigned short public_port = FreePort();
  const std::size_t fds_before = test::OpenDescriptorCount();

  auto agent_ioc = std::make_shared<asio::io_context>();
  auto public_sink = std::make_shared<KeepSink>();
  log::LogOutput public_log(log::Level::kWarn, public_sink);
  auto public_cfg = config::GetDefaultClientConf();
  public_cfg.HTTPProxy.clear();
  public_cfg.ServerAddr = "127.0.0.1";
  public_cfg.ServerPort = tunnel_server.server->TunnelPort();
  public_cfg.Token = devserver::kDevTunnelToken;
  public_cfg.PoolCount = 8;
  RunningService public_service(agent_ioc, public_cfg, "web", tcpProxy("web", http_port, public_port), public_log);

  auto hostile_sink = std::make_shared<KeepSink>();
  log::LogOutput hostile_log(log::Level::kWarn, hostile_sink);
  auto hostile_cfg = config::GetDefaultClientConf();
  hostile_cfg.HTTPProxy.clear();
  hostile_cfg.ServerAddr = "127.0.0.1";
  hostile_cfg.ServerPort = hostile->Port();
  hostile_cfg.Token = kHostileToken;
  hostile_cfg.TCPMux = true;
  hostile_cfg.HeartbeatInterval = 0;
  RunningService hostile_service(agent_ioc, hostile_cfg, "target", tcpProxy("target", http_port, 0), hostile_log);

  std::promise<void> drained_promise;
  auto drained = drained_promise.get_future();
  auto runner = RunUntilOutOfWork(agent_ioc, std::move(drained_promise));
  const auto started = std::chrono::steady_clock::now();

  // 1. Hostile public clients against our HTTP server through the tunnel.
  ASSERT_EQ(test::RunCoroutine(client_ioc, plainGetWithin(public_port, 20000ms)), "HTTP/1.1 200 OK");
  ClientTally slow, chunked;
  test::RunCoroutine(client_ioc, hostileClients(public_port, Hostility::kSlowHead, kWarmUpClients, slow), 120s);
  test::RunCoroutine(client_ioc,
                     hostileClients(public_port, Hostility::kEndlessChunkLine, kWarmUpClients, chunked), 120s);
  const std::size_t rss_after_warm_up = test::ResidentBytes();
  const std::size_t heap_after_warm_up = LiveHeapBytes();
  test::RunCoroutine(client_ioc,
                     hostileClients(public_port, Hostility::kSlowHead, kSlowClients - kWarmUpClients, slow), 120s);
  test::RunCoroutine(
      client_ioc,
      hostileClients(public_port, Hostility::kEndlessChunkLine, kEndlessChunkClients - kWarmUpClients, chunked),
      120s);
  const auto public_took = std::chrono::steady_clock::now() - started;
  for (const auto* tally : {&slow, &chunked}) {
    EXPECT_EQ(tally->not_cut, 0);
    EXPECT_EQ(tally->connect_failed, 0);
  }
  EXPECT_EQ(slow.cut, kSlowClients);
  EXPECT_EQ(chunked.cut, kEndlessChunkClients);
  // Both the head time-out and the chunk-line limit were reached, not only the connection bound.
  EXPECT_GT(slow.after_timeout, 0);
  EXPECT_GT(chunked.answered_4xx, 0);
  EXPECT_EQ(test::RunCoroutine(client_ioc, plainGetWithin(public_port, 10000ms)), "HTTP/1.1 200 OK");

  // 2. A hostile tunnel server: each round floods the session with streams and opens one id
  // twice, which the agent refuses and survives, then opens an id of the agent's own parity,
  // which ends the session; the agent logs in anew.
  ASSERT_TRUE(test::RunUntil(client_ioc, [&] { return hostile->registrations >= 1; }, 10s));
  for (int round = 0; round < kHostileRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto flooded = test::RunCoroutine(client_ioc, streamFlood(hostile, kStreamFlood), 30s);
    ASSERT_TRUE(flooded) << flooded.error().Text();
    ASSERT_TRUE(stillServed(client_ioc, hostile));
    const std::uint32_t even_id = 1'000'000 + 2 * round;
    ASSERT_TRUE(test::RunCoroutine(client_ioc, rawSyn(hostile, even_id)));
    ASSERT_TRUE(test::RunCoroutine(client_ioc, rawSyn(hostile, even_id)));
    ASSERT_TRUE(stillServed(client_ioc, hostile));
    EXPECT_EQ(hostile->logins, round + 1);
    ASSERT_TRUE(test::RunCoroutine(client_ioc, rawSyn(hostile, even_id + 1)));
    ASSERT_TRUE(test::RunUntil(
        client_ioc, [&] { return hostile->logins == round + 2 && hostile->registrations == round + 2; }, 10s));
    ASSERT_TRUE(stillServed(client_ioc, hostile));
  }
  EXPECT_GE(countLines(hostile_sink->Lines(), "] [hostile] read error: session shutdown"), kHostileRounds)
      << "the broken sessions were not logged";

  // The public side is still served after all of it.
  EXPECT_EQ(test::RunCoroutine(client_ioc, plainGetWithin(public_port, 10000ms)), "HTTP/1.1 200 OK");
  const std::size_t rss_at_end = test::ResidentBytes();
  const std::size_t heap_at_end = LiveHeapBytes();
  const auto took = std::chrono::steady_clock::now() - started;

  // 3. Both services stop, their tasks end and their descriptors are closed.
  public_service.service->Close();
  hostile_service.service->Close();
  for (auto* running : {&public_service, &hostile_service}) {
    ASSERT_EQ(running->ended.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(running->ended.get());
  }
  const bool clean = drained.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(clean) << "tasks of the services still running after they were closed";
  if (!clean) agent_ioc->stop();
  runner.join();
  public_service.service.reset();
  hostile_service.service.reset();
  agent_ioc.reset();
  hostile->CloseConnections();
  auto fds_settled_by = std::chrono::steady_clock::now() + 5s;
  while (test::OpenDescriptorCount() != fds_before && std::chrono::steady_clock::now() < fds_settled_by) {
    client_ioc.restart();
    client_ioc.run_for(20ms);
  }
  EXPECT_EQ(test::OpenDescriptorCount(), fds_before);

  std::cout << "hostile soak: " << slow.cut << " slow heads (" << slow.after_timeout << " cut by the time-out), "
            << chunked.cut << " endless chunk lines (" << chunked.answered_4xx << " answered 4xx), slowest cut-off "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::max(slow.slowest, chunked.slowest)).count()
            << " ms, in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(public_took).count() << " ms; "
            << kHostileRounds << " hostile sessions (" << kHostileRounds * kStreamFlood << " unasked streams), "
            << hostile->logins << " logins; total "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; rss "
            << (rss_after_warm_up >> 10) << " KiB after warm-up, " << (rss_at_end >> 10) << " KiB at end; live heap "
            << (heap_after_warm_up >> 10) << " KiB -> " << (heap_at_end >> 10) << " KiB\n";
  EXPECT_LT(rss_at_end, rss_after_warm_up + kRssGrowthBound);
  EXPECT_LT(heap_at_end, heap_after_warm_up + kHeapGrowthBound);
  for (const auto& [line, n] : server_errors) std::cout << "  " << n << " x " << line << "\n";
  for (const auto& line : public_sink->Lines()) std::cout << line;
  for (const auto& line : hostile_sink->Lines()) std::cout << line;

  http_server->Close();
  hostile->acceptor.close();
  client_ioc.restart();
  client_ioc.run_for(200ms);
}

}  // namespace
}  // namespace kyr::engine
