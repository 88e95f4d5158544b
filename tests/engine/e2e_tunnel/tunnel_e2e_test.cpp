/*
 * Runs the tunnel client service against a development server over loopback and checks what a
 * public client sees. Bytes go from a blocking socket in the test to the server's public port,
 * through the tunnel to the service on its runner thread, and on to a local service on an
 * io_context thread of its own. Proxies register in the background after startService, so the
 * probes retry until a deadline instead of expecting the first connection to work. Where traffic
 * alone can't prove a point, the tests read the frames or the log kept by the server.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "engine/config/client_common_conf.h"
#include "engine/config/proxy_conf.h"
#include "engine/io/tcp_conn.h"
#include "engine/service/service.h"
#include "support/devserver_fixture.h"
#include "support/tcp_test_server.h"

namespace kyr::engine {
namespace {

using namespace std::chrono_literals;
// Given to both the server and clientConf; the two must agree for a login to succeed.
constexpr const char* kToken = "e2e-tunnel-token";

// Binding to port 0 lets the kernel choose. The acceptor closes on return, which leaves the port
// for whoever is to listen on it.
unsigned short freePort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

asio::awaitable<void> echo(ConnPtr conn) {
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    // Each piece is written back before the next read, so the order is kept and a slow reader
    // slows the sender down.
    auto w = co_await conn->Write(std::span<const std::byte>(buf.data(), *n));
    if (!w) break;
  }
  conn->Close();
}

// A local echo service on its own thread, the LAN service behind the proxy.
struct EchoService {
  // The order of the members matters: the thread is destroyed, and so joined, first, while the
  // server and the io_context it uses still exist.
  asio::io_context ioc;
  test::TcpTestServer server{ioc.get_executor(), echo};
  std::jthread thread;
  EchoService() {
    thread = std::jthread([this] {
      // Keeps run() from returning while nothing is pending. Other tests also place their own
      // servers on this io_context.
      auto guard = asio::make_work_guard(ioc);
      ioc.run();
    });
  }
  ~EchoService() {
    server.Stop();
    // Makes run() return in spite of the work guard; without it the join in the thread's
    // destructor would not end.
    ioc.stop();
  }
};

// True when `payload` comes back unchanged from the public port within the deadline; the
// proxy may still be registering, so refused or cut connections are retried.
bool echoesThrough(unsigned short port, const std::string& payload, std::chrono::seconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  // The deadline is looked at between attempts; an attempt under way runs to its end.
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      asio::io_context ioc;
      asio::ip::tcp::socket socket(ioc);
      socket.connect({asio::ip::make_address("127.0.0.1"), port});
      asio::write(socket, asio::buffer(payload));
      std::string got(payload.size(), '\0');
      // Throws when the connection ends before the full length has come back, which counts as a
      // failed attempt like a refused connection.
      asio::read(socket, asio::buffer(got));
      if (got == payload) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The LAN web service behind the "http" proxies: answers every request with its request line
// and the Host it was sent to.
asio::awaitable<void> httpEcho(ConnPtr conn) {
  std::string head;
  std::array<std::byte, 4096> buf;
  // Stops at the blank line after the head and reads no body, which is enough for the GET requests
  // sent here.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await conn->Read(buf);
    if (!n) {
      conn->Close();
      co_return;
    }
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  std::string host;
  if (auto at = head.find("\r\nHost: "); at != std::string::npos) {
    // The 8 is the length of the searched text, line break included, so the value runs from there
    // to the next line break.
    host = head.substr(at + 8, head.find("\r\n", at + 8) - at - 8);
  }
  std::string body = head.substr(0, head.find("\r\n")) + " host=" + host;
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
  // The length and the close after it let a client read until the end of the connection and then
  // have the whole answer.
  auto w = co_await conn->Write(std::as_bytes(std::span(reply)));
  (void)w;
  conn->Close();
}

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One GET through the vhost port with `host`, retried while the proxy may still be registering
// (the server answers 404 for hosts it does not route yet).
std::optional<HttpAnswer> getThroughVhost(unsigned short port, const std::string& host, const std::string& path,
                                          std::chrono::seconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  std::optional<HttpAnswer> last;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      asio::io_context ioc;
      asio::ip::tcp::socket socket(ioc);
      socket.connect({asio::ip::make_address("127.0.0.1"), port});
      std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(request));
      std::string raw;
      boost::system::error_code ec;
      // Reads until the connection ends. The overload with an error code is needed because the end
      // of the stream is reported as an error and would otherwise throw.
      asio::read(socket, asio::dynamic_buffer(raw), ec);
      auto head_end = raw.find("\r\n\r\n");
      // In "HTTP/1.1 404 Not Found" the status takes positions 9 to 11, so a shorter answer has
      // none to cut out. Text that is no number makes stoi throw, and the request is tried again.
      if (raw.size() > 12 && head_end != std::string::npos) {
        last = HttpAnswer{std::stoi(raw.substr(9, 3)), raw.substr(head_end + 4)};
        // Only a 200 ends the wait early. Any other status is kept and returned at the deadline,
        // so a caller expecting 404 waits the full time; no complete answer at all gives nullopt.
        if (last->status == 200) return last;
      }
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

// An echo service on a fixed loopback port that can be stopped and started again, for health
// checks that must see the service go away and come back.
class RestartableEcho {
 public:
  explicit RestartableEcho(unsigned short port) : port_(port) {
    thread_ = std::jthread([this] {
      // Between Stop() and Start() there may be no work left; without the guard run() would return
      // and the next onIo() would wait for ever.
      auto guard = asio::make_work_guard(ioc_);
      ioc_.run();
    });
    // Must follow the start of the thread, since onIo() waits for that thread to run the function.
    Start();
  }
  ~RestartableEcho() {
    // Comes before ioc_.stop() for the same reason: a stopped io_context would not run the posted
    // function. After an earlier Stop() it finds no acceptor and does nothing.
    Stop();
    ioc_.stop();
  }

  void Start() {
    onIo([this] {
      acceptor_ = std::make_shared<asio::ip::tcp::acceptor>(ioc_);
      asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port_);
      acceptor_->open(endpoint.protocol());
      // Lets the same port be bound again while connections of the previous run are still in
      // TIME_WAIT.
      acceptor_->set_option(asio::socket_base::reuse_address(true));
      acceptor_->bind(endpoint);
      acceptor_->listen();
      // The loop gets its own reference, so the acceptor outlives the reset in Stop() until the
      // pending accept has returned.
      asio::co_spawn(ioc_, acceptLoop(acceptor_), asio::detached);
    });
  }
  void Stop() {
    onIo([this] {
      // Ends the pending accept with an error and with it the loop. Connections accepted earlier
      // keep their echo coroutine.
      if (acceptor_) acceptor_->close();
      acceptor_.reset();
    });
  }

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor->get_executor(), echo(TcpConn::Make(std::move(socket))), asio::detached);
    }
  }
  // Runs `fn` on the io thread and waits for it, so acceptor_ is touched by that thread alone and
  // the references captured below stay valid. Calling it from the io thread itself would block for
  // ever.
  void onIo(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(ioc_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  unsigned short port_;
  asio::io_context ioc_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::jthread thread_;
};

// Writes to the public client until it goes away: the download side of a rate measurement.
asio::awaitable<void> flood(ConnPtr conn) {
  std::vector<std::byte> chunk(16 * 1024, std::byte{0x5a});
  // No pause is needed: once the buffers ahead are full the write waits, so the slowest part of
  // the path sets the pace.
  while (co_await conn->Write(chunk)) {
  }
  conn->Close();
}

// Reads and counts everything the public client sends: the upload side of a rate measurement.
asio::awaitable<void> countInto(ConnPtr conn, std::shared_ptr<std::atomic<std::uint64_t>> received) {
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    *received += *n;
  }
  conn->Close();
}

// A public client on its own thread that keeps one connection to `port` busy with `step` (one
// read or one write per call), connecting again while the proxy is not up yet, until Stop().
class PublicTransfer {
 public:
  using tcp = asio::ip::tcp;
  PublicTransfer(unsigned short port, std::function<void(tcp::socket&)> step)
      : thread_([this, port, step = std::move(step)] { run(port, step); }) {}
  ~PublicTransfer() { Stop(); }

  void Stop() {
    // Set before the shutdown. run() records the descriptor first and tests stop_ afterwards, so
    // either the shutdown reaches the socket or the loop sees the flag; a step that fails because
    // of the shutdown does not lead to a new connection.
    stop_ = true;
    {
      // Ends a call blocked in the kernel; the lock keeps the socket from being closed meanwhile.
      std::lock_guard lock(fd_mu_);
      if (open_fd_ >= 0) ::shutdown(open_fd_, SHUT_RDWR);
    }
    // Stop() may run twice, once from the test and once from the destructor; the second time there
    // is no thread left to join.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(unsigned short port, const std::function<void(tcp::socket&)>& step) {
    // With a pause of 100 ms after each failure, refused connections are retried for about ten
    // seconds.
    for (int attempt = 0; attempt < 100 && !stop_; ++attempt) {
      asio::io_context ioc;
      // Declared outside the try block, so the socket is still open when track(-1) runs after a
      // failure. Otherwise Stop() could shut down a descriptor number already reused for something
      // else.
      tcp::socket socket(ioc);
      try {
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        track(socket.native_handle());
        while (!stop_) step(socket);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(100ms);
      }
      track(-1);
    }
  }
  void track(int fd) {
    std::lock_guard lock(fd_mu_);
    open_fd_ = fd;
  }

  std::atomic<bool> stop_ = false;
  std::mutex fd_mu_;
  // Descriptor of the current connection or -1 for none; guarded by fd_mu_.
  int open_fd_ = -1;
  std::jthread thread_;  // last, so that it starts once the members above exist
};

// Bytes per second of `counter` over `window`, measured after the transfer has run for
// `warm_up`: the token bucket starts full (one second's worth) and the buffers between the
// limiter and the far end fill first, so the first second says nothing about the rate.
double steadyRate(const std::atomic<std::uint64_t>& counter, std::chrono::milliseconds warm_up,
                  std::chrono::milliseconds window) {
  auto first_byte_by = std::chrono::steady_clock::now() + 20s;
  while (counter == 0 && std::chrono::steady_clock::now() < first_byte_by) std::this_thread::sleep_for(20ms);
  // No byte within 20 seconds gives a rate of 0, which fails the caller's comparison instead of
  // hanging the test.
  if (counter == 0) return 0;
  std::this_thread::sleep_for(warm_up);
  auto start_bytes = counter.load();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  auto bytes = counter.load() - start_bytes;
  // Divides by the time that really passed, since a sleep may overrun: 1,572,864 bytes in 3.0 s
  // give 524,288 per second.
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(bytes) / took.count();
}

config::ClientCommonConf clientConf(const test::DevServer& server) {
  auto cfg = config::GetDefaultClientConf();
  cfg.ServerAddr = "127.0.0.1";
  cfg.ServerPort = server.TunnelPort();
  cfg.Token = kToken;
  cfg.TLSEnable = true;
  // With TLS on, the server's certificate is checked against the CA file that this server instance
  // provides.
  cfg.TLSTrustedCaFile = server.CaFile().string();
  // Makes a refused login end RunBlocking with an error, which the login test at the end relies
  // on.
  cfg.LoginFailExit = true;
  return cfg;
}

std::shared_ptr<config::TCPProxyConf> tcpProxy(const std::string& name, unsigned short local_port,
                                               unsigned short remote_port, bool encrypt, bool compress) {
  auto pxy = std::make_shared<config::TCPProxyConf>();
  pxy->ProxyName = name;
  pxy->ProxyType = "tcp";
  pxy->LocalIP = "127.0.0.1";
  pxy->LocalPort = local_port;
  pxy->RemotePort = remote_port;
  pxy->UseEncryption = encrypt;
  pxy->UseCompression = compress;
  return pxy;
}

// The tests give either full domains or a subdomain; the server appends its own subdomain host to
// the latter.
std::shared_ptr<config::HTTPProxyConf> httpProxy(const std::string& name, unsigned short local_port,
                                                 std::vector<std::string> domains, std::string subdomain,
                                                 bool encrypt, bool compress) {
  auto pxy = std::make_shared<config::HTTPProxyConf>();
  pxy->ProxyName = name;
  pxy->ProxyType = "http";
  pxy->LocalIP = "127.0.0.1";
  pxy->LocalPort = local_port;
  if (!domains.empty()) pxy->CustomDomains = std::move(domains);
  pxy->SubDomain = std::move(subdomain);
  pxy->UseEncryption = encrypt;
  pxy->UseCompression = compress;
  return pxy;
}

class TunnelEndToEnd : public ::testing::Test {
 protected:
  void startService(config::ProxyConfMap proxies,
                    const std::function<void(config::ClientCommonConf&)>& adjust = nullptr) {
    auto cfg = clientConf(server_);
    // Runs last, so a test can override whatever clientConf has set.
    if (adjust) adjust(cfg);
    auto created = service::NewService(std::move(proxies), {}, "", cfg);
    ASSERT_TRUE(created.has_value());
    service_ = *created;
    // run_result_ is written on the runner thread, so it may be read only after that thread has
    // been joined.
    runner_ = std::jthread([this] { run_result_ = service_->RunBlocking(2); });
  }
  void stopService() {
    // Close() makes RunBlocking return. The join has to come before the reset, because the runner
    // thread reaches the service through service_. Calling this again with nothing running does
    // nothing.
    if (service_) service_->Close();
    if (runner_.joinable()) runner_.join();
    service_.reset();
  }
  // Also runs after a failed assertion, and before the fixture's members are destroyed, so the
  // service stops while the server and the echo service still exist.
  void TearDown() override { stopService(); }

  int framesOf(const std::string& kind, const std::string& proxy_name) const {
    int count = 0;
    for (const auto& frame : server_.TunnelFrames()) {
      // The body is looked up only once the kind matches; a missing name reads as empty and does
      // not match a proxy.
      if (frame.value("kind", "") == kind && frame["body"].value("proxy_name", "") == proxy_name) ++count;
    }
    return count;
  }

  test::DevServer server_{KYR_DEVSERVER_BINARY, nlohmann::json::object(),
                          test::DevServerOptions{.tunnel = true, .tunnel_token = kToken, .subdomain_host = "tunnel.test"}};
  EchoService echo_;
  std::shared_ptr<service::Service> service_;
  Result<void> run_result_;
  std::jthread runner_;
};

TEST_F(TunnelEndToEnd, TcpProxiesCarryBytesWithEveryLayerAndComeBackAfterServerRestart) {
  struct Layer {
    const char* name;
    bool encrypt;
    bool compress;
  };
  // All four combinations of the two flags, each on its own public port but with the same echo
  // service behind it, so a failure points to the layer.
  const Layer layers[] = {{"plain", false, false}, {"enc", true, false}, {"zip", false, true}, {"both", true, true}};
  config::ProxyConfMap proxies;
  std::map<std::string, unsigned short> ports;
  for (const auto& layer : layers) {
    ports[layer.name] = freePort();
    proxies[layer.name] = tcpProxy(layer.name, echo_.server.Port(), ports[layer.name], layer.encrypt, layer.compress);
  }
  startService(proxies);

  std::string payload(300 * 1024, '\0');
  // Gives 0, 131, 11, 142 and so on, repeating every 251 bytes. That period does not divide the 16
  // KiB buffers, so a lost or swapped block changes the content.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) % 251);
  for (const auto& [name, port] : ports) EXPECT_TRUE(echoesThrough(port, payload, 20s)) << name;
  std::string run_id = service_->RunID();
  // An empty id would make the search below match a Login frame without one.
  ASSERT_FALSE(run_id.empty());

  server_.Restart();
  for (const auto& [name, port] : ports) EXPECT_TRUE(echoesThrough(port, payload, 30s)) << name << " after restart";
  EXPECT_EQ(service_->RunID(), run_id);
  bool offered_previous_run_id = false;
  for (const auto& frame : server_.TunnelFrames()) {
    // The same id after the restart is not enough: the client must also have offered it in a Login
    // frame.
    if (frame.value("kind", "") == "Login" && frame["body"].value("run_id", "") == run_id) offered_previous_run_id = true;
  }
  EXPECT_TRUE(offered_previous_run_id);
}

TEST_F(TunnelEndToEnd, ReloadAddsAndRemovesProxiesWithoutTouchingTheOthers) {
  unsigned short kept_port = freePort();
  unsigned short gone_port = freePort();
  startService({{"kept", tcpProxy("kept", echo_.server.Port(), kept_port, false, false)},
                {"gone", tcpProxy("gone", echo_.server.Port(), gone_port, false, false)}});
  ASSERT_TRUE(echoesThrough(kept_port, "hello", 20s));
  ASSERT_TRUE(echoesThrough(gone_port, "hello", 20s));
  std::string run_id = service_->RunID();

  unsigned short added_port = freePort();
  // The new set replaces the old one, so "gone" is removed by being left out. "kept" comes as a
  // new object with equal settings and has to be recognised by its values.
  ASSERT_TRUE(service_
                  ->ReloadConf({{"kept", tcpProxy("kept", echo_.server.Port(), kept_port, false, false)},
                                {"added", tcpProxy("added", echo_.server.Port(), added_port, true, true)}},
                               {})
                  .has_value());
  EXPECT_TRUE(echoesThrough(added_port, "after reload", 20s));
  EXPECT_TRUE(echoesThrough(kept_port, "still here", 5s));
  // When this passes it takes the full two seconds, as echoesThrough gives up only at its
  // deadline.
  EXPECT_FALSE(echoesThrough(gone_port, "gone", 2s));
  EXPECT_EQ(service_->RunID(), run_id);
  // A second NewProxy frame would mean that the reload had withdrawn and registered the unchanged
  // proxy again.
  EXPECT_EQ(framesOf("NewProxy", "kept"), 1);
}

TEST_F(TunnelEndToEnd, HttpProxiesAreServedByHostThroughTheVhostPort) {
  // Runs on the echo service's thread; as a local it is destroyed before the fixture that owns the
  // io_context.
  test::TcpTestServer web(echo_.ioc.get_executor(), httpEcho);
  // "site" claims a full domain, while "app" claims a subdomain that the server's host setting
  // turns into app.tunnel.test.
  startService({{"site", httpProxy("site", web.Port(), {"www.example.test"}, "", false, false)},
                {"app", httpProxy("app", web.Port(), {}, "app", true, true)}});
  struct Case {
    std::string host;
    std::string path;
  };
  for (const auto& c : {Case{"www.example.test", "/index.html"}, Case{"app.tunnel.test", "/api/items?page=2"}}) {
    auto got = getThroughVhost(server_.VhostHttpPort(), c.host, c.path, 20s);
    ASSERT_TRUE(got.has_value()) << c.host;
    EXPECT_EQ(got->status, 200) << c.host;
    EXPECT_EQ(got->body, "GET " + c.path + " HTTP/1.1 host=" + c.host);
  }
  // A host that neither proxy claims stays with the server.
  auto stranger = getThroughVhost(server_.VhostHttpPort(), "other.tunnel.test", "/", 1s);
  ASSERT_TRUE(stranger.has_value());
  EXPECT_EQ(stranger->status, 404);
}

TEST_F(TunnelEndToEnd, WebSocketTransportCarriesTcpProxiesWithAndWithoutTls) {
  // Every byte value, so that the text frames the client sends are no UTF-8.
  std::string payload(64 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 256);
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "websocket with tls" : "websocket");
    unsigned short plain_port = freePort();
    unsigned short layered_port = freePort();
    // Names of their own: the server may not have seen the previous client go yet.
    std::string plain = tls ? "plain-tls" : "plain";
    std::string layered = tls ? "layered-tls" : "layered";
    startService({{plain, tcpProxy(plain, echo_.server.Port(), plain_port, false, false)},
                  {layered, tcpProxy(layered, echo_.server.Port(), layered_port, true, true)}},
                 [tls](config::ClientCommonConf& cfg) {
                   cfg.Protocol = "websocket";
                   cfg.TLSEnable = tls;
                 });
    EXPECT_TRUE(echoesThrough(plain_port, payload, 20s));
    EXPECT_TRUE(echoesThrough(layered_port, payload, 20s));
    stopService();
  }
  auto log = server_.LogText();
  // Neither text is contained in the other, so each round has to leave a line of its own in the
  // log.
  EXPECT_NE(log.find(": websocket, tls, yamux\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": websocket, yamux\n"), std::string::npos) << log;
}

TEST_F(TunnelEndToEnd, ProxyWithFailingHealthCheckIsWithdrawnAndComesBack) {
  // Chosen up front because the proxy and its health check both name it, and the service must come
  // back on the same port.
  unsigned short local_port = freePort();
  unsigned short public_port = freePort();
  RestartableEcho local(local_port);
  auto pxy = tcpProxy("watched", local_port, public_port, false, false);
  pxy->HealthCheckType = "tcp";
  pxy->HealthCheckAddr = "127.0.0.1:" + std::to_string(local_port);
  pxy->HealthCheckIntervalS = 1;
  pxy->HealthCheckTimeoutS = 1;
  // One failed check is enough to withdraw the proxy, so with a check every second the ten-second
  // wait below leaves ample room.
  pxy->HealthCheckMaxFailed = 1;
  startService({{"watched", pxy}});
  ASSERT_TRUE(echoesThrough(public_port, "up", 20s));

  local.Stop();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (framesOf("CloseProxy", "watched") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(framesOf("CloseProxy", "watched"), 1);
  // Withdrawn: the server no longer listens on the public port.
  std::this_thread::sleep_for(200ms);
  {
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), public_port}, ec);
    // Refused, not merely cut: a server still listening would accept the connection even with no
    // proxy behind it.
    EXPECT_EQ(ec, asio::error::connection_refused);
  }

  local.Start();
  EXPECT_TRUE(echoesThrough(public_port, "back", 15s));
  // One registration at the start and one after the service came back.
  EXPECT_EQ(framesOf("NewProxy", "watched"), 2);
}

TEST_F(TunnelEndToEnd, BandwidthLimitHoldsInBothDirections) {
  // Shared with the sink's connections, which may outlive the test body.
  auto uploaded = std::make_shared<std::atomic<std::uint64_t>>(0);
  test::TcpTestServer source(echo_.ioc.get_executor(), flood);
  test::TcpTestServer sink(echo_.ioc.get_executor(), [uploaded](ConnPtr conn) { return countInto(conn, uploaded); });
  unsigned short down_port = freePort();
  unsigned short up_port = freePort();
  auto down = tcpProxy("down", source.Port(), down_port, false, false);
  auto up = tcpProxy("up", sink.Port(), up_port, false, false);
  // The list copies the shared pointers, not the settings, so the limit reaches the same objects
  // that are passed to the service below.
  for (auto& pxy : {down, up}) ASSERT_TRUE(pxy->BandwidthLimit.UnmarshalString("512KB").has_value());
  startService({{"down", down}, {"up", up}});
  constexpr double kLimit = 512 * 1024;
  // One second to drain the bucket and fill the pipe, then three seconds of steady rate each way.
  constexpr auto kWarmUp = 1000ms;
  constexpr auto kWindow = 3000ms;

  // Declared before the transfer that counts into it, so it outlives that thread even when the
  // test ends early.
  std::atomic<std::uint64_t> downloaded = 0;
  auto read_some = [&downloaded, buf = std::array<char, 16384>{}](asio::ip::tcp::socket& socket) mutable {
    downloaded += socket.read_some(asio::buffer(buf));
  };
  PublicTransfer download(down_port, read_some);
  double down_rate = steadyRate(downloaded, kWarmUp, kWindow);
  download.Stop();
  // Allows 10% either way, about 471,859 to 576,717 bytes per second.
  EXPECT_NEAR(down_rate, kLimit, kLimit * 0.1);

  auto write_chunk = [chunk = std::vector<char>(16 * 1024, 'u')](asio::ip::tcp::socket& socket) {
    asio::write(socket, asio::buffer(chunk));
  };
  PublicTransfer upload(up_port, write_chunk);
  // Counted where the bytes arrive, not where the client writes them, so data waiting in buffers
  // ahead of the limiter is left out.
  double up_rate = steadyRate(*uploaded, kWarmUp, kWindow);
  upload.Stop();
  EXPECT_NEAR(up_rate, kLimit, kLimit * 0.1);
}

TEST(TunnelLogin, RefusedLoginEndsRunWithTheServersText) {
  test::DevServer server(KYR_DEVSERVER_BINARY, nlohmann::json::object(),
                         test::DevServerOptions{.tunnel = true,
                                                .tunnel_token = kToken,
                                                .extra_args = {"--refuse-login", "your plan has expired"}});
  // No proxies are needed, since the run is to end at the login.
  auto created = service::NewService({}, {}, "", clientConf(server));
  ASSERT_TRUE(created.has_value());
  auto service = *created;
  // A login that is not refused would run for ever; end it instead of hanging the suite.
  std::jthread watchdog([service](std::stop_token stop) {
    // 300 waits of 100 ms give the login 30 seconds. The token is tested again afterwards, so
    // Close() is called only when the time has run out.
    for (int i = 0; i < 300 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    if (!stop.stop_requested()) service->Close();
  });
  auto result = service->RunBlocking(1);
  // Lets the watchdog finish within one wait; its destructor joins it when the test returns.
  watchdog.request_stop();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "your plan has expired");
}

}  // namespace
}  // namespace kyr::engine
