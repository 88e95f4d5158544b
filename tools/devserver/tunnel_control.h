// One logged-in client: its encrypted control connection, the proxies it registered, and its
// pool of idle work connections.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/asio.h"
#include "devserver/tunnel_hub.h"
#include "engine/io/stream.h"
#include "engine/msg/message.h"
#include "engine/mux/session.h"

namespace kyr::devserver {

class TcpProxyListener;

class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  // `session` is the client's yamux session when it multiplexes, else null.
  ControlSession(std::shared_ptr<TunnelHub> hub, engine::ConnPtr conn, std::shared_ptr<engine::mux::Session> session,
                 engine::msg::Login login, std::string run_id);

  const std::string& RunID() const { return run_id_; }
  const engine::msg::Login& Login() const { return login_; }
  const std::string& Token() const { return hub_->Options().token; }
  void Log(std::string_view text) { hub_->Log().Event("[" + run_id_ + "] " + std::string(text)); }

  // Encrypts the control connection, asks for the first `pool_count` work connections and
  // serves the client's messages until the connection ends; then releases everything.
  static asio::awaitable<void> Run(std::shared_ptr<ControlSession> self);
  // Ends the session: closes the control connection (and the client's yamux session), idle
  // work connections and public listeners, and forgets its proxies. Idempotent.
  void Close();

  // A work connection the client opened after a ReqWorkConn.
  void PutWorkConn(engine::ConnPtr conn);
  // An idle work connection, asking the client for one when none is ready; asks for another
  // after each one taken so that the pool stays full.
  static asio::awaitable<Result<engine::ConnPtr>> GetWorkConn(std::shared_ptr<ControlSession> self);

 private:
  struct Published {
    engine::msg::NewProxy cfg;
    std::shared_ptr<TcpProxyListener> listener;  // "tcp"
    std::vector<std::string> hosts;              // "http"
    bool xtcp = false;                           // listed for visitors
  };
  using MsgChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, engine::msg::Message)>;
  using ConnChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, engine::ConnPtr)>;

  static asio::awaitable<void> writeLoop(std::shared_ptr<ControlSession> self, engine::StreamPtr enc);
  asio::awaitable<void> send(engine::msg::Message message);
  asio::awaitable<void> requestWorkConn();
  asio::awaitable<void> handle(engine::msg::Message message);
  engine::msg::NewProxyResp registerProxy(const engine::msg::NewProxy& proxy);
  void unpublish(Published& published);

  const std::shared_ptr<TunnelHub> hub_;
  const engine::ConnPtr conn_;
  const std::shared_ptr<engine::mux::Session> session_;
  const engine::msg::Login login_;
  const std::string run_id_;
  MsgChannel send_;
  ConnChannel pool_;

  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, Published> proxies_;
};

}  // namespace kyr::devserver
