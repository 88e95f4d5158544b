/*
 * Supplies the hooks that layer a tunnel connection, and the option list that puts them in order.
 * Each hook takes the connection built so far and gives back the one the next layer uses: the same
 * one after the head byte, a new wrapper for WebSocket and TLS.
 */
#include "engine/net/transport_hooks.h"

#include "engine/net/conn_util.h"
#include "engine/net/tls_conn.h"
#include "engine/net/websocket_conn.h"

namespace kyr::engine::net {
namespace {

// Waits for the write to finish before handing the connection on, so nothing sent later can
// overtake the byte.
asio::awaitable<Result<ConnPtr>> WriteHeadByte(ConnPtr conn, bool write) {
  if (write) {
    auto n = co_await conn->Write(std::span(&kCustomTLSHeadByte, 1));
    if (!n) co_return Fail(n.error());
  }
  co_return conn;
}

// A coroutine only to learn the executor it runs on; nothing is sent here.
asio::awaitable<Result<ConnPtr>> WrapTLS(ConnPtr conn, std::shared_ptr<const TLSClientConfig> config) {
  co_return NewTLSClientConn(std::move(conn), std::move(config), co_await asio::this_coro::executor);
}

}  // namespace

AfterHookFunc DialHookCustomTLSHeadByte(bool enable_tls, bool disable_custom_tls_head_byte) {
  bool write = enable_tls && !disable_custom_tls_head_byte;
  // The lambda is no coroutine itself: it passes its capture by value into one, so the running
  // hook does not depend on the lambda's lifetime.
  return [write](DialCtx&, ConnPtr conn, std::string) { return WriteHeadByte(std::move(conn), write); };
}

AfterHookFunc DialHookWebsocket() {
  return [](DialCtx&, ConnPtr conn, std::string addr) {
    return NewWebSocketClientConn(std::move(conn), std::move(addr), std::string(kWebSocketPath));
  };
}

AfterHookFunc tlsAfterHook(std::shared_ptr<const TLSClientConfig> config) {
  return [config](DialCtx&, ConnPtr conn, std::string) { return WrapTLS(std::move(conn), config); };
}

std::vector<DialOption> TunnelDialOptions(const TunnelDialSettings& settings) {
  bool websocket = settings.protocol == "websocket";
  std::vector<DialOption> options;
  if (!settings.local_ip.empty()) options.push_back(WithLocalAddr(settings.local_ip));
  // WebSocket is an upgrade on top of TCP, so the dialer is given "tcp"; other protocol names pass
  // unchanged.
  options.push_back(WithProtocol(websocket ? "tcp" : settings.protocol));
  options.push_back(WithTimeout(settings.timeout));
  options.push_back(WithKeepAlive(settings.keep_alive));
  options.push_back(WithProxy(settings.proxy.type, settings.proxy.address));
  options.push_back(WithProxyAuth(settings.proxy.auth));
  if (websocket) options.push_back(WithAfterHook({kWebsocketHookPriority, DialHookWebsocket()}));
  options.push_back(WithTLSConfig(settings.tls));
  // Added even when TLS is off; the hook then returns the connection untouched.
  options.push_back(WithAfterHook({0, DialHookCustomTLSHeadByte(settings.tls != nullptr,
                                                                settings.disable_custom_tls_head_byte)}));
  return options;
}

}  // namespace kyr::engine::net
