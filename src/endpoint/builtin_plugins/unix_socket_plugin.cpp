/*
 * Copies bytes between each work connection and a fresh connection to the configured socket path.
 * Handle dials, sends any bytes that came with the connection, then joins the two streams until
 * Join returns. Both streams are registered with one shared tracker, so Close and the destructor
 * can end handlers that are still running.
 */
#include "endpoint/builtin_plugins/unix_socket_plugin.h"

#include "endpoint/builtin_plugins/conn_tracker.h"
#include "endpoint/builtin_plugins/plugin_log.h"
#include "endpoint/builtin_plugins/unix_stream.h"
#include "engine/io/join.h"

namespace kyr::endpoint::builtin_plugins {
namespace {

class UnixDomainSocketPlugin final : public engine::plugin::Plugin {
 public:
  explicit UnixDomainSocketPlugin(std::string path) : path_(std::move(path)) {}
  ~UnixDomainSocketPlugin() override { tracker_.CloseAll(); }

  Result<void> Close() override {
    tracker_.CloseAll();
    return {};
  }

  asio::awaitable<void> Handle(engine::StreamPtr conn, engine::ConnPtr real_conn, std::vector<std::byte> extra) override {
    // The guard keeps the stream registered for as long as this coroutine runs. It tests false
    // when the tracker refuses the stream, and then no dial is made.
    ConnTracker::Guard conn_tracked(tracker_, conn);
    if (!conn_tracked) {
      (void)real_conn->Close();
      co_return;
    }
    auto local = co_await UnixStream::Connect(path_);
    if (!local) {
      PluginLog().Errorf("connect to unix socket [%s] error: %s", path_, local.error());
      (void)real_conn->Close();
      co_return;
    }
    // Close may have come while connecting.
    ConnTracker::Guard local_tracked(tracker_, *local);
    if (!local_tracked) {
      (void)(*local)->Close();
      (void)real_conn->Close();
      co_return;
    }
    // These bytes must reach the service before Join copies anything, or the stream would arrive
    // out of order.
    if (!extra.empty()) {
      if (auto wrote = co_await (*local)->Write(extra); !wrote) {
        PluginLog().Errorf("write extra bytes to unix socket [%s] error: %s", path_, wrote.error());
        (void)(*local)->Close();
        (void)conn->Close();
        co_return;
      }
    }
    co_await engine::Join(*local, conn);
  }

  std::string Name() const override { return "unix_domain_socket"; }

 private:
  std::string path_;
  ConnTracker tracker_;
};

}  // namespace

Result<std::shared_ptr<engine::plugin::Plugin>> NewUnixDomainSocketPlugin(const engine::plugin::Params& params) {
  auto it = params.find("plugin_unix_path");
  // Only a missing key fails here; an unusable path shows up later, when a connection is dialled.
  if (it == params.end()) return Fail("plugin_unix_path not found");
  return std::make_shared<UnixDomainSocketPlugin>(it->second);
}

}  // namespace kyr::endpoint::builtin_plugins
