// Runs an endpoint HTTP Server (link kyr_endpoint_http) on one end of an in-memory connection
// pair and gives the test a client on the other end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "endpoint/http/handler.h"
#include "endpoint/http/server.h"
#include "support/http_test_client.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::endpoint::http {

class ServerFixture : public ::testing::Test {
 protected:
  // Starts serving one connection with `handler`; returns the client end.
  test::HttpTestClient Connect(HandlerPtr handler, ServerOptions options = {}) {
    options.error_log = [this](std::string_view line) { errors_.emplace_back(line); };
    server_ = Server::Make(std::move(handler), std::move(options));
    auto [client, served] = test::MakeStreamPair(ioc_.get_executor());
    asio::co_spawn(ioc_, server_->ServeConn(served), [this](std::exception_ptr) { server_done_ = true; });
    return test::HttpTestClient(client);
  }

  template <typename T>
  T Run(asio::awaitable<T> task) {
    return test::RunCoroutine(ioc_, std::move(task), std::chrono::seconds(10));
  }
  void Run(asio::awaitable<void> task) { test::RunCoroutine(ioc_, std::move(task), std::chrono::seconds(10)); }

  // Lets the server's coroutine finish after the client saw the connection end.
  bool ServerEnds() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    ioc_.restart();
    while (!server_done_ && std::chrono::steady_clock::now() < end) ioc_.run_one_for(std::chrono::milliseconds(20));
    return server_done_;
  }

  asio::io_context ioc_;
  std::shared_ptr<Server> server_;
  std::vector<std::string> errors_;
  bool server_done_ = false;
};

}  // namespace kyr::endpoint::http
