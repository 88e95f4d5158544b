// What the bridge tests share: an io_context served by two threads (the bridges run there
// while a test blocks on a peer process), a TCP echo service, and polling for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "engine/io/stream.h"
#include "support/tcp_test_server.h"

namespace kyr::test {

class IoThreads {
 public:
  IoThreads() : guard_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor Executor() { return ioc_.get_executor(); }
  asio::io_context& Context() { return ioc_; }

  // Runs `task` on the threads and waits for its value.
  template <typename T>
  T Run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(ioc_, std::move(task), asio::use_future);
    return future.get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Copies everything back until the client ends; `banner` goes out first, as an SSH server
// greets before it reads.
inline TcpTestServer::ConnHandler EchoHandler(std::string banner = {}) {
  return [banner](engine::ConnPtr conn) -> asio::awaitable<void> {
    if (!banner.empty()) (void)co_await conn->Write(std::as_bytes(std::span(banner)));
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      if (!co_await conn->Write(std::span(buf).first(*n))) break;
    }
    (void)conn->Close();
  };
}

// Polls `done` until it holds or `limit` passes; gives its last answer.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kyr::test
