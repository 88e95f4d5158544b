// The tunnel server's side of a control connection for tests, a stand-in proxy manager that
// records what the control connection asks of it, and a log capture.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/asio.h"
#include "engine/control/proxy_manager.h"
#include "engine/crypto/encryption.h"
#include "engine/log/log_output.h"
#include "engine/msg/message.h"
#include "engine/mux/session.h"

namespace kyr::test {

// Engine log lines at every level, kept for assertions.
class LogCapture {
 public:
  LogCapture();
  engine::log::LogOutput& Output() { return output_; }
  std::vector<std::string> Lines() const;
  // The index of the first line containing `text` at or after `from`, or -1.
  int Find(std::string_view text, int from = 0) const;
  // Runs `ioc` until a line containing `text` shows up or `limit` passes.
  bool WaitFor(asio::io_context& ioc, std::string_view text,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  engine::log::LogOutput output_;
};

// Runs `ioc` until `done()` holds or `limit` passes; gives `done()`.
bool RunUntil(asio::io_context& ioc, const std::function<bool()>& done,
              std::chrono::steady_clock::duration limit = std::chrono::seconds(5));

// The server's end of one control connection: the login in clear, then every message
// encrypted with the token, each direction with its own IV.
class ServerControl {
 public:
  ServerControl(engine::ConnPtr conn, std::string token);

  asio::awaitable<Result<engine::msg::Login>> ReadLogin();
  asio::awaitable<Result<void>> SendLoginResp(engine::msg::LoginResp resp);
  asio::awaitable<Result<engine::msg::Message>> Recv();
  asio::awaitable<Result<void>> Send(engine::msg::Message message);
  // Receives until a message of kind T arrives (heartbeats and the like are skipped).
  template <typename T>
  asio::awaitable<Result<T>> RecvKind() {
    for (;;) {
      auto m = co_await Recv();
      if (!m) co_return Fail(m.error());
      if (auto* t = std::get_if<T>(&*m)) co_return std::move(*t);
    }
  }

  const engine::ConnPtr& Conn() const { return conn_; }

 private:
  engine::ConnPtr conn_;
  std::string token_;
  engine::StreamPtr decrypting_;
  engine::StreamPtr encrypting_;
};

// A loopback TCP listener playing the tunnel server, with or without yamux on each connection.
class TunnelListener {
 public:
  struct Client {
    engine::ConnPtr tcp;
    std::shared_ptr<engine::mux::Session> session;  // with yamux
    std::shared_ptr<ServerControl> control;
    void Close();
  };

  TunnelListener(asio::io_context& ioc, bool tcp_mux, std::string token);
  unsigned short Port() const { return port_; }
  // The next client's control connection (the first stream when multiplexed).
  asio::awaitable<Result<Client>> Accept();
  // The next raw TCP connection (a work connection without multiplexing).
  asio::awaitable<Result<engine::ConnPtr>> AcceptRaw();
  void Stop();

 private:
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_;
  bool tcp_mux_;
  std::string token_;
};

// Records what a control connection asks of its proxy manager. On Reload it announces each new
// proxy with NewProxy; on Close it queues CloseProxy for each, as the real manager does.
class FakeProxyManager final : public engine::control::ProxyManager {
 public:
  explicit FakeProxyManager(std::shared_ptr<engine::proxy::SendQueue> send_ch) : send_ch_(std::move(send_ch)) {}

  void Reload(const engine::config::ProxyConfMap& proxies) override;
  asio::awaitable<Result<void>> StartProxy(std::string name, std::string remote_addr,
                                           std::string server_error) override;
  void HandleWorkConn(const std::string& name, engine::ConnPtr work_conn, engine::msg::StartWorkConn start) override;
  void Close() override;

  bool Closed() const { return closed_.load(); }
  std::vector<std::string> Reloaded() const;
  std::vector<std::string> WorkConnsFor() const;
  const std::shared_ptr<engine::proxy::SendQueue>& SendCh() const { return send_ch_; }

 private:
  std::shared_ptr<engine::proxy::SendQueue> send_ch_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<std::string> work_conns_for_;
  std::vector<engine::ConnPtr> work_conns_;
  std::atomic<bool> closed_{false};
};

// A factory that makes FakeProxyManagers and keeps them for the test to inspect.
struct FakeManagers {
  engine::control::ProxyManagerFactory Factory();
  std::shared_ptr<FakeProxyManager> Last() const;
  std::size_t Count() const;

  mutable std::mutex mu;
  std::vector<std::shared_ptr<FakeProxyManager>> made;
};

}  // namespace kyr::test
