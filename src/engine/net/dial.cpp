/*
 * Builds a connection in a fixed order: options fill a dialOptions, before-hooks fill the shared
 * DialCtx, Connect opens the link, and after-hooks replace it one by one in priority order. With a
 * proxy set, the link goes to the proxy's address while the hooks still receive the final target.
 * An option is a closure that changes nothing until DialContext runs it, so errors in the settings
 * surface there.
 */
#include "engine/net/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>

#include "engine/io/errors.h"
#include "engine/io/tcp_conn.h"
#include "engine/net/host_port.h"
#include "engine/net/http_connect.h"
#include "engine/net/kcp/kcp_dial.h"
#include "engine/net/socks5.h"
#include "engine/net/transport_hooks.h"

namespace kyr::engine::net {
namespace {

using asio::ip::tcp;

// Keep in step with the branches in WithProxy: a type listed here without a hook there would
// connect to the proxy and skip its handshake.
constexpr std::string_view kSupportedProxyTypes[] = {"socks5", "http", "ntlm"};
constexpr std::chrono::seconds kDefaultKeepAlive{15};

// Failures to set the options are dropped, so a socket without keep-alive doesn't fail the dial.
void SetKeepAlive(tcp::socket& socket, std::chrono::nanoseconds period) {
  if (period < std::chrono::nanoseconds::zero()) return;
  if (period == std::chrono::nanoseconds::zero()) period = kDefaultKeepAlive;
  boost::system::error_code ec;
  socket.set_option(tcp::socket::keep_alive(true), ec);
  // The socket options take whole seconds, so the period is rounded up: 1500 ms becomes 2, and 1
  // ns becomes 1.
  int secs = static_cast<int>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(period).count()));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Resolves `addr` and tries its addresses in turn, from `local` when it is set.
asio::awaitable<Result<tcp::socket>> ConnectTCP(std::string addr, std::optional<asio::ip::address> local) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = SplitHostPort(addr);
  if (!hp) co_return Fail("dial tcp address " + addr + ": missing port in address");
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(hp->host, hp->port, kUseTuple);
  if (rec) co_return Fail(Error("dial tcp " + addr + ": lookup " + hp->host + ": " + rec.message(), rec));

  // Returned as it stands when every address is skipped below; otherwise the latest failed attempt
  // replaces it.
  Error last("dial tcp " + addr + ": no suitable address found");
  for (const auto& entry : endpoints) {
    tcp::endpoint remote = entry.endpoint();
    // A socket bound to an IPv4 address can't reach an IPv6 one, or the reverse.
    if (local && local->is_v4() != remote.address().is_v4()) continue;
    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(remote.protocol(), ec);
    // Port 0 lets the system choose the local port. Each step runs only while `ec` is clear, so
    // the first failure is the one reported.
    if (!ec && local) socket.bind(tcp::endpoint(*local, 0), ec);
    if (!ec) std::tie(ec) = co_await socket.async_connect(remote, kUseTuple);
    if (!ec) co_return socket;
    last = Error("dial tcp " + remote.address().to_string() + ":" + std::to_string(remote.port()) +
                     ": connect: " + ec.message(),
                 ec);
    // A cancelled connect, as when the timer in DialTCP wins, must not move on to the next
    // address.
    if (ec == asio::error::operation_aborted) break;
  }
  co_return Fail(last);
}

// `options` is held by reference across suspensions, so it must outlive this coroutine;
// DialContext keeps it in its own frame.
asio::awaitable<Result<ConnPtr>> DialTCP(std::string addr, const dialOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<asio::ip::address> local;
  if (!options.laddr.empty()) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(options.laddr, ec);
    // An address that does not parse means no local binding, not a failed dial.
    if (!ec) local = ip;
  }
  Result<tcp::socket> socket = Fail("dial tcp " + addr + ": not attempted");
  if (options.timeout > std::chrono::nanoseconds::zero()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, options.timeout);
    // One timer covers the lookup and all connection attempts together. Errors come back as
    // values, not exceptions, so a failed connect also ends the race at once. Index 1 means the
    // timer finished first, and the losing side is cancelled.
    auto winner = co_await (ConnectTCP(addr, local) || timer.async_wait(kUseTuple));
    if (winner.index() == 1) co_return Fail(TimeoutError().Wrap("dial tcp " + addr + ": "));
    socket = std::move(std::get<0>(winner));
  } else {
    socket = co_await ConnectTCP(addr, local);
  }
  if (!socket) co_return Fail(socket.error());
  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);  // the transports above do their own batching
  SetKeepAlive(*socket, options.keepAlive);
  co_return TcpConn::Make(std::move(*socket));
}

