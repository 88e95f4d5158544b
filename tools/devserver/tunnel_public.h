// Carries one public connection through the client that published the proxy.
#pragma once

#include <memory>

#include "common/asio.h"
#include "engine/io/stream.h"
#include "engine/msg/message.h"

namespace kyr::devserver {

class ControlSession;

// Takes a work connection of `control`, starts it with StartWorkConn naming `proxy` and the
// public user's addresses, applies the proxy's encryption and compression, and joins it with
// `user` until either side ends. Owns `user`.
asio::awaitable<void> ServePublicConn(std::shared_ptr<ControlSession> control, engine::msg::NewProxy proxy,
                                      engine::ConnPtr user);

}  // namespace kyr::devserver
