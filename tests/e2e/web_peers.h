// Small HTTP peers for the end-to-end tests of a running agent: a LAN service that the agent
// publishes, and a client that keeps one connection open across requests, so a test can see
// whether a connection outlives a change on the agent.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/asio.h"
#include "common/result.h"

namespace kyr::test {

using WebRequest = boost::beast::http::request<boost::beast::http::string_body>;
using WebResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A loopback HTTP/1.1 service on a port of its own, answering every request with `handler`
// (called on the service's thread) and keeping connections alive as clients ask.
class LanWebService {
 public:
  using Handler = std::function<WebResponse(const WebRequest&)>;

  explicit LanWebService(Handler handler);
  ~LanWebService();
  LanWebService(const LanWebService&) = delete;
  LanWebService& operator=(const LanWebService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string Url() const;

  // A response with `status` and a plain-text `body`.
  static WebResponse Reply(unsigned status, std::string body);

 private:
  asio::awaitable<void> acceptLoop();
  static asio::awaitable<void> serve(asio::ip::tcp::socket socket, std::shared_ptr<Handler> handler);

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Handler> handler_;
  std::thread thread_;
};

struct WebReply {
  unsigned status = 0;
  std::string body;
};

// One client connection to 127.0.0.1:<port>, plain or TLS, reused for every request.
class KeptConnection {
 public:
  // Plain HTTP.
  static Result<std::unique_ptr<KeptConnection>> Plain(unsigned short port);
  // TLS with SNI `server_name`, the chain checked against `ca_file` and the name against it.
  static Result<std::unique_ptr<KeptConnection>> Tls(unsigned short port, const std::string& server_name,
                                                     const std::string& ca_file);

  // GET `target` with Host `host` on this connection; fails when the connection broke.
  Result<WebReply> Get(const std::string& host, const std::string& target);

 private:
  KeptConnection(bool tls, asio::ssl::context ctx) : tls_(tls), ctx_(std::move(ctx)), stream_(io_, ctx_) {}

  bool tls_;
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace kyr::test
