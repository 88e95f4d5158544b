/*
 * Serves HTTPS with one coroutine per connection, all sharing a State held by shared_ptr. Listen
 * loads the certificate and binds the port, and Start begins the accept loop, which hands each
 * socket to serve. There the request is read, passed to the handler, logged, delayed if asked and
 * answered, until the connection ends. SetDown plays an outage by closing the acceptor and raising
 * a counter that open connections compare with their own copy.
 */
#include "devserver/https_server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>

namespace kyr::devserver {
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string HttpRequest::Query() const {
  auto mark = target.find('?');
  return mark == std::string::npos ? "" : target.substr(mark + 1);
}

// Works on lower-case names because serve lowers them while copying the fields. A missing header
// and an empty one look the same.
std::string HttpRequest::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

// Held by the accept loop and by each connection as well as the server, so a connection still
// running after the server is destroyed keeps a valid State.
struct HttpsServer::State {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor;
  tcp::endpoint endpoint;  // bound address, to listen there again after an outage
  HttpHandler handler;
  RequestLogger logger;
  // Touched on the acceptor's executor only.
  bool down = false;
  // Counts outages; a connection accepted before the latest one is not answered.
  std::atomic<std::uint64_t> outages{0};

  explicit State(asio::io_context& io) : acceptor(io) {}
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<HttpsServer::State> state, tcp::socket socket) {
  const std::uint64_t accepted_in = state->outages.load();
  asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), state->tls);
  // The deadline is set anew before each handshake, read, write and shutdown, so a silent peer
  // cannot hold the connection open forever.
  stream.next_layer().expires_after(std::chrono::seconds(10));
  auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
  if (hs_ec) co_return;

  // Lives outside the loop because a read may also take in the start of the next request; the
  // parser is new each time, as it handles a single message.
  beast::flat_buffer buffer;
  for (;;) {
    stream.next_layer().expires_after(std::chrono::minutes(2));
    http::request_parser<http::string_body> parser;
    // A body over 16 MiB makes the read fail, which ends the connection without a reply.
    parser.body_limit(16 * 1024 * 1024);
    auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (read_ec) co_return;
    if (state->outages.load() != accepted_in) co_return;
    auto& req = parser.get();

    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      // The cast to unsigned char is needed because tolower is undefined for negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers.emplace(std::move(name), std::string(field.value()));
    }
    request.body = req.body();

    HttpReply reply = state->handler(request);
    if (state->logger) state->logger(request, reply);
    if (reply.delay.count() > 0) {
      // Waits on a timer rather than blocking the thread, so other connections go on during a slow
      // reply.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(reply.delay);
      co_await timer.async_wait(kUseTuple);
    }

    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::server, "keloway-devserver");
    res.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    // Sets the content length from the body, so it has to follow the line that fills it.
    res.prepare_payload();
    stream.next_layer().expires_after(std::chrono::seconds(30));
    auto [write_ec, write_n] = co_await http::async_write(stream, res, kUseTuple);
    if (write_ec || !res.keep_alive()) break;
  }
  stream.next_layer().expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(kUseTuple);
}

// Ends once the acceptor is closed, by an outage or by the destructor; SetDown starts a new loop
// when the host comes back.
asio::awaitable<void> acceptLoop(std::shared_ptr<HttpsServer::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kUseTuple);
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(kUseTuple);
      continue;
    }
    asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
  }
}

boost::system::error_code listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // A half-opened acceptor is closed so that a later call can open it again. The close has its own
  // error variable, which keeps the first failure for the caller.
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

Result<std::unique_ptr<HttpsServer>> HttpsServer::Listen(asio::io_context& io, const std::string& address,
                                                         unsigned short port, const std::string& cert_pem,
                                                         const std::string& key_pem, HttpHandler handler,
                                                         RequestLogger logger) {
  auto state = std::make_shared<State>(io);
  boost::system::error_code ec;
  state->tls.use_certificate_chain(asio::buffer(cert_pem), ec);
  if (!ec) state->tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
  if (ec) return Fail("tls: " + ec.message());
  state->tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);

  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Fail("listen address " + address + ": " + ec.message());
  if (ec = listen(state->acceptor, tcp::endpoint(ip, port)); ec)
    return Fail("listen " + address + ":" + std::to_string(port) + ": " + ec.message());
  // With port 0 the system picks a free one; reading the bound address back gives Port the real
  // number and lets an outage end on the same port.
  state->endpoint = state->acceptor.local_endpoint();
  state->handler = std::move(handler);
  state->logger = std::move(logger);
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(state)));
}

HttpsServer::HttpsServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpsServer::~HttpsServer() {
  boost::system::error_code ec;
  state_->acceptor.close(ec);
}

unsigned short HttpsServer::Port() const { return state_->endpoint.port(); }

void HttpsServer::SetDown(bool down) {
  // Posted to the acceptor's executor, so the change may take effect after this call returns. The
  // copied pointer keeps State alive until then.
  asio::post(state_->acceptor.get_executor(), [state = state_, down] {
    // A repeated call does nothing; otherwise a second false would start a second accept loop.
    if (state->down == down) return;
    state->down = down;
    boost::system::error_code ec;
    if (down) {
      ++state->outages;
      state->acceptor.close(ec);
      return;
    }
    // Another program may have taken the port meanwhile; then the host stays down.
    if (listen(state->acceptor, state->endpoint)) return;
    asio::co_spawn(state->acceptor.get_executor(), acceptLoop(state), asio::detached);
  });
}

void HttpsServer::Start() { asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_), asio::detached); }

}  // namespace kyr::devserver
