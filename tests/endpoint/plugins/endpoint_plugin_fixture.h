// The endpoint plug-ins driven as the engine drives them, over a runtime of the test's own:
// its statistics, limiters and log are the fixture's, so cases can look at what was counted,
// admitted and logged. Closing checks that no task and no descriptor was left behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "../builtin_plugins/plugin_fixture.h"
#include "console/agent.h"
#include "endpoint/plugins/plugin_config.h"
#include "endpoint/plugins/plugin_runtime.h"
#include "support/log_capture.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::endpoint::plugins {

using builtin_plugins::PluginPtr;

inline console::Endpoint FileEndpoint(const std::string& host, const std::filesystem::path& root) {
  console::Endpoint e;
  e.Enabled = true;
  e.Type = "http";
  e.Wan.Domain = host;
  e.Lan.Address = "file://" + root.string();
  return e;
}

inline console::Endpoint ServiceEndpoint(const std::string& host, const std::string& address) {
  console::Endpoint e;
  e.Enabled = true;
  e.Type = "http";
  e.Wan.Domain = host;
  e.Lan.Address = "http://" + address;
  return e;
}

inline std::vector<std::byte> BytesOf(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

class EndpointPluginTest : public builtin_plugins::PluginTest {
 protected:
  void SetUp() override {
    statistics_.UpdateLimit(std::int64_t{1} << 50);
    runtime_ = std::make_unique<PluginRuntime>(PluginRuntimeOptions{
        .statistics = [this]() -> usage::Statistics& { return statistics_; },
        .requests = [this]() -> usage::RequestLimiter& { return requests_; },
        .connections = [this]() -> usage::ConnectionLimiter& { return *connections_; },
        .wan_ip = [] { return Result<std::string>("203.0.113.7"); },
        .lan_ip = [] { return Result<std::string>("192.168.1.2"); },
        .log = log_.Logger(),
    });
    // The runtime's thread and its reactor's descriptors exist before the count starts.
    asio::ip::tcp::socket warm_up(*runtime_->IoContext());
    std::filesystem::create_directories(dir_.Path() / "root");
    std::ofstream(dir_.Path() / "root" / "a.txt") << "alpha";
    PluginTest::SetUp();
  }

  // A "plugin_config" parameter map for the record.
  template <typename Record>
  static engine::plugin::Params ConfigParams(const Record& record) {
    return {{"plugin_config", console::ToJsonText(record)}};
  }

  // One endpoint "files" on files.example serving dir_/root.
  PluginHttp FilesConfig() {
    PluginHttp config;
    config.Endpoints["files"] = FileEndpoint("files.example", dir_.Path() / "root");
    return config;
  }

  // The client end of a new work connection handed to `plugin`, whose Handle runs in the
  // background as it does in the engine.
  engine::ConnPtr Connect(const PluginPtr& plugin, std::string_view extra = {}) {
    auto [client, served] = test::MakeStreamPair(ioc_.get_executor());
    asio::co_spawn(ioc_, plugin->Handle(served, served, BytesOf(extra)), asio::detached);
    return client;
  }

  // True when the plug-in has closed its side of `client`.
  bool Closed(engine::Conn& client) {
    return test::RunCoroutine(
        ioc_,
        [&]() -> asio::awaitable<bool> {
          std::byte b[1];
          for (;;) {
            auto n = co_await client.Read(b);
            // A connection still in the listen queue when the listener closes is reset.
            if (!n) co_return engine::IsEndOfStream(n.error()) || n.error().Code() == std::errc::connection_reset;
          }
        }(),
        std::chrono::seconds(10));
  }

  // Runs the I/O until `done` holds or a few seconds pass; gives `done()`.
  bool WaitFor(const std::function<bool()>& done) {
    return test::RunCoroutine(ioc_, [&]() -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 1000 && !done(); ++i) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(kUseTuple);
      }
      co_return done();
    }());
  }

  usage::Statistics statistics_{[] {}};
  usage::RequestLimiter requests_{100000};
  std::unique_ptr<usage::ConnectionLimiter> connections_ = std::make_unique<usage::ConnectionLimiter>(100000, 100000);
  test::LogCapture log_;
  std::unique_ptr<PluginRuntime> runtime_;
};

// Runs the case in `dir` as the working directory, where the plug-ins keep their certificates.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

}  // namespace kyr::endpoint::plugins
