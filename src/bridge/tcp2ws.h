// The WebSocket-to-TCP bridge of the agent: an HTTP listener on a loopback port whose path
// "/ws" turns every WebSocket connection into one TCP connection to a fixed address, and
// copies bytes both ways.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "bridge/ws_conn.h"
#include "common/asio.h"
#include "common/result.h"

namespace kyr::bridge::tcp2ws {

struct Options {
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* log = nullptr;  // the log lines; standard error when null
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(10);
  ws::ConnOptions ws;
  // What exit-on-error does once the error is printed; ends the process with status 1 when empty.
  std::function<void()> exit;
};

class Proxy;

// A running bridge. Cancel (or the end of the handle) closes the listener and every open
// connection; a router that replaces its bridge thereby stops the old one.
class Bridge {
 public:
  explicit Bridge(std::shared_ptr<Proxy> proxy);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The listener's "127.0.0.1:port".
  const std::string& Address() const;
  // Safe from any thread, any number of times.
  void Cancel();
  // Connections open right now, each WebSocket with its TCP connection counting once.
  std::size_t Peers() const;

 private:
  std::shared_ptr<Proxy> proxy_;
};

// Listens on a free loopback port and serves there on `ex` until cancelled; `tcp_address` is
// the service's "host:port". When serving fails (cancelling counts) the error is printed, and
// with `exit_on_error` the process ends.
Result<std::shared_ptr<Bridge>> Start(const asio::any_io_executor& ex, std::string tcp_address, bool exit_on_error,
                                      Options options = {});

}  // namespace kyr::bridge::tcp2ws
