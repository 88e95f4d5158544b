// The WebSocket-to-TCP bridges of "tcp" endpoints, one per endpoint name, shared by every
// router of the process.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/tcp2ws.h"
#include "common/asio.h"
#include "common/result.h"

namespace kyr::endpoint::router {

class BridgeStore {
 public:
  using BridgePtr = std::shared_ptr<bridge::tcp2ws::Bridge>;
  // Starts a bridge towards a TCP "host:port".
  using Starter = std::function<Result<BridgePtr>(const std::string& tcp_address)>;

  struct Entry {
    std::string TCPAddress;        // the LAN service
    std::string WebsocketAddress;  // the bridge's loopback listener
    BridgePtr bridge;
  };

  // Bridges run on `ex`, with exit-on-error off.
  explicit BridgeStore(asio::any_io_executor ex, bridge::tcp2ws::Options options = {});
  explicit BridgeStore(Starter starter);
  // Stops every bridge still recorded.
  ~BridgeStore();
  BridgeStore(const BridgeStore&) = delete;
  BridgeStore& operator=(const BridgeStore&) = delete;

  // The loopback address of the bridge of `endpoint` towards `tcp_address`. A bridge already
  // recorded for that endpoint and address is reused, so routers built over the same endpoints
  // (a reload, or two plug-ins listing one endpoint) share it. Otherwise a new bridge is started
  // and replaces the entry, and the bridge it replaces is stopped: a router of an older
  // configuration loses its bridge only when the endpoint's address changed. A failed start
  // changes nothing.
  Result<std::string> Create(const std::string& endpoint, const std::string& tcp_address);

  std::optional<Entry> Find(const std::string& endpoint) const;

 private:
  Starter start_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace kyr::endpoint::router
