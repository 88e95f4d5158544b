// A TCP listener on a free loopback port that runs a coroutine per accepted connection: the
// stand-in for a LAN service, scripted byte by byte or serving HTTP.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/asio.h"
#include "engine/io/stream.h"

namespace kyr::test {

class TcpTestServer {
 public:
  using ConnHandler = std::function<asio::awaitable<void>(engine::ConnPtr conn)>;

  TcpTestServer(const asio::any_io_executor& ex, ConnHandler handler);
  ~TcpTestServer();

  // "127.0.0.1:<port>"
  std::string Address() const;
  unsigned short Port() const;
  // Connections accepted so far.
  int Accepted() const;
  void Stop();

  // The listener's shared state, kept alive by its accept loop.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kyr::test
