// Registration of the built-in plug-ins and what their creators refuse.
#include <gtest/gtest.h>

#include "endpoint/builtin_plugins/params.h"
#include "endpoint/builtin_plugins/register_builtin_plugins.h"
#include "engine/plugin/registry.h"
#include "plugin_fixture.h"

namespace kyr::endpoint::builtin_plugins {
namespace {

// Creates plug-ins by name through the engine registry and compares the outcome with a table. The
// fixture registers the creators and writes a certificate pair; one test then creates and closes a
// plug-in per name, and another checks the error text for incomplete or broken parameters. No
// connection is served. The last test needs no fixture and checks how parameter keys turn into
// header names.
class BuiltinRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test of the fixture, so in one process the names are registered more than
    // once.
    RegisterBuiltinPlugins();
    files_ = WriteCertFiles(dir_.Path());
  }
  test::TempDir dir_;
  CertFiles files_;
};

TEST_F(BuiltinRegistrationTest, EveryNameCreatesItsPlugin) {
  // No service has to listen at this address, since nothing is forwarded. The certificate files
  // must exist, because creation already loads them.
  const Params tls{{"plugin_local_addr", "127.0.0.1:1"}, {"plugin_crt_path", files_.crt}, {"plugin_key_path", files_.key}};
  const std::pair<std::string, Params> cases[] = {
      {"http2https", {{"plugin_local_addr", "127.0.0.1:1"}}},
      {"https2http", tls},
      {"https2https", tls},
      {"http_proxy", {}},
      {"socks5", {}},
      {"static_file", {}},
      {"unix_domain_socket", {{"plugin_unix_path", "/nonexistent.sock"}}},
  };
  for (const auto& [name, params] : cases) {
    auto plugin = engine::plugin::Create(name, params);
    // An assertion, because the next lines dereference the result.
    ASSERT_TRUE(plugin) << name << ": " << plugin.error().Text();
    EXPECT_EQ((*plugin)->Name(), name);
    EXPECT_TRUE((*plugin)->Close());
  }
}

TEST_F(BuiltinRegistrationTest, CreatorsNameWhatIsMissingOrBroken) {
  const std::string missing = (dir_.Path() / "missing.crt").string();
  struct Case {
    std::string name;
    Params params;
    std::string error;
  };
  // An empty address counts as a missing one. It is also reported ahead of the certificate paths:
  // the third case lacks those too and still expects the address error.
  const Case cases[] = {
      {"http2https", {}, "plugin_local_addr is required"},
      {"https2http", {{"plugin_crt_path", files_.crt}, {"plugin_key_path", files_.key}}, "plugin_local_addr is required"},
      {"https2https", {{"plugin_local_addr", ""}}, "plugin_local_addr is required"},
      {"https2http",
       {{"plugin_local_addr", "127.0.0.1:1"}, {"plugin_crt_path", missing}, {"plugin_key_path", files_.key}},
       "gen TLS config error: open " + missing + ": no such file or directory"},
      // The certificate file in place of the key: no key in it.
      {"https2https",
       {{"plugin_local_addr", "127.0.0.1:1"}, {"plugin_crt_path", files_.crt}, {"plugin_key_path", files_.crt}},
       "gen TLS config error: tls: no private key in " + files_.crt},
      {"unix_domain_socket", {}, "plugin_unix_path not found"},
  };
  for (const auto& c : cases) {
    auto plugin = engine::plugin::Create(c.name, c.params);
    ASSERT_FALSE(plugin) << c.name;
    EXPECT_EQ(plugin.error().Text(), c.error) << c.name;
  }
}

TEST(PluginParams, HeaderKeysBecomeCanonicalHeaderNames) {
  Params params{{"plugin_header_x-from", "a"},
                {"plugin_header_ACCEPT-language", "b"},
                {"plugin_header_", "empty name"},
                {"plugin_header_bad name", "blank in name"},
                {"plugin_local_addr", "not a header"}};
  // Keys with an empty or invalid name after the prefix are dropped without an error, and keys
  // without the prefix are ignored.
  std::map<std::string, std::string> want{{"X-From", "a"}, {"Accept-Language", "b"}};
  EXPECT_EQ(RequestHeaderParams(params), want);
}

}  // namespace
}  // namespace kyr::endpoint::builtin_plugins
