// Accepts KCP sessions on one UDP socket: datagrams are handed to the session of their sender;
// a data datagram from a new sender with a readable conversation id opens a session while the
// accept queue has room. Anything else from strangers is dropped.
#pragma once

#include <memory>

#include "engine/net/kcp/kcp_conn.h"

namespace kyr::engine::kcp {

class KcpListener {
 public:
  static Result<std::shared_ptr<KcpListener>> Listen(asio::any_io_executor executor, const UdpEndpoint& endpoint,
                                                     const KcpSettings& settings);
  virtual ~KcpListener() = default;
  virtual asio::awaitable<Result<ConnPtr>> Accept() = 0;
  virtual UdpEndpoint LocalEndpoint() const = 0;
  // Stops accepting and closes every session.
  virtual void Close() = 0;
  virtual std::size_t Sessions() const = 0;
};

}  // namespace kyr::engine::kcp
