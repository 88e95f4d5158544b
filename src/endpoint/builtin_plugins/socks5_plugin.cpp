/*
 * Speaks the server side of SOCKS 5 on a work connection and joins it to the target the client
 * asks for. Handle runs the whole session: handshake yields a "host:port" or a Refusal, DialTarget
 * connects, a reply reports the outcome, and Join carries the data. Only CONNECT is accepted. Both
 * connections are registered with the tracker, through which Close ends running sessions. The
 * steps must keep their order, since the client waits for each answer before it sends the next
 * message.
 */
#include "endpoint/builtin_plugins/socks5_plugin.h"

#include <array>
#include <cstring>
#include <expected>
#include <cstdint>
#include <optional>

#include "endpoint/auth/credentials.h"
#include "endpoint/builtin_plugins/conn_tracker.h"
#include "endpoint/builtin_plugins/forward_dial.h"
#include "endpoint/builtin_plugins/params.h"
#include "endpoint/builtin_plugins/plugin_log.h"
#include "endpoint/builtin_plugins/work_conn.h"
#include "engine/io/errors.h"
#include "engine/io/join.h"
#include "engine/net/conn_util.h"
#include "engine/net/dial.h"
#include "engine/net/socks5_wire.h"

namespace kyr::endpoint::builtin_plugins {
namespace {

using namespace engine::net::socks5_wire;

// Reply codes (RFC 1928, section 6).
enum Reply : std::uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
};

using Bytes = std::string;

asio::awaitable<Result<Bytes>> readBytes(engine::Stream& s, std::size_t n) {
  Bytes out(n, '\0');
  // A zero length is valid on the wire, for an empty password for instance, and needs no read.
  if (n == 0) co_return out;
  auto r = co_await engine::net::ReadFull(s, std::as_writable_bytes(std::span(out)));
  if (!r) co_return Fail(r.error());
  co_return out;
}

// char may be signed: without the cast a length byte of 0xFF could turn into -1 instead of 255.
std::uint8_t byteAt(const Bytes& b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

Bytes twoBytes(std::uint8_t a, std::uint8_t b) {
  Bytes out(2, '\0');
  out[0] = static_cast<char>(a);
  out[1] = static_cast<char>(b);
  return out;
}

// A reply with the address the server connected from (zeros when there is none).
Bytes reply(std::uint8_t code, const asio::ip::tcp::endpoint* bound = nullptr) {
  // The braces choose the character-list constructor, so the reserved zero is kept as the third
  // byte.
  Bytes out{static_cast<char>(kVersion), static_cast<char>(code), 0};
  if (bound && bound->address().is_v6()) {
    out.push_back(static_cast<char>(kAtypIPv6));
    auto a = bound->address().to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(a.data()), a.size());
  } else {
    out.push_back(static_cast<char>(kAtypIPv4));
    std::array<unsigned char, 4> a{};
    if (bound) a = bound->address().to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(a.data()), a.size());
  }
  std::uint16_t port = bound ? bound->port() : 0;
  // High byte first, as the protocol has it: 8080 is sent as 0x1F, 0x90.
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

// "1.2.3.4:5" or "[::1]:5" as an endpoint; empty when it is neither.
std::optional<asio::ip::tcp::endpoint> endpointOf(const engine::Addr& addr) {
  // SplitTarget also takes the brackets off, which make_address needs for an IPv6 address.
  auto hp = SplitTarget(addr.address);
  if (!hp) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(ip, hp->port);
}

std::uint8_t replyForDialError(const Error& error) {
  auto code = error.Code();
  auto is = [&](auto e) { return code == engine::StdCode(e); };
  if (is(asio::error::connection_refused)) return kConnectionRefused;
  if (is(asio::error::network_unreachable)) return kNetworkUnreachable;
  // A name that does not resolve and a connect that times out have no code of their own here, so
  // both are reported as an unreachable host.
  if (is(asio::error::host_unreachable) || is(asio::error::timed_out) || is(asio::error::host_not_found) ||
      is(asio::error::host_not_found_try_again) || is(asio::error::no_data))
    return kHostUnreachable;
  return kGeneralFailure;
}

// Why a handshake ended without a target; `reply` is what the client is told first, if anything.
struct Refusal {
  std::string reason;
  // Empty when a read or write failed, when the version is not 5, or when the step has already
  // sent its own answer, as method selection and authentication do.
  std::optional<std::uint8_t> reply;
};

class Socks5Plugin final : public engine::plugin::Plugin {
 public:
  Socks5Plugin(std::string user, std::string passwd)
      : user_(std::move(user)), passwd_(std::move(passwd)), needs_auth_(!user_.empty() || !passwd_.empty()) {}
  ~Socks5Plugin() override { tracker_.CloseAll(); }

