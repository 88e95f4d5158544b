// Drives a plug-in the way the engine does, with real clients: a loopback relay hands every
// accepted connection to Handle (as both the stream and the connection beneath), local
// services stand in for the LAN side, and the end of each test checks that closing the plug-in
// left no task and no descriptor behind.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/certs/pem_io.h"
#include "endpoint/certs/test_pairs.h"
#include "endpoint/certs/tls_server_config.h"
#include "endpoint/http/server.h"
#include "engine/plugin/plugin.h"
#include "support/output_process.h"
#include "support/process_resources.h"
#include "support/tcp_test_server.h"
#include "support/temp_dir.h"

namespace kyr::endpoint::builtin_plugins {

using engine::plugin::Params;
using PluginPtr = std::shared_ptr<engine::plugin::Plugin>;

inline bool HaveCurl() { return std::system("curl --version >/dev/null 2>&1") == 0; }

// A self-signed pair for "localhost" written to `dir` as server.crt and server.key.
struct CertFiles {
  std::string crt;
  std::string key;
};
inline CertFiles WriteCertFiles(const std::filesystem::path& dir) {
  auto pair = certs::test::MakePair("localhost", std::chrono::hours(-1), std::chrono::hours(24));
  CertFiles files{(dir / "server.crt").string(), (dir / "server.key").string()};
  std::ofstream(files.crt) << pair.cert_pem;
  std::ofstream(files.key) << pair.key_pem;
  return files;
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reactor's own descriptors exist from the first I/O object on; count from there.
    asio::ip::tcp::socket warm_up(ioc_);
    fd_baseline_ = test::OpenDescriptorCount();
  }

  void TearDown() override {
    if (io_.joinable()) {
      ioc_.stop();
      io_.join();
    }
  }

  // A loopback address whose connections go to `plugin->Handle(conn, conn, {})`.
  std::string Relay(const PluginPtr& plugin) {
    plugins_.push_back(plugin);
    auto relay = std::make_unique<test::TcpTestServer>(
        ioc_.get_executor(), [plugin](engine::ConnPtr c) { return plugin->Handle(c, c, {}); });
    std::string address = relay->Address();
    listeners_.push_back(std::move(relay));
    return address;
  }

  // A local service answering every request with one line that describes it; over TLS with a
  // self-signed certificate when `tls` is given.
  std::string EchoService(certs::TLSServerConfigPtr tls = nullptr) {
    auto server = http::Server::Make(http::HandlerFunc([](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      auto field = [&](std::string_view name) {
        auto it = req.head.find(name);
        return it == req.head.end() ? std::string("-") : std::string(it->value());
      };
      std::string line = std::string(req.head.method_string()) + " " + std::string(req.Target()) +
                         " host=" + field("Host") + " x-from=" + field("X-From") +
                         " proxy-auth=" + field("Proxy-Authorization") + " tls=" + (req.tls ? "1" : "0");
      co_await http::WriteResponse(w, line);
    }), {.tls = tls != nullptr});
    backends_.push_back(server);
    auto listener = std::make_unique<test::TcpTestServer>(
        ioc_.get_executor(), [server, tls](engine::ConnPtr c) -> asio::awaitable<void> {
          if (!tls) co_return co_await server->ServeConn(c);
          auto accepted = co_await tls->Accept(c);
          if (accepted) co_await server->ServeConn(accepted->conn);
        });
    std::string address = listener->Address();
    listeners_.push_back(std::move(listener));
    return address;
  }

  certs::TLSServerConfigPtr TLSConfig(const CertFiles& files) {
    auto pair = certs::LoadCertifiedKey(files.crt, files.key);
    EXPECT_TRUE(pair) << pair.error().Text();
    auto config = certs::NewStaticTLSConfig(*pair);
    EXPECT_TRUE(config);
    return *config;
  }

  // Runs the I/O on a thread of its own, for clients that block (curl).
  void StartIo() {
    io_ = std::thread([this] {
      ioc_.run();
      io_done_ = true;
    });
  }

  // Stops the listeners, closes the plug-ins and the services, and checks that every task
  // ended and every descriptor was given back.
  void Finish() {
    for (auto& l : listeners_) l->Stop();
    for (auto& p : plugins_) EXPECT_TRUE(p->Close());
    for (auto& b : backends_) b->Close();
    if (io_.joinable()) {
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!io_done_ && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(io_done_) << "tasks were left running after Close";
      if (!io_done_) ioc_.stop();
      io_.join();
    } else {
      EXPECT_TRUE(Drained()) << "tasks were left running after Close";
    }
    listeners_.clear();
    plugins_.clear();
    backends_.clear();
    // Blocking pools may drop the last reference to a file a moment after the answer went out.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (test::OpenDescriptorCount() > fd_baseline_ && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Fewer is fine: the baseline may have caught a descriptor another thread of the fixture
    // held only for a moment.
    EXPECT_LE(test::OpenDescriptorCount(), fd_baseline_);
  }

  // Runs what is queued on `ioc_` on this thread; true once nothing is left to run.
  bool Drained() {
    ioc_.restart();
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ioc_.stopped() && std::chrono::steady_clock::now() < limit) ioc_.run_for(std::chrono::milliseconds(50));
    return ioc_.stopped();
  }

  // Keeps a plug-in to be closed by Finish.
  PluginPtr Keep(PluginPtr plugin) {
    plugins_.push_back(plugin);
    return plugin;
  }

  asio::io_context ioc_;
  test::TempDir dir_;

 private:
  std::size_t fd_baseline_ = 0;
  std::thread io_;
  std::atomic<bool> io_done_{false};
  std::vector<std::unique_ptr<test::TcpTestServer>> listeners_;
  std::vector<PluginPtr> plugins_;
  std::vector<std::shared_ptr<http::Server>> backends_;
};

}  // namespace kyr::endpoint::builtin_plugins
