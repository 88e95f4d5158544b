/*
 * Tests how the free tier's tunnel configuration is built from user arguments and replaceable
 * look-ups. The fixture fills both with values that succeed, a test alters what it is about, and
 * build() runs the function under test. onlyProxy() and plugin() then go down into the result: the
 * single HTTP proxy, and the JSON document carried as text in its plugin_config parameter.
 * Messages for the user go to a string stream held by the fixture. Generated labels have a random
 * part, so they are checked by shape.
 */
#include "agent/free_tier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "console/service_urls.h"
#include "endpoint/plugins/plugin_config.h"

namespace kyr::agent {
namespace {

namespace config = engine::config;
namespace plugins = endpoint::plugins;

// Five random lower-case letters or digits followed by `suffix`.
bool isLabel(const std::string& label, const std::string& suffix) {
  auto random_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The length is compared first because begin() + 5 is valid only for a label of at least five
  // characters. With the twelve characters of "-203-0-113-9" a label must have 17.
  return label.size() == 5 + suffix.size() && std::all_of(label.begin(), label.begin() + 5, random_char) &&
         label.ends_with(suffix);
}

// A located host, its login metadata and a captured standard output.
class FreeTierTest : public ::testing::Test {
 protected:
  FreeTierTest() {
    console::Server server;
    server.Worker = "w7";
    server.Port = 7100;
    server.Token = "server-token";
    args_.server = server;
    args_.bandwidth = "1MB";
    args_.local_address = "http://localhost:3000";
    sources_.location = [] { return Result<GeoLocationAPIResponse>(GeoLocationAPIResponse{.IP = "203.0.113.9"}); };
    sources_.metas = [] { return Result<std::map<std::string, std::string>>(std::map<std::string, std::string>{{"otp", "654321"}}); };
    // The sources keep a pointer to the stream, so copies of them write to the same fixture
    // member.
    sources_.out = &out_;
  }

  // Throws instead of asserting, because gtest's ASSERT macros can't be used in a function that
  // returns a value; gtest reports the exception as a failure with the error text.
  VeskcConfig build() {
    auto conf = GetVeskcConfigFreeTier(sources_, args_);
    if (!conf) throw std::runtime_error(conf.error().Text());
    return std::move(*conf);
  }

  // Returns a reference into conf, so the configuration must outlive its use. The reference cast
  // throws std::bad_cast if the proxy is of another kind.
  static const config::HTTPProxyConf& onlyProxy(const VeskcConfig& conf) {
    if (conf.ProxyConf.size() != 1) throw std::runtime_error("expected one proxy");
    return dynamic_cast<const config::HTTPProxyConf&>(*conf.ProxyConf.begin()->second);
  }

  // Decodes the document into a value of its own, so the result stays usable after a temporary
  // configuration, as in plugin(build()), is gone.
  static plugins::PluginHttp plugin(const VeskcConfig& conf) {
    auto decoded = console::FromJsonText<plugins::PluginHttp>(onlyProxy(conf).PluginParams->at("plugin_config"));
    if (!decoded) throw std::runtime_error(decoded.error().Text());
    return *decoded;
  }

