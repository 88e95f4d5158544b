/*
 * Runs one logged-in control connection as a set of coroutines around two queues. The reader
 * decrypts messages from conn_ into read_ch_, the message handler dispatches them and adds
 * heartbeats, and the writer encrypts what it takes from send_ch_, which the proxy manager fills
 * as well. Each request for a work connection becomes a separate task that ends by handing the
 * connection to the manager. Teardown starts when the reader ends and fires closed_ch_: the worker
 * then stops the handler, the writer and the managers in that order and fires closed_done_.
 */
#include "engine/control/control.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>

#include "engine/crypto/encryption.h"
#include "engine/io/read_write_closer.h"
#include "engine/mux/errors.h"
#include "engine/msg/msg_io.h"

namespace kyr::engine::control {
namespace {

using Clock = std::chrono::steady_clock;

// A fault inside a worker is reported like an error and ends that worker the normal way.
void logFault(const log::Logger& xl, std::exception_ptr fault) {
  // Rethrowing is what makes the exception inside the pointer readable, so `fault` must not be
  // null; the callers pass std::current_exception() from inside a catch block.
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    xl.Errorf("panic error: %s", std::string(e.what()));
  } catch (...) {
    xl.Errorf("panic error: %s", std::string("unknown exception"));
  }
}

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUseTuple);
}

}  // namespace

// The private constructor rules out std::make_shared, and the object has to belong to a shared_ptr
// because Run and the other task starters call shared_from_this().
std::shared_ptr<Control> Control::NewControl(asio::any_io_executor ex, std::shared_ptr<log::Logger> xl,
                                             std::string run_id, ConnPtr conn, std::shared_ptr<mux::Session> session,
                                             config::ClientCommonConf cfg, config::ProxyConfMap pxy_cfgs,
                                             VisitorConfMap visitor_cfgs, int server_udp_port,
                                             std::shared_ptr<auth::Setter> auth_setter, ControlDeps deps) {
  return std::shared_ptr<Control>(new Control(std::move(ex), std::move(xl), std::move(run_id), std::move(conn),
                                              std::move(session), std::move(cfg), std::move(pxy_cfgs),
                                              std::move(visitor_cfgs), server_udp_port, std::move(auth_setter),
                                              std::move(deps)));
}

Control::Control(asio::any_io_executor ex, std::shared_ptr<log::Logger> xl, std::string run_id, ConnPtr conn,
                 std::shared_ptr<mux::Session> session, config::ClientCommonConf cfg, config::ProxyConfMap pxy_cfgs,
                 VisitorConfMap visitor_cfgs, int server_udp_port, std::shared_ptr<auth::Setter> auth_setter,
                 ControlDeps deps)
    : ex_(ex),
      xl_(std::move(xl)),
      run_id_(std::move(run_id)),
      conn_(std::move(conn)),
      session_(std::move(session)),
      cfg_(std::move(cfg)),
      pxy_cfgs_(std::move(pxy_cfgs)),
      visitor_cfgs_(std::move(visitor_cfgs)),
      auth_setter_(std::move(auth_setter)),
      deps_(std::move(deps)),
      send_ch_(std::make_shared<proxy::SendQueue>(ex, kControlQueueCapacity)),
      read_ch_(std::make_shared<ReadQueue>(ex, kControlQueueCapacity)),
      closed_ch_(ex),
      closed_done_(ex),
      reader_shutdown_(ex),
      writer_shutdown_(ex),
      msg_handler_shutdown_(ex) {
  // Made in the body, once send_ch_ and cfg_ exist: the manager gets the same queue the writer
  // empties, so what the proxies send leaves on this connection.
  pm_ = deps_.manager_factory(send_ch_, cfg_, server_udp_port, proxy::ProxyContext{ex_, xl_});
}

