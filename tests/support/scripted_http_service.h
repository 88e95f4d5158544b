// A loopback HTTP service whose answers a test scripts: each request gets the raw response that
// the test's responder gives for its path.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "support/tcp_test_server.h"

namespace kyr::test {

class ScriptedHttpService {
 public:
  // Gives the whole response for a request path, or nothing to hold the connection open
  // without answering.
  using Responder = std::function<std::string(const std::string& path)>;

  ScriptedHttpService(const asio::any_io_executor& ex, Responder responder)
      : responder_(std::make_shared<Responder>(std::move(responder))),
        server_(ex, [r = responder_](engine::ConnPtr conn) { return serve(r, std::move(conn)); }) {}

  std::string Url(const std::string& path) const { return "http://" + server_.Address() + path; }
  std::string Address() const { return server_.Address(); }
  int Accepted() const { return server_.Accepted(); }
  void Stop() { server_.Stop(); }

  static std::string Status(int code, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(code) + " X\r\n" + extra_headers + "Content-Length: 2\r\n\r\nok";
  }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<Responder> responder, engine::ConnPtr conn) {
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await conn->Read(std::as_writable_bytes(std::span(buf)));
      if (!n) co_return;
      request.append(buf, *n);
    }
    auto start = request.find(' ') + 1;
    std::string path = request.substr(start, request.find(' ', start) - start);
    std::string response = (*responder)(path);
    if (response.empty()) {
      // Hold the connection until the client gives up.
      while (co_await conn->Read(std::as_writable_bytes(std::span(buf)))) {
      }
      co_return;
    }
    (void)co_await conn->Write(std::as_bytes(std::span(response)));
    (void)conn->Close();
  }

  std::shared_ptr<Responder> responder_;
  TcpTestServer server_;
};

}  // namespace kyr::test
