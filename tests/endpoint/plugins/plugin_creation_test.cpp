// Creating the four endpoint plug-ins: each check in its order with its text, where each keeps
// its certificates, and what it logs on the way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "endpoint/certs/ssl_certs.h"
#include "endpoint/plugins/end2end_plugin.h"
#include "endpoint/plugins/http_plugin.h"
#include "endpoint/plugins/server_plugin.h"
#include "endpoint/plugins/tls_plugin.h"
#include "endpoint_plugin_fixture.h"

namespace kyr::endpoint::plugins {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Creator = std::function<Result<PluginPtr>(PluginRuntime&, const engine::plugin::Params&)>;

// Lets a table row choose its creation function by plug-in name. The rows spell the names as
// literals, so a literal that differs from its constant makes at() throw in the test body.
const std::map<std::string, Creator> kCreators = {
    {kHttpPluginName, NewHttpPlugin},
    {kHttpsPluginName, NewHttpsPlugin},
    {kEnd2EndPluginName, NewEnd2EndPlugin},
    {kTlsPluginName, NewTlsPlugin},
};

// One configuration that must be refused. The name becomes part of the test's name, and the plugin
// is a key of kCreators.
struct FailureCase {
  const char* name;
  const char* plugin;
  // The "plugin_config" text; "{root}" stands for a directory with a.txt.
  std::string config;
  // What the error starts with.
  std::string error;
  // A line the plug-in must have logged ("" for none).
  std::string logged = "";
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// A bare JSON member without the outer braces, so that a row can wrap it and append a certConfig
// member after it.
const std::string kEndpoints = R"("endpoints":{"files":{"enabled":true,"wan":{"domain":"files.example"},"lan":{"address":"file://{root}"}}})";

// Each configuration is good up to the check it is meant to fail, so the rows also fix the order
// of the checks. For example, the acme row with a certDir gets as far as the missing email, while
// the one without both stops at certDir.
const FailureCase kFailures[] = {
    {"HttpUndecodable", "http_kyr", "{", "invalid JSON: "},
    {"HttpEndpointsAbsent", "http_kyr", "{}", "no endpoints provided"},
    {"HttpEndpointsEmpty", "http_kyr", R"({"endpoints":{}})", "no endpoints provided"},
    {"HttpRouterFails", "http_kyr",
     R"({"endpoints":{"web":{"enabled":true,"wan":{"domain":"w.example"},"lan":{"address":"http://[bad"}}}})",
     "error on endpoint[web] setup, error:"},
    {"HttpsEndpointsEmpty", "https_kyr", R"({"endpoints":{}})", "no endpoints provided"},
    // "./cert" is a file here, so no certificate can be kept in it.
    {"HttpsCertificateFails", "https_kyr", "{" + kEndpoints + "}", "", "[E] error on getting https ssl certificate"},
    {"End2EndUndecodable", "end2end_kyr", R"({"endpoints":[]})", "json: cannot unmarshal array into field endpoints"},
    {"End2EndCertConfigUndecodable", "end2end_kyr", R"({"certConfig":{"provider":"ssl","certDir":{"a":1}}})",
     "'certDir' expected type 'string'"},
    // The endpoints are checked before the certificate settings.
    {"End2EndEndpointsFirst", "end2end_kyr", R"({"certConfig":{"provider":"bogus"}})", "no endpoints provided"},
    {"End2EndSslWithoutDir", "end2end_kyr", "{" + kEndpoints + R"(,"certConfig":{"provider":"ssl"}})",
     "certDir is required"},
    {"End2EndAcmeWithoutDirOrEmail", "end2end_kyr", "{" + kEndpoints + R"(,"certConfig":{"provider":"acme"}})",
     "certDir is required"},
    {"End2EndUnknownProvider", "end2end_kyr", "{" + kEndpoints + R"(,"certConfig":{"provider":"bogus"}})",
     "certProvider is required"},
    {"End2EndAcmeWithoutEmail", "end2end_kyr",
     "{" + kEndpoints + R"(,"certConfig":{"provider":"acme","certDir":"acme"}})", "certEmail is required"},
    {"End2EndListenFails", "end2end_kyr",
     "{" + kEndpoints + R"(,"localListenAddress":"127.0.0.1:99999","certConfig":{"provider":"ssl","certDir":"c"}})",
     "listen tcp 127.0.0.1:99999"},
    {"End2EndCertificateFails", "end2end_kyr",
     "{" + kEndpoints + R"(,"certConfig":{"provider":"ssl","certDir":"cert"}})", "",
     "[E] error on getting end2end ssl certificate"},
    {"ExternalUndecodable", "end2end_external_kyr", "[", "invalid JSON: "},
    {"ExternalAddressUnparsable", "end2end_external_kyr", R"({"certConfig":{"address":"tls://[::1:8443"}})",
     "error on parsing server address. input:[tls://[::1:8443] error:"},
};

class CreationFailure : public EndpointPluginTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CreationFailure, FailsWithItsTextAndLeavesNothingOpen) {
  const FailureCase& c = GetParam();
  // Must come before the file is written: "cert" here and the relative certificate directories in
  // the rows are resolved against the working directory.
  WorkingDirectory cwd(dir_.Path());
  std::ofstream("cert") << "not a directory";
  std::string config = c.config;
  // Replaces the first "{root}" alone, whose length is 6. A row that used kEndpoints twice would
  // keep the second placeholder.
  if (auto at = config.find("{root}"); at != std::string::npos) config.replace(at, 6, (dir_.Path() / "root").string());

