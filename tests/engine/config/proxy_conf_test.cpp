#include "engine/config/proxy_conf.h"

#include <gtest/gtest.h>

#include <functional>

namespace kyr::engine::config {
namespace {

template <typename T>
std::unique_ptr<T> make(std::string_view type) {
  std::unique_ptr<ProxyConf> conf = DefaultProxyConf(type);
  auto* typed = dynamic_cast<T*>(conf.get());
  EXPECT_NE(typed, nullptr) << type;
  conf.release();
  return std::unique_ptr<T>(typed);
}

TEST(DefaultProxyConf, KnowsTheEightTypes) {
  for (std::string_view type : {"tcp", "udp", "http", "https", "tcpmux", "stcp", "xtcp", "sudp"}) {
    auto conf = DefaultProxyConf(type);
    ASSERT_NE(conf, nullptr) << type;
    const BaseProxyConf& base = conf->GetBaseInfo();
    EXPECT_EQ(base.ProxyType, type);
    EXPECT_EQ(base.LocalIP, "127.0.0.1");
    EXPECT_EQ(base.LocalPort, 0);
    EXPECT_FALSE(base.Metas.has_value());
    EXPECT_FALSE(base.PluginParams.has_value());
    EXPECT_EQ(base.BandwidthLimit.Bytes(), 0);
  }
  EXPECT_EQ(make<STCPProxyConf>("stcp")->Role, "server");
  EXPECT_EQ(make<SUDPProxyConf>("sudp")->Role, "server");
  EXPECT_EQ(DefaultProxyConf("ftp"), nullptr);
  EXPECT_EQ(DefaultProxyConf("TCP"), nullptr);
}

// Each change below must make an otherwise identical pair unequal; the named exceptions must not.
TEST(ProxyConfCompare, EveryMeaningfulFieldCounts) {
  auto base = [] {
    auto c = make<HTTPProxyConf>("http");
    c->ProxyName = "web";
    c->LocalPort = 8080;
    c->SubDomain = "app";
    c->Metas = std::map<std::string, std::string>{{"k", "v"}};
    c->PluginParams = std::map<std::string, std::string>{{"plugin_config", "{}"}};
    c->BandwidthLimit = *NewBandwidthQuantity("1MB");
    return c;
  };
  struct Change {
    const char* name;
    std::function<void(HTTPProxyConf&)> apply;
    bool equal;
  };
  const Change changes[] = {
      {"nothing", [](HTTPProxyConf&) {}, true},
      {"sameBandwidthOtherText", [](HTTPProxyConf& c) { c.BandwidthLimit = *NewBandwidthQuantity("1024KB"); }, true},
      {"bandwidth", [](HTTPProxyConf& c) { c.BandwidthLimit = *NewBandwidthQuantity("2MB"); }, false},
      {"name", [](HTTPProxyConf& c) { c.ProxyName = "other"; }, false},
      {"encryption", [](HTTPProxyConf& c) { c.UseEncryption = true; }, false},
      {"compression", [](HTTPProxyConf& c) { c.UseCompression = true; }, false},
      {"group", [](HTTPProxyConf& c) { c.Group = "g"; }, false},
      {"groupKey", [](HTTPProxyConf& c) { c.GroupKey = "g"; }, false},
      {"proxyProtocol", [](HTTPProxyConf& c) { c.ProxyProtocolVersion = "v2"; }, false},
      {"metasEmptyInsteadOfAbsent", [](HTTPProxyConf& c) { c.Metas.reset(); }, false},
      {"metaValue", [](HTTPProxyConf& c) { (*c.Metas)["k"] = "w"; }, false},
      {"localIp", [](HTTPProxyConf& c) { c.LocalIP = "10.0.0.1"; }, false},
      {"localPort", [](HTTPProxyConf& c) { c.LocalPort = 1; }, false},
      {"plugin", [](HTTPProxyConf& c) { c.Plugin = "http_kyr"; }, false},
      {"pluginParam", [](HTTPProxyConf& c) { (*c.PluginParams)["plugin_config"] = "{\"a\":1}"; }, false},
      {"healthCheck", [](HTTPProxyConf& c) { c.HealthCheckAddr = "x"; }, false},
      {"customDomainsEmpty", [](HTTPProxyConf& c) { c.CustomDomains.emplace(); }, false},
      {"subdomain", [](HTTPProxyConf& c) { c.SubDomain = "b"; }, false},
      {"locations", [](HTTPProxyConf& c) { c.Locations = std::vector<std::string>{"/"}; }, false},
      {"user", [](HTTPProxyConf& c) { c.HTTPUser = "u"; }, false},
      {"password", [](HTTPProxyConf& c) { c.HTTPPwd = "p"; }, false},
      {"hostRewrite", [](HTTPProxyConf& c) { c.HostHeaderRewrite = "h"; }, false},
      {"headers", [](HTTPProxyConf& c) { c.Headers.emplace(); }, false},
      {"routeByUser", [](HTTPProxyConf& c) { c.RouteByHTTPUser = "u"; }, false},
  };
  for (const Change& change : changes) {
    auto a = base();
    auto b = base();
    change.apply(*b);
    EXPECT_EQ(a->Compare(*b), change.equal) << change.name;
    EXPECT_EQ(b->Compare(*a), change.equal) << change.name;
  }
}

TEST(ProxyConfCompare, TypeSpecificFieldsAndTypes) {
  auto tcp1 = make<TCPProxyConf>("tcp");
  auto tcp2 = make<TCPProxyConf>("tcp");
  tcp1->BandwidthLimit = *NewBandwidthQuantity("1024KB");
  tcp2->BandwidthLimit = *NewBandwidthQuantity("1MB");
  EXPECT_TRUE(tcp1->Compare(*tcp2));
  tcp2->RemotePort = 7001;
  EXPECT_FALSE(tcp1->Compare(*tcp2));

  // Same base, different record types.
  auto udp = make<UDPProxyConf>("udp");
  auto tcp = make<TCPProxyConf>("tcp");
  tcp->ProxyType = "udp";
  EXPECT_FALSE(tcp->Compare(*udp));
  auto xtcp = make<XTCPProxyConf>("xtcp");
  xtcp->ProxyType = "stcp";
  EXPECT_FALSE(make<STCPProxyConf>("stcp")->Compare(*xtcp));

  auto mux1 = make<TCPMuxProxyConf>("tcpmux");
  auto mux2 = make<TCPMuxProxyConf>("tcpmux");
  EXPECT_TRUE(mux1->Compare(*mux2));
  mux2->Multiplexer = "httpconnect";
  EXPECT_FALSE(mux1->Compare(*mux2));

  auto s1 = make<SUDPProxyConf>("sudp");
  auto s2 = make<SUDPProxyConf>("sudp");
  s2->Sk = "k";
  EXPECT_FALSE(s1->Compare(*s2));
  s2->Sk.clear();
  s2->Role = "visitor";
  EXPECT_FALSE(s1->Compare(*s2));
}

TEST(ProxyConfMarshal, CopiesWhatTheServerNeedsOnly) {
  auto http = make<HTTPProxyConf>("http");
  http->ProxyName = "web";
  http->UseCompression = true;
  http->Metas = std::map<std::string, std::string>{{"a", "b"}};
  http->CustomDomains = std::vector<std::string>{"x.example.com"};
  http->SubDomain = "x";
  http->Locations = std::vector<std::string>{"/api"};
  http->HTTPUser = "u";
  http->HTTPPwd = "p";
  http->HostHeaderRewrite = "h";
  http->Headers = std::map<std::string, std::string>{{"X", "1"}};
  http->RouteByHTTPUser = "r";
  http->BandwidthLimit = *NewBandwidthQuantity("1MB");
  http->ProxyProtocolVersion = "v1";
  http->LocalPort = 80;
  msg::NewProxy m;
  http->MarshalToMsg(m);
  EXPECT_EQ(m, (msg::NewProxy{.ProxyName = "web", .ProxyType = "http", .UseCompression = true, .Metas = {{"a", "b"}},
                              .CustomDomains = {"x.example.com"}, .SubDomain = "x", .Locations = {"/api"},
                              .HTTPUser = "u", .HTTPPwd = "p", .HostHeaderRewrite = "h", .Headers = {{"X", "1"}},
                              .RouteByHTTPUser = "r"}));

  auto stcp = make<STCPProxyConf>("stcp");
  stcp->ProxyName = "s";
  stcp->Sk = "secret";
  stcp->BandwidthLimit = *NewBandwidthQuantity("1KB");
  msg::NewProxy sm;
  stcp->MarshalToMsg(sm);
  EXPECT_EQ(sm, (msg::NewProxy{.ProxyName = "s", .ProxyType = "stcp", .Sk = "secret"}));

  auto tcp = make<TCPProxyConf>("tcp");
  tcp->RemotePort = 6000;
  tcp->Group = "g";
  tcp->GroupKey = "gk";
  msg::NewProxy tm;
  tcp->MarshalToMsg(tm);
  EXPECT_EQ(tm, (msg::NewProxy{.ProxyType = "tcp", .Group = "g", .GroupKey = "gk", .RemotePort = 6000}));

  auto mux = make<TCPMuxProxyConf>("tcpmux");
  mux->SubDomain = "m";
  mux->Multiplexer = "httpconnect";
  mux->RouteByHTTPUser = "r";
  msg::NewProxy mm;
  mux->MarshalToMsg(mm);
  EXPECT_EQ(mm, (msg::NewProxy{.ProxyType = "tcpmux", .SubDomain = "m", .RouteByHTTPUser = "r",
                               .Multiplexer = "httpconnect"}));
}

struct CheckCase {
  std::string name;
  std::string type;
  std::function<void(ProxyConf&)> apply;
  std::string error;  // empty: passes
};

class ProxyConfCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(ProxyConfCheck, ReportsTheFirstProblem) {
  const CheckCase& c = GetParam();
  auto conf = DefaultProxyConf(c.type);
  ASSERT_NE(conf, nullptr);
  conf->GetBaseInfo().LocalPort = 8080;
  c.apply(*conf);
  auto r = conf->CheckForCli();
  if (c.error.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

template <typename T>
std::function<void(ProxyConf&)> with(std::function<void(T&)> f) {
  return [f](ProxyConf& c) { f(dynamic_cast<T&>(c)); };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyConfCheck,
    testing::Values(
        CheckCase{"TcpOk", "tcp", [](ProxyConf&) {}, ""},
        CheckCase{"ProxyProtocolV2", "tcp", [](ProxyConf& c) { c.GetBaseInfo().ProxyProtocolVersion = "v2"; }, ""},
        CheckCase{"ProxyProtocolV3", "udp",
                  [](ProxyConf& c) {
                    c.GetBaseInfo().ProxyProtocolVersion = "v3";
                    c.GetBaseInfo().LocalIP.clear();
                  },
                  "no support proxy protocol version: v3"},
        CheckCase{"NoLocalIp", "tcp", [](ProxyConf& c) { c.GetBaseInfo().LocalIP.clear(); },
                  "local ip or plugin is required"},
        CheckCase{"PortZero", "tcp", [](ProxyConf& c) { c.GetBaseInfo().LocalPort = 0; }, "error local_port"},
        CheckCase{"PluginNeedsNoPort", "tcp",
                  [](ProxyConf& c) {
                    c.GetBaseInfo().LocalPort = 0;
                    c.GetBaseInfo().LocalIP.clear();
                    c.GetBaseInfo().Plugin = "end2end_kyr";
                  },
                  ""},
        CheckCase{"HealthCheckType", "tcp", [](ProxyConf& c) { c.GetBaseInfo().HealthCheckType = "udp"; },
                  "unsupport health check type"},
        CheckCase{"HttpHealthCheckNeedsUrl", "udp", [](ProxyConf& c) { c.GetBaseInfo().HealthCheckType = "http"; },
                  "health_check_url is required for health check type 'http'"},
        CheckCase{"HttpNoDomain", "http", [](ProxyConf&) {}, "custom_domains and subdomain should set at least one of them"},
        CheckCase{"HttpEmptyDomainList", "https",
                  with<HTTPSProxyConf>([](HTTPSProxyConf& c) { c.CustomDomains.emplace(); }),
                  "custom_domains and subdomain should set at least one of them"},
        CheckCase{"HttpSubdomainOnly", "http", with<HTTPProxyConf>([](HTTPProxyConf& c) { c.SubDomain = "a"; }), ""},
        CheckCase{"HttpsCustomOnly", "https",
                  with<HTTPSProxyConf>([](HTTPSProxyConf& c) { c.CustomDomains = std::vector<std::string>{"a.b"}; }), ""},
        CheckCase{"TcpmuxMultiplexer", "tcpmux",
                  with<TCPMuxProxyConf>([](TCPMuxProxyConf& c) {
                    c.SubDomain = "a";
                    c.Multiplexer = "socks";
                  }),
                  "parse conf error: incorrect multiplexer [socks]"},
        CheckCase{"TcpmuxDomainFirst", "tcpmux", [](ProxyConf&) {},
                  "custom_domains and subdomain should set at least one of them"},
        CheckCase{"TcpmuxOk", "tcpmux",
                  with<TCPMuxProxyConf>([](TCPMuxProxyConf& c) {
                    c.SubDomain = "a";
                    c.Multiplexer = "httpconnect";
                  }),
                  ""},
        CheckCase{"XtcpRole", "xtcp", with<XTCPProxyConf>([](XTCPProxyConf& c) { c.Role = "visitor"; }),
                  "role should be 'server'"},
        CheckCase{"SudpDefaultRole", "sudp", [](ProxyConf&) {}, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kyr::engine::config
