/*
 * Turns a public request head into the text of the head sent to the LAN service, and holds the
 * field helpers around that work. DirectRequest applies the header rules to a copy when there are
 * some, then writes request line, fields, upgrade pair, forwarding field and framing straight into
 * the output string. Its string views point into the head being read, so that head must stay
 * unchanged until the writing is done. The copy, move and replace helpers do similar filtering on
 * field containers instead of text.
 */
#include "endpoint/reverse_proxy/director.h"

#include <boost/beast/http/rfc7230.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace kyr::endpoint::reverse_proxy {
namespace {

namespace bhttp = http::bhttp;

bool isFixedHopByHop(bhttp::field name) {
  switch (name) {
    case bhttp::field::connection:
    case bhttp::field::proxy_connection:
    case bhttp::field::keep_alive:
    case bhttp::field::proxy_authenticate:
    case bhttp::field::proxy_authorization:
    case bhttp::field::te:
    case bhttp::field::trailer:
    case bhttp::field::transfer_encoding:
    case bhttp::field::upgrade:
      return true;
    default:
      return false;
  }
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && boost::beast::iequals(s.substr(0, prefix.size()), prefix);
}

// The path part of a request target; an absolute-form target ("http://host/p") gives "/p".
std::string_view targetPath(std::string_view path) {
  if (startsWithNoCase(path, "http://") || startsWithNoCase(path, "https://")) {
    // Steps over the "//" of the scheme, so the next "/" is the first one of the path. The caller
    // has already cut the query off, so a "/" inside a query cannot be taken for it.
    auto scheme_end = path.find("//") + 2;
    auto slash = path.find('/', scheme_end);
    return slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  return path;
}

// "1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "::1".
std::string_view hostOf(std::string_view address) {
  // In "[::1]:5" the "]" is at index 4, so 3 characters are taken from index 1: "::1".
  if (address.starts_with('[')) return address.substr(1, address.find(']') - 1);
  auto colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

}  // namespace

// "/app/" and "/x" give "/app/x", as do "/app" and "x". An empty path still gains the slash:
// "/app" and "" give "/app/", and two empty parts give "/".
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
  // With one side empty the other is returned alone, so no stray "&" appears.
  if (base.empty() || query.empty()) return std::string(base) + std::string(query);
  return std::string(base) + "&" + std::string(query);
}

std::string UpgradeType(const bhttp::fields& fields) {
  bool upgrade = false;
  // Beast keeps fields of the same name next to each other, so walking on from the first
  // "Connection" until the name changes visits them all.
  for (auto it = fields.find(bhttp::field::connection); it != fields.end() && it->name() == bhttp::field::connection; ++it) {
    for (auto token : bhttp::token_list(it->value()))
      if (boost::beast::iequals(token, "upgrade")) upgrade = true;
  }
  // An "Upgrade" field counts only when "Connection" lists the "upgrade" token, as in "keep-alive,
  // Upgrade"; alone it gives "".
  if (!upgrade) return {};
  auto it = fields.find(bhttp::field::upgrade);
  return it == fields.end() ? std::string() : std::string(it->value());
}

namespace {

// The names a message's "Connection" fields list: hop-by-hop for this message only. Messages
// seldom list more than a few, so they stay on the stack.
using ListedNames = boost::container::small_vector<std::string_view, 4>;

// The names are views into the "Connection" values of `fields`, so they are good only while those
// fields exist.
ListedNames connectionListed(const bhttp::fields& fields) {
  ListedNames named;
  for (auto it = fields.find(bhttp::field::connection); it != fields.end() && it->name() == bhttp::field::connection; ++it) {
    for (auto token : bhttp::token_list(it->value())) named.emplace_back(token.data(), token.size());
  }
  return named;
}

bool isHopByHop(const bhttp::fields::value_type& f, const ListedNames& listed) {
  if (isFixedHopByHop(f.name())) return true;
  auto name = f.name_string();
  // Names are compared without regard to case: "Connection: X-Trace" also marks an "x-trace"
  // field.
  return std::ranges::any_of(listed, [&](std::string_view other) { return boost::beast::iequals(name, other); });
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  out.append(value);
  out += "\r\n";
}

void appendNumber(std::string& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so the conversion always fits and `ec` needs no
  // check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

void CopyEndToEnd(const bhttp::fields& from, bhttp::fields& to) {
  auto listed = connectionListed(from);
  for (const auto& f : from) {
    // Inserting, unlike setting, keeps repeated fields such as "Set-Cookie" apart and leaves what
    // `to` already holds.
    if (!isHopByHop(f, listed)) to.insert(f.name(), f.name_string(), f.value());
  }
}

void MoveEndToEnd(bhttp::fields& from, bhttp::fields& to) {
  // Moving would discard whatever `to` already holds, so the whole-container shortcut is taken
  // only when it is empty.
  if (to.begin() != to.end()) {
    CopyEndToEnd(from, to);
    return;
  }
  // Nothing to keep in `to`: the fields change hands whole and the hop-by-hop ones go.
  to = std::move(from);
  auto listed = connectionListed(to);
  // The listed names point into the "Connection" fields, which therefore go last.
  for (auto it = to.begin(); it != to.end();) {
    if (it->name() != bhttp::field::connection && isHopByHop(*it, listed))
      it = to.erase(it);
    else
      ++it;
  }
  to.erase(bhttp::field::connection);
}

// DirectRequest produces the same result while writing text, so a change to the rule here has to
// be made there too.
void ReplaceForwardedHeaders(bhttp::fields& fields) {
  std::string real_ip;
  if (auto it = fields.find("X-Real-Ip"); it != fields.end()) real_ip = it->value();
  for (auto it = fields.begin(); it != fields.end();) {
    if (startsWithNoCase(it->name_string(), "x-forwarded"))
      it = fields.erase(it);
    else
      ++it;
  }
  // Set even when no "X-Real-Ip" came, so the field is then present but empty. "X-Real-Ip" itself
  // stays.
  fields.set("X-Forwarded-For", real_ip);
}

std::string DirectRequest(std::string& out, const http::Request& req, const LanTarget& target,
                          const HeaderRulesApplier& apply, const HeaderRules& global_rules,
                          const HeaderRules& endpoint_rules, Forwarding forwarding) {
  // Rules edit a copy of the head; without rules the public head is written as it stands,
  // leaving out what the LAN service must not see.
  std::optional<http::Request> ruled;
  // The global rules run first, so the endpoint's rules work on their result and have the last
  // word on a shared header. The copy takes only head and client address; the framing at the end
  // is therefore read from `req`, out of the rules' reach.
  if (apply && (!global_rules.empty() || !endpoint_rules.empty())) {
    ruled.emplace();
    ruled->head = req.head;
    ruled->remote_addr = req.remote_addr;
    apply(*ruled, global_rules);
    apply(*ruled, endpoint_rules);
  }
  const auto& head = ruled ? ruled->head : req.head;

  out.append(head.method_string());
  out += ' ';
  std::string_view public_target = head.target();
  auto q = public_target.find('?');
  std::string_view path = q == std::string_view::npos ? public_target : public_target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : public_target.substr(q + 1);
  // With target path "/app" and query "k=v", a request for "/x?a=1" becomes "/app/x?k=v&a=1". When
  // both queries are empty the "?" is dropped too.
  out += JoinUrlPath(target.path, targetPath(path));
  if (!target.query.empty() || !query.empty()) {
    out += '?';
    out += target.query;
    if (!target.query.empty() && !query.empty()) out += '&';
    out += query;
  }
  out += " HTTP/1.1\r\n";

  // Collected after the rules ran, so names that a rule puts into "Connection" are left out as
  // well.
  auto listed = connectionListed(head);
  bool has_host = false;
  std::string_view forwarded_for;
  bool has_forwarded_for = false;
  std::optional<std::string_view> real_ip;
  for (const auto& f : head) {
    auto name = f.name();
    if (isHopByHop(f, listed)) continue;
    // Inside this switch `continue` drops the field, while `break` lets it go on to be written. Of
    // several Host fields the first non-empty one wins.
    switch (name) {
      // The local server already answered any "100-continue"; the framing is written below.
      case bhttp::field::expect:
      case bhttp::field::content_length:
        continue;
      case bhttp::field::host:
        if (f.value().empty() || has_host) continue;
        has_host = true;
        break;
      case bhttp::field::user_agent:
        // An empty User-Agent means "send none" rather than a default agent string.
        if (f.value().empty()) continue;
        break;
      default:
        break;
    }
    // Beast has no constant for "X-Real-Ip" or the "X-Forwarded-*" names, so only unknown fields
    // need the text comparison.
    if (name == bhttp::field::unknown) {
      auto name_text = f.name_string();
      // The first value is remembered for the forwarding field written later; the field itself is
      // still passed on.
      if (!real_ip && boost::beast::iequals(name_text, "X-Real-Ip")) real_ip = f.value();
      if (startsWithNoCase(name_text, "x-forwarded")) {
        if (forwarding == Forwarding::kFromRealIp) continue;
        if (boost::beast::iequals(name_text, "X-Forwarded-For")) {
          // The client address goes at the end of the first of them.
          if (!has_forwarded_for) forwarded_for = f.value();
          has_forwarded_for = true;
          continue;
        }
      }
    }
    appendField(out, f.name_string(), f.value());
  }
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: host "::1" with port "8080" gives "[::1]:8080". Port 443 for TLS and 80 otherwise
  // are left off.
  if (!has_host) {
    out += "Host: ";
    bool default_port = target.port == (target.tls() ? "443" : "80");
    bool ipv6 = target.host.find(':') != std::string::npos;
    if (ipv6) out += '[';
    out += target.host;
    if (ipv6) out += ']';
    if (!default_port) {
      out += ':';
      out += target.port;
    }
    out += "\r\n";
  }

  // The loop dropped this pair as hop-by-hop, so a requested switch is written afresh, without the
  // other names "Connection" listed.
  std::string upgrade = UpgradeType(head);
  if (!upgrade.empty()) {
    out += "Connection: Upgrade\r\n";
    appendField(out, "Upgrade", upgrade);
  }

  if (forwarding == Forwarding::kFromRealIp) {
    appendField(out, "X-Forwarded-For", real_ip.value_or(std::string_view()));
  } else {
    std::string_view client = hostOf(req.remote_addr.address);
    if (has_forwarded_for || !client.empty()) {
      out += "X-Forwarded-For: ";
      out += forwarded_for;
      if (has_forwarded_for && !client.empty()) out += ", ";
      out += client;
      out += "\r\n";
    }
  }

  // Chunked framing wins over a length, so the two are never sent together. A zero length is
  // written for a POST, say, but not for GET or HEAD.
  if (req.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (req.content_length && (*req.content_length > 0 || (req.Method() != bhttp::verb::get &&
                                                                  req.Method() != bhttp::verb::head))) {
    out += "Content-Length: ";
    appendNumber(out, *req.content_length);
    out += "\r\n";
  }
  out += "\r\n";
  return upgrade;
}

}  // namespace kyr::endpoint::reverse_proxy
