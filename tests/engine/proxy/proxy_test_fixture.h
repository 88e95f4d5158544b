// Shared set-up of the proxy tests: an io_context, an engine logger whose lines the test
// reads, and a way to run a task in the background and wait for its end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>

#include "engine/log/logger.h"
#include "engine/proxy/proxy.h"
#include "support/run_coroutine.h"

namespace kyr::engine::proxy::testing {

// A proxy of `type` named "web" for the local service on 127.0.0.1:`port`.
inline config::BaseProxyConf LocalServiceConf(const std::string& type, unsigned short port) {
  config::BaseProxyConf conf;
  conf.ProxyName = "web";
  conf.ProxyType = type;
  conf.LocalIP = "127.0.0.1";
  conf.LocalPort = port;
  return conf;
}

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() { logger_->AppendPrefix("web"); }

  ProxyContext Context() { return ProxyContext{ioc_.get_executor(), logger_}; }
  std::string LogText() const { return log_.str(); }

  // Starts `task` on the io_context; the returned flag turns true when it ends.
  std::shared_ptr<std::atomic<bool>> Start(asio::awaitable<void> task) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(ioc_, std::move(task), [done](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      *done = true;
    });
    return done;
  }

  // Runs the io_context until `done` is true (or a few seconds pass).
  void WaitFor(const std::shared_ptr<std::atomic<bool>>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    ioc_.restart();
    while (!*done && std::chrono::steady_clock::now() < end) ioc_.run_one_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(*done) << "task did not end";
  }

  template <typename T>
  T Run(asio::awaitable<T> task) {
    return kyr::test::RunCoroutine(ioc_, std::move(task), std::chrono::seconds(10));
  }
  void Run(asio::awaitable<void> task) { kyr::test::RunCoroutine(ioc_, std::move(task), std::chrono::seconds(10)); }

  asio::io_context ioc_;
  std::ostringstream log_;
  log::LogOutput output_{log::Level::kTrace, std::make_shared<log::ConsoleSink>(log_)};
  std::shared_ptr<log::Logger> logger_ = std::make_shared<log::Logger>(output_);
};

}  // namespace kyr::engine::proxy::testing
