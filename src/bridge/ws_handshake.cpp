/*
 * Performs the HTTP upgrade for either side over an open connection and wraps the result in a
 * WebSocketConn. Both sides use readHead, which stops at the end of the HTTP head and passes on
 * what arrived behind it, as that already belongs to the frames. The client sends a random key and
 * checks the answer with AcceptKey; the server checks the request step by step and refuses it with
 * an HTTP status. On failure the server side closes the connection, while the client side makes no
 * such call.
 */
#include "bridge/ws_handshake.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cstring>

#include "common/base_encoding.h"

namespace kyr::bridge::ws {
namespace {

namespace http = boost::beast::http;

// Fixed by RFC 6455: both sides must hash the same text, or the accept values differ.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The HTTP head of either side may not grow past this.
constexpr std::uint32_t kMaxHeadSize = 1 << 20;

// Feeds `parser` from `conn` until its head is complete; gives the bytes that came behind it.
template <typename Parser>
asio::awaitable<Result<std::vector<std::byte>>> readHead(engine::Conn& conn, Parser& parser) {
  // Past the limit the parser reports an error, which ends the loop and with it the growth of the
  // buffer.
  parser.header_limit(kMaxHeadSize);
  std::vector<std::byte> buf(4096);
  std::size_t have = 0;
  std::size_t used = 0;
  while (!parser.is_header_done()) {
    // A full buffer would leave Read an empty span to fill.
    if (have == buf.size()) buf.resize(buf.size() * 2);
    auto n = co_await conn.Read(std::span(buf).subspan(have));
    if (!n) {
      // An end before the first byte is passed on as it is; after some bytes the head was cut off.
      if (engine::IsEndOfStream(n.error()) && have > 0) co_return Fail("unexpected EOF");
      co_return Fail(n.error());
    }
    have += *n;
    for (;;) {
      boost::system::error_code ec;
      // Offers just the bytes not yet taken. On need_more they stay in place and are offered
      // again, together with what the next read adds.
      std::size_t took = parser.put(asio::buffer(buf.data() + used, have - used), ec);
      used += took;
      if (ec == http::error::need_more) break;
      if (ec) co_return Fail("malformed HTTP " + ec.message());
      // Stopping when nothing was taken keeps the loop from spinning.
      if (parser.is_header_done() || took == 0) break;
    }
  }
  co_return std::vector<std::byte>(buf.begin() + static_cast<std::ptrdiff_t>(used),
                                   buf.begin() + static_cast<std::ptrdiff_t>(have));
}

// Copies nothing, so the result lives only as long as the text it views.
template <typename View>
std::string_view sv(const View& v) {
  return std::string_view(v.data(), v.size());
}

// The field is a comma-separated list, so "keep-alive, Upgrade" contains "upgrade"; case does not
// matter. A missing field is an empty list and gives false.
bool hasToken(boost::beast::string_view list, std::string_view token) {
  for (auto item : http::token_list(list)) {
    if (boost::beast::iequals(item, boost::beast::string_view(token.data(), token.size()))) return true;
  }
  return false;
}

asio::awaitable<Result<void>> writeText(engine::Conn& conn, std::string_view text) {
  auto w = co_await conn.Write(std::as_bytes(std::span(text.data(), text.size())));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// Answers a request that is not taken and closes the connection.
asio::awaitable<Error> refuse(engine::Conn& conn, http::status status, std::string_view body,
                              std::string_view extra = {}) {
  std::string reason(sv(http::obsolete_reason(status)));
  // `extra` goes between other header lines, so it must be empty or made of whole lines that end
  // in a line break.
  std::string text = "HTTP/1.1 " + std::to_string(static_cast<unsigned>(status)) + " " + reason +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" + std::string(extra) +
                     "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     std::string(body);
  (void)co_await writeText(conn, text);
  (void)conn.Close();
  co_return Error("websocket: request refused with " + std::to_string(static_cast<unsigned>(status)) + " " + reason);
}

// Takes a path such as "/ws" or a URL with a scheme. A bare "example.com" or "null" fails for want
// of a scheme, and empty text, which is what a missing field gives, fails too.
bool parsesAsUrl(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '/') return boost::urls::parse_origin_form(text).has_value();
  return boost::urls::parse_uri(text).has_value();
}

}  // namespace

// Hashes the key as sent, still in Base64, followed by the fixed text. The 20 raw digest bytes are
// encoded, not their hex form.
std::string AcceptKey(std::string_view key) {
  std::string text(key);
  text += kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return common::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

asio::awaitable<Result<std::shared_ptr<WebSocketConn>>> ClientHandshake(engine::ConnPtr conn,
                                                                        const ClientRequest& request,
                                                                        ConnOptions options) {
  // Sixteen bytes is the size ServerHandshake insists on. They are drawn afresh for each
  // handshake, so an answer to another request does not match.
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  std::string key = common::Base64Encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));

