/*
 * Answers console, download and geolocation requests from the scenario file. Handle first makes
 * sure the scenario loads, then looks for a scripted override, and only then routes by path to the
 * console API, the downloads or the geolocation reply. Console calls pass CheckAuth before any
 * data is read for them. Statistics reports are the one stateful part: they add up under the mutex
 * and lower the balance that is sent back, while the scenario's own balance stays as it is.
 */
#include "devserver/console_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "console/agent_auth_header.h"
#include "kyr/build_settings.h"

namespace kyr::devserver {
namespace {

constexpr std::string_view kApiPrefix = "/api/agentaccess/";

HttpReply jsonReply(int status, const nlohmann::json& body) { return HttpReply{status, "application/json", body.dump()}; }

HttpReply errorReply(int status, const std::string& message) {
  return jsonReply(status, nlohmann::json{{"error", message}});
}

// Writes the high half of each digest byte first, so 0x3a becomes "3a" and the result is 64
// lower-case characters.
std::string sha256Hex(const std::string& content) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Gives nothing only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A JSON string is also a valid double-quoted YAML scalar, so dump supplies both the quotes and
// the escapes.
std::string yamlQuoted(const std::string& text) { return nlohmann::json(text).dump(); }

const nlohmann::json kDefaultGeo = {{"ip", "127.0.0.1"},         {"hostname", "localhost"},
                                    {"city", "Bengaluru"},       {"region", "Karnataka"},
                                    {"country", "IN"},           {"loc", "12.9719,77.5937"},
                                    {"org", "AS0 keloway devserver"}, {"postal", "560001"},
                                    {"timezone", "Asia/Kolkata"}};

}  // namespace

HttpReply ConsoleService::Handle(const HttpRequest& request) {
  // A scenario that fails to load answers 500 with its own error, before any override or route is
  // tried.
  if (auto loaded = scenario_.Current(); !loaded) return errorReply(500, loaded.error().Text());

  // Scenario overrides come first: they play broken or slow consoles.
  nlohmann::json overrides = scenario_.Get("responses");
  // Overrides are keyed by method, a space and the path, as in "GET /json". A match returns at
  // once, so neither the auth check nor the route's method check runs for it.
  std::string key = request.method + " " + request.Path();
  if (overrides.is_object() && overrides.contains(key)) {
    const auto& o = overrides[key];
    HttpReply reply;
    reply.status = o.value("status", 200);
    reply.content_type = o.value("contentType", "application/json");
    // A string body is sent as it stands; any other JSON value is sent as its serialized text.
    reply.body = o.contains("body") && !o["body"].is_string() ? o["body"].dump() : o.value("body", "");
    reply.delay = std::chrono::milliseconds(o.value("delayMs", 0));
    if (o.contains("headers") && o["headers"].is_object())
      for (auto it = o["headers"].begin(); it != o["headers"].end(); ++it)
        if (it.value().is_string()) reply.headers[it.key()] = it.value().get<std::string>();
    return reply;
  }

  std::string path = request.Path();
  if (path.starts_with(kApiPrefix)) return consoleApi(request);
  if (path == "/version.txt" || path.starts_with("/binary/")) return download(request);
  if (path == "/json" && request.method == "GET") {
    nlohmann::json geo = scenario_.Get("geo");
    return jsonReply(200, geo.is_null() ? kDefaultGeo : geo);
  }
  return errorReply(404, "not found");
}

// Checks run from the outside in, and the first failure is the one reported: header present,
// prefix, decryption, JSON, key names, decoding, one-time code and last the credentials.
std::optional<std::string> ConsoleService::CheckAuth(const HttpRequest& request, bool require_login,
                                                     bool require_agent_name) {
  std::string value = request.Header("agent-auth");
  if (value.empty()) return "missing agent-auth header";
  if (!value.starts_with(console::kAgentAuthPrefix)) return "invalid agent-auth header: not encrypted";
  auto plain = console::Decrypt(value, settings::kAgentAuthHeaderKey, console::kAgentAuthPrefix);
  if (!plain) return "invalid agent-auth header: " + plain.error().Text();

  nlohmann::json fields;
  try {
    fields = nlohmann::json::parse(*plain);
  } catch (const nlohmann::json::exception&) {
    return "invalid agent-auth header: not JSON";
  }
  static const std::set<std::string> kKeys = {"agent_name", "email", "token", "otp", "timestamp"};
  std::set<std::string> keys;
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) keys.insert(it.key());
  // The set must match exactly, so an extra key is refused just like a missing one, while order
  // does not matter. A value that is not an object leaves the set empty and fails here too.
  if (keys != kKeys) return "invalid agent-auth header: expected the keys agent_name, email, token, otp, timestamp";

