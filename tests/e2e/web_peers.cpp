/*
 * Runs a small HTTP/1.1 service and a matching client on the loopback interface. The service
 * accepts connections in one coroutine and answers each connection in another, all on a single
 * background thread that runs `io_`, so the handler is never entered twice at once. The client
 * makes blocking calls on the caller's thread and keeps one socket, plain or under TLS, for its
 * whole life. It never reconnects, so an error from a request means that this very connection
 * stopped working.
 */
#include "web_peers.h"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>

namespace kyr::test {

namespace bhttp = boost::beast::http;

// Port 0 lets the system pick a free port, and the acceptor already listens when the constructor
// ends, so a client may connect at once. The accept loop is spawned before the thread starts,
// because `io_.run()` returns as soon as it has no work.
LanWebService::LanWebService(Handler handler)
    : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
      handler_(std::make_shared<Handler>(std::move(handler))) {
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

LanWebService::~LanWebService() {
  // Stopping does not wait for open connections. The join has to come before the members go, since
  // the thread still uses `io_`; suspended `serve` coroutines are destroyed with `io_`, and each
  // holds its own share of the handler.
  io_.stop();
  thread_.join();
}

std::string LanWebService::Url() const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

WebResponse LanWebService::Reply(unsigned status, std::string body) {
  WebResponse response{static_cast<bhttp::status>(status), 11};
  response.set(bhttp::field::content_type, "text/plain");
  response.body() = std::move(body);
  return response;
}

asio::awaitable<void> LanWebService::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
    if (ec) co_return;
    asio::co_spawn(io_, serve(std::move(socket), handler_), asio::detached);
  }
}

asio::awaitable<void> LanWebService::serve(asio::ip::tcp::socket socket, std::shared_ptr<Handler> handler) {
  // Lives as long as the connection: a read may take in bytes of the next request, and they must
  // still be there on the next round.
  boost::beast::flat_buffer buffer;
  for (;;) {
    WebRequest request;
    auto [read_ec, read_n] = co_await bhttp::async_read(socket, buffer, request, kUseTuple);
    if (read_ec) co_return;
    WebResponse response = (*handler)(request);
    response.keep_alive(request.keep_alive());
    // Sets Content-Length from the body, without which a client on a kept connection could not
    // tell where the answer ends.
    response.prepare_payload();
    auto [write_ec, write_n] = co_await bhttp::async_write(socket, response, kUseTuple);
    if (write_ec || !request.keep_alive()) co_return;
  }
}

Result<std::unique_ptr<KeptConnection>> KeptConnection::Plain(unsigned short port) {
  // `stream_` cannot be built without a TLS context, so a plain connection gets one too and then
  // talks straight to the TCP socket below it.
  std::unique_ptr<KeptConnection> conn(new KeptConnection(false, asio::ssl::context(asio::ssl::context::tls_client)));
  boost::system::error_code ec;
  conn->stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return Fail(ec);
  return conn;
}

Result<std::unique_ptr<KeptConnection>> KeptConnection::Tls(unsigned short port, const std::string& server_name,
                                                            const std::string& ca_file) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.load_verify_file(ca_file, ec);
  if (ec) return Fail("loading " + ca_file + ": " + ec.message());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  std::unique_ptr<KeptConnection> conn(new KeptConnection(true, std::move(ctx)));
  // The name check and the SNI name must both be in place before the handshake, which is when they
  // are used.
  conn->stream_.set_verify_callback(asio::ssl::host_name_verification(server_name));
  SSL_set_tlsext_host_name(conn->stream_.native_handle(), server_name.c_str());
  conn->stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return Fail(ec);
  conn->stream_.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return Fail("TLS handshake: " + ec.message());
  return conn;
}

// An HTTP error status such as 502 is still a successful result here; only a failed write or read
// gives an error. `buffer_` carries surplus bytes over to the next call.
Result<WebReply> KeptConnection::Get(const std::string& host, const std::string& target) {
  WebRequest request{bhttp::verb::get, target, 11};
  request.set(bhttp::field::host, host);
  request.keep_alive(true);
  bhttp::response<bhttp::string_body> response;
  boost::system::error_code ec;
  if (tls_) {
    bhttp::write(stream_, request, ec);
    if (!ec) bhttp::read(stream_, buffer_, response, ec);
  } else {
    bhttp::write(stream_.next_layer(), request, ec);
    if (!ec) bhttp::read(stream_.next_layer(), buffer_, response, ec);
  }
  if (ec) return Fail(ec);
  return WebReply{response.result_int(), response.body()};
}

}  // namespace kyr::test
