/*
 * Turns the client configuration into one connection to the tunnel server. Dial builds the TLS
 * settings when they are enabled, parses the proxy setting, folds both into the dial options and
 * hands those to net::DialContext, tagging a failure with the stage it came from. Given a
 * resolver, it also installs a dialer that looks the host up itself and tries the addresses in
 * turn. A handshake timeout becomes a connection deadline set by a hook, which Dial lifts again
 * once the connection is up.
 */
#include "engine/control/server_dialer.h"

#include <charconv>

#include "engine/net/proxy_url.h"
#include "engine/net/tls_config.h"
#include "engine/net/transport_hooks.h"

namespace kyr::engine::control {
namespace {

using Stage = ServerDialError::Stage;

std::unexpected<ServerDialError> failAt(Stage stage, Error error) {
  return std::unexpected(ServerDialError{stage, std::move(error)});
}

// The parameters are taken by value because a coroutine keeps only its own copies across
// suspension; references could dangle while a lookup or connect is pending.
asio::awaitable<Result<ConnPtr>> dialResolved(std::shared_ptr<DnsResolver> resolver, std::string addr,
                                              std::string protocol, std::chrono::nanoseconds timeout,
                                              std::chrono::nanoseconds keep_alive, std::string local_ip) {
  // The last colon is the one before the port, so colons inside an IPv6 literal stay with the
  // host: "[::1]:7000" splits into "[::1]" and "7000".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) co_return Fail("dial tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  // Brackets belong to the host:port notation and not to the host, so "[::1]" is looked up as
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  std::string_view port_text = std::string_view(addr).substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsing stops at the first non-digit, so the end check is what rejects "80x"; an empty port or
  // one above 65535 shows up in ec.
  if (ec != std::errc() || end != port_text.data() + port_text.size()) {
    co_return Fail("dial tcp " + addr + ": invalid port");
  }
  auto ips = co_await resolver->LookupHost(host);
  if (!ips) co_return Fail(ips.error().Wrap("dial tcp " + addr + ": "));
  // Stands when the lookup succeeds with an empty list; otherwise the error of the latest failed
  // connect replaces it.
  Error last("dial tcp " + addr + ": no suitable address found");
  for (const auto& ip : *ips) {
    // The timeout is handed over anew for each address, so it bounds one attempt and not the whole
    // loop: three silent addresses at 10 s each can take about 30 s.
    std::vector<net::DialOption> options{net::WithProtocol(protocol), net::WithTimeout(timeout),
                                         net::WithKeepAlive(keep_alive), net::WithLocalAddr(local_ip)};
    auto conn = co_await net::DialContext(net::JoinHostPort(ip, port), std::move(options));
    if (conn) co_return conn;
    last = conn.error();
  }
  co_return Fail(last);
}

net::AfterHook handshakeDeadline(std::chrono::nanoseconds timeout) {
  // The clock is read when the hook runs, not when it is built, so time spent connecting does not
  // use up the handshake's share.
  auto set = [timeout](net::DialCtx&, ConnPtr conn, std::string) -> asio::awaitable<Result<ConnPtr>> {
    (void)conn->SetDeadline(std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    co_return conn;
  };
  return net::AfterHook{0, std::move(set)};
}

}  // namespace

net::DialerFunc ResolvingDialer(std::shared_ptr<DnsResolver> resolver, std::string protocol,
                                std::chrono::nanoseconds timeout, std::chrono::nanoseconds keep_alive,
                                std::string local_ip) {
  // This lambda is no coroutine itself: it passes copies of its captures to dialResolved, so a
  // dial in progress does not depend on the lambda staying alive.
  return [resolver = std::move(resolver), protocol = std::move(protocol), timeout, keep_alive,
          local_ip = std::move(local_ip)](std::string addr) {
    return dialResolved(resolver, std::move(addr), protocol, timeout, keep_alive, local_ip);
  };
}

ServerDialer::ServerDialer(config::ClientCommonConf cfg, std::shared_ptr<DnsResolver> resolver)
    : cfg_(std::move(cfg)), resolver_(std::move(resolver)) {}

std::string ServerDialer::ServerAddress() const {
  return net::JoinHostPort(cfg_.ServerAddr, static_cast<std::uint16_t>(cfg_.ServerPort));
}

asio::awaitable<std::expected<ConnPtr, ServerDialError>> ServerDialer::Dial(
    std::chrono::nanoseconds handshake_timeout) const {
  std::shared_ptr<const net::TLSClientConfig> tls;
  if (cfg_.TLSEnable) {
    // Without an explicit TLS name, the configured server address serves as the name.
    const std::string& server_name = cfg_.TLSServerName.empty() ? cfg_.ServerAddr : cfg_.TLSServerName;
    auto built = net::NewClientTLSConfig(cfg_.TLSCertFile, cfg_.TLSKeyFile, cfg_.TLSTrustedCaFile, server_name);
    if (!built) co_return failAt(Stage::kTLSConfig, built.error());
    tls = std::move(*built);
  }
  // Parsed before anything is dialed, so a malformed proxy setting is reported as kProxyURL
  // without a connection attempt.
  auto proxy = net::ParseProxyURL(cfg_.HTTPProxy);
  if (!proxy) co_return failAt(Stage::kProxyURL, proxy.error());

  net::TunnelDialSettings settings;
  settings.protocol = cfg_.Protocol;
  settings.local_ip = cfg_.ConnectServerLocalIP;
  settings.timeout = std::chrono::seconds(cfg_.DialServerTimeout);
  settings.keep_alive = std::chrono::seconds(cfg_.DialServerKeepAlive);
  settings.proxy = std::move(*proxy);
  settings.tls = std::move(tls);
  settings.disable_custom_tls_head_byte = cfg_.DisableCustomTLSFirstByte;
  auto options = net::TunnelDialOptions(settings);
  if (handshake_timeout > std::chrono::nanoseconds::zero()) {
    // First of all hooks: the deadline covers every handshake after the connect.
    options.insert(options.begin(), net::WithAfterHook(handshakeDeadline(handshake_timeout)));
  }
  if (resolver_) {
    // WebSocket runs on top of TCP, so the connect step is told "tcp", while settings.protocol
    // above keeps "websocket".
    std::string protocol = cfg_.Protocol == "websocket" ? "tcp" : cfg_.Protocol;
    options.push_back(net::WithDialer(ResolvingDialer(resolver_, protocol, std::chrono::seconds(cfg_.DialServerTimeout),
                                                      std::chrono::seconds(cfg_.DialServerKeepAlive),
                                                      cfg_.ConnectServerLocalIP)));
  }
  auto conn = co_await net::DialContext(ServerAddress(), std::move(options));
  if (!conn) co_return failAt(Stage::kDial, conn.error());
  // Deadlines reach the connection underneath every layer.
  if (handshake_timeout > std::chrono::nanoseconds::zero()) (void)(*conn)->SetDeadline(kNoDeadline);
  co_return std::move(*conn);
}

}  // namespace kyr::engine::control
