// The TCP-to-WebSocket bridge of `bind`: a local TCP listener whose every connection is
// carried over its own WebSocket connection to a published endpoint.
#pragma once

#include <boost/url/url.hpp>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bridge/logger.h"
#include "bridge/peer_set.h"
#include "bridge/ws_conn.h"
#include "common/asio.h"
#include "engine/net/tls_config.h"
#include "common/result.h"

namespace kyr::bridge::ws2tcp {

// What `bind` passes, in its order.
struct Settings {
  boost::urls::url url;
  bool insecure = false;
  std::string localAddress = "127.0.0.1:0";
  std::string token;
  std::string tokenKey = "kyr-token";
  bool basicAuth = false;
  std::string username;
  std::string password;
};

struct Options {
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* log = nullptr;  // the log lines; standard error when null
  ws::ConnOptions ws;
};

// "http" becomes "ws", "https" "wss"; an empty path or "/" becomes "/ws".
boost::urls::url RewriteURL(boost::urls::url url);

// The headers that authenticate the handshake: the token under its key, else the user's
// credentials (basic authentication, or the pair the login page takes from programs), else none.
std::vector<std::pair<std::string, std::string>> HandshakeHeaders(const Settings& settings);

// Where and how a rewritten URL is dialled.
struct Endpoint {
  bool tls = false;
  std::string host;     // for the dial and the TLS server name
  std::uint16_t port = 0;
  std::string target;   // request URI
  std::string hostHeader;
  std::string origin;
};
Result<Endpoint> ResolveEndpoint(const boost::urls::url& rewritten);

class Proxy;

// Opens the local listener and prints where it listens. Printed and given back on failure.
Result<std::shared_ptr<Proxy>> NewWSProxy(const asio::any_io_executor& ex, Settings settings, Options options = {});

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  // `acceptor` runs on a strand of `ex`; `tls` is set for "wss". An endpoint that is an error
  // fails every connection with it.
  Proxy(const asio::any_io_executor& ex, asio::ip::tcp::acceptor acceptor, Result<Endpoint> endpoint,
        std::shared_ptr<const engine::net::TLSClientConfig> tls,
        std::vector<std::pair<std::string, std::string>> headers, Options options);

  // The bound "host:port".
  const std::string& Address() const { return address_; }
  // Accepts until the listener fails (closing it counts), then prints the error, closes every
  // open connection and gives the error.
  asio::awaitable<Error> Serve();
  // Closes the listener; Serve then ends. Safe from any thread.
  void Close();
  std::size_t Peers() const { return peers_.Size(); }

 private:
  asio::awaitable<Error> acceptLoop();
  asio::awaitable<void> serveTCP(std::shared_ptr<Peer> peer, engine::ConnPtr local);
  asio::awaitable<Result<std::shared_ptr<ws::WebSocketConn>>> dialWebSocket(Peer& peer);

  const asio::any_io_executor ex_;
  asio::ip::tcp::acceptor acceptor_;  // used on its strand only
  const std::string address_;
  const Result<Endpoint> endpoint_;
  const std::shared_ptr<const engine::net::TLSClientConfig> tls_;
  const std::vector<std::pair<std::string, std::string>> headers_;
  const Options options_;
  std::ostream* const out_;
  const MyLogger logger_;
  PeerSet peers_;
};

// NewWSProxy, then Serve: returns only with the error that ended the bridge.
asio::awaitable<Error> Start(Settings settings, Options options = {});

}  // namespace kyr::bridge::ws2tcp
