#include "engine/net/socks5.h"

#include <array>
#include <charconv>

#include "engine/net/conn_util.h"
#include "engine/net/socks5_wire.h"

namespace kyr::engine::net {
namespace {

using namespace socks5_wire;

std::string ReplyText(std::uint8_t code) {
  static constexpr std::string_view kTexts[] = {
      "succeeded",
      "general SOCKS server failure",
      "connection not allowed by ruleset",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  if (code < std::size(kTexts)) return std::string(kTexts[code]);
  return "unknown code " + std::to_string(code);
}

// The address part of a CONNECT request: type, address and port in network order.
Result<std::string> EncodeTarget(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("socks5: missing port in address " + std::string(addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Fail("socks5: invalid port in address " + std::string(addr));
  }
  std::string out;
  boost::system::error_code parse_ec;
  auto ip = asio::ip::make_address(std::string(host), parse_ec);
  if (!parse_ec && ip.is_v4()) {
    out.push_back(static_cast<char>(kAtypIPv4));
    auto bytes = ip.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if (!parse_ec) {
    out.push_back(static_cast<char>(kAtypIPv6));
    auto bytes = ip.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    if (host.empty() || host.size() > 255) return Fail("socks5: invalid host name " + std::string(host));
    out.push_back(static_cast<char>(kAtypDomain));
    out.push_back(static_cast<char>(host.size()));
    out.append(host);
  }
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

template <std::size_t N>
asio::awaitable<Result<std::array<std::uint8_t, N>>> ReadBytes(Conn& conn) {
  std::array<std::uint8_t, N> out{};
  auto r = co_await ReadFull(conn, std::as_writable_bytes(std::span(out)));
  if (!r) co_return Fail(r.error().Wrap("socks5: "));
  co_return out;
}

asio::awaitable<Result<void>> Authenticate(Conn& conn, const ProxyAuth& auth) {
  if (auth.Username.empty() || auth.Username.size() > 255 || auth.Passwd.size() > 255) {
    co_return Fail("socks5: user name or password too long or empty");
  }
  std::string req;
  req.push_back(static_cast<char>(kUserPassVersion));
  req.push_back(static_cast<char>(auth.Username.size()));
  req += auth.Username;
  req.push_back(static_cast<char>(auth.Passwd.size()));
  req += auth.Passwd;
  if (auto w = co_await WriteAll(conn, req); !w) co_return Fail(w.error());
  auto reply = co_await ReadBytes<2>(conn);
  if (!reply) co_return Fail(reply.error());
  if ((*reply)[1] != 0) co_return Fail("socks5: username/password authentication failed");
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<ConnPtr>> Socks5ProxyHook(DialCtx& ctx, ConnPtr conn, std::string addr) {
  auto target = EncodeTarget(addr);
  if (!target) co_return Fail(target.error());
  auto auth = ProxyAuthOf(ctx);

  std::string greeting{static_cast<char>(kVersion)};
  if (auth) {
    greeting += {2, static_cast<char>(kMethodNone), static_cast<char>(kMethodUserPass)};
  } else {
    greeting += {1, static_cast<char>(kMethodNone)};
  }
  if (auto w = co_await WriteAll(*conn, greeting); !w) co_return Fail(w.error());
  auto choice = co_await ReadBytes<2>(*conn);
  if (!choice) co_return Fail(choice.error());
  if ((*choice)[0] != kVersion) co_return Fail("socks5: unexpected protocol version " + std::to_string((*choice)[0]));
  switch ((*choice)[1]) {
    case kMethodNone:
      break;
    case kMethodUserPass:
      if (!auth) co_return Fail("socks5: server chose an authentication method that was not offered");
      if (auto a = co_await Authenticate(*conn, *auth); !a) co_return Fail(a.error());
      break;
    case kNoAcceptableMethods:
      co_return Fail("socks5: no acceptable authentication methods");
    default:
      co_return Fail("socks5: server chose an authentication method that was not offered");
  }

  std::string request{static_cast<char>(kVersion), static_cast<char>(kCmdConnect), 0};
  request += *target;
  if (auto w = co_await WriteAll(*conn, request); !w) co_return Fail(w.error());

  // Reply: version, code, reserved, address type; then the bound address and port.
  auto head = co_await ReadBytes<4>(*conn);
  if (!head) co_return Fail(head.error());
  if ((*head)[0] != kVersion) co_return Fail("socks5: unexpected protocol version " + std::to_string((*head)[0]));
  if ((*head)[1] != 0) co_return Fail("socks5: connect failed: " + ReplyText((*head)[1]));
  std::size_t rest = 0;
  switch ((*head)[3]) {
    case kAtypIPv4:
      rest = 4 + 2;
      break;
    case kAtypIPv6:
      rest = 16 + 2;
      break;
    case kAtypDomain: {
      auto len = co_await ReadBytes<1>(*conn);
      if (!len) co_return Fail(len.error());
      rest = (*len)[0] + 2;
      break;
    }
    default:
      co_return Fail("socks5: unknown address type " + std::to_string((*head)[3]));
  }
  std::array<std::byte, 255 + 2> bound;
  if (auto r = co_await ReadFull(*conn, std::span(bound).first(rest)); !r) co_return Fail(r.error().Wrap("socks5: "));
  co_return conn;
}

}  // namespace kyr::engine::net
