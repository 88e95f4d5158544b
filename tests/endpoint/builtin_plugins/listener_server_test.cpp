// The server side shared by the HTTP plug-ins: work connections through the plug-in Listener
// into the in-process server, and Close ending all of it.
#include "endpoint/builtin_plugins/listener_server.h"

#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "support/http_test_client.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::endpoint::builtin_plugins {
namespace {

std::vector<std::byte> bytesOf(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

http::HandlerPtr pathEcho() {
  return http::HandlerFunc([](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    co_await http::WriteResponse(w, req.Target());
  });
}

class ListenerServerTest : public PluginTest {
 protected:
  // A client whose connection was handed to `server` (as the stream and the connection).
  test::HttpTestClient Connect(ListenerServer& server, std::string_view extra = {}) {
    auto [client, served] = test::MakeStreamPair(ioc_.get_executor());
    test::RunCoroutine(ioc_, server.Handle(served, served, bytesOf(extra)));
    return test::HttpTestClient(client);
  }

  test::HttpTestResponse Get(test::HttpTestClient& client, const std::string& path) {
    return test::RunCoroutine(ioc_, [&]() -> asio::awaitable<test::HttpTestResponse> {
      EXPECT_TRUE(co_await client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto r = co_await client.Receive();
      EXPECT_TRUE(r) << r.error().Text();
      co_return r ? *r : test::HttpTestResponse{};
    }());
  }

  // True when the server's side of `client` has been closed (throws when it stays open).
  bool Closed(test::HttpTestClient& client) {
    return test::RunCoroutine(
        ioc_,
        [&]() -> asio::awaitable<bool> {
          std::byte b[1];
          auto n = co_await client.Conn().Read(b);
          co_return !n && engine::IsEndOfStream(n.error());
        }(),
        std::chrono::seconds(5));
  }
};

TEST_F(ListenerServerTest, ExtraBytesReachTheServerBeforeTheClientsBytes) {
  ListenerServer server(pathEcho(), {});
  // What the engine puts in front is read as if the client had sent it first.
  auto client = Connect(server, "GET /from-extra HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = test::RunCoroutine(ioc_, client.Receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "/from-extra");
  EXPECT_EQ(Get(client, "/second").body, "/second");
  EXPECT_TRUE(server.Close());
  EXPECT_TRUE(Closed(client));
  Finish();
}

TEST_F(ListenerServerTest, CloseEndsServedConnectionsAndRefusesLaterOnes) {
  ListenerServer server(pathEcho(), {});
  auto idle = Connect(server);
  auto served = Connect(server);
  EXPECT_EQ(Get(served, "/a").status, 200u);
  // One more with half a request head: the server waits for the rest.
  auto half = Connect(server);
  ASSERT_TRUE(test::RunCoroutine(ioc_, half.Send("GET /b HTTP/1.1\r\n")));
  EXPECT_TRUE(server.Close());
  EXPECT_TRUE(server.Close());
  for (auto* c : {&idle, &served, &half}) EXPECT_TRUE(Closed(*c));
  // After Close the connection is closed without a byte read.
  auto late = Connect(server);
  EXPECT_TRUE(Closed(late));
  Finish();
}

TEST_F(ListenerServerTest, TLSClientThatNeverFinishesTheHandshakeIsDropped) {
  auto files = WriteCertFiles(dir_.Path());
  ListenerServer server(pathEcho(), {.tls = TLSConfig(files), .handshake_timeout = std::chrono::milliseconds(50)});
  auto silent = Connect(server);
  EXPECT_TRUE(Closed(silent));
  EXPECT_TRUE(server.Close());
  Finish();
}

TEST_F(ListenerServerTest, CloseEndsHandshakesInProgress) {
  auto files = WriteCertFiles(dir_.Path());
  // Only Close can end this handshake.
  ListenerServer server(pathEcho(), {.tls = TLSConfig(files), .handshake_timeout = std::chrono::hours(1)});
  auto silent = Connect(server);
  test::RunCoroutine(ioc_, [&]() -> asio::awaitable<void> {
    // Lets the accept loop take the connection into its handshake.
    for (int i = 0; i < 10; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }());
  EXPECT_TRUE(server.Close());
  EXPECT_TRUE(Closed(silent));
  Finish();
}

}  // namespace
}  // namespace kyr::endpoint::builtin_plugins
