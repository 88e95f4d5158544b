// The local HTTP/1.1 server that every endpoint plug-in runs: serves any connection (a TCP
// socket, a tunnel work connection) with one Handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "common/asio.h"
#include "common/result.h"
#include "endpoint/http/handler.h"
#include "engine/io/stream.h"

namespace kyr::endpoint::http {

struct ServerOptions {
  // Limits on the request head, as common front servers use: a request line longer than
  // `max_request_line` is answered 414, a head longer than `max_header_bytes` 431. The
  // trailers of a chunked body have the same limit.
  std::size_t max_request_line = 8 * 1024;
  std::size_t max_header_bytes = 32 * 1024;
  // A client that has not sent a whole head `header_timeout` after its first byte, sends no
  // byte of a body the handler waits for for `body_timeout`, or does not take response bytes
  // for `write_timeout`, is disconnected; so is a connection idle between requests for
  // `idle_timeout`. The handler's own time (a slow LAN service) is not limited.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
  // At most this many connections are served at once (hijacked ones included); one more is
  // closed as soon as it arrives, so slow or idle clients cannot pile up without end.
  std::size_t max_connections = 1024;
  // Marks the requests as arriving over TLS (the connections given to the server are
  // already decrypted).
  bool tls = false;
  // Receives one line per connection-level error ("http: ..."); see HTTPLogger.
  std::function<void(std::string_view line)> error_log;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> Make(HandlerPtr handler, ServerOptions options = {});

  // Serves requests on `conn` until the client closes it, an error or time-out ends it, the
  // handler hijacks it, or Close. Closes the connection at the end unless it was hijacked, and
  // at once when `max_connections` are open already.
  asio::awaitable<void> ServeConn(engine::ConnPtr conn);
  // The same for a plain stream; `remote` and `local` stand in for its addresses.
  asio::awaitable<void> ServeStream(engine::StreamPtr stream, engine::Addr remote,
                                    engine::Addr local = {});
  // Accepts TCP connections until Close (then it ends with no error) or a lasting accept
  // error; serves each connection on its own coroutine, which the server owns and Close ends.
  // Transient errors (out of descriptors or memory) are logged and retried with back-off.
  asio::awaitable<Result<void>> Serve(asio::ip::tcp::acceptor acceptor);

  // Stops accepting and closes every connection, hijacked ones included. Safe from any
  // thread; later connections are closed at once.
  void Close();

  const ServerOptions& Options() const { return options_; }
  const HandlerPtr& GetHandler() const { return handler_; }

 private:
  Server(HandlerPtr handler, ServerOptions options);
  bool track(const engine::ConnPtr& conn);
  void untrack(const engine::Conn* conn);

  HandlerPtr handler_;
  ServerOptions options_;
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<const engine::Conn*, engine::ConnPtr> conns_;
  bool full_logged_ = false;  // the bound was reached and said so
  std::function<void()> close_acceptor_;
};

}  // namespace kyr::endpoint::http