  std::string text = "GET " + request.target + " HTTP/1.1\r\nHost: " + request.host +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                     "\r\nSec-WebSocket-Version: 13\r\nOrigin: " + request.origin + "\r\n";
  for (const auto& [name, value] : request.headers) {
    // A line break would end the header early and smuggle in another one.
    if (value.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n: ") != std::string::npos) {
      // The message names the field but leaves out its value, which may be a token or password.
      co_return Fail("websocket: invalid header field " + name);
    }
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n";
  if (auto w = co_await writeText(*conn, text); !w) co_return Fail(w.error());

  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the head is all that matters; a refusal's body is not read
  auto rest = co_await readHead(*conn, parser);
  if (!rest) co_return Fail(rest.error());
  // Refers into `parser`, as do the views taken from it below.
  const auto& res = parser.get();
  // Any status but 101 ends the handshake, redirects included; none is followed.
  if (res.result() != http::status::switching_protocols) {
    co_return Fail("websocket: bad handshake status " + std::to_string(res.result_int()) + " " +
                   std::string(sv(res.reason())));
  }
  if (!hasToken(res[http::field::upgrade], "websocket") || !hasToken(res[http::field::connection], "upgrade")) {
    co_return Fail("websocket: bad handshake: no upgrade to websocket");
  }
  // Compared exactly, since case matters in Base64. A match shows that the peer handled this very
  // key.
  if (sv(res[http::field::sec_websocket_accept]) != AcceptKey(key)) {
    co_return Fail("websocket: bad handshake: wrong Sec-WebSocket-Accept");
  }
  // The server may send frames right behind its answer; they arrive in `rest` and are read first.
  co_return std::make_shared<WebSocketConn>(std::move(conn), Role::kClient, co_await asio::this_coro::executor,
                                            std::move(*rest), options);
}

// `path` is a view used after the coroutine has suspended, so its text must outlive the first
// read.
asio::awaitable<Result<std::shared_ptr<WebSocketConn>>> ServerHandshake(engine::ConnPtr conn, std::string_view path,
                                                                        ConnOptions options) {
  http::request_parser<http::empty_body> parser;
  auto rest = co_await readHead(*conn, parser);
  if (!rest) {
    (void)conn->Close();
    co_return Fail(rest.error());
  }
  const auto& req = parser.get();
  // Checked before the method, so a wrong path gets 404 whatever the request is. The target
  // includes the query: "/ws?a=1" does not match "/ws".
  if (sv(req.target()) != path) co_return Fail(co_await refuse(*conn, http::status::not_found, "404 page not found\n"));
  if (req.method() != http::verb::get) {
    co_return Fail(co_await refuse(*conn, http::status::method_not_allowed, "Method Not Allowed\n"));
  }
  if (!hasToken(req[http::field::upgrade], "websocket") || !hasToken(req[http::field::connection], "upgrade")) {
    co_return Fail(co_await refuse(*conn, http::status::bad_request, "Bad Request: not a websocket handshake\n"));
  }
  auto key = sv(req[http::field::sec_websocket_key]);
  // Decoded just to check its length; AcceptKey needs the text as it came.
  auto nonce = common::Base64Decode(key);
  if (!nonce || nonce->size() != 16) {
    co_return Fail(co_await refuse(*conn, http::status::bad_request, "Bad Request: bad Sec-WebSocket-Key\n"));
  }
  // The refusal names version 13, so that the client learns what it may offer.
  if (sv(req[http::field::sec_websocket_version]) != "13") {
    co_return Fail(co_await refuse(*conn, http::status::upgrade_required, "Upgrade Required\n",
                                   "Sec-WebSocket-Version: 13\r\n"));
  }
  // A request without Origin is refused here; ClientHandshake always sends the field.
  if (!parsesAsUrl(sv(req[http::field::origin]))) {
    co_return Fail(co_await refuse(*conn, http::status::forbidden, "Forbidden: missing or bad Origin\n"));
  }
  // Sent after every check has passed, because behind this answer the connection carries frames
  // and an HTTP refusal is no longer possible.
  std::string text = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n\r\n";
  if (auto w = co_await writeText(*conn, text); !w) {
    (void)conn->Close();
    co_return Fail(w.error());
  }
  // Frames the client sent without waiting for the answer are in `rest` and reach the first Read.
  co_return std::make_shared<WebSocketConn>(std::move(conn), Role::kServer, co_await asio::this_coro::executor,
                                            std::move(*rest), options);
}

}  // namespace kyr::bridge::ws
