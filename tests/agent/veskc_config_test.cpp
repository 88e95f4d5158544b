/*
 * Tests how the full tunnel configuration is built from a console record, a plan, login metadata
 * and the address of the agent's API listener. The fixture holds these in memory and its sources
 * read them when build() runs, so a test edits the record or plan first and then builds. The
 * result maps names, made of a fixed prefix and a kind, to proxies; proxy() finds one by kind and
 * pluginConfig() gives the JSON text meant for its plug-in. The cases go from an agent with
 * nothing to serve, through HTTP and end-to-end endpoints, to records that are refused.
 */
#include "agent/veskc_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "console/service_urls.h"
#include "endpoint/plugins/plugin_config.h"

namespace kyr::agent {
namespace {

namespace config = engine::config;
namespace plugins = endpoint::plugins;

constexpr const char* kPrefix = "ann@example.com+ag-1+office+";

// Fills the fields that most cases leave alone. With sub-domain "docs" the public name is expected
// to be "docs.example.org".
console::Endpoint endpoint(std::string type, std::string sub_domain, bool enabled = true) {
  console::Endpoint e;
  e.Enabled = enabled;
  e.Type = std::move(type);
  e.Wan.SubDomain = std::move(sub_domain);
  e.Wan.Domain = "example.org";
  e.Wan.Prefix = "/";
  e.Lan.Address = "http://10.0.0.5:8080";
  return e;
}

// Returns a reference into conf, which must outlive it. A missing kind throws, and gtest reports
// that as a failure naming the kind.
const config::ProxyConf& proxy(const VeskcConfig& conf, const std::string& kind) {
  auto it = conf.ProxyConf.find(kPrefix + kind);
  if (it == conf.ProxyConf.end()) throw std::runtime_error("no proxy of kind " + kind);
  return *it->second;
}

// The proxy must have plug-in parameters. The agent-API proxy has none, so a loop over all proxies
// has to check before calling this.
const std::string& pluginConfig(const config::ProxyConf& conf) {
  return conf.GetBaseInfo().PluginParams->at("plugin_config");
}

// Names come out in the map's order, so the expected lists are written alphabetically, not in the
// order of insertion.
std::vector<std::string> keys(const plugins::EndpointMap& endpoints) {
  std::vector<std::string> out;
  for (const auto& [name, e] : endpoints) out.push_back(name);
  return out;
}

// A console, plan, login metadata and agent-API listener held in memory.
class VeskcConfigTest : public ::testing::Test {
 protected:
  VeskcConfigTest() {
    agent_.ID = "ag-1";
    agent_.Email = "ann@example.com";
    agent_.Name = "office";
    agent_.Enabled = true;
    agent_.Server = std::make_shared<console::ServerConfig>();
    agent_.Server->Worker = "w3";
    agent_.Server->Port = 7000;
    agent_.Server->Token = "server-token";
    agent_.Server->RemotePorts = {{"agent", 30001}, {"end2end", 30002}};
    agent_.AgentAPI = std::make_shared<console::AgentAPI>();
    agent_.AgentAPI->LocalAddress = "127.0.0.1:0";
    plan_.Plan.Limits.Bandwidth = "1MB";

    // The lambdas read the members at the time of the call, so changes made after construction
    // count.
    sources_.agent_record = [this] { return Result<console::Agent>(agent_); };
    sources_.plan = [this] { return Result<console::PlanAndBalance>(plan_); };
    sources_.metas = [] { return Result<std::map<std::string, std::string>>({{"otp", "123456"}, {"wan_ip", "1.2.3.4"}}); };
    // Records the requested listen address and answers with a fixed port, so no socket is opened
    // and the requested and the bound address can be told apart.
    sources_.agent_api_address = [this](const std::string& listen) {
      listened_on_ = listen;
      return Result<std::pair<std::string, int>>(std::pair<std::string, int>{"127.0.0.1", 40123});
    };
  }