void Control::Run() {
  // Spawned before the proxies are loaded, so the writer is already on its way to empty send_ch_
  // while the manager fills it. The task's own shared pointer keeps this object alive after Run
  // returns.
  asio::co_spawn(ex_, worker(shared_from_this()), asio::detached);
  (void)ReloadConf(pxy_cfgs_, visitor_cfgs_);
}

// Stops proxies and visitors first and the transport second. A zero or negative delay closes the
// transport within this call; with 500 ms the call returns at once and a task closes it half a
// second later. Neither case waits for the worker's teardown, which closed_done_ reports.
Result<void> Control::GracefulClose(std::chrono::nanoseconds d) {
  closeManagers();
  if (d <= std::chrono::nanoseconds::zero()) {
    closeTransport();
  } else {
    // The managers' last messages get `d` to reach the server before the connection goes.
    asio::co_spawn(ex_, closeAfter(shared_from_this(), d), asio::detached);
  }
  return {};
}

// Static with `self` by value: the coroutine frame owns a reference, so the Control survives the
// sleep even if the caller drops its own.
asio::awaitable<void> Control::closeAfter(std::shared_ptr<Control> self, std::chrono::nanoseconds d) {
  co_await sleepFor(d);
  self->closeTransport();
}

Result<void> Control::ReloadConf(const config::ProxyConfMap& pxy_cfgs, VisitorConfMap visitor_cfgs) {
  // Held over the check and both reloads, so closeManagers cannot slip in between. The mutex is
  // not recursive: a manager must not call back into ReloadConf or GracefulClose on this thread.
  std::lock_guard lock(managers_mu_);
  if (managers_closed_) return {};
  vm_.Reload(std::move(visitor_cfgs));
  pm_->Reload(pxy_cfgs);
  return {};
}

// After a GracefulClose the worker calls this again, so both managers see Close twice.
void Control::closeManagers() {
  std::lock_guard lock(managers_mu_);
  managers_closed_ = true;
  pm_->Close();
  vm_.Close();
}

// This is how the other tasks end everything: the pending read fails, the reader ends, and the
// worker begins its teardown.
void Control::closeConn() { (void)conn_->Close(); }

void Control::closeTransport() {
  closeConn();
  if (session_) (void)session_->Close();
}

// A plain tick count fits the atomic last_pong_; checkHeartbeats rebuilds the time point from the
// same clock's duration.
std::int64_t Control::nowTicks() const { return Clock::now().time_since_epoch().count(); }

asio::awaitable<void> Control::worker(std::shared_ptr<Control> self) {
  asio::co_spawn(self->ex_, msgHandler(self), asio::detached);
  asio::co_spawn(self->ex_, reader(self), asio::detached);
  asio::co_spawn(self->ex_, writer(self), asio::detached);
  if (self->session_) asio::co_spawn(self->ex_, watchGoAway(self), asio::detached);

  co_await self->closed_ch_.Wait();
  // The reader has ended: nothing more arrives, so the handler may drain and end.
  self->read_ch_->close();
  co_await self->reader_shutdown_.WaitDone();
  // Heartbeats are queued by the handler's tasks, so send_ch_ may close only after the handler is
  // done.
  co_await self->msg_handler_shutdown_.WaitDone();
  // Nobody of this connection queues messages any more; the managers' late sends fail.
  self->send_ch_->close();
  // A closed channel still delivers what it has buffered, so the writer can send those messages
  // before its receive fails.
  co_await self->writer_shutdown_.WaitDone();

  // Comes before closed_done_, so whoever waits for that signal finds the managers already closed.
  self->closeManagers();
  self->closed_done_.Fire();
  if (self->session_) (void)self->session_->Close();
}

asio::awaitable<void> Control::watchGoAway(std::shared_ptr<Control> self) {
  // False means the session ended without a go-away, which leaves this task nothing to do.
  bool gone = co_await self->session_->RemoteGoAway();
  if (!gone) co_return;
  // The server takes no more streams on this session, so no work connection can open: the
  // connection is as good as broken, and a new login gets a working one.
  self->xl_->Warnf("%s", mux::ErrRemoteGoAway());
  self->closeTransport();
}

