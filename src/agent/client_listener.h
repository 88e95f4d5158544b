// The TLS listener of the local agent API: made once per process with a fresh self-signed
// certificate, it keeps its address for the life of the process so that the "agent" proxy's
// local address never changes across reloads.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/result.h"

namespace kyr::agent {

struct ClientListenerState;

class CustomListener {
 public:
  explicit CustomListener(std::shared_ptr<ClientListenerState> state) : state_(std::move(state)) {}

  // The listen address text that was used ("127.0.0.1:0" when none was configured).
  const std::string& GivenLocalAddress() const;
  // Host and port of the bound address, or "local address listener parse failed".
  Result<std::pair<std::string, int>> LocalAddress() const;

  const std::shared_ptr<ClientListenerState>& State() const { return state_; }

 private:
  std::shared_ptr<ClientListenerState> state_;
};

// A listener with a fresh certificate, bound and listening on `address` (loopback with a port
// the system picks when empty). Blocks while the key is generated.
Result<std::shared_ptr<CustomListener>> NewCustomListener(const std::string& address);

// The first call generates the certificate and listens on `address` (loopback with a port
// the system picks when empty); later calls keep that listener and succeed, or give the
// first call's error again when it failed (it is not retried).
Result<void> InitClientListener(const std::string& address);
// The listener made by InitClientListener; null before it succeeded.
std::shared_ptr<CustomListener> ProcessClientListener();

}  // namespace kyr::agent