  VeskcConfig build() {
    auto conf = GetVeskcConfig(sources_, "office");
    if (!conf) throw std::runtime_error(conf.error().Text());
    return std::move(*conf);
  }

  console::Agent agent_;
  console::PlanAndBalance plan_;
  ConfigSources sources_;
  std::string listened_on_;
};

TEST_F(VeskcConfigTest, AnAgentWithoutServedEndpointsGetsTheAgentApiProxyAlone) {
  agent_.Endpoints = {{"off", endpoint("http", "www", false)}, {"e2e-off", endpoint("end2end", "s", false)}};
  agent_.Server->RemotePorts.erase("end2end");  // only needed once an end-to-end endpoint is enabled
  const VeskcConfig conf = build();

  const config::ClientCommonConf& common = conf.ClientCommon;
  EXPECT_EQ(common.ServerAddr, "w3." + console::BaseDomain());
  EXPECT_EQ(common.ServerPort, 7000);
  EXPECT_TRUE(common.TLSEnable);
  EXPECT_TRUE(common.DisableLogColor);
  EXPECT_EQ(common.LogLevel, "error");
  EXPECT_EQ(common.AuthenticationMethod, "token");
  EXPECT_EQ(common.Token, "server-token");
  EXPECT_EQ(common.Metas, (config::StringMap{{"otp", "123456"}, {"wan_ip", "1.2.3.4"}}));
  // Compared with the engine's own default and not with a literal, so the test holds if that
  // default changes.
  EXPECT_EQ(common.Protocol, config::GetDefaultClientConf().Protocol);
  EXPECT_TRUE(common.TCPMux);

  ASSERT_EQ(conf.ProxyConf.size(), 1u);
  const auto* api = dynamic_cast<const config::TCPProxyConf*>(&proxy(conf, "agent"));
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->ProxyType, "tcp");
  EXPECT_EQ(api->LocalIP, "127.0.0.1");
  EXPECT_EQ(api->LocalPort, 40123);
  EXPECT_EQ(api->RemotePort, 30001);
  EXPECT_EQ(api->Plugin, "");
  EXPECT_FALSE(api->PluginParams);
  EXPECT_FALSE(api->Metas);
  EXPECT_FALSE(api->UseEncryption || api->UseCompression);
  // The limit stays 0 although the plan allows 1MB: the plan's bandwidth is applied to the plug-in
  // proxies, not to the agent API.
  EXPECT_EQ(api->BandwidthLimit.Bytes(), 0);
  EXPECT_TRUE(api->CheckForCli());
  EXPECT_EQ(listened_on_, "127.0.0.1:0");

  ASSERT_TRUE(conf.RawConfig);
  EXPECT_EQ(conf.RawConfig->Name, "office");
  EXPECT_TRUE(conf.VisitorConf.empty());
  EXPECT_EQ(conf.FreeTierDomainName, "");
}

TEST_F(VeskcConfigTest, OneHttpProxyServesEveryHttpFamilyEndpoint) {
  // The enabled endpoints are api, blog and docs. "files" and "zz-off" sort after "docs" but are
  // disabled, so they must not supply the domain or the local address.
  agent_.Endpoints = {{"api", endpoint("http", "api")},
                      {"blog", endpoint("http", "blog")},
                      {"docs", endpoint("https", "docs")},
                      {"zz-off", endpoint("http", "old", false)},
                      {"files", endpoint("end2end", "files", false)}};
  const VeskcConfig conf = build();

  // The three enabled endpoints share one HTTP proxy; the second entry is the agent API's.
  ASSERT_EQ(conf.ProxyConf.size(), 2u);
  const auto* http = dynamic_cast<const config::HTTPProxyConf*>(&proxy(conf, "http"));
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->ProxyType, "http");
  EXPECT_EQ(http->Plugin, "http_kyr");
  EXPECT_EQ(http->LocalIP, "127.0.0.1");
  EXPECT_EQ(http->BandwidthLimit.Bytes(), 1048576);
  // The enabled endpoint whose name sorts last gives the per-endpoint fields.
  EXPECT_EQ(http->CustomDomains, (config::StringList{"docs.example.org"}));
  EXPECT_TRUE(http->UseEncryption && http->UseCompression);
  EXPECT_EQ(http->Metas, (config::StringMap{{"plugin", "http_kyr"}, {"local_addr", "http://10.0.0.5:8080"}}));
  EXPECT_TRUE(http->CheckForCli());