  console::AgentAuthHeader header;
  // Takes the header value as received, not the decrypted text; the parse above serves only to
  // check the key names.
  if (auto decoded = header.FromJSON(value); !decoded) return "invalid agent-auth header: " + decoded.error().Text();

  // Accept the neighbouring periods too, so a request made at a period boundary passes.
  auto now = std::chrono::system_clock::now();
  bool code_ok = false;
  for (int shift : {0, -1, 1}) {
    auto code = console::Generate(now + std::chrono::seconds(shift * settings::kOtpPeriodSeconds));
    // One match among the three periods is enough, and a period whose code cannot be generated
    // counts as no match.
    code_ok = code_ok || (code && *code == header.OTP);
  }
  if (!code_ok) return "invalid agent-auth header: one-time code mismatch";

  nlohmann::json credentials = scenario_.Get("credentials");
  // Without a credentials object in the scenario, any e-mail and token pass. The agent name is
  // compared only inside this branch, so require_agent_name has no effect without require_login.
  if (require_login && credentials.is_object()) {
    // A field left out of the credentials is compared as an empty string.
    if (header.Email != credentials.value("email", "") || header.Token != credentials.value("token", ""))
      return "invalid credentials";
    if (require_agent_name && header.AgentName != credentials.value("agentName", "")) return "unknown agent";
  }
  return std::nullopt;
}

nlohmann::json ConsoleService::DescribeAuth(const HttpRequest& request) {
  std::string value = request.Header("agent-auth");
  console::AgentAuthHeader header;
  // Only decodes and does not judge the one-time code or credentials, so a request that CheckAuth
  // refuses can still be described.
  if (value.empty() || !value.starts_with(console::kAgentAuthPrefix) || !header.FromJSON(value)) return nullptr;
  return {{"agent_name", header.AgentName},
          {"email", header.Email},
          {"token_set", !header.Token.empty()},
          {"otp", header.OTP},
          {"timestamp", header.Timestamp}};
}

HttpReply ConsoleService::consoleApi(const HttpRequest& request) {
  struct Route {
    const char* method;
    const char* name;
    bool login;
    bool agent_name;
  };
  // Routes with login set to false still go through CheckAuth, so they need a well-formed header
  // with a current code; only the credentials comparison is skipped.
  static constexpr Route kRoutes[] = {
      {"GET", "config", true, true},          {"GET", "zone", false, false}, {"GET", "server", false, false},
      {"GET", "unregistered-plan", false, false}, {"GET", "plan", true, false}, {"POST", "statistics", true, false},
  };
  // Handle calls this only for paths that start with the prefix, so substr stays in range.
  std::string name = request.Path().substr(kApiPrefix.size());
  for (const Route& route : kRoutes) {
    if (name != route.name) continue;
    // The method is checked before the header, so a wrong method gets 405 even without valid auth.
    if (request.method != route.method) return errorReply(405, "method not allowed");
    if (auto problem = CheckAuth(request, route.login, route.agent_name)) return errorReply(401, *problem);
    if (name == "config") return record("agent");
    if (name == "zone") {
      nlohmann::json zones = scenario_.Get("zones");
      return jsonReply(200, zones.is_null() ? nlohmann::json::array() : zones);
    }
    if (name == "server") return record("server");
    if (name == "unregistered-plan") return record("unregisteredPlan");
    // A missing plan or balance is sent as null here, unlike record, which answers 404.
    if (name == "plan") return jsonReply(200, {{"plan", scenario_.Get("plan")}, {"balance", scenario_.Get("balance")}});
    // Whatever has no branch above ends here, so a new table row needs its own branch before this
    // line.
    return statistics(request);
  }
  return errorReply(404, "not found");
}

HttpReply ConsoleService::record(const char* key) {
  nlohmann::json value = scenario_.Get(key);
  if (value.is_null()) return errorReply(404, std::string(key) + " not configured");
  return jsonReply(200, value);
}

