// The shape shared by "http_kyr", "https_kyr" and "end2end_kyr": a local server running the
// endpoint router, to which every work connection goes as a loopback connection would.
#pragma once

#include <memory>
#include <string>

#include "endpoint/plugins/local_server.h"
#include "endpoint/plugins/plugin_runtime.h"
#include "endpoint/router/endpoint_router.h"
#include "engine/plugin/plugin.h"

namespace kyr::endpoint::plugins {

class ServerPlugin final : public engine::plugin::Plugin {
 public:
  ServerPlugin(std::string name, PluginRuntime& runtime, std::unique_ptr<LocalServer> server);

  // Gives the connection to the local server once the connection limiter admits it; a refusal
  // closes it without a word. The slot comes back when the connection closes.
  asio::awaitable<void> Handle(engine::StreamPtr conn, engine::ConnPtr real_conn,
                               std::vector<std::byte> extra) override;
  Result<void> Close() override { return server_->Close(); }
  std::string Name() const override { return name_; }

  const std::string& LocalAddress() const { return server_->Address(); }

 private:
  std::string name_;
  PluginRuntime& runtime_;
  std::unique_ptr<LocalServer> server_;
};

// The header rules of a plug-in document; none when it has none.
router::HeaderRules HeaderRulesOf(const std::shared_ptr<console::CustomStringMap>& headers);

// The error log of a plug-in's server, as agent log lines tagged with `prefix`.
std::function<void(std::string_view)> ServerErrorLog(const PluginRuntime& runtime, std::string prefix);

}  // namespace kyr::endpoint::plugins