  Result<void> Close() override {
    tracker_.CloseAll();
    return {};
  }

  // The plug-in must stay alive while this runs: the coroutine goes on using its members after
  // each wait.
  asio::awaitable<void> Handle(engine::StreamPtr conn, engine::ConnPtr real_conn, std::vector<std::byte> extra) override {
    engine::ConnPtr client = WorkConn(std::move(conn), real_conn, std::move(extra));
    // Registered before the first read, so that Close reaches a client still in its handshake; the
    // guard then lasts until the session ends.
    ConnTracker::Guard client_tracked(tracker_, client);
    if (!client_tracked) {
      (void)real_conn->Close();
      co_return;
    }
    auto target = co_await handshake(*client);
    if (!target) {
      PluginLog().Debugf("socks5: %s", target.error().reason);
      // The reply is sent before the close, and its result is ignored because the connection is
      // closed either way.
      if (target.error().reply) (void)co_await engine::net::WriteAll(*client, reply(*target.error().reply));
      (void)client->Close();
      co_return;
    }
    auto remote = co_await DialTarget(*target);
    if (!remote) {
      PluginLog().Debugf("socks5: dial %s error: %s", *target, remote.error());
      (void)co_await engine::net::WriteAll(*client, reply(replyForDialError(remote.error())));
      (void)client->Close();
      co_return;
    }
    // The remote connection was unknown to the tracker during the dial, so a Close in that time
    // shows up here as a failed guard.
    ConnTracker::Guard remote_tracked(tracker_, *remote);
    if (!remote_tracked) {
      (void)(*remote)->Close();
      (void)client->Close();
      co_return;
    }
    // A local address that does not parse is no reason to end the session; the success reply then
    // carries zeros.
    auto bound = endpointOf((*remote)->LocalAddr());
    // Success is reported only now that the target is connected, and before Join, so no target
    // data can precede the reply.
    if (!co_await engine::net::WriteAll(*client, reply(kSucceeded, bound ? &*bound : nullptr))) {
      (void)(*remote)->Close();
      (void)client->Close();
      co_return;
    }
    // Awaited here, so both guards keep their connections registered for as long as data flows.
    co_await engine::Join(client, *remote);
  }

  std::string Name() const override { return "socks5"; }

