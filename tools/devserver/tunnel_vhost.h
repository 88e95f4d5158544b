// The public HTTP port shared by all "http" proxies: each connection goes to the proxy whose
// custom domain or subdomain matches the Host header of its first request.
#pragma once

#include <memory>

#include "common/asio.h"
#include "engine/io/stream.h"

namespace kyr::devserver {

class TunnelHub;

// Routes one public HTTP connection; answers 404 when no proxy serves its host.
asio::awaitable<void> ServeVhostConn(std::shared_ptr<TunnelHub> hub, engine::ConnPtr user);

}  // namespace kyr::devserver
