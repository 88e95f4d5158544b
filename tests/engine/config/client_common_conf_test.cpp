#include "engine/config/client_common_conf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/temp_dir.h"

namespace kyr::engine::config {
namespace {

TEST(ClientCommonConf, DefaultsReadHttpProxyOnEveryCall) {
  ::unsetenv("http_proxy");
  ClientCommonConf c = GetDefaultClientConf();
  EXPECT_EQ(c.HTTPProxy, "");
  EXPECT_EQ(c.AuthenticationMethod, "token");
  EXPECT_EQ(c.ServerAddr, "0.0.0.0");
  EXPECT_EQ(c.ServerPort, 7000);
  EXPECT_EQ(c.DialServerTimeout, 10);
  EXPECT_EQ(c.DialServerKeepAlive, 7200);
  EXPECT_EQ(c.LogFile, "console");
  EXPECT_EQ(c.LogWay, "console");
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.LogMaxDays, 3);
  EXPECT_EQ(c.AdminAddr, "127.0.0.1");
  EXPECT_EQ(c.AdminPort, 0);
  EXPECT_EQ(c.PoolCount, 1);
  EXPECT_TRUE(c.TCPMux);
  EXPECT_EQ(c.TCPMuxKeepaliveInterval, 60);
  EXPECT_TRUE(c.LoginFailExit);
  EXPECT_EQ(c.Protocol, "tcp");
  EXPECT_FALSE(c.TLSEnable);
  EXPECT_EQ(c.HeartbeatInterval, 30);
  EXPECT_EQ(c.HeartbeatTimeout, 90);
  EXPECT_EQ(c.UDPPacketSize, 1500);
  EXPECT_TRUE(c.Metas.empty());
  EXPECT_TRUE(c.Validate().has_value());

  ::setenv("http_proxy", "http://proxy.lan:3128", 1);
  EXPECT_EQ(GetDefaultClientConf().HTTPProxy, "http://proxy.lan:3128");
  ::unsetenv("http_proxy");
}

TEST(ClientCommonConf, CompleteDerivesLogWay) {
  ClientCommonConf c = GetDefaultClientConf();
  c.LogFile = "/var/log/agent.log";
  c.Complete();
  EXPECT_EQ(c.LogWay, "file");
  c.LogFile = "console";
  c.Complete();
  EXPECT_EQ(c.LogWay, "console");
}

TEST(ClientCommonConf, ValidateReportsTheFirstProblem) {
  kyr::test::TempDir dir;
  struct Case {
    std::string name;
    void (*change)(ClientCommonConf&, const std::string& dir);
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"timeoutBelowInterval", [](ClientCommonConf& c, const std::string&) { c.HeartbeatTimeout = 20; },
       "invalid heartbeat_timeout, heartbeat_timeout is less than heartbeat_interval"},
      {"timeoutZero", [](ClientCommonConf& c, const std::string&) { c.HeartbeatTimeout = 0; }, ""},
      {"intervalZero", [](ClientCommonConf& c, const std::string&) { c.HeartbeatInterval = 0; c.HeartbeatTimeout = 1; }, ""},
      {"protocols", [](ClientCommonConf& c, const std::string&) { c.Protocol = "websocket"; }, ""},
      {"badProtocol", [](ClientCommonConf& c, const std::string&) { c.Protocol = "quic"; }, "invalid protocol"},
      {"heartbeatBeforeProtocol",
       [](ClientCommonConf& c, const std::string&) {
         c.Protocol = "quic";
         c.HeartbeatTimeout = 1;
       },
       "invalid heartbeat_timeout, heartbeat_timeout is less than heartbeat_interval"},
      {"includeExisting", [](ClientCommonConf& c, const std::string& d) { c.IncludeConfigFiles = {d + "/a.ini", "b.ini"}; }, ""},
      {"includeMissing",
       [](ClientCommonConf& c, const std::string& d) { c.IncludeConfigFiles = {d + "/a.ini", d + "/no/b.ini"}; },
       "include: directory of {dir}/no/b.ini not exist"},
  };
  for (const Case& c : cases) {
    ClientCommonConf conf = GetDefaultClientConf();
    c.change(conf, dir.Path().string());
    std::ostringstream out;
    auto r = conf.Validate(out);
    std::string want = c.error;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.Path().string());
    if (want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), want) << c.name;
    }
    EXPECT_EQ(out.str(), "") << c.name;
  }
}

TEST(ClientCommonConf, TlsFilesWithoutTlsOnlyWarn) {
  ClientCommonConf c = GetDefaultClientConf();
  c.TLSCertFile = "c.pem";
  c.TLSKeyFile = "k.pem";
  c.TLSTrustedCaFile = "ca.pem";
  std::ostringstream out;
  EXPECT_TRUE(c.Validate(out).has_value());
  EXPECT_EQ(out.str(),
            "WARNING! tls_cert_file is invalid when tls_enable is false\n"
            "WARNING! tls_key_file is invalid when tls_enable is false\n"
            "WARNING! tls_trusted_ca_file is invalid when tls_enable is false\n");
  c.TLSEnable = true;
  out.str("");
  EXPECT_TRUE(c.Validate(out).has_value());
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace kyr::engine::config
