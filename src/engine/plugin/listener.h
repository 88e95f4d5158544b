// A listener fed from code: a plug-in puts work connections in, and an ordinary accept
// loop takes them out.
#pragma once

#include <deque>
#include <optional>
#include <mutex>

#include "common/asio.h"
#include "common/result.h"
#include "engine/io/stream.h"

namespace kyr::engine::plugin {

class Listener {
 public:
  static constexpr std::size_t kQueueSize = 64;

  explicit Listener(asio::any_io_executor executor);

  // The next queued connection. Connections queued before Close are still handed out;
  // after that it fails with "listener closed".
  asio::awaitable<Result<ConnPtr>> Accept();
  // Queues a connection, waiting while the queue is full. Fails once the listener is closed;
  // the caller then still owns (and closes) the connection.
  asio::awaitable<Result<void>> PutConn(ConnPtr conn);
  // Idempotent; wakes every waiting Accept and PutConn.
  Result<void> Close();
  // Connections do not arrive on any address of its own.
  engine::Addr Addr() const { return engine::Addr{"tcp", ":0"}; }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, ConnPtr)>;

  std::optional<ConnPtr> takeLeftover();

  Channel conns_;
  std::mutex mutex_;
  bool closed_ = false;
  // What was still queued when the channel closed (a closed channel drops its buffer).
  std::deque<ConnPtr> leftover_;
};

}  // namespace kyr::engine::plugin
