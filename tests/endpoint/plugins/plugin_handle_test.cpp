// Work connections through the endpoint plug-ins: the extra bytes first, the connection limiter
// on every connection, the external plug-in's counting, and Close releasing everything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpoint/plugins/end2end_plugin.h"
#include "endpoint/plugins/http_plugin.h"
#include "endpoint/plugins/server_plugin.h"
#include "endpoint/plugins/tls_plugin.h"
#include "endpoint_plugin_fixture.h"
#include "engine/net/conn_util.h"
#include "engine/net/dial.h"
#include "support/http_test_client.h"
#include "support/run_coroutine.h"

namespace kyr::endpoint::plugins {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kFileRequest = "GET /a.txt HTTP/1.1\r\nHost: files.example\r\n\r\n";

class PluginHandleTest : public EndpointPluginTest {
 protected:
  PluginPtr HttpPlugin() {
    auto created = NewHttpPlugin(*runtime_, ConfigParams(FilesConfig()));
    EXPECT_TRUE(created) << created.error().Text();
    return Keep(*created);
  }

  PluginPtr End2EndPlugin() {
    PluginEnd2End config;
    config.Endpoints = FilesConfig().Endpoints;
    config.CertConfig = {{"provider", "ssl"}, {"certDir", (dir_.Path() / "certs").string()}};
    auto created = NewEnd2EndPlugin(*runtime_, ConfigParams(config));
    EXPECT_TRUE(created) << created.error().Text();
    return Keep(*created);
  }

  // An external server that echoes every byte, and the plug-in that leads to it.
  PluginPtr ExternalPlugin() {
    echo_ = std::make_unique<test::TcpTestServer>(ioc_.get_executor(), [](engine::ConnPtr c) -> asio::awaitable<void> {
      std::array<std::byte, 4096> buf;
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n || !co_await c->Write(std::span(buf.data(), *n))) break;
      }
      (void)c->Close();
    });
    PluginEnd2EndExternal config;
    config.CertConfig = {{"address", "tls://" + echo_->Address() + "/ignored/path"}};
    auto created = NewTlsPlugin(*runtime_, ConfigParams(config));
    EXPECT_TRUE(created) << created.error().Text();
    return Keep(*created);
  }

  std::string Exchange(engine::Conn& conn, std::string_view send, std::size_t want) {
    return test::RunCoroutine(ioc_, [&]() -> asio::awaitable<std::string> {
      if (!send.empty()) EXPECT_TRUE(co_await engine::net::WriteAll(conn, send));
      std::string got(want, '\0');
      auto read = co_await engine::net::ReadFull(conn, std::as_writable_bytes(std::span(got)));
      EXPECT_TRUE(read) << read.error().Text();
      co_return got;
    }());
  }

  test::HttpTestResponse Receive(test::HttpTestClient& client, std::string_view send = {}) {
    return test::RunCoroutine(ioc_, [&]() -> asio::awaitable<test::HttpTestResponse> {
      if (!send.empty()) EXPECT_TRUE(co_await client.Send(send));
      auto r = co_await client.Receive();
      EXPECT_TRUE(r) << r.error().Text();
      co_return r ? *r : test::HttpTestResponse{};
    }());
  }

  void Stop() {
    if (echo_) echo_->Stop();
  }

  std::unique_ptr<test::TcpTestServer> echo_;
};

TEST_F(PluginHandleTest, ExtraBytesReachTheLocalSideBeforeTheClientsBytes) {
  {
    // The server reads the extra bytes as the start of the client's stream.
    test::HttpTestClient client(Connect(HttpPlugin(), kFileRequest));
    auto first = Receive(client);
    EXPECT_EQ(first.body, "alpha");
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(Receive(client, kFileRequest).body, "alpha");
    (void)client.Conn().Close();
    EXPECT_TRUE(WaitFor([&] { return connections_->Alive() == 0; }));
  }
  {
    auto client = Connect(ExternalPlugin(), "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n");
    EXPECT_EQ(Exchange(*client, "hello", 37), "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\nhello");
    // Closing the external plug-in leaves its connections be; the client ends this one.
    (void)client->Close();
    EXPECT_TRUE(WaitFor([&] { return connections_->Alive() == 0; }));
  }
  Stop();
  Finish();
}

