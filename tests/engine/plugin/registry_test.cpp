/*
 * Registers creators under names, creates plugins by name and checks what comes back: the plugin
 * with its parameters, the creator's own error, or an error for an unknown name. The tests share
 * one registry, so each uses its own names.
 */
#include "engine/plugin/registry.h"

#include <gtest/gtest.h>

namespace kyr::engine::plugin {
namespace {

class NamedPlugin : public Plugin {
 public:
  NamedPlugin(std::string name, Params params) : name_(std::move(name)), params_(std::move(params)) {}
  Result<void> Close() override { return {}; }
  asio::awaitable<void> Handle(StreamPtr, ConnPtr, std::vector<std::byte>) override { co_return; }
  std::string Name() const override { return name_; }
  const Params& Received() const { return params_; }

 private:
  std::string name_;
  Params params_;
};

// The tag is captured by copy, so the creator can outlive this call inside the registry. The tag
// becomes the plugin's name, which shows which creator ran.
Creator creatorNamed(std::string tag) {
  return [tag](const Params& params) -> Result<std::shared_ptr<Plugin>> {
    return std::make_shared<NamedPlugin>(tag, params);
  };
}

TEST(PluginRegistry, CreatesWithTheGivenParameters) {
  Register("test_http_kyr", creatorNamed("http"));
  Params params{{"plugin_config", R"({"endpoints":[]})"}};
  auto plugin = Create("test_http_kyr", params);
  ASSERT_TRUE(plugin.has_value());
  // The registry hands back the base type, and the checked cast gives access to the parameters the
  // creator received.
  auto* named = dynamic_cast<NamedPlugin*>(plugin->get());
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->Name(), "http");
  EXPECT_EQ(named->Received(), params);
}

TEST(PluginRegistry, UnknownNamesAndCreatorErrors) {
  auto missing = Create("test_nothing_here", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "plugin [test_nothing_here] is not registered");

  Register("test_failing", [](const Params&) -> Result<std::shared_ptr<Plugin>> {
    return Fail("plugin_unix_path not found");
  });
  auto failed = Create("test_failing", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "plugin_unix_path not found");
}

TEST(PluginRegistry, LaterRegistrationWins) {
  // Registering a name twice is not an error; the second creator replaces the first.
  Register("test_twice", creatorNamed("first"));
  Register("test_twice", creatorNamed("second"));
  EXPECT_EQ(Create("test_twice", {}).value()->Name(), "second");
}

}  // namespace
}  // namespace kyr::engine::plugin
