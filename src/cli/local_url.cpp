#include "cli/local_url.h"

#include <boost/url/parse.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace kyr::cli {
namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::array<std::string_view, 4> kServedSchemes = {"http", "https", "file", "tcp"};

std::string_view trimSpace(std::string_view text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<LocalUrl> CheckLocalUrl(std::string_view argument) {
  LocalUrl local{.address = std::string(trimSpace(argument))};
  auto url = boost::urls::parse_uri_reference(local.address);
  if (!url) {
    return Fail("error on parsing local url, error:parse \"" + local.address + "\": " + url.error().message());
  }
  local.scheme = lowerCase(url->scheme());
  local.host_and_port = std::string(url->encoded_host_and_port());
  // Without an authority a path that does not start with "/" is opaque ("localhost:8080"),
  // which counts as no path at all.
  const bool has_path = url->encoded_path().starts_with('/');
  if (local.scheme.empty() || (local.host_and_port.empty() && !has_path)) return Fail("invalid local address");

  // Anything else would be published and answer every request with an error.
  if (std::ranges::find(kServedSchemes, local.scheme) == kServedSchemes.end()) {
    return Fail("invalid local address, unsupported scheme \"" + local.scheme + "\" (use http, https, file or tcp)");
  }
  // An empty port ("host:") means the scheme's default.
  if (std::string_view port = url->port(); !port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return Fail("invalid local address, port out of range: " + std::string(port));
    }
  }
  // The bridge dials host and port as given; with no port every connection would fail.
  if (local.scheme == "tcp" && url->port().empty()) {
    return Fail("invalid local address, a tcp address needs a port: " + local.address);
  }
  if (local.scheme == "file") {
    // The file browser serves what follows "file://", as typed.
    std::string path = local.address.substr(std::min(local.address.size(), kFileScheme.size()));
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Fail("invalid local address, no such directory: " + path);
  }
  return local;
}

}  // namespace kyr::cli
