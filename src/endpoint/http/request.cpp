/*
 * Reads parts of a parsed request and collects its body. The string views returned here point into
 * the request's own head, so they last only until a middleware edits that field or the request
 * goes away. ReadBody pulls from whatever BodyReader the request points at, which is EmptyBody
 * until a server sets another.
 */
#include "endpoint/http/request.h"

#include <boost/beast/http/rfc7230.hpp>

namespace kyr::endpoint::http {
namespace {

class NoBody final : public BodyReader {
 public:
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte>) override { co_return 0; }
};

}  // namespace

BodyReader& EmptyBody() {
  // One instance can serve every request because its Read keeps no state.
  static NoBody body;
  return body;
}

std::string_view Request::Path() const {
  std::string_view target = Target();
  // With no "?", find gives npos and substr keeps the whole target; "/a?b=1" gives "/a".
  return target.substr(0, target.find('?'));
}

std::string_view Request::RawQuery() const {
  std::string_view target = Target();
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string_view Request::Host() const {
  auto it = head.find(bhttp::field::host);
  return it == head.end() ? std::string_view() : std::string_view(it->value());
}

bool Request::IsUpgrade() const {
  if (head.find(bhttp::field::upgrade) == head.end()) return false;
  // Connection may be repeated and may hold a list such as "keep-alive, Upgrade", so each token of
  // each field is compared.
  auto [first, last] = head.equal_range(bhttp::field::connection);
  for (auto it = first; it != last; ++it) {
    for (auto token : bhttp::token_list(it->value())) {
      if (boost::beast::iequals(token, "upgrade")) return true;
    }
  }
  return false;
}

asio::awaitable<Result<std::string>> Request::ReadBody(std::size_t limit) {
  std::string data;
  std::byte buf[8192];
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return data;
    // Checked before appending, so the string never outgrows `limit`; a body of exactly `limit`
    // bytes still passes.
    if (data.size() + *n > limit) co_return Fail("http: request body too large");
    data.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace kyr::endpoint::http
