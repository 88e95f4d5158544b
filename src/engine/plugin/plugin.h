// A plug-in serves a proxy's work connections itself instead of connecting them to a local
// address.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/result.h"
#include "engine/io/stream.h"

namespace kyr::engine::plugin {

using Params = std::map<std::string, std::string>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Releases the plug-in's servers and listeners.
  virtual Result<void> Close() = 0;
  // Serves one work connection; may run concurrently for many connections. From the call on
  // the plug-in owns both streams and must eventually close the connection (through `conn`,
  // or through `real_conn` when it gives up before using `conn`). All payload goes through
  // `conn`, which applies rate limits, encryption and compression; `real_conn` is only for
  // addresses, deadlines and closing. `extra` must reach the local side before any payload.
  virtual asio::awaitable<void> Handle(StreamPtr conn, ConnPtr real_conn, std::vector<std::byte> extra) = 0;
  virtual std::string Name() const = 0;
};

}  // namespace kyr::engine::plugin
