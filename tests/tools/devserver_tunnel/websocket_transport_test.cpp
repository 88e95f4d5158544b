// Both sides of the WebSocket transport over an in-memory pair: the client's text frames carry
// arbitrary bytes in every frame-length form, and the server reads them as one byte stream.
#include <gtest/gtest.h>

#include "engine/net/conn_util.h"
#include "engine/net/websocket_conn.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::engine::net {
namespace {

struct Accepted {
  std::optional<Result<ConnPtr>> conn;
};

asio::awaitable<void> acceptInto(ConnPtr raw, std::string path, std::shared_ptr<Accepted> out) {
  out->conn = co_await AcceptWebSocketConn(std::move(raw), std::move(path));
}

// The server side ends its accept after the client saw the answer; give it the moment.
asio::awaitable<void> waitAccepted(std::shared_ptr<Accepted> accepted) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 200 && !accepted->conn; ++i) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(kUseTuple);
  }
}

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + size) % 256);
  return out;
}

asio::awaitable<void> exchange(ConnPtr client_raw, ConnPtr server_raw) {
  auto accepted = std::make_shared<Accepted>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, acceptInto(server_raw, std::string(kWebSocketPath), accepted), asio::detached);
  auto client = co_await NewWebSocketClientConn(client_raw, "tunnel.test:7000", std::string(kWebSocketPath));
  CO_ASSERT_TRUE(client.has_value());
  co_await waitAccepted(accepted);
  CO_ASSERT_TRUE(accepted->conn.has_value() && accepted->conn->has_value());
  ConnPtr server = **accepted->conn;

  // 7-bit, 16-bit and 64-bit payload lengths and their edges; each Write is one frame.
  std::string sent;
  for (std::size_t size : {1, 125, 126, 65535, 65536, 200000}) {
    auto message = pattern(size);
    CO_ASSERT_TRUE(co_await WriteAll(**client, message));
    sent += message;
  }
  // Small reads cut through frame headers at every position.
  std::string got;
  std::array<std::byte, 61> buf;
  while (got.size() < sent.size()) {
    auto n = co_await server->Read(buf);
    CO_ASSERT_TRUE(n.has_value());
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_TRUE(got == sent);

  auto answer = pattern(70000);
  CO_ASSERT_TRUE(co_await WriteAll(*server, answer));
  std::string back(answer.size(), '\0');
  CO_ASSERT_TRUE(co_await ReadFull(**client, std::as_writable_bytes(std::span(back))));
  EXPECT_TRUE(back == answer);

  (void)(*client)->Close();
  auto end = co_await server->Read(buf);
  CO_ASSERT_FALSE(end.has_value());
}

TEST(WebSocketTransport, TextFramesCarryAnyBytesBothWays) {
  asio::io_context ioc;
  auto [client, server] = test::MakeStreamPair(ioc.get_executor());
  test::RunCoroutine(ioc, exchange(client, server));
}

asio::awaitable<void> refuseOtherPath(ConnPtr client_raw, ConnPtr server_raw) {
  auto accepted = std::make_shared<Accepted>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, acceptInto(server_raw, std::string(kWebSocketPath), accepted), asio::detached);
  auto client = co_await NewWebSocketClientConn(client_raw, "tunnel.test:7000", "/elsewhere");
  CO_ASSERT_FALSE(client.has_value());
  co_await waitAccepted(accepted);
  CO_ASSERT_TRUE(accepted->conn.has_value());
  CO_ASSERT_FALSE(accepted->conn->has_value());
  EXPECT_EQ(accepted->conn->error().Text(), "websocket: unexpected request GET /elsewhere");
}

TEST(WebSocketTransport, ServerAnswersOtherPathsWithNotFound) {
  asio::io_context ioc;
  auto [client, server] = test::MakeStreamPair(ioc.get_executor());
  test::RunCoroutine(ioc, refuseOtherPath(client, server));
}

}  // namespace
}  // namespace kyr::engine::net