  const std::string& text = pluginConfig(*http);
  // With nothing configured, the provider map is written as an empty object but the global headers
  // as null, a difference that shows in the raw text.
  EXPECT_NE(text.find(R"("authProviders":{})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("globalHeaders":null)"), std::string::npos) << text;
  auto plugin = console::FromJsonText<plugins::PluginHttp>(text);
  ASSERT_TRUE(plugin) << plugin.error().Text();
  EXPECT_EQ(plugin->EndpointName, "docs");
  EXPECT_EQ(plugin->Endpoint.Type, "https");
  EXPECT_EQ(plugin->LocalAddress, "");
  EXPECT_FALSE(plugin->IsFreeTier);
  // The router is built over every endpoint of the record, served or not.
  EXPECT_EQ(keys(plugin->Endpoints), (std::vector<std::string>{"api", "blog", "docs", "files", "zz-off"}));
}

TEST_F(VeskcConfigTest, OnlyHttpsEndpointsAreEncryptedInTheTunnel) {
  // Encryption and compression follow the endpoint type together, and "http_https" counts as not
  // encrypted. A single endpoint per case leaves no doubt which one supplies the flags.
  const std::pair<std::string, bool> cases[] = {{"https", true}, {"http", false}, {"http_https", false}};
  for (const auto& [type, encrypted] : cases) {
    agent_.Endpoints = {{"only", endpoint(type, "@")}};
    const VeskcConfig conf = build();
    const auto& http = proxy(conf, "http").GetBaseInfo();
    EXPECT_EQ(http.UseEncryption, encrypted) << type;
    EXPECT_EQ(http.UseCompression, encrypted) << type;
  }
}

TEST_F(VeskcConfigTest, TheSameRecordGivesTheSameConfiguration) {
  agent_.Endpoints = {{"b", endpoint("http", "b")}, {"a", endpoint("https", "a")}, {"e", endpoint("end2end", "e")}};
  agent_.GlobalHeaders = {{"X-Team", "<ops & dev>"}};
  auto provider = std::make_shared<console::AuthConfig>();
  provider->Name = "sso";
  provider->Provider = "oauth2_proxy";
  // Nested settings give the serialiser an order to keep; text that varied between two builds
  // would make the comparison below fail.
  provider->Config = {{"upstream", "https://sso.example.org"}, {"cookie", {{"secret", "s"}}}};
  agent_.AuthProviders = {{"sso", provider}};
  agent_.CertConfig = {{"provider", "acme"}, {"email", "ops@example.org"}};

  const VeskcConfig first = build();
  const VeskcConfig second = build();
  // These are the agent API's proxy, one HTTP proxy for "a" and "b", and the end-to-end proxy for
  // "e".
  ASSERT_EQ(first.ProxyConf.size(), 3u);
  for (const auto& [name, conf] : first.ProxyConf) {
    EXPECT_TRUE(conf->Compare(*second.ProxyConf.at(name))) << name;
    if (conf->GetBaseInfo().PluginParams) {
      EXPECT_EQ(pluginConfig(*conf), pluginConfig(*second.ProxyConf.at(name))) << name;
    }
  }
  // HTML-sensitive characters are escaped the way the plug-ins' wire JSON writes them.
  EXPECT_NE(pluginConfig(proxy(first, "http")).find(R"("X-Team":"\u003cops \u0026 dev\u003e")"), std::string::npos);

  // A change inside one endpoint changes every proxy whose plug-in document lists it (the HTTP
  // router lists all endpoints); the agent-API proxy stays as it is.
  agent_.Endpoints["e"].Lan.Address = "https://10.0.0.9";
  const VeskcConfig changed = build();
  EXPECT_FALSE(proxy(first, "http").Compare(proxy(changed, "http")));
  EXPECT_FALSE(proxy(first, "end2end").Compare(proxy(changed, "end2end")));
  EXPECT_TRUE(proxy(first, "agent").Compare(proxy(changed, "agent")));
}

