// Serves a small fixed response on 127.0.0.1:<port> for wrk, in one of two modes:
//   kyr  - the endpoint HTTP server with a handler that writes the body;
//   bare - the reference: reads until a blank line and writes a canned response, no parsing.
// Usage: endpoint_http_bench_server kyr|bare <port> [threads]
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/http/server.h"

namespace {

using namespace kyr;
namespace bhttp = boost::beast::http;

constexpr std::string_view kBody = "hello from the bench server\n";

// The socket moves into the coroutine's frame, so each return below also closes the connection.
// The response is built once, at the first session, and shared by all later ones; its
// Content-Length comes out as 28, the newline included.
asio::awaitable<void> bareSession(asio::ip::tcp::socket socket) {
  static const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                      std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
  std::string buf;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kUseTuple);
    if (ec) co_return;
    buf.append(chunk, n);
    std::size_t end;
    // A head may arrive in pieces or several in one read. An unfinished head stays in buf until
    // the next chunk completes it; with two heads in buf, the loop answers twice, in order, before
    // reading again. The + 4 drops the blank line's "\r\n\r\n" along with the head.
    while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
      buf.erase(0, end + 4);
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(response), kUseTuple);
      if (wec) co_return;
    }
  }
}

asio::awaitable<void> bareAccept(asio::ip::tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true));
    // Each session is spawned apart, so a slow client does not hold up the next accept.
    asio::co_spawn(acceptor.get_executor(), bareSession(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: endpoint_http_bench_server kyr|bare <port> [threads]\n";
    return 2;
  }
  std::string mode = argv[1];
  auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  asio::io_context ioc(threads);
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), port});
  // Declared outside the branch so that the server stays alive while ioc.run() serves; it stays
  // null in bare mode.
  std::shared_ptr<endpoint::http::Server> server;
  if (mode == "bare") {
    asio::co_spawn(ioc, bareAccept(std::move(acceptor)), asio::detached);
  } else {
    server = endpoint::http::Server::Make(endpoint::http::HandlerFunc(
        [](endpoint::http::Request&, endpoint::http::ResponseWriter& w) -> asio::awaitable<void> {
          w.Header().set(bhttp::field::content_type, "text/plain");
          co_await w.WriteString(kBody);
        }));
    asio::co_spawn(ioc, server->Serve(std::move(acceptor)), asio::detached);
  }
  std::vector<std::thread> pool;
  // Counts from 1 because the main thread runs the context too: 4 threads means 3 in the pool, and
  // 1 or less means none.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}
