/*
 * Assembles the configuration for one published local address: a server connection plus a single
 * HTTP proxy whose plugin settings describe the endpoint. The server details are checked first,
 * then the location and metas sources are called, and a failure in these steps returns before
 * anything is built. From there on, odd input is tolerated: bad bandwidth text falls back to a
 * default, malformed headers are skipped and incomplete credentials mean no authentication. A
 * random label, made once per call, ties the public domain, the proxy and the endpoint together.
 */
#include "agent/free_tier.h"

#include <chrono>
#include <mutex>
#include <random>

#include "endpoint/plugins/plugin_config.h"

namespace kyr::agent {
namespace {

namespace config = engine::config;
namespace plugins = endpoint::plugins;

// Serves as the map key, the provider's own name and the endpoint's reference to it, so the three
// must stay the same.
constexpr const char* kProviderName = "user_auth";

// Text that is all blanks gives an empty string, which lets userAuthProvider treat a blank user
// name or password as missing. For "  bob\n" the first kept index is 2 and the last is 4, so 3
// characters are copied.
std::string trimSpace(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kBlank) - first + 1));
}

// Unreadable text is reported to `out`, when there is one, and does not stop the publish. The
// fallback is dereferenced unchecked, so its literal must remain one that NewBandwidthQuantity
// accepts.
config::BandwidthQuantity freeTierBandwidth(std::string_view text, std::ostream* out) {
  auto quantity = config::NewBandwidthQuantity(text);
  if (quantity) return *quantity;
  if (out != nullptr) {
    *out << "error on formatting bandwidth, switching to default bandwidth(128KB). error:" << quantity.error().Text();
  }
  return *config::NewBandwidthQuantity("128KB");
}

// Token first, then user name and password; nothing when neither is complete.
plugins::AuthProviderMap userAuthProvider(const FreeTierArgs& args) {
  // Unlike the user name and password, the token is tested and stored untrimmed.
  auto provider = std::make_shared<console::AuthConfig>();
  provider->Enabled = true;
  provider->Name = kProviderName;
  const std::string username = trimSpace(args.username);
  const std::string password = trimSpace(args.password);
  if (!args.token.empty()) {
    provider->Provider = "auth_token";
    provider->Config = {{"authToken", args.token}, {"keyQueryParameter", "kyr-token"}, {"keyHeaderName", "kyr-token"}};
  } else if (!username.empty() && !password.empty()) {
    provider->Provider = args.basic_auth ? "basic" : "auth_page";
    provider->Config = {{"username", username}, {"password", password}};
  } else {
    // The half-filled provider is dropped; the caller reads the empty map as authentication being
    // off.
    return {};
  }
  return {{kProviderName, std::move(provider)}};
}

// "name=value" split at the first "="; later names replace earlier ones.
console::CustomStringMap headerRules(const std::vector<std::string>& settings) {
  console::CustomStringMap headers;
  for (const std::string& setting : settings) {
    // "X-Mode=a=b" gives the name "X-Mode" and the value "a=b". A setting with no "=" is passed
    // over silently, while "X-Mode=" is kept with an empty value.
    auto equals = setting.find('=');
    if (equals == std::string::npos) continue;
    headers.insert_or_assign(setting.substr(0, equals), setting.substr(equals + 1));
  }
  return headers;
}

}  // namespace

Result<VeskcConfig> GetVeskcConfigFreeTier(const FreeTierSources& sources, const FreeTierArgs& args) {
  // A console that answers JSON null gives a server without a worker: nothing to log in to.
  if (!args.server || args.server->Worker.empty()) return Fail("server details can not be empty");
  const console::Server& server = *args.server;

  auto location = sources.location();
  if (!location) return Fail(location.error());
  auto metas = sources.metas();
  if (!metas) return Fail(metas.error());

  VeskcConfig result;
  result.ClientCommon =
      newClientCommonConf(server.GetServerAddress(), server.Port, server.Token, "warn", std::move(*metas));
  // Each call to GetSubDomain draws new letters, so the label is made once here and reused below;
  // a second call would give a domain that does not match the proxy.
  const std::string label = GetSubDomain(location->IP);
  config::BandwidthQuantity bandwidth = freeTierBandwidth(args.bandwidth, sources.out);

  plugins::PluginHttp plugin;
  plugin.AuthProviders = userAuthProvider(args);
  plugin.GlobalHeaders = std::make_shared<console::CustomStringMap>();

  console::Endpoint endpoint;
  endpoint.Enabled = true;
  endpoint.Type = "http_https";
  endpoint.IsIndexPage = false;
  endpoint.Wan.SubDomain = "@";
  endpoint.Wan.Domain = server.GetFreeDomain(label);
  endpoint.Wan.Prefix = "/";
  // The provider name on the next line is set even without credentials, so this flag is what tells
  // the two cases apart.
  endpoint.Wan.AuthEnabled = !plugin.AuthProviders.empty();
  endpoint.Wan.AuthProviderName = kProviderName;
  endpoint.Lan.Address = args.local_address;
  endpoint.Lan.Insecure = args.insecure;
  endpoint.Lan.Headers = headerRules(args.headers);

  auto proxy = newProxyConf<config::HTTPProxyConf>("http");
  proxy->ProxyName = "http_" + label;
  proxy->BandwidthLimit = bandwidth;
  proxy->SubDomain = label;
  proxy->UseEncryption = proxy->UseCompression = true;
  proxy->Metas = std::map<std::string, std::string>{{"plugin", "http_kyr"}, {"local_addr", args.local_address}};
  proxy->Plugin = "http_kyr";

  plugin.EndpointName = proxy->ProxyName;
  // Copied here and moved on the next line; swapping the two would leave Endpoint with moved-from
  // contents.
  plugin.Endpoint = endpoint;
  plugin.Endpoints = {{label, std::move(endpoint)}};
  plugin.IsFreeTier = true;
  // Comes after the last plugin field is set, so the parameters are made from the complete plugin.
  proxy->PluginParams = pluginParams(plugin);

  // std::move is only a cast, so the pointer still holds the proxy when its name is read for the
  // key.
  result.ProxyConf.emplace(proxy->ProxyName, std::move(proxy));
  result.FreeTierDomainName = label;
  return result;
}

std::string GetSubDomain(std::string_view ip) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Seeded once per process; labels need only be unlikely to collide, not unpredictable.
  static std::mutex mutex;
  // The language makes this first initialisation thread-safe, but drawing numbers changes the
  // generator's state, which is why the draws below take the mutex.
  static std::mt19937_64 generator(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  std::string label(5, ' ');
  {
    std::lock_guard lock(mutex);
    // Both bounds are inclusive: with 36 characters the index runs from 0 to 35.
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    for (char& c : label) c = kAlphabet[pick(generator)];
  }
  label += '-';
  // "1.2" becomes "1-2". The longest plain IPv6 text has 39 characters, giving 5 + 1 + 39 = 45,
  // within the 63 that DNS allows for a label. An empty address leaves the label ending in "-".
  for (char c : ip) label += (c == '.' || c == ':') ? '-' : c;
  return label;
}

}  // namespace kyr::agent
