// "end2end_external_kyr": work connections go, still encrypted, to an external TLS server; the
// bytes of each connection count against the data allowance.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "endpoint/plugins/plugin_runtime.h"
#include "engine/plugin/plugin.h"

namespace kyr::endpoint::plugins {

inline constexpr const char* kTlsPluginName = "end2end_external_kyr";

class TlsPlugin final : public engine::plugin::Plugin {
 public:
  TlsPlugin(PluginRuntime& runtime, std::string server_addr) : runtime_(runtime), server_addr_(std::move(server_addr)) {}

  // Dials the external server, asks the connection limiter (a refusal closes both without a
  // word), writes `extra` and joins the two, counting what crosses into the statistics.
  asio::awaitable<void> Handle(engine::StreamPtr conn, engine::ConnPtr real_conn,
                               std::vector<std::byte> extra) override;
  // Holds nothing between connections.
  Result<void> Close() override { return {}; }
  std::string Name() const override { return kTlsPluginName; }

  const std::string& ServerAddr() const { return server_addr_; }

 private:
  PluginRuntime& runtime_;
  std::string server_addr_;
};

// Reads "plugin_config" as a PluginEnd2EndExternal document; the host and port of its
// "certConfig" "address" URL name the server. Fails with the decoding error or
// "error on parsing server address. input:[<address>] error:<reason>".
Result<std::shared_ptr<engine::plugin::Plugin>> NewTlsPlugin(PluginRuntime& runtime, const engine::plugin::Params& params);

}  // namespace kyr::endpoint::plugins
