/*
 * Looks up plug-in parameters and gathers the prefixed ones into a header map.
 */
#include "endpoint/builtin_plugins/params.h"

#include <algorithm>

#include "common/http_text.h"

namespace kyr::endpoint::builtin_plugins {
namespace {

constexpr std::string_view kHeaderPrefix = "plugin_header_";

}  // namespace

std::string Param(const Params& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it == params.end() ? std::string() : it->second;
}

std::map<std::string, std::string> RequestHeaderParams(const Params& params) {
  std::map<std::string, std::string> headers;
  for (const auto& [key, value] : params) {
    if (!key.starts_with(kHeaderPrefix)) continue;
    std::string_view name = std::string_view(key).substr(kHeaderPrefix.size());
    if (!common::IsHeaderToken(name)) continue;
    // Keys that differ only in the case of the name, such as "plugin_header_x-from" and
    // "plugin_header_X-From", share one entry, and the one visited last wins.
    headers[common::CanonicalHeaderKey(name)] = value;
  }
  return headers;
}

}  // namespace kyr::endpoint::builtin_plugins