asio::awaitable<Result<ConnPtr>> Connect(std::string addr, const dialOptions& options) {
  // A custom dialer takes precedence over the protocol, and the time-out, local address and
  // keep-alive settings aren't applied to it.
  if (options.dialer) co_return co_await options.dialer(addr);
  if (options.protocol == "tcp") co_return co_await DialTCP(std::move(addr), options);
  if (options.protocol == "kcp") co_return co_await kcp::DialKcp(std::move(addr));
  co_return Fail("unsupport protocol: " + options.protocol);
}

}  // namespace

DialOption WithProtocol(std::string protocol) {
  // The value is copied, not moved, into the settings, so one option can serve several dials.
  return [protocol = std::move(protocol)](dialOptions& o) { o.protocol = protocol; };
}

DialOption WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](dialOptions& o) { o.timeout = timeout; };
}

DialOption WithKeepAlive(std::chrono::nanoseconds keep_alive) {
  return [keep_alive](dialOptions& o) { o.keepAlive = keep_alive; };
}

DialOption WithLocalAddr(std::string ip) {
  return [ip = std::move(ip)](dialOptions& o) { o.laddr = ip; };
}

DialOption WithProxy(std::string proxy_type, std::string proxy_addr) {
  return [proxy_type = std::move(proxy_type), proxy_addr = std::move(proxy_addr)](dialOptions& o) {
    // Leaves a proxy set by an earlier option in place.
    if (proxy_type.empty() && proxy_addr.empty()) return;
    o.proxyType = proxy_type;
    o.proxyAddr = proxy_addr;
    if (proxy_type == "http") {
      o.afterHooks.push_back({0, HttpProxyHook});
    } else if (proxy_type == "socks5") {
      o.afterHooks.push_back({0, Socks5ProxyHook});
    } else if (proxy_type == "ntlm") {
      o.afterHooks.push_back({0, NtlmProxyHook});
    }
  };
}

DialOption WithProxyAuth(std::optional<ProxyAuth> auth) {
  return [auth = std::move(auth)](dialOptions& o) {
    // The whole optional is stored, even when empty, because ProxyAuthOf casts to exactly that
    // type; a bare ProxyAuth would read as no credentials.
    o.beforeHooks.push_back({[auth](DialCtx& ctx, std::string_view) { ctx.metas[std::string(kProxyAuthKey)] = auth; }});
  };
}

DialOption WithTLSConfig(std::shared_ptr<const TLSClientConfig> config) {
  return [config = std::move(config)](dialOptions& o) {
    if (config) o.afterHooks.push_back({kTLSHookPriority, tlsAfterHook(config)});
  };
}

DialOption WithAfterHook(AfterHook hook) {
  return [hook = std::move(hook)](dialOptions& o) { o.afterHooks.push_back(hook); };
}

DialOption WithDialer(DialerFunc dialer) {
  return [dialer = std::move(dialer)](dialOptions& o) { o.dialer = dialer; };
}

asio::awaitable<Result<ConnPtr>> DialContext(std::string addr, std::vector<DialOption> options) {
  dialOptions o;
  // For single settings the last option wins, while hooks add up.
  for (const auto& option : options) option(o);

  DialCtx ctx;
  for (const auto& hook : o.beforeHooks) hook.Hook(ctx, addr);

  // Checked before connecting, so an unknown type costs no connection.
  if (!o.proxyAddr.empty() && std::ranges::find(kSupportedProxyTypes, o.proxyType) == std::end(kSupportedProxyTypes)) {
    co_return Fail("ProxyType must be http or socks5 or ntlm, not [" + o.proxyType + "]");
  }

  auto conn = co_await Connect(o.proxyAddr.empty() ? addr : o.proxyAddr, o);
  if (!conn) co_return Fail(conn.error());

  // Stable, so hooks of equal priority keep the order of their options. With TLS given first, then
  // a proxy, then a hook of priority 0, the proxy handshake runs first, the hook second and TLS
  // last.
  std::stable_sort(o.afterHooks.begin(), o.afterHooks.end(),
                   [](const AfterHook& a, const AfterHook& b) { return a.Priority < b.Priority; });
  ConnPtr current = std::move(*conn);
  for (const auto& hook : o.afterHooks) {
    auto next = co_await hook.Hook(ctx, current, addr);
    // The hook received a copy of the pointer, so `current` still holds the last good connection
    // to close.
    if (!next) {
      (void)current->Close();
      co_return Fail(next.error());
    }
    current = std::move(*next);
  }
  co_return current;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  // Without brackets, the colons of an IPv6 host would run into the one before the port. Pass the
  // host bare, as brackets are added even if it has them.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace kyr::engine::net