  FreeTierArgs args_;
  FreeTierSources sources_;
  std::ostringstream out_;
};

TEST_F(FreeTierTest, PublishesOneHttpProxyUnderTheGeneratedLabel) {
  args_.insecure = true;
  const VeskcConfig conf = build();

  const std::string& label = conf.FreeTierDomainName;
  EXPECT_TRUE(isLabel(label, "-203-0-113-9")) << label;
  EXPECT_EQ(conf.RawConfig, nullptr);
  EXPECT_TRUE(conf.VisitorConf.empty());

  const config::ClientCommonConf& common = conf.ClientCommon;
  EXPECT_EQ(common.ServerAddr, "w7." + console::BaseDomain());
  EXPECT_EQ(common.ServerPort, 7100);
  EXPECT_EQ(common.AuthenticationMethod, "token");
  EXPECT_EQ(common.Token, "server-token");
  EXPECT_TRUE(common.TLSEnable && common.DisableLogColor);
  EXPECT_EQ(common.LogLevel, "warn");
  EXPECT_EQ(common.Metas, (config::StringMap{{"otp", "654321"}}));

  const config::HTTPProxyConf& proxy = onlyProxy(conf);
  EXPECT_EQ(conf.ProxyConf.begin()->first, "http_" + label);
  EXPECT_EQ(proxy.ProxyName, "http_" + label);
  EXPECT_EQ(proxy.ProxyType, "http");
  EXPECT_EQ(proxy.SubDomain, label);
  EXPECT_FALSE(proxy.CustomDomains);
  EXPECT_TRUE(proxy.UseEncryption && proxy.UseCompression);
  EXPECT_EQ(proxy.BandwidthLimit.Bytes(), 1048576);
  EXPECT_EQ(proxy.Plugin, "http_kyr");
  EXPECT_EQ(proxy.Metas, (config::StringMap{{"plugin", "http_kyr"}, {"local_addr", "http://localhost:3000"}}));
  EXPECT_TRUE(proxy.CheckForCli());

  const std::string& text = proxy.PluginParams->at("plugin_config");
  // The plug-in document must carry empty objects here, not null, so the raw text is searched
  // before it is decoded.
  EXPECT_NE(text.find(R"("authProviders":{})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("globalHeaders":{})"), std::string::npos) << text;
  const plugins::PluginHttp doc = plugin(conf);
  EXPECT_EQ(doc.EndpointName, "http_" + label);
  EXPECT_TRUE(doc.IsFreeTier);
  EXPECT_EQ(doc.LocalAddress, "");
  ASSERT_EQ(doc.Endpoints.size(), 1u);
  ASSERT_EQ(doc.Endpoints.count(label), 1u);
  const console::Endpoint& e = doc.Endpoints.at(label);
  // The document holds the endpoint twice, by itself and in the map under its label; equal JSON
  // text shows that both copies agree.
  EXPECT_EQ(console::ToJsonText(e), console::ToJsonText(doc.Endpoint));
  EXPECT_TRUE(e.Enabled);
  EXPECT_EQ(e.Type, "http_https");
  EXPECT_FALSE(e.IsIndexPage);
  EXPECT_EQ(e.Wan.SubDomain, "@");
  EXPECT_EQ(e.Wan.Domain, label + ".free-tier.w7." + console::BaseDomain());
  EXPECT_EQ(e.Wan.Prefix, "/");
  EXPECT_FALSE(e.Wan.AuthEnabled);
  EXPECT_EQ(e.Wan.AuthProviderName, "user_auth");
  EXPECT_EQ(e.Lan.Address, "http://localhost:3000");
  EXPECT_TRUE(e.Lan.Insecure);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(FreeTierTest, TokenWinsOverUserNameAndPasswordWhichMustBothBeGiven) {
  struct Case {
    std::string name;
    std::string token, username, password;
    bool basic;
    std::string provider;  // empty: none made
    nlohmann::json config;
  };
  const nlohmann::json kToken = {{"authToken", "t0k en"}, {"keyQueryParameter", "kyr-token"}, {"keyHeaderName", "kyr-token"}};
  // A non-empty token wins even with the basic switch on, and is passed on untrimmed. User name
  // and password are trimmed at the ends, so "\tpw x " becomes "pw x", and a password of three
  // spaces counts as missing. With both present, the switch chooses between "basic" and
  // "auth_page".
  const Case cases[] = {
      {"token and login", "t0k en", "ann", "pw", true, "auth_token", kToken},
      {"token is kept as typed", " t ", "", "", false, "auth_token",
       {{"authToken", " t "}, {"keyQueryParameter", "kyr-token"}, {"keyHeaderName", "kyr-token"}}},
      {"login page, trimmed", "", "  ann ", "\tpw x ", false, "auth_page", {{"username", "ann"}, {"password", "pw x"}}},
      {"basic", "", "ann", "pw", true, "basic", {{"username", "ann"}, {"password", "pw"}}},
      {"blank password", "", "ann", "   ", false, "", nullptr},
      {"no password", "", "ann", "", true, "", nullptr},
      {"basic switch alone", "", "", "", true, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    args_.token = c.token;
    args_.username = c.username;
    args_.password = c.password;
    args_.basic_auth = c.basic;
    const plugins::PluginHttp doc = plugin(build());
    const console::Endpoint& e = doc.Endpoint;
    EXPECT_EQ(e.Wan.AuthProviderName, "user_auth");
    EXPECT_EQ(e.Wan.AuthEnabled, !c.provider.empty());
    if (c.provider.empty()) {
      EXPECT_TRUE(doc.AuthProviders.empty());
      continue;
    }
    ASSERT_EQ(doc.AuthProviders.size(), 1u);
    const console::AuthConfig& auth = *doc.AuthProviders.at("user_auth");
    EXPECT_TRUE(auth.Enabled);
    EXPECT_EQ(auth.Name, "user_auth");
    EXPECT_EQ(auth.Provider, c.provider);
    EXPECT_EQ(auth.Config, c.config);
    EXPECT_EQ(auth.ID + auth.Email + auth.Description, "");
  }
}

TEST_F(FreeTierTest, HeaderSettingsSplitAtTheFirstEquals) {
  // X-Query keeps "a=b&c=d" because the first equals sign alone splits. The entry without one is
  // dropped, the later X-Env replaces the earlier, and a trailing equals sign gives an empty
  // value.
  args_.headers = {"X-Env=prod", "X-Query=a=b&c=d", "no-equals", "X-Env=staging", "X-Empty="};
  const plugins::PluginHttp doc = plugin(build());
  EXPECT_EQ(doc.Endpoint.Lan.Headers,
            (console::CustomStringMap{{"X-Env", "staging"}, {"X-Query", "a=b&c=d"}, {"X-Empty", ""}}));
}

TEST_F(FreeTierTest, BandwidthFallsBackTo128KBWithAMessage) {
  struct Case {
    std::string text;
    std::int64_t bytes;
    std::string printed;
  };
  // An empty text means a limit of 0 and prints nothing, while an unsupported unit prints the
  // message and gives 128 * 1024 = 131072 bytes. The two cases must stay distinct.
  const Case cases[] = {
      {"1MB", 1048576, ""},
      {"", 0, ""},
      {"1GB", 131072, "error on formatting bandwidth, switching to default bandwidth(128KB). error:unit not support"},
  };
  for (const Case& c : cases) {
    out_.str("");
    args_.bandwidth = c.text;
    EXPECT_EQ(onlyProxy(build()).BandwidthLimit.Bytes(), c.bytes) << c.text;
    EXPECT_EQ(out_.str(), c.printed) << c.text;
  }
}

TEST_F(FreeTierTest, RefusesWhatItCannotPublish) {
  const FreeTierArgs args = args_;
  const FreeTierSources sources = sources_;
  struct Case {
    std::string name;
    std::function<void(FreeTierArgs&, FreeTierSources&)> change;
    std::string error;
  };
  // An absent server and a default-constructed one give the same error. Failures of the look-ups
  // must come through word for word, with no prefix added.
  const Case cases[] = {
      {"no server", [](FreeTierArgs& a, FreeTierSources&) { a.server.reset(); }, "server details can not be empty"},
      {"null server", [](FreeTierArgs& a, FreeTierSources&) { a.server = console::Server(); },
       "server details can not be empty"},
      {"no location",
       [](FreeTierArgs&, FreeTierSources& s) {
         s.location = [] { return Result<GeoLocationAPIResponse>(Fail("geolocation timed out")); };
       },
       "geolocation timed out"},
      {"no metas",
       [](FreeTierArgs&, FreeTierSources& s) {
         s.metas = [] { return Result<std::map<std::string, std::string>>(Fail("HostID incorrect: \"x\"")); };
       },
       "HostID incorrect: \"x\""},
  };
  for (const Case& c : cases) {
    // Each case starts from the working inputs again, so its single change is the sole cause of
    // the error.
    args_ = args;
    sources_ = sources;
    c.change(args_, sources_);
    auto conf = GetVeskcConfigFreeTier(sources_, args_);
    ASSERT_FALSE(conf) << c.name;
    EXPECT_EQ(conf.error().Text(), c.error) << c.name;
  }
}

TEST(GetSubDomainTest, FiveRandomCharactersThenTheAddressAsAHostLabel) {
  // Dots and colons each become one hyphen and nothing is shortened: the leading "::" of the last
  // address gives two, after the one that separates the random part.
  const std::pair<std::string, std::string> cases[] = {
      {"203.0.113.9", "-203-0-113-9"},
      {"2001:db8::1", "-2001-db8--1"},
      {"::ffff:192.0.2.1", "---ffff-192-0-2-1"},
  };
  for (const auto& [ip, suffix] : cases) {
    const std::string label = GetSubDomain(ip);
    EXPECT_TRUE(isLabel(label, suffix)) << label;
  }
  std::set<std::string> prefixes;
  for (int i = 0; i < 50; ++i) prefixes.insert(GetSubDomain("10.0.0.1").substr(0, 5));
  // Five characters out of 36 give about 60 million prefixes, so 50 draws hardly ever repeat; the
  // bound still leaves room for a few repeats.
  EXPECT_GT(prefixes.size(), 45u);
}

}  // namespace
}  // namespace kyr::agent
