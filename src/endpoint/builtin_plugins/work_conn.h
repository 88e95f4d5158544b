// The work connection in the form the plug-ins' own servers take.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/io/stream.h"

namespace kyr::endpoint::builtin_plugins {

// A connection that reads and writes through `conn` (which applies the proxy's limits,
// encryption and compression), takes its addresses and deadlines from `real_conn`, and
// delivers `extra` ahead of the client's first byte, as a local server behind a joined
// connection would receive it. Closing it closes `conn`.
engine::ConnPtr WorkConn(engine::StreamPtr conn, engine::ConnPtr real_conn, std::vector<std::byte> extra);

}  // namespace kyr::endpoint::builtin_plugins
