// One request and its answer through the local HTTP server: `raw` goes on a fresh in-memory
// connection served by `handler`, and the answer is read back. For test targets that link the
// endpoint HTTP server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "endpoint/http/handler.h"
#include "endpoint/http/server.h"
#include "support/http_test_client.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::test {

inline HttpTestResponse ExchangeOnce(asio::io_context& ioc, const endpoint::http::HandlerPtr& handler,
                                     const std::string& raw) {
  auto server = endpoint::http::Server::Make(handler);
  auto [client_end, served] = MakeStreamPair(ioc.get_executor());
  asio::co_spawn(ioc, server->ServeConn(served), asio::detached);
  HttpTestClient client(client_end);
  auto response = RunCoroutine(ioc, [&]() -> asio::awaitable<Result<HttpTestResponse>> {
    auto sent = co_await client.Send(raw);
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await client.Receive();
  }(), std::chrono::seconds(20));
  server->Close();
  EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().Text());
  return response ? *response : HttpTestResponse{};
}

}  // namespace kyr::test
