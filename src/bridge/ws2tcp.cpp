/*
 * Accepts local TCP connections and carries each over a WebSocket connection of its own. Start
 * makes the proxy through NewWSProxy, which turns the URL into an Endpoint, prepares TLS and opens
 * the listener, and then runs Serve. The accept loop stays on the acceptor's strand and spawns a
 * detached coroutine per connection, which dials, upgrades and hands both ends to RunPair. The
 * peer set is shared by these coroutines, so that a failing listener can close the connections
 * still open. Endpoint, TLS settings and headers are const once the proxy exists, so they are read
 * without a lock.
 */
#include "bridge/ws2tcp.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <iostream>

#include "bridge/listener.h"
#include "bridge/pair.h"
#include "bridge/ws_handshake.h"
#include "common/http_text.h"
#include "endpoint/auth/credentials.h"
#include "engine/io/errors.h"
#include "engine/io/tcp_conn.h"
#include "engine/net/dial.h"

namespace kyr::bridge::ws2tcp {
namespace {

constexpr std::chrono::seconds kDialTimeout{5};
constexpr std::chrono::seconds kKeepAlive{30};

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast comes first because std::tolower is undefined for negative values other than EOF, and
  // a plain char above 0x7F can be negative.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

boost::urls::url RewriteURL(boost::urls::url url) {
  auto scheme = lower(url.scheme());
  if (scheme == "http") url.set_scheme("ws");
  if (scheme == "https") url.set_scheme("wss");
  if (url.encoded_path().empty() || url.encoded_path() == "/") url.set_encoded_path("/ws");
  return url;
}

std::vector<std::pair<std::string, std::string>> HandshakeHeaders(const Settings& settings) {
  // A token wins even when a username and password are set as well.
  if (!settings.token.empty()) return {{common::CanonicalHeaderKey(settings.tokenKey), settings.token}};
  // Half a pair counts as none: a username without a password sends no credentials.
  if (settings.username.empty() || settings.password.empty()) return {};
  std::string credentials = endpoint::auth::SetAuth(settings.username, settings.password);
  if (settings.basicAuth) return {{"Authorization", "Basic " + credentials}};
  return {{"Kyr-Authentication", credentials}, {"Kyr-No-Auth-Cookie", "true"}};
}

Result<Endpoint> ResolveEndpoint(const boost::urls::url& rewritten) {
  Endpoint e;
  auto scheme = lower(rewritten.scheme());
  if (scheme != "ws" && scheme != "wss") {
    return Fail("websocket: unsupported scheme \"" + std::string(rewritten.scheme()) + "\"");
  }
  e.tls = scheme == "wss";
  e.host = rewritten.host_address();
  e.port = e.tls ? 443 : 80;
  // An explicit port replaces the scheme's default; "host:" with nothing after the colon keeps it.
  if (rewritten.has_port() && !rewritten.port().empty()) {
    auto port = rewritten.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so reaching the end is part of the
    // test. "70000" parses well but is refused here; the cast below would turn it into 4464.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return Fail("websocket: invalid port \"" + std::string(port) + "\"");
    }
    e.port = static_cast<std::uint16_t>(value);
  }
  // Kept percent-encoded, with the query, because it goes into the request line as it stands.
  e.target = rewritten.encoded_target();
  if (e.target.empty()) e.target = "/";
  e.hostHeader = rewritten.encoded_host_and_port();
  e.origin = lower(rewritten.buffer());
  return e;
}

Result<std::shared_ptr<Proxy>> NewWSProxy(const asio::any_io_executor& ex, Settings settings, Options options) {
  std::ostream& out = options.out ? *options.out : std::cout;
  auto rewritten = RewriteURL(settings.url);
  // A URL that cannot be dialled fails each connection, as a refusing endpoint would.
  auto endpoint = ResolveEndpoint(rewritten);
  std::shared_ptr<const engine::net::TLSClientConfig> tls;
  // One configuration is made for all connections. It stays null for "ws" and for an endpoint that
  // is an error.
  if (endpoint && endpoint->tls) {
    auto config = engine::net::NewClientTLSConfig("", "", "", endpoint->host);
    if (!config) {
      PrintLine(out, config.error().Text());
      return Fail(config.error());
    }
    // Has to happen while the configuration can still be changed: from the next line on it is
    // shared as const.
    if (settings.insecure) (*config)->context->set_verify_mode(asio::ssl::verify_none);
    tls = *config;
  }
  // The strand serialises the accept loop with the close that Proxy::Close posts.
  auto acceptor = ListenTCP(asio::make_strand(ex), settings.localAddress);
  if (!acceptor) {
    PrintLine(out, acceptor.error().Text());
    return Fail(acceptor.error());
  }
  auto proxy = std::make_shared<Proxy>(ex, std::move(*acceptor), std::move(endpoint), std::move(tls),
                                       HandshakeHeaders(settings), std::move(options));
  // `out` is still good although `options` was moved away, since it refers to the stream itself.
  PrintLine(out, "tcp service is listening on: " + proxy->Address());
  return proxy;
}

// Members are initialised in the order the class declares them. address_ reads acceptor_, and out_
// and logger_ read the member options_ after the parameter was moved, so these must stay declared
// in that order.
Proxy::Proxy(const asio::any_io_executor& ex, asio::ip::tcp::acceptor acceptor, Result<Endpoint> endpoint,
             std::shared_ptr<const engine::net::TLSClientConfig> tls,
             std::vector<std::pair<std::string, std::string>> headers, Options options)
    : ex_(ex),
      acceptor_(std::move(acceptor)),
      address_(EndpointText(acceptor_.local_endpoint())),
      endpoint_(std::move(endpoint)),
      tls_(std::move(tls)),
      headers_(std::move(headers)),
      options_(std::move(options)),
      out_(options_.out ? options_.out : &std::cout),
      logger_(MyLogger::kInfo, "ws2tcp", nullptr, options_.log) {}

// Returns before the listener is closed: the work is posted to the strand, and `self` keeps the
// proxy alive until it has run. The proxy must be owned by a shared_ptr.
void Proxy::Close() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
}

