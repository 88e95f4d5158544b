// The agent's side of the HTTP/2 tests: a TLS listener on a loopback port whose certificate
// comes from the files mode (a pair generated into a temporary directory), offering "h2" and
// "http/1.1" by ALPN, and serving each connection with a NegotiatedServer on two I/O threads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "endpoint/certs/ssl_certs.h"
#include "endpoint/http2/negotiated_server.h"
#include "support/tcp_test_server.h"
#include "support/temp_dir.h"
#include "alpn_offer.h"

namespace kyr::endpoint::http2::test {

class H2Fixture : public ::testing::Test {
 protected:
  // First, so that it goes last: what it still holds refers to the members below.
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};

  static void SetUpTestSuite() {
    dir_ = new kyr::test::TempDir();
    auto config = certs::GetSslTLSConfig((dir_->Path() / "cert").string(), "");
    ASSERT_TRUE(config) << config.error().Text();
    OfferHttp2(*config);
    config_ = new certs::TLSServerConfigPtr(*config);
  }
  static void TearDownTestSuite() {
    delete config_;
    delete dir_;
  }

  void Start(http::HandlerPtr handler, http::ServerOptions options = {}, Http2Options http2 = {}) {
    options.error_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      errors_.emplace_back(line);
    };
    server_ = NegotiatedServer::Make(std::move(handler), std::move(options), http2);
    listener_.emplace(ioc_.get_executor(), [this, server = server_, config = *config_](engine::ConnPtr conn) {
      return serve(server, config, std::move(conn));
    });
    for (auto& t : threads_) t = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    if (listener_) listener_->Stop();
    if (server_) server_->Close();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  unsigned short Port() const { return listener_->Port(); }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(Port()) + path; }

  // Connections whose serving has ended.
  int Ended() const { return ended_.load(); }
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

  std::shared_ptr<NegotiatedServer> server_;
  std::optional<kyr::test::TcpTestServer> listener_;

 private:
  asio::awaitable<void> serve(std::shared_ptr<NegotiatedServer> server, certs::TLSServerConfigPtr config,
                              engine::ConnPtr conn) {
    if (auto accepted = co_await AcceptWithProtocol(config, std::move(conn)))
      co_await server->ServeConn(accepted->conn, accepted->protocol);
    ++ended_;
  }

  static inline kyr::test::TempDir* dir_ = nullptr;
  static inline certs::TLSServerConfigPtr* config_ = nullptr;

  std::thread threads_[2];
  std::atomic<int> ended_{0};
  std::mutex mu_;
  std::vector<std::string> errors_;
};

// Waits in a handler until the test sets `flag` (false after `limit`).
inline asio::awaitable<bool> WaitForFlag(const std::atomic<bool>& flag,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto end = std::chrono::steady_clock::now() + limit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    timer.expires_after(std::chrono::milliseconds(2));
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return false;  // cancelled
  }
  co_return true;
}

}  // namespace kyr::endpoint::http2::test