 private:
  // Method selection, authentication and the request; gives the "host:port" to connect to.
  asio::awaitable<std::expected<std::string, Refusal>> handshake(engine::Stream& s) const {
    using Out = std::unexpected<Refusal>;
    auto head = co_await readBytes(s, 2);
    if (!head) co_return Out({"read greeting: " + head.error().Text(), {}});
    if (byteAt(*head, 0) != kVersion) co_return Out({"unsupported version " + std::to_string(byteAt(*head, 0)), {}});
    // The second greeting byte counts the methods that follow, one byte each, so at most 255 are
    // read.
    auto methods = co_await readBytes(s, byteAt(*head, 1));
    if (!methods) co_return Out({"read methods: " + methods.error().Text(), {}});
    std::uint8_t wanted = needs_auth_ ? kMethodUserPass : kMethodNone;
    // Only one method is acceptable per configuration: with credentials set, a client that offers
    // just "no authentication" is refused. An empty list is refused as well.
    if (methods->find(static_cast<char>(wanted)) == Bytes::npos) {
      (void)co_await engine::net::WriteAll(s, twoBytes(kVersion, kNoAcceptableMethods));
      co_return Out({"no acceptable authentication method", {}});
    }
    if (!co_await engine::net::WriteAll(s, twoBytes(kVersion, wanted)))
      co_return Out({"write method selection failed", {}});
    if (needs_auth_) {
      // authenticate has already sent the client its status, so the Refusal carries no reply.
      if (auto ok = co_await authenticate(s); !ok) co_return Out({ok.error().Text(), {}});
    }

    // Version, command, a reserved byte that is not checked, and the address type.
    auto request = co_await readBytes(s, 4);
    if (!request) co_return Out({"read request: " + request.error().Text(), {}});
    if (byteAt(*request, 0) != kVersion)
      co_return Out({"unsupported version " + std::to_string(byteAt(*request, 0)), {}});
    // Refused with the address still unread, which does no harm because Handle closes the
    // connection after the reply.
    if (byteAt(*request, 1) != kCmdConnect)
      co_return Out({"unsupported command " + std::to_string(byteAt(*request, 1)), kCommandNotSupported});
    std::string host;
    switch (byteAt(*request, 3)) {
      case kAtypIPv4:
      case kAtypIPv6: {
        bool v4 = byteAt(*request, 3) == kAtypIPv4;
        // These two types have a fixed length, so no length byte comes first, unlike the domain
        // name.
        auto raw = co_await readBytes(s, v4 ? 4 : 16);
        if (!raw) co_return Out({"read address: " + raw.error().Text(), {}});
        if (v4) {
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), raw->data(), b.size());
          host = asio::ip::address_v4(b).to_string();
        } else {
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), raw->data(), b.size());
          host = asio::ip::address_v6(b).to_string();
        }
        break;
      }
      case kAtypDomain: {
        auto len = co_await readBytes(s, 1);
        if (!len) co_return Out({"read address: " + len.error().Text(), {}});
        auto name = co_await readBytes(s, byteAt(*len, 0));
        if (!name) co_return Out({"read address: " + name.error().Text(), {}});
        // readBytes gives an empty string for length 0, so the empty name has to be caught here.
        // The client gets the same code as for a name that does not resolve.
        if (name->empty() || name->find('\0') != Bytes::npos) co_return Out({"invalid host name", kHostUnreachable});
        host = std::move(*name);
        break;
      }
      default:
        co_return Out({"unsupported address type " + std::to_string(byteAt(*request, 3)), kAddressTypeNotSupported});
    }
    auto port = co_await readBytes(s, 2);
    if (!port) co_return Out({"read port: " + port.error().Text(), {}});
    // Bytes 0x1F and 0x90 give 7936 + 144 = 8080.
    auto number = static_cast<std::uint16_t>(byteAt(*port, 0) << 8 | byteAt(*port, 1));
    // All address types end as one string, the form DialTarget takes.
    co_return engine::net::JoinHostPort(host, number);
  }

  // RFC 1929: version 1, user name and password, each with a one-byte length.
  asio::awaitable<Result<void>> authenticate(engine::Stream& s) const {
    auto version = co_await readBytes(s, 2);
    if (!version) co_return Fail("read credentials: " + version.error().Text());
    // Kept for later instead of checked at once: the whole message is read first, so a wrong
    // version is answered with a failure status like wrong credentials.
    std::uint8_t ver = byteAt(*version, 0);
    auto user = co_await readBytes(s, byteAt(*version, 1));
    if (!user) co_return Fail("read credentials: " + user.error().Text());
    auto plen = co_await readBytes(s, 1);
    if (!plen) co_return Fail("read credentials: " + plen.error().Text());
    auto passwd = co_await readBytes(s, byteAt(*plen, 0));
    if (!passwd) co_return Fail("read credentials: " + passwd.error().Text());
    bool ok = ver == kUserPassVersion && auth::SecretEquals(*user, user_);
    // Compared before ok is looked at, so a wrong user name does not skip the password comparison.
    ok = auth::SecretEquals(*passwd, passwd_) && ok;
    (void)co_await engine::net::WriteAll(s, twoBytes(kUserPassVersion, ok ? 0 : 1));
    // The user name goes into the error text and from there to the debug log; the password does
    // not.
    if (!ok) co_return Fail("authentication failed for user \"" + *user + "\"");
    co_return Result<void>{};
  }

  std::string user_;
  std::string passwd_;
  // One setting alone turns authentication on. With only a user configured, the client must send a
  // password of length 0.
  bool needs_auth_;
  ConnTracker tracker_;
};

}  // namespace

Result<std::shared_ptr<engine::plugin::Plugin>> NewSocks5Plugin(const engine::plugin::Params& params) {
  // Absent parameters arrive as empty strings; when both are absent, clients are served without
  // authentication.
  return std::make_shared<Socks5Plugin>(Param(params, "plugin_user"), Param(params, "plugin_passwd"));
}

}  // namespace kyr::endpoint::builtin_plugins