asio::awaitable<Error> Proxy::Serve() {
  // Puts the loop on the strand whatever executor the caller runs on.
  co_return co_await asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::use_awaitable);
}

asio::awaitable<Error> Proxy::acceptLoop() {
  // Holds the proxy for as long as the loop runs, even if the caller lets go of it.
  auto self = shared_from_this();
  for (;;) {
    auto socket = co_await AcceptWithBackoff(acceptor_);
    if (!socket) {
      PrintLine(*out_, socket.error().Text());
      boost::system::error_code ec;
      acceptor_.close(ec);
      peers_.CloseAll();
      co_return socket.error();
    }
    boost::system::error_code ec;
    // Small writes should not wait to be gathered. A failure is ignored, as the connection works
    // without the option.
    socket->set_option(asio::ip::tcp::no_delay(true), ec);
    auto local = engine::TcpConn::Make(std::move(*socket));
    auto peer = peers_.Open();
    // No peer, or a peer that refuses the connection, costs just this connection; the loop goes
    // on.
    if (!peer || !peer->Attach(local)) continue;
    // Runs on the general executor, so that copying does not hold up the strand that accepts.
    // Nobody awaits the result, so serveTCP logs its own errors.
    asio::co_spawn(ex_, serveTCP(std::move(peer), std::move(local)), asio::detached);
  }
}

// Sees one connection through from dial to removal. A failed dial is logged and ends this
// connection alone. `self` is needed because the coroutine is detached and may outlast Serve.
asio::awaitable<void> Proxy::serveTCP(std::shared_ptr<Peer> peer, engine::ConnPtr local) {
  auto self = shared_from_this();
  logger_.Debug("ServeTCP");
  auto ws = co_await dialWebSocket(*peer);
  if (!ws) {
    logger_.Infof("new tcp peer failed: %s", ws.error().Wrap("failed to create ws connection: ").Text().c_str());
  } else {
    CopyErrorReporter report = [self](const Error& e) { self->logger_.Info(e.Text()); };
    // Temporaries stay out of the co_await expression: GCC 12 destroys them twice.
    auto pair = RunPair(*ws, local, report, report);
    co_await std::move(pair);
    logger_.Debug("close peer");
  }
  // Both branches come here, so the local side is closed after a failed dial too and the set keeps
  // no finished peer.
  peer->Close();
  peers_.Remove(peer);
}

// Takes the peer by reference, which holds because serveTCP owns it while it awaits this. An
// endpoint error is given back before anything is dialled.
asio::awaitable<Result<std::shared_ptr<ws::WebSocketConn>>> Proxy::dialWebSocket(Peer& peer) {
  if (!endpoint_) co_return Fail(endpoint_.error());
  // Built outside the co_await: GCC 12 cannot take an initializer list inside a coroutine.
  std::vector<engine::net::DialOption> dial;
  dial.push_back(engine::net::WithTimeout(kDialTimeout));
  dial.push_back(engine::net::WithKeepAlive(kKeepAlive));
  dial.push_back(engine::net::WithTLSConfig(tls_));
  auto conn = co_await engine::net::DialContext(engine::net::JoinHostPort(endpoint_->host, endpoint_->port),
                                                std::move(dial));
  if (!conn) co_return Fail(conn.error());
  // Closing the peer from here on also ends a handshake that hangs.
  if (!peer.Attach(*conn)) co_return Fail(engine::ClosedConnError());
  ws::ClientRequest request{.target = endpoint_->target,
                            .host = endpoint_->hostHeader,
                            .origin = endpoint_->origin,
                            .headers = headers_};
  // Attach had to come before this move, which empties *conn. `request` is passed by reference and
  // lives in this frame until the handshake is over.
  co_return co_await ws::ClientHandshake(std::move(*conn), request, options_.ws);
}

asio::awaitable<Error> Start(Settings settings, Options options) {
  auto proxy = NewWSProxy(co_await asio::this_coro::executor, std::move(settings), std::move(options));
  if (!proxy) co_return proxy.error();
  co_return co_await (*proxy)->Serve();
}

}  // namespace kyr::bridge::ws2tcp
