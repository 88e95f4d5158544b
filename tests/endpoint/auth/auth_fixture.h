// Serves a middleware over an in-memory connection and records what the wrapped handler saw.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "endpoint/http/handler.h"
#include "endpoint/http/server.h"
#include "support/http_exchange.h"
#include "support/http_test_client.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::endpoint::auth {

// What the service behind the middleware received.
struct Seen {
  std::string target;
  http::bhttp::fields headers;
  std::string body;

  bool Has(std::string_view name) const { return headers.find(name) != headers.end(); }
};

class AuthFixture : public ::testing::Test {
 protected:
  // The service behind the middleware: answers 200 "LAN" and records the request.
  http::HandlerPtr Lan() {
    return http::HandlerFunc([this](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      auto body = co_await req.ReadBody(1 << 20);
      seen_ = Seen{std::string(req.Target()), http::bhttp::fields(static_cast<const http::bhttp::fields&>(req.head)), body ? *body : "<error>"};
      co_await http::WriteResponse(w, "LAN");
    });
  }

  // Sends one raw request to a fresh connection served by `handler` and reads the answer.
  test::HttpTestResponse Send(const http::HandlerPtr& handler, const std::string& raw) {
    return test::ExchangeOnce(ioc_, handler, raw);
  }

  // A GET with extra header lines ("Name: value\r\n" each).
  test::HttpTestResponse Get(const http::HandlerPtr& handler, const std::string& target,
                             const std::string& headers = "", const std::string& host = "app.example.com") {
    return Send(handler, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n");
  }

  test::HttpTestResponse PostForm(const http::HandlerPtr& handler, const std::string& target, const std::string& form,
                                  const std::string& headers = "") {
    return Send(handler, "POST " + target + " HTTP/1.1\r\nHost: app.example.com\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(form.size()) + "\r\n" + headers + "\r\n" + form);
  }

  asio::io_context ioc_;
  std::optional<Seen> seen_;
};

}  // namespace kyr::endpoint::auth
