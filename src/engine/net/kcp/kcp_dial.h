// Opening KCP sessions: the dialler's "kcp" protocol and a session over a socket that hole
// punching has opened.
#pragma once

#include <string>

#include "engine/net/kcp/kcp_conn.h"

namespace kyr::engine::kcp {

// Resolves "host:port", opens a UDP socket connected to it and starts a session with the
// dialled settings. Nothing is sent before the first write.
asio::awaitable<Result<ConnPtr>> DialKcp(std::string addr, KcpSettings settings = KcpSettings::Dialled());

// A session over `socket` (bound, and connected to `remote` when `connected`) with conversation
// id 1 and windows 1024/1024.
Result<ConnPtr> NewKCPConnFromUDP(asio::ip::udp::socket socket, bool connected, const UdpEndpoint& remote);

}  // namespace kyr::engine::kcp
