/*
 * Plays the tunnel server for tests and records what a control connection does. TunnelListener
 * accepts a client and wraps its control stream in a ServerControl, whose login calls use the bare
 * connection while Recv and Send go through encryption. The fake proxy manager writes its
 * announcements and withdrawals to the control's send queue, so they reach the test as real
 * messages. Log lines and the manager's records are guarded by mutexes and handed out as copies.
 */
#include "tunnel_peer.h"

#include <algorithm>

#include "engine/io/read_write_closer.h"
#include "engine/io/tcp_conn.h"
#include "engine/log/sink.h"
#include "engine/msg/msg_io.h"

namespace kyr::test {

using namespace engine;

struct LogCapture::Sink final : log::LogSink {
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), output_(log::Level::kTrace, sink_) {}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

// Searches a copy, so the lock is not held meanwhile. Passing a found index plus one as `from`
// continues after that line; a `from` past the end gives -1.
int LogCapture::Find(std::string_view text, int from) const {
  auto lines = Lines();
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return -1;
}

bool LogCapture::WaitFor(asio::io_context& ioc, std::string_view text,
                         std::chrono::steady_clock::duration limit) const {
  return RunUntil(ioc, [&] { return Find(text) >= 0; }, limit);
}

bool RunUntil(asio::io_context& ioc, const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Runs in slices of 5 ms and checks `done` between them. restart is needed because a context
  // that ran out of work would return at once.
  while (!done() && std::chrono::steady_clock::now() < end) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(5));
  }
  // Asked once more, so a condition met during the last slice still counts.
  return done();
}

ServerControl::ServerControl(ConnPtr conn, std::string token) : conn_(std::move(conn)), token_(std::move(token)) {}

asio::awaitable<Result<msg::Login>> ServerControl::ReadLogin() {
  msg::Login login;
  auto read = co_await msg::ReadMsgInto(*conn_, login);
  if (!read) co_return Fail(read.error());
  co_return login;
}

asio::awaitable<Result<void>> ServerControl::SendLoginResp(msg::LoginResp resp) {
  const msg::Message message = std::move(resp);
  co_return co_await msg::WriteMsg(*conn_, message);
}

asio::awaitable<Result<msg::Message>> ServerControl::Recv() {
  // Built on the first call and then kept, because the cipher state runs on across messages; a
  // fresh reader would take the next 16 bytes for an IV. The login has to be read before, as it
  // comes in clear.
  if (!decrypting_) {
    auto reader = std::make_shared<crypto::Reader>(std::make_shared<StreamReader>(conn_), token_);
    decrypting_ = WrapReadWriteCloser(reader, std::make_shared<StreamWriter>(conn_), nullptr);
  }
  co_return co_await msg::ReadMsg(*decrypting_);
}

asio::awaitable<Result<void>> ServerControl::Send(msg::Message message) {
  // Only the writing half of this wrapper is used, as only the reading half of decrypting_ is; the
  // two directions share no cipher state.
  if (!encrypting_) {
    auto writer = crypto::NewWriter(std::make_shared<StreamWriter>(conn_), token_);
    if (!writer) co_return Fail(writer.error());
    encrypting_ = WrapReadWriteCloser(std::make_shared<StreamReader>(conn_), *writer, nullptr);
  }
  co_return co_await msg::WriteMsg(*encrypting_, message);
}

void TunnelListener::Client::Close() {
  if (session) (void)session->Close();
  if (tcp) (void)tcp->Close();
}

// Port 0 lets the system choose a free port. It is stored at once, so Port() still answers after
// Stop has closed the acceptor.
TunnelListener::TunnelListener(asio::io_context& ioc, bool tcp_mux, std::string token)
    : acceptor_(ioc, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      port_(acceptor_.local_endpoint().port()),
      tcp_mux_(tcp_mux),
      token_(std::move(token)) {}

asio::awaitable<Result<ConnPtr>> TunnelListener::AcceptRaw() {
  auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
  if (ec) co_return Fail(Error(ec));
  co_return ConnPtr(TcpConn::Make(std::move(socket)));
}

asio::awaitable<Result<TunnelListener::Client>> TunnelListener::Accept() {
  auto tcp = co_await AcceptRaw();
  if (!tcp) co_return Fail(tcp.error());
  Client client;
  client.tcp = *tcp;
  ConnPtr control = *tcp;
  if (tcp_mux_) {
    auto ex = co_await asio::this_coro::executor;
    client.session = mux::Session::Server(*tcp, mux::Config{}, ex);
    // With multiplexing, Accept finishes only when the client has opened a stream, not when TCP
    // connects.
    auto stream = co_await client.session->AcceptStream();
    if (!stream) co_return Fail(stream.error());
    control = *stream;
  }
  client.control = std::make_shared<ServerControl>(control, token_);
  co_return client;
}

void TunnelListener::Stop() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

// The configurations are not looked at, so tests may pass null ones. try_send returns at once, so
// the lock is not held across a suspension.
void FakeProxyManager::Reload(const config::ProxyConfMap& proxies) {
  std::lock_guard lock(mu_);
  for (const auto& [name, cfg] : proxies) {
    names_.push_back(name);
    msg::NewProxy announce;
    announce.ProxyName = name;
    announce.ProxyType = "http";
    (void)send_ch_->try_send(boost::system::error_code{}, msg::Message(announce));
  }
}

asio::awaitable<Result<void>> FakeProxyManager::StartProxy(std::string name, std::string, std::string server_error) {
  if (!server_error.empty()) co_return Fail(server_error);
  std::lock_guard lock(mu_);
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) co_return Fail("proxy [" + name + "] not found");
  co_return Result<void>{};
}

void FakeProxyManager::HandleWorkConn(const std::string& name, ConnPtr work_conn, msg::StartWorkConn) {
  std::lock_guard lock(mu_);
  work_conns_for_.push_back(name);
  // Holding the connection keeps it open until Close, so the peer does not see an early end.
  work_conns_.push_back(std::move(work_conn));
}

void FakeProxyManager::Close() {
  std::lock_guard lock(mu_);
  // Only the first call gets past this, so a repeated Close does not queue the withdrawals twice.
  if (closed_.exchange(true)) return;
  for (const auto& name : names_) {
    msg::CloseProxy withdraw;
    withdraw.ProxyName = name;
    (void)send_ch_->try_send(boost::system::error_code{}, msg::Message(withdraw));
  }
  for (auto& conn : work_conns_) (void)conn->Close();
}

std::vector<std::string> FakeProxyManager::Reloaded() const {
  std::lock_guard lock(mu_);
  return names_;
}

std::vector<std::string> FakeProxyManager::WorkConnsFor() const {
  std::lock_guard lock(mu_);
  return work_conns_for_;
}

control::ProxyManagerFactory FakeManagers::Factory() {
  // The factory captures `this`, so this object has to outlive every copy of it.
  return [this](std::shared_ptr<proxy::SendQueue> send_ch, const config::ClientCommonConf&, int,
                proxy::ProxyContext) -> std::shared_ptr<control::ProxyManager> {
    auto m = std::make_shared<FakeProxyManager>(std::move(send_ch));
    std::lock_guard lock(mu);
    made.push_back(m);
    return m;
  };
}

std::shared_ptr<FakeProxyManager> FakeManagers::Last() const {
  std::lock_guard lock(mu);
  return made.empty() ? nullptr : made.back();
}

std::size_t FakeManagers::Count() const {
  std::lock_guard lock(mu);
  return made.size();
}

}  // namespace kyr::test
