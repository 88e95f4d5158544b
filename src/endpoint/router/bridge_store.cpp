/*
 * Keeps one running bridge per endpoint name and hands out its listener address. Create reuses,
 * starts or replaces a bridge under the mutex, and Find returns a copy of the entry, whose shared
 * pointer keeps the bridge object alive after the lock is gone.
 */
#include "endpoint/router/bridge_store.h"

namespace kyr::endpoint::router {

BridgeStore::BridgeStore(asio::any_io_executor ex, bridge::tcp2ws::Options options)
    : start_([ex = std::move(ex), options = std::move(options)](const std::string& tcp_address) {
        return bridge::tcp2ws::Start(ex, tcp_address, false, options);
      }) {}

BridgeStore::BridgeStore(Starter starter) : start_(std::move(starter)) {}

BridgeStore::~BridgeStore() {
  for (auto& [name, entry] : entries_) entry.bridge->Cancel();
}

Result<std::string> BridgeStore::Create(const std::string& endpoint, const std::string& tcp_address) {
  BridgePtr replaced;
  std::string address;
  {
    // Held while the bridge starts, so two concurrent calls for one endpoint cannot both start
    // one.
    std::lock_guard lock(mu_);
    auto it = entries_.find(endpoint);
    if (it != entries_.end() && it->second.TCPAddress == tcp_address) return it->second.WebsocketAddress;
    auto started = start_(tcp_address);
    // Leaves before the map is touched, so an earlier bridge stays recorded and running.
    if (!started) return Fail(started.error());
    address = (*started)->Address();
    Entry entry{tcp_address, address, std::move(*started)};
    if (it != entries_.end()) {
      replaced = std::exchange(it->second, std::move(entry)).bridge;
    } else {
      entries_.emplace(endpoint, std::move(entry));
    }
  }
  // Stopped outside the lock: cancelling prints the listener's end.
  if (replaced) replaced->Cancel();
  return address;
}

std::optional<BridgeStore::Entry> BridgeStore::Find(const std::string& endpoint) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(endpoint);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kyr::endpoint::router