TEST_F(VeskcConfigTest, EndToEndEndpointsGoToTheirOwnProxy) {
  agent_.Endpoints = {{"site", endpoint("http", "www")},
                      {"vault", endpoint("end2end", "vault")},
                      {"vault-old", endpoint("end2end", "old", false)}};
  auto provider = std::make_shared<console::AuthConfig>();
  provider->Name = "pw";
  provider->Provider = "basic";
  agent_.AuthProviders = {{"pw", provider}};

  struct Case {
    console::CustomMap cert;
    std::string kind;
    std::string plugin;
  };
  // The certificate provider picks the kind: "external" gives "end2end_external" with a plug-in of
  // its own, while "acme" or no settings at all give "end2end". Remote port, bandwidth and flags
  // are the same for both kinds.
  const Case cases[] = {
      {{{"provider", "external"}, {"address", "https://10.0.0.7:8443"}}, "end2end_external", "end2end_external_kyr"},
      {{{"provider", "acme"}, {"certDir", "/var/certs"}}, "end2end", "end2end_kyr"},
      {console::CustomMap(), "end2end", "end2end_kyr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.cert.dump());
    agent_.CertConfig = c.cert;
    const VeskcConfig conf = build();
    ASSERT_EQ(conf.ProxyConf.size(), 3u);
    const auto* e2e = dynamic_cast<const config::TCPProxyConf*>(&proxy(conf, c.kind));
    ASSERT_NE(e2e, nullptr);
    EXPECT_EQ(e2e->Plugin, c.plugin);
    EXPECT_EQ(e2e->RemotePort, 30002);
    EXPECT_EQ(e2e->BandwidthLimit.Bytes(), 1048576);
    EXPECT_FALSE(e2e->Metas);
    EXPECT_FALSE(e2e->UseEncryption || e2e->UseCompression);
    EXPECT_TRUE(e2e->CheckForCli());

    if (c.kind == "end2end_external") {
      auto plugin = console::FromJsonText<plugins::PluginEnd2EndExternal>(pluginConfig(*e2e));
      ASSERT_TRUE(plugin);
      EXPECT_EQ(plugin->CertConfig, c.cert);
      // The external plug-in's document is of another type, so the checks below, which decode
      // PluginEnd2End, don't apply to it.
      continue;
    }
    auto plugin = console::FromJsonText<plugins::PluginEnd2End>(pluginConfig(*e2e));
    ASSERT_TRUE(plugin) << plugin.error().Text();
    EXPECT_EQ(plugin->LocalListenAddress, "127.0.0.1:0");
    // This list holds just the enabled end-to-end endpoint. "site" and the disabled "vault-old"
    // are left out, whereas the HTTP proxy's document lists the whole record.
    EXPECT_EQ(keys(plugin->Endpoints), (std::vector<std::string>{"vault"}));
    ASSERT_EQ(plugin->AuthProviders.count("pw"), 1u);
    EXPECT_EQ(plugin->AuthProviders.at("pw")->Provider, "basic");
    EXPECT_EQ(plugin->CertConfig, c.cert);
    EXPECT_EQ(plugin->GlobalHeaders, nullptr);
  }
}

TEST(GetBandwidthLimitTest, UnreadableOrEmptyTextsFallBackTo512KB) {
  // Fractions are accepted: 1.5 * 1048576 = 1572864. "2GB" is refused for its unit and falls back
  // like "fast" does, to 512 * 1024 = 524288 bytes.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"1MB", 1048576}, {"256KB", 262144}, {"1.5MB", 1572864}, {"", 524288},
      {"  ", 524288},   {"2GB", 524288},   {"fast", 524288},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(getBandwidthLimit(text).Bytes(), bytes) << '"' << text << '"';
}

TEST_F(VeskcConfigTest, EmptyPlanBandwidthGivesEveryPluginProxy512KB) {
  plan_.Plan.Limits.Bandwidth = "";
  agent_.Endpoints = {{"site", endpoint("http", "www")}, {"vault", endpoint("end2end", "vault")}};
  const VeskcConfig conf = build();
  // The fallback must reach both plug-in proxies; an empty text must not leave their limit at 0.
  EXPECT_EQ(proxy(conf, "http").GetBaseInfo().BandwidthLimit.Bytes(), 524288);
  EXPECT_EQ(proxy(conf, "end2end").GetBaseInfo().BandwidthLimit.Bytes(), 524288);
}

TEST_F(VeskcConfigTest, RefusesRecordsItCannotServe) {
  struct Case {
    std::string name;
    std::function<void(console::Agent&, ConfigSources&)> change;
    std::string error;
  };
  using Sources = ConfigSources;
  // Errors from the sources come through unchanged, while problems in the record get a text of
  // their own. That text takes the name from the function's argument: the null record has no name,
  // yet 'office' is printed. The end-to-end case also adds an endpoint, because that port is
  // needed only when one is enabled.
  const Case cases[] = {
      {"console down",
       [](console::Agent&, Sources& sources) {
         sources.agent_record = [] { return Result<console::Agent>(Fail("console down")); };
       },
       "console down"},
      {"plan fails",
       [](console::Agent&, Sources& sources) {
         sources.plan = [] { return Result<console::PlanAndBalance>(Fail("no plan")); };
       },
       "no plan"},
      {"null record", [](console::Agent& agent, Sources&) { agent = console::Agent(); },
       "agent 'office' is not configured in the server"},
      {"disabled", [](console::Agent& agent, Sources&) { agent.Enabled = false; }, "agent 'office' is disabled"},
      {"no server", [](console::Agent& agent, Sources&) { agent.Server = nullptr; },
       "agent 'office' has no tunnel server assigned"},
      {"no agent api", [](console::Agent& agent, Sources&) { agent.AgentAPI = nullptr; },
       "agent 'office' has no agent API settings"},
      {"no agent port", [](console::Agent& agent, Sources&) { agent.Server->RemotePorts.erase("agent"); },
       "agent remote port not assigned"},
      {"no end2end port",
       [](console::Agent& agent, Sources&) {
         agent.Server->RemotePorts.erase("end2end");
         agent.Endpoints["vault"] = endpoint("end2end", "vault");
       },
       "end-to-end encryption remote port not assigned"},
      {"metas fail",
       [](console::Agent&, Sources& sources) {
         sources.metas = [] { return Result<std::map<std::string, std::string>>(Fail("failed to get location")); };
       },
       "failed to get location"},
      {"listener fails",
       [](console::Agent&, Sources& sources) {
         sources.agent_api_address = [](const std::string&) {
           return Result<std::pair<std::string, int>>(Fail("listen tcp: address already in use"));
         };
       },
       "listen tcp: address already in use"},
  };
  const console::Agent original = agent_;
  const ConfigSources sources = sources_;
  for (const Case& c : cases) {
    agent_ = original;
    // Copying an Agent copies just the shared pointer to its ServerConfig. Without a new object
    // here, the case that erases the "agent" port would erase it from original too and spoil the
    // cases after it.
    agent_.Server = std::make_shared<console::ServerConfig>(*original.Server);
    sources_ = sources;
    agent_.Endpoints["site"] = endpoint("http", "www");
    c.change(agent_, sources_);
    // Called directly because build() would turn the expected error into an exception.
    auto conf = GetVeskcConfig(sources_, "office");
    ASSERT_FALSE(conf) << c.name;
    EXPECT_EQ(conf.error().Text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kyr::agent
