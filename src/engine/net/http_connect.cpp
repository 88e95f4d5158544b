#include "engine/net/http_connect.h"

#include <boost/beast/http.hpp>

#include <array>

#include "common/base_encoding.h"
#include "engine/net/conn_util.h"
#include "engine/net/ntlm.h"

namespace kyr::engine::net {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kReadBufferSize = 4096;
// Error pages of proxies are small; a larger body is not worth reading.
constexpr std::size_t kBodyLimit = 1 << 20;
// The parser keeps what it cannot use yet (a head, a chunk-size line, trailers) until the
// element ends; a longer one than this never will from a sound proxy.
constexpr std::size_t kMaxUnparsed = 16 * 1024;

struct ProxyResponse {
  unsigned status = 0;
  std::string proxy_authenticate;
};

std::string ConnectRequest(std::string_view addr, bool user_agent, std::string_view authorization) {
  std::string req = "CONNECT " + std::string(addr) + " HTTP/1.1\r\nHost: " + std::string(addr) + "\r\n";
  if (user_agent) req += "User-Agent: Mozilla/5.0\r\n";
  if (!authorization.empty()) req += "Proxy-Authorization: " + std::string(authorization) + "\r\n";
  return req + "\r\n";
}

// Reads one response from the proxy. A 200 response ends with its header: what follows
// belongs to the tunnel and is handed back in `rest`. Other responses are read with their
// body, so that a second request can follow on the same connection.
asio::awaitable<Result<ProxyResponse>> ReadResponse(Conn& conn, std::string& rest) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  parser.eager(false);  // stop after the header; the body is read only when it is not a tunnel
  auto finished = [&] {
    return parser.is_done() || (parser.is_header_done() && parser.get().result_int() == 200);
  };
  std::string data = std::move(rest);
  std::array<char, kReadBufferSize> buf;
  for (;;) {
    boost::beast::error_code ec;
    while (!finished() && !data.empty()) {
      std::size_t used = parser.put(asio::buffer(data), ec);
      data.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) co_return Fail(Error("proxy response: " + ec.message(), ec));
      if (parser.is_header_done()) parser.eager(true);
      if (used == 0) break;
    }
    if (finished()) break;
    // The head has its own limit in the parser (8 KiB); past it, what is left is body framing.
    if (data.size() > kMaxUnparsed) co_return Fail("proxy response: chunk framing too long");
    auto n = co_await conn.Read(std::as_writable_bytes(std::span(buf)));
    if (!n) {
      // A body that runs to the end of the connection ends here.
      if (IsEndOfStream(n.error()) && parser.is_header_done()) {
        parser.put_eof(ec);
        if (!ec && parser.is_done()) break;
      }
      co_return Fail(n.error());
    }
    data.append(buf.data(), *n);
  }
  rest = std::move(data);
  ProxyResponse out;
  out.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::proxy_authenticate); it != parser.get().end()) {
    out.proxy_authenticate = std::string(it->value());
  }
  co_return out;
}

std::string BasicAuthorization(const ProxyAuth& auth) {
  return "Basic " + common::Base64Encode(auth.Username + ":" + auth.Passwd);
}

}  // namespace

asio::awaitable<Result<ConnPtr>> HttpProxyHook(DialCtx& ctx, ConnPtr conn, std::string addr) {
  auto auth = ProxyAuthOf(ctx);
  std::string request = ConnectRequest(addr, true, auth ? BasicAuthorization(*auth) : std::string());
  if (auto w = co_await WriteAll(*conn, request); !w) co_return Fail(w.error());
  std::string rest;
  auto resp = co_await ReadResponse(*conn, rest);
  if (!resp) co_return Fail(resp.error());
  if (resp->status != 200) {
    co_return Fail("DialTcpByHttpProxy error, StatusCode [" + std::to_string(resp->status) + "]");
  }
  co_return WithPendingBytes(std::move(conn), std::move(rest));
}

asio::awaitable<Result<ConnPtr>> NtlmProxyHook(DialCtx& ctx, ConnPtr conn, std::string addr) {
  auto auth = ProxyAuthOf(ctx);
  ntlm::Credentials credentials;
  std::string authorization;
  if (auth) {
    credentials.user = auth->Username;
    credentials.password = auth->Passwd;
    if (auto slash = credentials.user.find('\\'); slash != std::string::npos) {
      credentials.domain = credentials.user.substr(0, slash);
      credentials.user.erase(0, slash + 1);
    }
    authorization = "Negotiate " + common::Base64Encode(ntlm::NegotiateMessage(credentials.domain));
  }
  if (auto w = co_await WriteAll(*conn, ConnectRequest(addr, false, authorization)); !w) co_return Fail(w.error());
  std::string rest;
  auto resp = co_await ReadResponse(*conn, rest);
  if (!resp) co_return Fail(resp.error());

  constexpr std::string_view kNegotiate = "Negotiate ";
  if (auth && resp->status == 407 && resp->proxy_authenticate.starts_with(kNegotiate)) {
    auto challenge_bytes = common::Base64Decode(std::string_view(resp->proxy_authenticate).substr(kNegotiate.size()));
    if (!challenge_bytes) co_return Fail(challenge_bytes.error());
    auto challenge = ntlm::ParseChallenge(*challenge_bytes);
    if (!challenge) co_return Fail(challenge.error());
    authorization = "Negotiate " + common::Base64Encode(ntlm::AuthenticateMessage(*challenge, credentials));
    if (auto w = co_await WriteAll(*conn, ConnectRequest(addr, false, authorization)); !w) {
      co_return Fail(w.error());
    }
    resp = co_await ReadResponse(*conn, rest);
    if (!resp) co_return Fail(resp.error());
  }
  if (resp->status != 200) {
    co_return Fail("DialTcpByNTLMHttpProxy error, StatusCode [" + std::to_string(resp->status) + "]");
  }
  co_return WithPendingBytes(std::move(conn), std::move(rest));
}

}  // namespace kyr::engine::net
