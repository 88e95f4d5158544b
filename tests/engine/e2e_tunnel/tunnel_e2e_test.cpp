#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/config/client_common_conf.h"
#include "engine/config/proxy_conf.h"
#include "engine/service/service.h"
#include "support/devserver_fixture.h"
#include "support/tcp_test_server.h"

namespace kyr::engine {
namespace {

using namespace std::chrono_literals;
constexpr const char* kToken = "e2e-tunnel-token";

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
    auto w = co_await conn->Write(std::span<const std::byte>(buf.data(), *n));
    if (!w) break;
  }
  conn->Close();
}

// A local echo service on its own thread, the LAN service behind the proxy.
struct EchoService {
  asio::io_context ioc;
  test::TcpTestServer server{ioc.get_executor(), echo};
  std::jthread thread;
  EchoService() {
    thread = std::jthread([this] {
      auto guard = asio::make_work_guard(ioc);
      ioc.run();
    });
  }
  ~EchoService() {
    server.Stop();
    ioc.stop();
  }
};

// True when `payload` comes back unchanged from the public port within the deadline; the
// proxy may still be registering, so refused or cut connections are retried.
bool echoesThrough(unsigned short port, const std::string& payload, std::chrono::seconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      asio::io_context ioc;
      asio::ip::tcp::socket socket(ioc);
      socket.connect({asio::ip::make_address("127.0.0.1"), port});
      asio::write(socket, asio::buffer(payload));
      std::string got(payload.size(), '\0');
      asio::read(socket, asio::buffer(got));
      if (got == payload) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

config::ClientCommonConf clientConf(const test::DevServer& server) {
  auto cfg = config::GetDefaultClientConf();
  cfg.ServerAddr = "127.0.0.1";
  cfg.ServerPort = server.TunnelPort();
  cfg.Token = kToken;
  cfg.TLSEnable = true;
  cfg.TLSTrustedCaFile = server.CaFile().string();
  cfg.LoginFailExit = true;
  return cfg;
}

std::shared_ptr<const config::ProxyConf> tcpProxy(const std::string& name, unsigned short local_port,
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

class TunnelEndToEnd : public ::testing::Test {
 protected:
  void startService(config::ProxyConfMap proxies) {
    auto created = service::NewService(std::move(proxies), {}, "", clientConf(server_));
    ASSERT_TRUE(created.has_value());
    service_ = *created;
    runner_ = std::jthread([this] { run_result_ = service_->RunBlocking(2); });
  }
  void TearDown() override {
    if (service_) service_->Close();
    if (runner_.joinable()) runner_.join();
  }

  test::DevServer server_{KYR_DEVSERVER_BINARY, nlohmann::json::object(),
                          test::DevServerOptions{.tunnel = true, .tunnel_token = kToken}};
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
  const Layer layers[] = {{"plain", false, false}, {"enc", true, false}, {"zip", false, true}, {"both", true, true}};
  config::ProxyConfMap proxies;
  std::map<std::string, unsigned short> ports;
  for (const auto& layer : layers) {
    ports[layer.name] = freePort();
    proxies[layer.name] = tcpProxy(layer.name, echo_.server.Port(), ports[layer.name], layer.encrypt, layer.compress);
  }
  startService(proxies);

  std::string payload(300 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) % 251);
  for (const auto& [name, port] : ports) EXPECT_TRUE(echoesThrough(port, payload, 20s)) << name;
  std::string run_id = service_->RunID();
  ASSERT_FALSE(run_id.empty());

  server_.Restart();
  for (const auto& [name, port] : ports) EXPECT_TRUE(echoesThrough(port, payload, 30s)) << name << " after restart";
  EXPECT_EQ(service_->RunID(), run_id);
  bool offered_previous_run_id = false;
  for (const auto& frame : server_.TunnelFrames()) {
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
  ASSERT_TRUE(service_
                  ->ReloadConf({{"kept", tcpProxy("kept", echo_.server.Port(), kept_port, false, false)},
                                {"added", tcpProxy("added", echo_.server.Port(), added_port, true, true)}},
                               {})
                  .has_value());
  EXPECT_TRUE(echoesThrough(added_port, "after reload", 20s));
  EXPECT_TRUE(echoesThrough(kept_port, "still here", 5s));
  EXPECT_FALSE(echoesThrough(gone_port, "gone", 2s));
  EXPECT_EQ(service_->RunID(), run_id);
  int kept_registrations = 0;
  for (const auto& frame : server_.TunnelFrames()) {
    if (frame.value("kind", "") == "NewProxy" && frame["body"].value("proxy_name", "") == "kept") ++kept_registrations;
  }
  EXPECT_EQ(kept_registrations, 1);
}

TEST(TunnelLogin, RefusedLoginEndsRunWithTheServersText) {
  test::DevServer server(KYR_DEVSERVER_BINARY, nlohmann::json::object(),
                         test::DevServerOptions{.tunnel = true,
                                                .tunnel_token = kToken,
                                                .extra_args = {"--refuse-login", "your plan has expired"}});
  auto created = service::NewService({}, {}, "", clientConf(server));
  ASSERT_TRUE(created.has_value());
  auto service = *created;
  // A login that is not refused would run for ever; end it instead of hanging the suite.
  std::jthread watchdog([service](std::stop_token stop) {
    for (int i = 0; i < 300 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    if (!stop.stop_requested()) service->Close();
  });
  auto result = service->RunBlocking(1);
  watchdog.request_stop();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "your plan has expired");
}

}  // namespace
}  // namespace kyr::engine
