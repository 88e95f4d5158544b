// Serves on 127.0.0.1:<port>, for wrk and curl, one of:
//   service          - a small HTTP service answering a fixed body (the LAN service);
//   proxy <url>      - the reverse proxy to <url> behind the endpoint HTTP server;
//   files <dir>      - the file browser over <dir> behind the endpoint HTTP server.
// Usage: endpoint_web_bench_server service|proxy|files <port> [url|dir] [threads]
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/file_browser/file_browser.h"
#include "endpoint/http/server.h"
#include "endpoint/reverse_proxy/reverse_proxy.h"
#include "engine/io/tcp_conn.h"

namespace {

using namespace kyr;
namespace bhttp = boost::beast::http;

constexpr std::string_view kBody = "hello from the LAN service\n";

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<endpoint::http::Server> server) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), server->ServeConn(engine::TcpConn::Make(std::move(socket))),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: endpoint_web_bench_server service|proxy|files <port> [url|dir] [threads]\n";
    return 2;
  }
  std::string mode = argv[1];
  auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  endpoint::http::HandlerPtr handler;
  if (mode == "service") {
    handler = endpoint::http::HandlerFunc(
        [](endpoint::http::Request& req, endpoint::http::ResponseWriter& w) -> asio::awaitable<void> {
          // Uploads are read and dropped; "/big" streams 1 GiB of zeros without a length.
          std::vector<std::byte> buf(64 * 1024);
          for (;;) {
            auto n = co_await req.body->Read(buf);
            if (!n || *n == 0) break;
          }
          w.Header().set(bhttp::field::content_type, "text/plain");
          if (req.Path() != "/big") {
            co_await w.WriteString(kBody);
            co_return;
          }
          std::fill(buf.begin(), buf.end(), std::byte{0});
          for (std::size_t sent = 0; sent < (std::size_t{1} << 30); sent += buf.size())
            if (!co_await w.Write(buf)) co_return;
        });
  } else if (mode == "proxy" && argc > 3) {
    auto proxy = endpoint::reverse_proxy::GetReverseProxy(argv[3], {});
    if (!proxy) {
      std::cerr << proxy.error().Text() << "\n";
      return 1;
    }
    handler = *proxy;
  } else if (mode == "files" && argc > 3) {
    handler = endpoint::file_browser::NewHandlerWithMiddleware(argv[3]);
  } else {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  asio::io_context ioc(threads);
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), port});
  auto server = endpoint::http::Server::Make(handler);
  asio::co_spawn(ioc, acceptLoop(std::move(acceptor), server), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}