HttpReply ConsoleService::statistics(const HttpRequest& request) {
  nlohmann::json report;
  try {
    report = nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::exception&) {
    return errorReply(400, "invalid statistics");
  }
  auto amount = [&report](const char* key) -> std::optional<std::int64_t> {
    // A missing amount counts as zero, but a negative or non-integer one yields nothing and leads
    // to the 400 below.
    if (!report.contains(key)) return 0;
    if (!report[key].is_number_integer() || report[key].get<std::int64_t>() < 0) return std::nullopt;
    return report[key].get<std::int64_t>();
  };
  // Tests for an object first, because looking up a key in an array or a plain value would throw.
  auto in = report.is_object() ? amount("totalTrafficIn") : std::nullopt;
  auto out = report.is_object() ? amount("totalTrafficOut") : std::nullopt;
  if (!in || !out) return errorReply(400, "invalid statistics");

  nlohmann::json balance = scenario_.Get("balance");
  if (!balance.is_object()) balance = nlohmann::json::object();
  // Guards the running total, the balance it belongs to and the report count, which must change
  // together when reports arrive at once.
  std::lock_guard lock(mutex_);
  // Reports count against the balance the scenario holds now; a new balance starts afresh.
  if (balance != reported_against_) {
    reported_against_ = balance;
    reported_ = 0;
  }
  reported_ += *in + *out;
  ++reports_;
  balance = BalanceAfter(balance, reported_);
  nlohmann::json expiry = scenario_.Get("expireAfterReports");
  // The count already includes this report: with a value of 2, the first two replies keep their
  // date and the third gets one in the past. A new balance does not restart this count.
  if (expiry.is_number_integer() && reports_ > expiry.get<std::int64_t>()) balance["validTill"] = "2000-01-01T00:00:00Z";
  return jsonReply(200, balance);
}

// With data 100, extra 50 and 120 used, 100 comes from data and 20 from extra, leaving 0 and 30.
// With 200 used, both end at 0. Data that is already negative covers nothing, so all use falls on
// extra.
nlohmann::json ConsoleService::BalanceAfter(nlohmann::json balance, std::int64_t used) {
  auto number = [&balance](const char* key) {
    return balance.contains(key) && balance[key].is_number_integer() ? balance[key].get<std::int64_t>() : 0;
  };
  // Traffic uses up the period's data first and then the extra data bought; neither goes below
  // zero, so an overdrawn account answers an allowance of nothing rather than a debt.
  const std::int64_t data = number("dataBalance"), extra = number("extraDataBalance");
  const std::int64_t from_data = std::min(used, std::max<std::int64_t>(data, 0));
  balance["dataBalance"] = std::max<std::int64_t>(data - from_data, 0);
  balance["extraDataBalance"] = std::max<std::int64_t>(extra - (used - from_data), 0);
  return balance;
}

// Three sources in order of priority: a literal text sent unchanged, a table of given sums, and
// sums computed from the listed files. The first two let a scenario serve sums that do not match
// its binaries.
std::string ConsoleService::checksumList() {
  nlohmann::json text = scenario_.Get("checksumsText");
  if (text.is_string()) return text.get<std::string>();
  nlohmann::json sums = scenario_.Get("checksums");
  std::string out;
  if (sums.is_object()) {
    for (auto it = sums.begin(); it != sums.end(); ++it)
      out += yamlQuoted(it.key()) + ": " + yamlQuoted(it.value().is_string() ? it.value().get<std::string>() : "") + "\n";
    return out;
  }
  nlohmann::json binaries = scenario_.Get("binaries");
  if (binaries.is_object()) {
    for (auto it = binaries.begin(); it != binaries.end(); ++it) {
      if (!it.value().is_string()) continue;
      auto content = readFile(scenario_.Path().parent_path() / it.value().get<std::string>());
      // A file that cannot be read is left out of the list instead of failing the whole reply.
      if (content) out += yamlQuoted(it.key()) + ": " + sha256Hex(*content) + "\n";
    }
  }
  return out;
}

HttpReply ConsoleService::download(const HttpRequest& request) {
  if (request.method != "GET") return errorReply(405, "method not allowed");
  std::string path = request.Path();
  if (path == "/version.txt") {
    nlohmann::json version = scenario_.Get("version");
    if (!version.is_object()) return errorReply(404, "version not configured");
    return HttpReply{200, "text/plain",
                     "version: " + yamlQuoted(version.value("version", "")) + "\ngit_sha: " +
                         yamlQuoted(version.value("git_sha", "")) + "\n"};
  }
  // Must come before the asset lookup, since this path also starts with "/binary/" and would be
  // taken for an asset name.
  if (path == "/binary/sha256sums.txt") return HttpReply{200, "text/plain", checksumList()};

  std::string asset = path.substr(std::string_view("/binary/").size());
  nlohmann::json binaries = scenario_.Get("binaries");
  // Only names listed in the scenario are served: no path from a request reaches the disk.
  if (!binaries.is_object() || !binaries.contains(asset) || !binaries[asset].is_string())
    return HttpReply{404, "text/html", "<html><body>404 not found</body></html>"};
  // File names are resolved against the scenario file's folder. A listed file that cannot be read
  // answers 500, which sets it apart from the 404 for an unlisted name.
  auto content = readFile(scenario_.Path().parent_path() / binaries[asset].get<std::string>());
  if (!content) return errorReply(500, "cannot read " + asset);
  return HttpReply{200, "application/octet-stream", std::move(*content)};
}

}  // namespace kyr::devserver