asio::awaitable<void> Control::reader(std::shared_ptr<Control> self) {
  self->reader_shutdown_.Start();
  try {
    co_await self->readLoop();
  } catch (...) {
    logFault(*self->xl_, std::current_exception());
  }
  // Placed after the catch so that a throwing readLoop also starts the teardown. Unfired,
  // closed_ch_ would keep the worker waiting and closed_done_ would never fire.
  self->closed_ch_.Fire();
  self->reader_shutdown_.Done();
}

// A stream of a dead session only says "session shutdown"; what ended the session (a dead KCP
// link, a reset connection) is what the user needs to see.
void Control::logSessionEnd(const Error& stream_error) const {
  // With no session, or one still open, the stream's own error is the whole story.
  if (!session_ || !session_->IsClosed()) return;
  const Error reason = session_->CloseReason();
  if (reason.Text() != stream_error.Text()) xl_->Warnf("tunnel session ended: %s", reason);
}

asio::awaitable<void> Control::readLoop() {
  // The server's IV comes first; an empty token is a valid secret.
  auto decrypting = std::make_shared<crypto::Reader>(std::make_shared<StreamReader>(conn_), cfg_.Token);
  // ReadMsg takes a stream with both directions, so a plain writer fills the other half; readLoop
  // sends nothing through it.
  auto stream = WrapReadWriteCloser(decrypting, std::make_shared<StreamWriter>(conn_), nullptr);
  for (;;) {
    auto message = co_await msg::ReadMsg(*stream);
    if (!message) {
      if (IsEndOfStream(message.error())) {
        xl_->Debugf("read from control connection EOF");
      } else {
        xl_->Warnf("read error: %s", message.error());
        logSessionEnd(message.error());
        closeConn();
      }
      co_return;
    }
    const boost::system::error_code no_error;
    // Once kControlQueueCapacity messages wait, this suspends until dispatchMessages takes one,
    // and no further message is read meanwhile. An error means read_ch_ was closed because the
    // handler has ended.
    auto [ec] = co_await read_ch_->async_send(no_error, std::move(*message), kUseTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> Control::writer(std::shared_ptr<Control> self) {
  self->writer_shutdown_.Start();
  // The IV goes out with the first message, so nothing is written before something is queued.
  auto encrypting = crypto::NewWriter(std::make_shared<StreamWriter>(self->conn_), self->cfg_.Token);
  // Without a cipher nothing can be sent, so the connection is closed to make the reader end. Done
  // must still be signalled here, or the worker would hang waiting for the writer.
  if (!encrypting) {
    self->xl_->Errorf("crypto new writer error: %s", encrypting.error());
    self->closeConn();
    self->writer_shutdown_.Done();
    co_return;
  }
  auto stream = WrapReadWriteCloser(std::make_shared<StreamReader>(self->conn_), *encrypting, nullptr);
  for (;;) {
    auto [ec, message] = co_await self->send_ch_->async_receive(kUseTuple);
    if (ec) {
      self->xl_->Infof("control writer is closing");
      break;
    }
    auto written = co_await msg::WriteMsg(*stream, message);
    if (!written) {
      self->xl_->Warnf("write message to control connection error: %s", written.error());
      break;
    }
  }
  self->writer_shutdown_.Done();
}

asio::awaitable<void> Control::msgHandler(std::shared_ptr<Control> self) {
  using namespace asio::experimental::awaitable_operators;
  self->msg_handler_shutdown_.Start();
  // Starts the timeout from now. Left at its initial 0, the first check would measure from the
  // clock's epoch and could close a fresh connection.
  self->last_pong_ = self->nowTicks();
  // An interval of zero or less turns off both pings and their check. With interval 30 and timeout
  // 90, pings are sent and timed without TCPMux, but only sent with it.
  const bool heartbeat = self->cfg_.HeartbeatInterval > 0;
  // With multiplexing the session's keep-alive watches the connection, so answers are not timed.
  const bool check = heartbeat && self->cfg_.HeartbeatTimeout > 0 && !self->cfg_.TCPMux;
  try {
    // An asio awaitable does not start until it is awaited, so the branches created here begin
    // together at the co_await below.
    auto messages = self->dispatchMessages();
    if (check) {
      auto beats = self->sendHeartbeats();
      auto checks = self->checkHeartbeats();
      // The first branch to return cancels the others. When read_ch_ closes, for example,
      // dispatchMessages returns and the two timers stop waiting.
      co_await (std::move(messages) || std::move(beats) || std::move(checks));
    } else if (heartbeat) {
      auto beats = self->sendHeartbeats();
      co_await (std::move(messages) || std::move(beats));
    } else {
      co_await std::move(messages);
    }
  } catch (...) {
    logFault(*self->xl_, std::current_exception());
  }
  // Nobody takes messages any more: a reader waiting for room in the full queue must not hold
  // up the teardown.
  self->read_ch_->close();
  self->msg_handler_shutdown_.Done();
}

asio::awaitable<void> Control::dispatchMessages() {
  for (;;) {
    auto [ec, message] = co_await read_ch_->async_receive(kUseTuple);
    if (ec) co_return;
    // Message types not named in this chain are taken from the queue and dropped.
    if (std::holds_alternative<msg::ReqWorkConn>(message)) {
      // Runs as its own task, so a slow dial or a long wait for StartWorkConn does not hold up
      // later messages.
      HandleReqWorkConn();
    } else if (auto* resp = std::get_if<msg::NewProxyResp>(&message)) {
      // Awaited in place: the next message is not looked at until the manager has dealt with this
      // answer.
      co_await HandleNewProxyResp(std::move(*resp));
    } else if (auto* pong = std::get_if<msg::Pong>(&message)) {
      if (!pong->Error.empty()) {
        xl_->Errorf("Pong contains error: %s", pong->Error);
        closeConn();
        co_return;
      }
      last_pong_ = nowTicks();
      xl_->Debugf("receive heartbeat from server");
    }
  }
}

asio::awaitable<void> Control::sendHeartbeats() {
  const auto interval = deps_.heartbeat_unit * cfg_.HeartbeatInterval;
  asio::steady_timer ticker(ex_);
  auto next = Clock::now();
  for (;;) {
    // Advances from the planned time, not from now, so delays do not add up: with interval 30, a
    // ping that takes 2 seconds to authenticate at 30 is still followed by one at 60.
    next += interval;
    ticker.expires_at(next);
    auto [ec] = co_await ticker.async_wait(kUseTuple);
    if (ec) co_return;
    xl_->Debugf("send heartbeat to server");
    msg::Ping ping;
    auto authed = co_await auth_setter_->SetPing(ping);
    if (!authed) {
      xl_->Warnf("error during ping authentication: %s", authed.error());
      closeConn();
      co_return;
    }
    const boost::system::error_code no_error;
    msg::Message beat = std::move(ping);
    auto [sec] = co_await send_ch_->async_send(no_error, std::move(beat), kUseTuple);
    if (sec == asio::error::operation_aborted) co_return;
  }
}

asio::awaitable<void> Control::checkHeartbeats() {
  // The cast brings the nanosecond-based product to the clock's own duration type, the one
  // last_pong_ is counted in.
  const auto timeout = std::chrono::duration_cast<Clock::duration>(deps_.heartbeat_unit * cfg_.HeartbeatTimeout);
  asio::steady_timer ticker(ex_);
  auto next = Clock::now();
  for (;;) {
    next += deps_.heartbeat_unit;
    ticker.expires_at(next);
    auto [ec] = co_await ticker.async_wait(kUseTuple);
    if (ec) co_return;
    // Checked once per heartbeat unit and strictly greater: with timeout 90, a gap of exactly 90
    // seconds passes and the next check, at about 91, closes the connection.
    if (Clock::now() - Clock::time_point(Clock::duration(last_pong_.load())) > timeout) {
      xl_->Warnf("heartbeat timeout");
      closeConn();
      co_return;
    }
  }
}

void Control::HandleReqWorkConn() { asio::co_spawn(ex_, handleReqWorkConn(shared_from_this()), asio::detached); }

asio::awaitable<void> Control::handleReqWorkConn(std::shared_ptr<Control> self) {
  const auto& xl = *self->xl_;
  auto work_conn = co_await self->connectServer();
  if (!work_conn) co_return;
  ConnPtr conn = std::move(*work_conn);

  msg::NewWorkConn announce;
  announce.RunID = self->run_id_;
  auto authed = co_await self->auth_setter_->SetNewWorkConn(announce);
  if (!authed) {
    xl.Warnf("error during NewWorkConn authentication: %s", authed.error());
    (void)conn->Close();
    co_return;
  }
  const msg::Message announce_msg = std::move(announce);
  auto written = co_await msg::WriteMsg(*conn, announce_msg);
  if (!written) {
    xl.Warnf("work connection write to server error: %s", written.error());
    (void)conn->Close();
    co_return;
  }
  // No deadline: the server keeps this connection in its pool until a user needs it.
  msg::StartWorkConn start;
  auto read = co_await msg::ReadMsgInto(*conn, start);
  if (!read) {
    xl.Errorf("work connection closed before response StartWorkConn message: %s", read.error());
    (void)conn->Close();
    co_return;
  }
  if (!start.Error.empty()) {
    xl.Errorf("StartWorkConn contains error: %s", start.Error);
    (void)conn->Close();
    co_return;
  }
  // Copied out first because the call below moves `start`; a reference to start.ProxyName could be
  // emptied before the manager reads it.
  std::string name = start.ProxyName;
  // Ownership of the connection passes to the manager here, whereas every earlier exit closes it
  // itself.
  self->pm_->HandleWorkConn(name, std::move(conn), std::move(start));
}

asio::awaitable<void> Control::HandleNewProxyResp(msg::NewProxyResp resp) {
  // The server's error text goes to the manager too; the result it returns decides which line is
  // logged.
  auto started = co_await pm_->StartProxy(resp.ProxyName, resp.RemoteAddr, resp.Error);
  if (!started) {
    xl_->Warnf("[%s] start error: %s", resp.ProxyName, started.error());
  } else {
    xl_->Infof("[%s] start proxy success", resp.ProxyName);
  }
}

asio::awaitable<Result<ConnPtr>> Control::connectServer() {
  // TCPMux requires a session: session_ is dereferenced without a null check.
  if (cfg_.TCPMux) {
    auto stream = co_await session_->OpenStream();
    if (!stream) {
      xl_->Warnf("start new connection to server error: %s", stream.error());
      co_return Fail(stream.error());
    }
    co_return ConnPtr(std::move(*stream));
  }
  // Without an injected dialer, a new one is built from the configuration for each work
  // connection.
  auto dialer = deps_.dialer ? deps_.dialer : std::make_shared<const ServerDialer>(cfg_, nullptr);
  auto conn = co_await dialer->Dial();
  if (conn) co_return std::move(*conn);
  // The stage only selects the log line; the caller gets the underlying error in each case.
  switch (conn.error().stage) {
    case ServerDialError::Stage::kTLSConfig:
      xl_->Warnf("fail to build tls configuration when connecting to server, err: %s", conn.error().error);
      break;
    case ServerDialError::Stage::kProxyURL:
      xl_->Errorf("fail to parse proxy url");
      break;
    case ServerDialError::Stage::kDial:
      xl_->Warnf("start new connection to server error: %s", conn.error().error);
      break;
  }
  co_return Fail(conn.error().error);
}

}  // namespace kyr::engine::control
