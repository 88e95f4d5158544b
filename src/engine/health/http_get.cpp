/*
 * Finds the final status of a plain HTTP GET, following redirects. HttpGetStatus loops over the
 * current URL: targetOf splits it into what to dial and what to send, fetchOnce makes the request
 * on a new connection, and a Location header is resolved against the current URL for the next
 * turn. One deadline covers all the hops together. Schemes other than http are refused, so a
 * redirect to https ends in an error.
 */
#include "engine/health/http_get.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include <array>

#include "engine/io/errors.h"
#include "engine/net/conn_async_stream.h"
#include "engine/net/dial.h"

namespace kyr::engine::health {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

struct Response {
  unsigned status = 0;
  std::string location;
};

// For host "app", port 8080 and target "/up?x=1", both dial_addr and host_header are "app:8080"
// and path is "/up?x=1". Without a port in the URL, dial_addr becomes "app:80" and host_header
// stays "app".
struct Target {
  std::string dial_addr;
  std::string host_header;
  std::string path;
};

template <typename View>
std::string text(const View& v) {
  return std::string(v.data(), v.size());
}

Result<Target> targetOf(const urls::url_view& u) {
  if (u.scheme_id() != urls::scheme::http) {
    return Fail("unsupported protocol scheme \"" + text(u.scheme()) + "\"");
  }
  if (!u.has_authority() || u.host_address().empty()) return Fail("no Host in request URL");
  std::uint16_t port = u.has_port() ? u.port_number() : 80;
  // port_number() gives 0 for a port that is empty or does not fit 16 bits, so this test catches
  // "70000" as well as a literal 0.
  if (u.has_port() && port == 0) return Fail("invalid port \"" + text(u.port()) + "\"");
  Target t;
  t.dial_addr = net::JoinHostPort(u.host_address(), port);
  t.host_header = text(u.encoded_host_and_port());
  t.path = text(u.encoded_target());
  // A request target must start with a slash: an empty one becomes "/", and "?x=1" becomes
  // "/?x=1".
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  return t;
}

Error streamError(const net::ConnAsyncStream& stream, boost::system::error_code ec) {
  // The error kept by the stream comes first; the bare error code is used only when there is none.
  if (auto cause = stream.LastError()) return *cause;
  return Error(ec.message(), ec);
}

// One request on a fresh connection. The body of a final answer is drained; what happens
// while draining does not change the outcome.
asio::awaitable<Result<Response>> fetchOnce(const Target& target, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  if (left <= std::chrono::nanoseconds::zero()) co_return Fail(TimeoutError());
  auto dial = net::DialContext(target.dial_addr, {net::WithTimeout(left)});
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  // Closes the connection on every way out of the coroutine, early error returns included.
  struct Closer {
    ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{*conn};
  (void)(*conn)->SetDeadline(deadline);

  auto ex = co_await asio::this_coro::executor;
  net::ConnAsyncStream stream(*conn, ex);
  http::request<http::empty_body> req{http::verb::get, target.path, 11};
  req.set(http::field::host, target.host_header);
  req.set(http::field::connection, "close");
  auto [wec, written] = co_await http::async_write(stream, req, kUseTuple);
  if (wec) co_return Fail(streamError(stream, wec));

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // The body is read in pieces and thrown away, so its length costs no memory; the connection's
  // deadline ends a body that never stops.
  parser.body_limit(boost::none);
  auto [hec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
  if (hec) co_return Fail(streamError(stream, hec));

  Response out;
  out.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::location); it != parser.get().end()) {
    out.location = std::string(it->value());
  }
  std::array<char, 4096> scratch;
  // The buffer is handed over anew on each pass because the parser consumes it. need_buffer only
  // means that scratch is full; another error ends the draining, and the status already stored in
  // `out` is still returned.
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (rec == http::error::need_buffer) continue;
    if (rec) break;
  }
  co_return out;
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

asio::awaitable<Result<unsigned>> HttpGetStatus(std::string url, Clock::time_point deadline) {
  urls::url current;
  // The parsed view points into `url`; assigning it to `current` makes an owned copy that later
  // turns can replace.
  if (auto parsed = urls::parse_uri(url); parsed) {
    current = *parsed;
  } else {
    co_return Fail(Error("parse \"" + url + "\": " + parsed.error().message()));
  }
  for (int redirects = 0;; ++redirects) {
    std::string shown = text(current.buffer());
    auto prefix = "Get \"" + shown + "\": ";
    auto target = targetOf(current);
    if (!target) co_return Fail(target.error().Wrap(prefix));
    // fetchOnce holds `target` by reference, so the target must stay alive until the await below
    // has finished.
    auto request = fetchOnce(*target, deadline);
    auto response = co_await std::move(request);
    if (!response) co_return Fail(response.error().Wrap(prefix));
    // A redirect status without a Location leaves nowhere to go, so it is returned as the final
    // answer.
    if (!isRedirect(response->status) || response->location.empty()) co_return response->status;
    // Tested after the request, so up to kMaxRedirects + 1 requests are sent before giving up.
    if (redirects == kMaxRedirects) co_return Fail(Error(prefix + "stopped after 10 redirects"));

    auto ref = urls::parse_uri_reference(response->location);
    if (!ref) co_return Fail(Error(prefix + "failed to parse Location header \"" + response->location + "\""));
    urls::url next;
    // A relative Location such as "/b" takes scheme and host from the current URL. The result goes
    // into a separate object because `current` is still being read as the base.
    if (auto resolved = urls::resolve(current, *ref, next); !resolved) {
      co_return Fail(Error(prefix + "failed to resolve Location header \"" + response->location + "\""));
    }
    current = std::move(next);
  }
}

}  // namespace kyr::engine::health
