// A small HTTPS/1.1 server for the development services: one handler answers every request,
// and each answer may be held back for a while to play a slow or hanging peer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/asio.h"
#include "common/result.h"

namespace kyr::devserver {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string Path() const { return target.substr(0, target.find('?')); }
  std::string Query() const;
  std::string Header(const std::string& lower_name) const;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};
  std::map<std::string, std::string> headers;  // extra response headers (Set-Cookie, Location)
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;
// Called once per answered request, after the handler.
using RequestLogger = std::function<void(const HttpRequest&, const HttpReply&)>;

class HttpsServer {
 public:
  // Binds at once so the chosen port is known before Run.
  static Result<std::unique_ptr<HttpsServer>> Listen(asio::io_context& io, const std::string& address,
                                                     unsigned short port, const std::string& cert_pem,
                                                     const std::string& key_pem, HttpHandler handler,
                                                     RequestLogger logger);
  ~HttpsServer();

  unsigned short Port() const;
  // Starts accepting on the io_context; connections end with the io_context.
  void Start();
  // Plays a host that is down: while `down`, connections to the port are refused and open
  // ones are closed at their next request, unanswered; back up, it listens on the same port
  // again. Any thread.
  void SetDown(bool down);

  // Shared by the accept loop and the connections; defined in the source file.
  struct State;

 private:
  explicit HttpsServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kyr::devserver
