/*
 * Splits a LAN service's URL into parts for dialing and for building requests, and refuses schemes
 * other than http and https.
 */
#include "endpoint/reverse_proxy/lan_target.h"

#include <boost/url/parse.hpp>

namespace kyr::endpoint::reverse_proxy {

Result<LanTarget> ParseLanTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("error on parsing lan address " + std::string(url) + ": " + parsed.error().message());
  LanTarget t;
  t.scheme = parsed->scheme();
  for (char& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.scheme != "http" && t.scheme != "https")
    return Fail("unsupported lan address scheme " + t.scheme);
  t.host = parsed->host_address();
  if (t.host.empty()) return Fail("lan address " + std::string(url) + " has no host");
  t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                         : (t.tls() ? "443" : "80");
  t.path = parsed->encoded_path();
  t.query = parsed->encoded_query();
  return t;
}

}  // namespace kyr::endpoint::reverse_proxy
