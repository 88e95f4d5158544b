// Serves on 127.0.0.1:<port> over TLS, with HTTP/2 where the client agrees on "h2" (else
// HTTP/1.1), the reverse proxy to <url>; the certificate is the files-mode pair in <cert-dir>,
// generated there on the first start.
// Usage: http2_bench_server <port> <url> <cert-dir> [threads]
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/certs/ssl_certs.h"
#include "endpoint/http2/negotiated_server.h"
#include "endpoint/reverse_proxy/reverse_proxy.h"
#include "engine/io/tcp_conn.h"
// From tests/: the files-mode configuration with "h2" offered, as the tests use it.
#include "endpoint/http2/alpn_offer.h"

namespace {

using namespace kyr;
using endpoint::http2::test::AcceptWithProtocol;

asio::awaitable<void> serveOne(std::shared_ptr<endpoint::http2::NegotiatedServer> server,
                               endpoint::certs::TLSServerConfigPtr config, engine::ConnPtr conn) {
  if (auto accepted = co_await AcceptWithProtocol(config, std::move(conn)))
    co_await server->ServeConn(accepted->conn, accepted->protocol);
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor acceptor,
                                 std::shared_ptr<endpoint::http2::NegotiatedServer> server,
                                 endpoint::certs::TLSServerConfigPtr config) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serveOne(server, config, engine::TcpConn::Make(std::move(socket))),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: http2_bench_server <port> <url> <cert-dir> [threads]\n";
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  auto config = endpoint::certs::GetSslTLSConfig(argv[3], "");
  if (!config) {
    std::cerr << config.error().Text() << "\n";
    return 1;
  }
  endpoint::http2::test::OfferHttp2(*config);
  endpoint::reverse_proxy::ReverseProxyOptions options;
  // Streams that h2load leaves open at the end of a run are cancelled, and so are their
  // requests to the service: nothing to report.
  options.error_log = [](std::string_view) {};
  auto proxy = endpoint::reverse_proxy::GetReverseProxy(argv[2], std::move(options));
  if (!proxy) {
    std::cerr << proxy.error().Text() << "\n";
    return 1;
  }
  auto server = endpoint::http2::NegotiatedServer::Make(*proxy);
  asio::io_context ioc(threads);
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), port});
  asio::co_spawn(ioc, acceptLoop(std::move(acceptor), server, *config), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}
