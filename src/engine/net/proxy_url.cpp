#include "engine/net/proxy_url.h"

#include <boost/url/parse.hpp>

namespace kyr::engine::net {

Result<ProxyURL> ParseProxyURL(std::string_view text) {
  if (text.empty()) return ProxyURL{};
  auto url = boost::urls::parse_uri_reference(text);
  if (!url) return Fail(Error("parse \"" + std::string(text) + "\": " + url.error().message(), url.error()));
  ProxyURL out;
  out.type = url->scheme();
  out.address = url->encoded_host_and_port();
  if (url->has_userinfo()) out.auth = ProxyAuth{url->user(), url->password()};
  return out;
}

}  // namespace kyr::engine::net