// Every plug-in asks the limiter once its local side is there; a refusal closes the public
// connection at once, logs nothing and holds no slot.
TEST_F(PluginHandleTest, LimiterRefusalClosesBothSidesAndHoldsNoSlot) {
  connections_ = std::make_unique<usage::ConnectionLimiter>(1000, 1);
  const std::function<PluginPtr()> makers[] = {[this] { return HttpPlugin(); }, [this] { return End2EndPlugin(); },
                                               [this] { return ExternalPlugin(); }};
  for (const auto& make : makers) {
    auto plugin = make();
    auto admitted = Connect(plugin);
    ASSERT_TRUE(WaitFor([&] { return connections_->Alive() == 1; })) << plugin->Name();
    const auto lines_before = log_.Lines().size();
    auto refused = Connect(plugin);
    EXPECT_TRUE(Closed(*refused)) << plugin->Name();
    EXPECT_EQ(log_.Lines().size(), lines_before) << testing::PrintToString(log_.Lines());
    EXPECT_EQ(connections_->Alive(), 1);
    (void)admitted->Close();
    EXPECT_TRUE(WaitFor([&] { return connections_->Alive() == 0; }))
        << plugin->Name() << " kept the slot of a closed connection";
    if (echo_) echo_->Stop();
  }
  Finish();
}

TEST_F(PluginHandleTest, ExternalPluginCountsBothDirections) {
  auto client = Connect(ExternalPlugin());
  const std::string payload(100000, 'x');
  EXPECT_EQ(Exchange(*client, payload, payload.size()), payload);
  (void)client->Close();
  EXPECT_TRUE(WaitFor([&] { return connections_->Alive() == 0; }));
  Stop();
  Finish();
  EXPECT_EQ(statistics_.GetStatistics(), (usage::TrafficTotals{.in = 100000, .out = 100000}));
  EXPECT_EQ(connections_->Alive(), 0);
}

TEST_F(PluginHandleTest, ServerPluginsDoNotCountTheConnectionItself) {
  // Only the router's metering counts; a second count here would charge the user twice.
  test::HttpTestClient client(Connect(HttpPlugin()));
  auto r = Receive(client, kFileRequest);
  EXPECT_EQ(r.body, "alpha");
  auto counted = statistics_.GetStatistics();
  EXPECT_GT(counted.out, 0);
  EXPECT_LT(counted.out, 1000) << "response bytes counted more than once";
  Finish();
}

TEST_F(PluginHandleTest, LoopbackListenerServesTheSameRouter) {
  auto plugin = End2EndPlugin();
  const auto& address = std::dynamic_pointer_cast<ServerPlugin>(plugin)->LocalAddress();
  auto served = Connect(plugin);
  auto tcp = test::RunCoroutine(ioc_, engine::net::DialContext(address, {}));
  ASSERT_TRUE(tcp);
  // Close ends connections from both sides, in a handshake or not.
  EXPECT_TRUE(plugin->Close());
  EXPECT_TRUE(Closed(**tcp));
  EXPECT_TRUE(Closed(*served));
  // A work connection after Close is refused and said so.
  auto late = Connect(plugin);
  EXPECT_TRUE(Closed(*late));
  EXPECT_EQ(log_.Matching("[E] connect to local service [" + address + "] error:").size(), 1u);
  (void)(*tcp)->Close();
  Finish();
}

TEST_F(PluginHandleTest, CloseEndsServedConnectionsAndTheListener) {
  auto plugin = HttpPlugin();
  const auto address = std::dynamic_pointer_cast<ServerPlugin>(plugin)->LocalAddress();
  test::HttpTestClient work(Connect(plugin));
  EXPECT_EQ(Receive(work, kFileRequest).body, "alpha");
  auto tcp = test::RunCoroutine(ioc_, engine::net::DialContext(address, {}));
  ASSERT_TRUE(tcp);
  test::HttpTestClient local(*tcp);
  EXPECT_EQ(Receive(local, kFileRequest).body, "alpha");
  // Half a request: the server waits for the rest until Close.
  auto half = Connect(plugin);
  ASSERT_TRUE(test::RunCoroutine(ioc_, engine::net::WriteAll(*half, "GET /a.txt HTTP/1.1\r\n")));
  EXPECT_TRUE(plugin->Close());
  EXPECT_TRUE(plugin->Close());
  EXPECT_TRUE(Closed(work.Conn()));
  EXPECT_TRUE(Closed(local.Conn()));
  EXPECT_TRUE(Closed(*half));
  EXPECT_FALSE(test::RunCoroutine(ioc_, engine::net::DialContext(address, {}))) << "the listener is still open";
  (void)local.Conn().Close();
  Finish();
  EXPECT_EQ(connections_->Alive(), 0);
}

}  // namespace
}  // namespace kyr::endpoint::plugins
