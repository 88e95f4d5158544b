// "unix_domain_socket" against a local echo service on a Unix-domain socket.
#include "endpoint/builtin_plugins/unix_socket_plugin.h"

#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::endpoint::builtin_plugins {
namespace {

using local = asio::local::stream_protocol;

// Echoes every byte back on each connection until the client hangs up.
asio::awaitable<void> echo(local::socket socket) {
  // The socket was passed by value, so this coroutine's frame owns it and returning on an error
  // closes the connection.
  char buf[1024];
  for (;;) {
    // End of stream also arrives in `ec`, so a client's hang-up leaves through the same exit as a
    // read failure.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) co_return;
    // A read may deliver fewer bytes than the buffer holds, so just the first `n` go back;
    // `async_write` repeats until they are sent or an error occurs.
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf, n), kUseTuple);
    if (wec) co_return;
  }
}

// Shares ownership of the acceptor, so it stays alive while an accept is pending. The loop ends on
// the first accept error, which `StopEcho` provokes by closing the acceptor.
asio::awaitable<void> acceptLoop(std::shared_ptr<local::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
    if (ec) co_return;
    // Each connection gets its own coroutine, so an open client does not hold up the next accept.
    asio::co_spawn(acceptor->get_executor(), echo(std::move(socket)), asio::detached);
  }
}

class UnixSocketPluginTest : public PluginTest {
 protected:
  std::string StartEcho() {
    std::string path = (dir_.Path() / "echo.sock").string();
    // This constructor opens, binds and listens, so the path can be connected to as soon as
    // `StartEcho` returns, even before the accept loop has run.
    acceptor_ = std::make_shared<local::acceptor>(ioc_, local::endpoint(path));
    asio::co_spawn(ioc_, acceptLoop(acceptor_), asio::detached);
    return path;
  }
  void StopEcho() {
    // The `error_code` overload keeps `close` from throwing. Closing affects the pending accept;
    // connections already echoing go on.
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
  std::shared_ptr<local::acceptor> acceptor_;
};

std::vector<std::byte> bytesOf(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

// Returns fewer than `n` bytes when a read fails, which the tests use to detect a closed
// connection.
asio::awaitable<std::string> readExactly(engine::Conn& conn, std::size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    // The size is capped at what is still missing: with `n` at 37 and 32 bytes in hand, the next
    // read asks for 5.
    auto got = co_await conn.Read(std::as_writable_bytes(std::span(buf, std::min(sizeof buf, n - out.size()))));
    if (!got) break;
    out.append(buf, *got);
  }
  co_return out;
}

TEST_F(UnixSocketPluginTest, ExtraBytesGoFirstThenTheStreamsAreJoined) {
  auto plugin = Keep(*NewUnixDomainSocketPlugin({{"plugin_unix_path", StartEcho()}}));
  auto [client, served] = test::MakeStreamPair(ioc_.get_executor());
  bool handled = false;
  asio::co_spawn(ioc_, plugin->Handle(served, served, bytesOf("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n")),
                 [&](std::exception_ptr) { handled = true; });
  auto echoed = test::RunCoroutine(ioc_, [&, client = client]() -> asio::awaitable<std::string> {
    (void)co_await client->Write(bytesOf("hello"));
    // 32 bytes of PROXY line, counting its CRLF, plus the 5 of "hello".
    co_return co_await readExactly(*client, 37);
  }());
  EXPECT_EQ(echoed, "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\nhello");
  // The client hanging up ends the join.
  (void)client->Close();
  test::RunCoroutine(ioc_, [&]() -> asio::awaitable<void> {
    while (!handled) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }());
  StopEcho();
  Finish();
}

TEST_F(UnixSocketPluginTest, CloseEndsJoinedConnections) {
  auto plugin = Keep(*NewUnixDomainSocketPlugin({{"plugin_unix_path", StartEcho()}}));
  auto [client, served] = test::MakeStreamPair(ioc_.get_executor());
  bool handled = false;
  asio::co_spawn(ioc_, plugin->Handle(served, served, {}), [&](std::exception_ptr) { handled = true; });
  auto echoed = test::RunCoroutine(ioc_, [&, client = client]() -> asio::awaitable<std::string> {
    (void)co_await client->Write(bytesOf("ping"));
    co_return co_await readExactly(*client, 4);
  }());
  EXPECT_EQ(echoed, "ping");
  // The client is still open here, and `StopEcho` closes just the acceptor, so the end of the join
  // has to come from `Close`.
  EXPECT_TRUE(plugin->Close());
  StopEcho();
  Finish();
  EXPECT_TRUE(handled);
  // Later work connections are closed at once.
  auto [late_client, late_served] = test::MakeStreamPair(ioc_.get_executor());
  test::RunCoroutine(ioc_, plugin->Handle(late_served, late_served, {}));
  EXPECT_TRUE(test::RunCoroutine(ioc_, readExactly(*late_client, 1)).empty());
}

TEST_F(UnixSocketPluginTest, MissingSocketClosesTheWorkConnection) {
  auto plugin = Keep(*NewUnixDomainSocketPlugin({{"plugin_unix_path", (dir_.Path() / "absent.sock").string()}}));
  auto [client, served] = test::MakeStreamPair(ioc_.get_executor());
  // No echo service was started, so the connect to the path fails; the empty read below also shows
  // that the extra bytes are not sent back to the client.
  test::RunCoroutine(ioc_, plugin->Handle(served, served, bytesOf("extra")));
  EXPECT_TRUE(test::RunCoroutine(ioc_, readExactly(*client, 1)).empty());
  Finish();
}

}  // namespace
}  // namespace kyr::endpoint::builtin_plugins