  auto created = kCreators.at(c.plugin)(*runtime_, {{"plugin_config", config}});
  ASSERT_FALSE(created) << c.name;
  EXPECT_THAT(created.error().Text(), StartsWith(c.error));
  // Exactly one match is wanted, so a failure that is logged twice also fails the case.
  if (!c.logged.empty()) EXPECT_EQ(log_.Matching(c.logged).size(), 1u) << testing::PrintToString(log_.Lines());
  Finish();
}

// The row names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(EndpointPlugins, CreationFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Where each server plug-in keeps its certificate, relative to the working directory, and
// what it logs when it starts.
struct StartCase {
  const char* name;
  const char* plugin;
  std::string cert_config;  // JSON, for end2end_kyr
  std::string cert_dir;     // "" when the plug-in keeps no certificate
  std::vector<std::string> logged;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// The listening lines stop just before the port number, so they match whatever port the plug-in
// got. The two TLS servers differ in their default directory: https_kyr uses "cert", and
// end2end_kyr with a null certConfig falls back to ssl mode in "certs".
const StartCase kStarts[] = {
    {"Http", "http_kyr", "", "", {"[D] http local listening address [127.0.0.1:"}},
    {"HttpsUsesCert", "https_kyr", "", "cert", {"[I] https local listening address [127.0.0.1:"}},
    {"End2EndWithoutProviderUsesCerts", "end2end_kyr", "null", "certs",
     {"[D] selected end2end cert mode: ssl", "[I] end2end local listening address [127.0.0.1:"}},
    {"End2EndSslUsesItsDir", "end2end_kyr", R"({"provider":"ssl","certDir":"mine"})", "mine",
     {"[D] selected end2end cert mode: ssl"}},
};

class CreationStart : public EndpointPluginTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(CreationStart, KeepsItsCertificateWhereItShould) {
  const StartCase& c = GetParam();
  WorkingDirectory cwd(dir_.Path());
  std::string config = ConfigParams(FilesConfig()).at("plugin_config");
  // Puts the member in front of the closing brace: {"endpoints":{...}} becomes
  // {"endpoints":{...},"certConfig":null}. This needs text that ends in the brace itself, with no
  // newline after it, and at least one member before the added comma.
  if (!c.cert_config.empty()) config.insert(config.size() - 1, R"(,"certConfig":)" + c.cert_config);

  auto created = kCreators.at(c.plugin)(*runtime_, {{"plugin_config", config}});
  ASSERT_TRUE(created) << created.error().Text();
  Keep(*created);
  EXPECT_EQ((*created)->Name(), c.plugin);
  for (const auto& line : c.logged) EXPECT_EQ(log_.Matching(line).size(), 1u) << line;
  // Looks in every directory the rows mention, not just the expected one, so a certificate written
  // to a wrong or a second place is noticed too.
  for (const char* dir : {"cert", "certs", "mine"}) {
    // One side is a std::string, so this compares the text and not the pointers.
    const bool want = dir == c.cert_dir;
    // The path is relative and holds only while cwd keeps the case's directory current.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::path(dir) / (certs::DefaultCertName() + "_generated.crt")), want)
        << dir;
  }
  Finish();
}

INSTANTIATE_TEST_SUITE_P(EndpointPlugins, CreationStart, ::testing::ValuesIn(kStarts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndpointPluginTest, ExternalPluginTakesHostAndPortOfTheAddressOnly) {
  PluginEnd2EndExternal config;
  config.CertConfig = {{"address", "tls://10.0.0.5:8443/some/path"}};
  auto created = NewTlsPlugin(*runtime_, ConfigParams(config));
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(std::dynamic_pointer_cast<TlsPlugin>(*created)->ServerAddr(), "10.0.0.5:8443");
  EXPECT_EQ(log_.Matching("[I] external server address [10.0.0.5:8443]").size(), 1u);
  Keep(*created);
  Finish();
}

}  // namespace
}  // namespace kyr::endpoint::plugins
