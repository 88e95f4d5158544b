#include "endpoint/reverse_proxy/director.h"

#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <vector>

namespace kyr::endpoint::reverse_proxy {
namespace {

namespace bhttp = http::bhttp;

constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection", "Keep-Alive",
                                          "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                          "Trailer", "Transfer-Encoding", "Upgrade"};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && boost::beast::iequals(s.substr(0, prefix.size()), prefix);
}

// The path part of a request target; an absolute-form target ("http://host/p") gives "/p".
std::string_view targetPath(std::string_view path) {
  if (startsWithNoCase(path, "http://") || startsWithNoCase(path, "https://")) {
    auto scheme_end = path.find("//") + 2;
    auto slash = path.find('/', scheme_end);
    return slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  return path;
}

// "1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "::1".
std::string_view hostOf(std::string_view address) {
  if (address.starts_with('[')) return address.substr(1, address.find(']') - 1);
  auto colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

void appendClientAddress(bhttp::fields& fields, std::string_view remote_addr) {
  std::string_view client = hostOf(remote_addr);
  if (client.empty()) return;
  auto prior = fields.find("X-Forwarded-For");
  if (prior == fields.end()) {
    fields.set("X-Forwarded-For", client);
    return;
  }
  std::string joined(prior->value());
  joined += ", ";
  joined += client;
  fields.set("X-Forwarded-For", joined);
}

}  // namespace

std::string JoinUrlPath(std::string_view base, std::string_view path) {
  bool base_slash = !base.empty() && base.back() == '/';
  bool path_slash = !path.empty() && path.front() == '/';
  std::string out(base);
  if (base_slash && path_slash) {
    out.append(path.substr(1));
  } else if (!base_slash && !path_slash) {
    out.push_back('/');
    out.append(path);
  } else {
    out.append(path);
  }
  return out;
}

std::string JoinQuery(std::string_view base, std::string_view query) {
  if (base.empty() || query.empty()) return std::string(base) + std::string(query);
  return std::string(base) + "&" + std::string(query);
}

std::string UpgradeType(const bhttp::fields& fields) {
  bool upgrade = false;
  for (auto it = fields.find(bhttp::field::connection); it != fields.end() && it->name() == bhttp::field::connection; ++it) {
    for (auto token : bhttp::token_list(it->value()))
      if (boost::beast::iequals(token, "upgrade")) upgrade = true;
  }
  if (!upgrade) return {};
  auto it = fields.find(bhttp::field::upgrade);
  return it == fields.end() ? std::string() : std::string(it->value());
}

namespace {

// The names a message's "Connection" fields list: hop-by-hop for this message only.
std::vector<std::string_view> connectionListed(const bhttp::fields& fields) {
  std::vector<std::string_view> named;
  for (auto it = fields.find(bhttp::field::connection); it != fields.end() && it->name() == bhttp::field::connection; ++it) {
    for (auto token : bhttp::token_list(it->value())) named.emplace_back(token.data(), token.size());
  }
  return named;
}

bool isHopByHop(std::string_view name, const std::vector<std::string_view>& listed) {
  auto same = [&](std::string_view other) { return boost::beast::iequals(name, other); };
  return std::ranges::any_of(kHopByHop, same) || std::ranges::any_of(listed, same);
}

}  // namespace

void RemoveHopByHop(bhttp::fields& fields) {
  // Copies: the listed names point into the fields about to be erased.
  std::vector<std::string> named;
  for (auto name : connectionListed(fields)) named.emplace_back(name);
  for (const auto& name : named) fields.erase(name);
  for (auto name : kHopByHop) fields.erase(name);
}

void CopyEndToEnd(const bhttp::fields& from, bhttp::fields& to) {
  auto listed = connectionListed(from);
  for (const auto& f : from) {
    if (!isHopByHop(f.name_string(), listed)) to.insert(f.name(), f.name_string(), f.value());
  }
}

void ReplaceForwardedHeaders(bhttp::fields& fields) {
  std::string real_ip;
  if (auto it = fields.find("X-Real-Ip"); it != fields.end()) real_ip = it->value();
  for (auto it = fields.begin(); it != fields.end();) {
    if (startsWithNoCase(it->name_string(), "x-forwarded"))
      it = fields.erase(it);
    else
      ++it;
  }
  fields.set("X-Forwarded-For", real_ip);
}

void DirectRequest(http::Request& out, const LanTarget& target, const HeaderRulesApplier& apply,
                   const HeaderRules& global_rules, const HeaderRules& endpoint_rules, Forwarding forwarding) {
  auto& head = out.head;
  std::string path = JoinUrlPath(target.path, targetPath(out.Path()));
  std::string query = JoinQuery(target.query, out.RawQuery());
  if (!query.empty()) path += "?" + query;
  head.target(path);
  if (head.find(bhttp::field::host) == head.end() || head[bhttp::field::host].empty()) {
    bool default_port = target.port == (target.tls() ? "443" : "80");
    bool ipv6 = target.host.find(':') != std::string::npos;
    std::string host = ipv6 ? "[" + target.host + "]" : target.host;
    if (!default_port) host += ":" + target.port;
    head.set(bhttp::field::host, host);
  }
  if (apply) {
    apply(out, global_rules);
    apply(out, endpoint_rules);
  }
  std::string upgrade = UpgradeType(head);
  RemoveHopByHop(head);
  if (!upgrade.empty()) {
    head.set(bhttp::field::connection, "Upgrade");
    head.set(bhttp::field::upgrade, upgrade);
  }
  if (forwarding == Forwarding::kFromRealIp)
    ReplaceForwardedHeaders(head);
  else
    appendClientAddress(head, out.remote_addr.address);
}

}  // namespace kyr::endpoint::reverse_proxy
