/*
 * Logs in to the tunnel server and keeps a working control connection until the service is closed.
 * Run repeats the login until one succeeds, installs the resulting control in ctl_ and waits on
 * closed_, while keepControllerWorking replaces each control that ends. GracefulClose sets exit_,
 * closes the current control and fires closed_, which also cuts waiting pauses short. ctl_mu_
 * guards ctl_, cfg_mu_ the configuration maps with their generation, and run_id_mu_ the values
 * from the last login; ctl_mu_ is taken before cfg_mu_ where both are needed.
 */
#include "engine/service/service.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <condition_variable>
#include <optional>
#include <thread>
#include <vector>

#include "common/duration.h"
#include "engine/auth/random_sleep.h"
#include "engine/msg/msg_io.h"
#include "kyr/build_settings.h"

namespace kyr::engine::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kLoginRetryDelay = 10s;
constexpr auto kReconnectWindow = 1min;
constexpr auto kMaxRetryDelay = 20s;
constexpr int kQuickReconnects = 3;
// How long RunBlocking lets the teardown of a closed service run: the multiplexer's own bound
// on sending its last frames.
constexpr auto kTeardownGrace = 10s;

}  // namespace

Result<std::shared_ptr<Service>> Service::Create(asio::any_io_executor ex, config::ProxyConfMap pxy_cfgs,
                                                 control::VisitorConfMap visitor_cfgs, std::string cfg_file,
                                                 config::ClientCommonConf cfg, ServiceDeps deps) {
  // Built first, so authentication settings that cannot be used fail here and no service is made.
  auto setter = auth::NewAuthSetter(cfg);
  if (!setter) return Fail(setter.error());
  // Clock and sleep can be supplied by the caller; the defaults fill the gaps so later code calls
  // them unchecked.
  if (!deps.sleep) deps.sleep = RandomSleep;
  if (!deps.now) deps.now = std::chrono::steady_clock::now;
  return std::shared_ptr<Service>(new Service(std::move(ex), std::shared_ptr<auth::Setter>(std::move(*setter)),
                                              std::move(pxy_cfgs), std::move(visitor_cfgs), std::move(cfg_file),
                                              std::move(cfg), std::move(deps)));
}

// xl_ reads the member deps_, as the parameter has been moved from. Members are initialised in
// declaration order, so deps_ must stay declared before xl_.
Service::Service(asio::any_io_executor ex, std::shared_ptr<auth::Setter> auth_setter, config::ProxyConfMap pxy_cfgs,
                 control::VisitorConfMap visitor_cfgs, std::string cfg_file, config::ClientCommonConf cfg,
                 ServiceDeps deps)
    : ex_(ex),
      auth_setter_(std::move(auth_setter)),
      cfg_(std::move(cfg)),
      cfg_file_(std::move(cfg_file)),
      deps_(std::move(deps)),
      xl_(std::make_shared<log::Logger>(deps_.log_output ? *deps_.log_output : log::EngineLogOutput())),
      pxy_cfgs_(std::move(pxy_cfgs)),
      visitor_cfgs_(std::move(visitor_cfgs)),
      closed_(ex) {}

Service::~Service() = default;

std::string Service::RunID() const {
  std::lock_guard lock(run_id_mu_);
  return run_id_;
}

// Hands out a shared copy, so a caller can wait on the control without holding the lock and it
// survives being replaced meanwhile.
std::shared_ptr<control::Control> Service::currentControl() const {
  std::shared_lock lock(ctl_mu_);
  return ctl_;
}

asio::awaitable<Result<void>> Service::Run() {
  auto self = shared_from_this();
  std::shared_ptr<control::DnsResolver> resolver;
  if (!cfg_.DNSServer.empty()) {
    resolver = std::make_shared<control::DnsResolver>(control::DnsServerAddress(cfg_.DNSServer));
  }
  // Must be set before the first login, which uses it without a check. Reconnects and the control
  // connections share it.
  dialer_ = std::make_shared<const control::ServerDialer>(cfg_, std::move(resolver));

  std::optional<LoginResult> logged_in;
  while (!logged_in) {
    if (exiting()) co_return Result<void>{};
    auto attempt = co_await login();
    if (attempt) {
      logged_in = std::move(*attempt);
      break;
    }
    xl_->Warnf("login to server failed: %s", attempt.error());
    // Applies to the first login only; keepControllerWorking goes on trying whatever this setting
    // says.
    if (cfg_.LoginFailExit) co_return Fail(attempt.error());
    co_await pause(kLoginRetryDelay, 0.9, 1.1);
  }

  auto started = startControl(std::move(*logged_in));
  {
    // GracefulClose sets exit_ before it takes this lock. So either it comes later and finds the
    // installed control, or it came earlier and exiting() is already true here; no control slips
    // between the two.
    std::unique_lock lock(ctl_mu_);
    // Closed while logging in: GracefulClose found no control connection to close.
    if (exiting()) (void)started.ctl->Close();
    installControl(std::move(started));
  }
  asio::co_spawn(ex_, keepControllerWorking(self), asio::detached);
  co_await closed_.Wait();
  co_return Result<void>{};
}

Result<void> Service::RunBlocking(std::size_t threads) {
  if (!own_ioc_) return Fail("service has no io_context of its own");
  auto ioc = own_ioc_;
  std::mutex mu;
  std::condition_variable changed;
  std::optional<Result<void>> result;
  bool drained = false;
  // The handler uses locals by reference. That holds because it runs only inside ioc->run(), and
  // every such call has returned before this function does.
  asio::co_spawn(*ioc, Run(), [&](std::exception_ptr fault, Result<void> r) {
    std::lock_guard lock(mu);
    result = fault ? Result<void>(Fail("tunnel service ended by an exception")) : std::move(r);
    changed.notify_all();
  });
  // Run returns as soon as the service is closed, while the teardown it started (the last
  // frames to the server, the session closing its connection) still needs the io_context.
  // Stopping it there would leave the connection open and the server holding this client's
  // proxies until its keep-alive gives up. So the io_context runs until it has no work left;
  // only a teardown that hangs is cut off.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // The first wait has no limit and lasts while the service is in use. The grace period starts
    // only once a result exists, and ends early when the io_context drains.
    changed.wait(lock, [&] { return result.has_value() || drained; });
    if (!changed.wait_for(lock, kTeardownGrace, [&] { return drained; })) ioc->stop();
  });
  std::vector<std::thread> pool;
  // The calling thread is one of the workers: 4 threads means 3 in the pool, and 0 counts as 1.
  for (std::size_t i = 1; i < std::max<std::size_t>(threads, 1); ++i) pool.emplace_back([ioc] { ioc->run(); });
  ioc->run();
  for (auto& t : pool) t.join();
  {
    std::lock_guard lock(mu);
    // Set only after all workers are done. It releases the watchdog at once, which would otherwise
    // delay the join by up to the whole grace period.
    drained = true;
    changed.notify_all();
  }
  watchdog.join();
  // The io_context can return without Run having completed, for example when it was stopped, so
  // there may be no result to hand back.
  if (!result) return Fail("tunnel service stopped before it ended");
  return std::move(*result);
}

void Service::GracefulClose(std::chrono::nanoseconds d) {
  // Comes before the lock so that a login finishing right now sees it under ctl_mu_ and closes its
  // new control itself.
  exit_.store(1);
  {
    std::shared_lock lock(ctl_mu_);
    if (ctl_) (void)ctl_->GracefulClose(d);
  }
  // Lets Run return and ends a pause in progress, so nobody waits out a retry delay during
  // shutdown.
  closed_.Fire();
}

Result<void> Service::ReloadConf(config::ProxyConfMap pxy_cfgs, control::VisitorConfMap visitor_cfgs) {
  // Both locks at once (ctl_mu_ first, as installControl takes them): no control connection is
  // installed between the new maps and their reload, and reloads reach it in their order.
  std::shared_lock ctl_lock(ctl_mu_);
  std::unique_lock cfg_lock(cfg_mu_);
  pxy_cfgs_ = pxy_cfgs;
  visitor_cfgs_ = visitor_cfgs;
  // Tells installControl that a control started from the earlier maps is out of date.
  ++cfg_generation_;
  // With no control yet, storing the maps is enough: startControl copies them, or installControl
  // catches up.
  if (!ctl_) return {};
  return ctl_->ReloadConf(pxy_cfgs, std::move(visitor_cfgs));
}

// Ends after the sleep or as soon as the service is closed. It does not say which, so callers
// check exiting() afterwards.
asio::awaitable<void> Service::pause(std::chrono::nanoseconds d, double lo, double hi) {
  using namespace asio::experimental::awaitable_operators;
  auto sleeping = deps_.sleep(d, lo, hi);
  auto closing = closed_.Wait();
  co_await (std::move(sleeping) || std::move(closing));
}

// Dials and then logs in, either on the connection itself or on the first stream of a multiplexed
// session. Two kinds of dial failure get a log line of their own here; the callers log the
// returned error.
asio::awaitable<Result<Service::LoginResult>> Service::login() {
  auto dialed = co_await dialer_->Dial(deps_.login_timeout);
  if (!dialed) {
    const auto& failure = dialed.error();
    if (failure.stage == control::ServerDialError::Stage::kTLSConfig) {
      xl_->Warnf("fail to build tls configuration when service login, err: %s", failure.error);
    } else if (failure.stage == control::ServerDialError::Stage::kProxyURL) {
      xl_->Errorf("fail to parse proxy url");
    }
    co_return Fail(failure.error);
  }
  ConnPtr conn = std::move(*dialed);
  // Without multiplexing the connection is both the control connection and the transport, and
  // there is no session.
  if (!cfg_.TCPMux) co_return co_await handshake(conn, conn, nullptr);

  if (cfg_.TCPMuxKeepaliveInterval <= 0) {
    (void)conn->Close();
    // This is found only after dialing, so the open connection has to be closed on the way out.
    co_return Fail("keep-alive interval must be positive");
  }
  auto session = mux::Session::Client(conn, mux::Config::ForTunnel(std::chrono::seconds(cfg_.TCPMuxKeepaliveInterval)),
                                      ex_);
  // The session's first stream is the control connection.
  auto stream = co_await session->OpenStream();
  if (!stream) {
    (void)session->Close();
    (void)conn->Close();
    co_return Fail(stream.error());
  }
  co_return co_await handshake(std::move(*stream), std::move(conn), std::move(session));
}

asio::awaitable<Result<Service::LoginResult>> Service::handshake(ConnPtr conn, ConnPtr transport,
                                                                 std::shared_ptr<mux::Session> session) {
  // A failed login sends nothing more: the transport goes at once, and with it a TLS handshake
  // that the multiplexer's writer may still wait in.
  auto close_all = [&] {
    (void)conn->Close();
    if (session) (void)session->Close();
    (void)transport->Close();
  };
  // Computed anew at each call: the write and the read may each take the full login_timeout, so
  // together they can last twice that long.
  auto deadline = [&] {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(deps_.login_timeout);
  };
  msg::Login login;
  login.Version = kLoginVersion;
  login.Os = settings::kPlatform;
  login.Arch = settings::kArch;
  login.PoolCount = cfg_.PoolCount;
  login.User = cfg_.User;
  login.Timestamp = auth::UnixNow();
  // On a reconnect this is the id from the previous login, by which the server can tell that the
  // same client is back.
  login.RunID = RunID();
  login.Metas = cfg_.Metas;
  auto authed = co_await auth_setter_->SetLogin(login);
  if (!authed) {
    close_all();
    co_return Fail(authed.error());
  }
  const msg::Message login_msg = std::move(login);
  // Without multiplexing the TLS handshake runs within this write: a server that accepts and
  // stays silent must not hold the login for good.
  (void)conn->SetDeadline(deadline());
  auto written = co_await msg::WriteMsg(*conn, login_msg);
  if (!written) {
    close_all();
    co_return Fail(written.error());
  }
  (void)conn->SetReadDeadline(deadline());
  msg::LoginResp resp;
  auto read = co_await msg::ReadMsgInto(*conn, resp);
  if (!read) {
    close_all();
    co_return Fail(read.error());
  }
  (void)conn->SetDeadline(kNoDeadline);
  // A refusal arrives as a well-formed answer, so a successful read alone does not mean the login
  // succeeded.
  if (!resp.Error.empty()) {
    xl_->Errorf("%s", resp.Error);
    close_all();
    co_return Fail(resp.Error);
  }
  {
    // Both values are stored under one lock, so startControl never pairs the id of one login with
    // the port of another.
    std::lock_guard lock(run_id_mu_);
    run_id_ = resp.RunID;
    server_udp_port_ = static_cast<int>(resp.ServerUDPPort);
  }
  // Every later line of this service, its control connection and its proxies starts with the run id.
  xl_->ResetPrefixes();
  xl_->AppendPrefix(resp.RunID);
  xl_->Infof("login to server success, get run id [%s], server udp port [%d]", resp.RunID,
             static_cast<int>(resp.ServerUDPPort));
  co_return LoginResult{std::move(conn), std::move(session)};
}

// Builds and runs a control but does not touch ctl_; the caller installs it under ctl_mu_. The
// maps and their generation are copied in one locked step, so the number describes exactly the
// maps that were used.
Service::StartedControl Service::startControl(LoginResult logged_in) {
  config::ProxyConfMap pxy_cfgs;
  control::VisitorConfMap visitor_cfgs;
  std::uint64_t generation;
  {
    std::shared_lock lock(cfg_mu_);
    pxy_cfgs = pxy_cfgs_;
    visitor_cfgs = visitor_cfgs_;
    generation = cfg_generation_;
  }
  int udp_port;
  std::string run_id;
  {
    std::lock_guard lock(run_id_mu_);
    udp_port = server_udp_port_;
    run_id = run_id_;
  }
  auto ctl = control::Control::NewControl(
      ex_, xl_, std::move(run_id), std::move(logged_in.conn), std::move(logged_in.session), cfg_, std::move(pxy_cfgs),
      std::move(visitor_cfgs), udp_port, auth_setter_,
      control::ControlDeps{deps_.manager_factory, dialer_, deps_.heartbeat_unit});
  // The control runs before it is installed, so a reload in between cannot reach it. The returned
  // generation lets installControl make up for that.
  ctl->Run();
  return {std::move(ctl), generation};
}

// The caller must hold ctl_mu_ exclusively. If the control was started at generation 4 and a
// reload has since made it 5, the control gets the current maps; equal numbers mean there is
// nothing to do.
void Service::installControl(StartedControl started) {
  {
    std::shared_lock lock(cfg_mu_);
    if (cfg_generation_ != started.cfg_generation) (void)started.ctl->ReloadConf(pxy_cfgs_, visitor_cfgs_);
  }
  ctl_ = std::move(started.ctl);
}

// The outer loop runs once per lost control connection, the inner one once per login attempt. It
// holds a shared pointer, so the service lives until the loop sees exit_.
asio::awaitable<void> Service::keepControllerWorking(std::shared_ptr<Service> self) {
  auto cutoff = self->deps_.now() + kReconnectWindow;
  std::chrono::nanoseconds reconnect_delay = 1s;
  int reconnect_count = 1;
  std::chrono::nanoseconds retry_delay = 1s;
  for (;;) {
    if (auto ctl = self->currentControl()) co_await ctl->ClosedDoneCh().Wait();
    if (self->exiting()) co_return;

    // Within one window the first three reconnects wait only briefly. From the fourth on the base
    // delay is 1 s, then 2 s, then 4 s, so a server that drops us right after each login is not
    // hammered.
    if (reconnect_count <= kQuickReconnects) {
      co_await self->pause(1s, 0, 0.5);
    } else {
      co_await self->pause(reconnect_delay, 0.9, 1.1);
      self->xl_->Infof("wait %s to reconnect", common::FormatDuration(reconnect_delay));
      reconnect_delay *= 2;
    }
    // Past the window the count starts over. A connection that lasted longer than a minute
    // therefore gets quick reconnects again the next time it breaks.
    if (self->deps_.now() > cutoff) {
      cutoff = self->deps_.now() + kReconnectWindow;
      reconnect_delay = 1s;
      reconnect_count = 1;
    } else {
      ++reconnect_count;
    }

    for (;;) {
      if (self->exiting()) co_return;
      self->xl_->Infof("try to reconnect to server...");
      auto attempt = co_await self->login();
      if (!attempt) {
        self->xl_->Warnf("reconnect to server error: %s, wait %s for another retry", attempt.error(),
                         common::FormatDuration(retry_delay));
        co_await self->pause(retry_delay, 0.9, 1.1);
        // Failed logins in a row wait on a base of 1, 2, 4, 8 and 16 s, then 20 s from there on,
        // because 32 is over the limit. A successful login sets it back to 1 s.
        retry_delay = std::min<std::chrono::nanoseconds>(retry_delay * 2, kMaxRetryDelay);
        continue;
      }
      retry_delay = 1s;
      auto fresh = self->startControl(std::move(*attempt));
      std::unique_lock lock(self->ctl_mu_);
      // Same race as in Run, but fresh is not in ctl_ yet, so GracefulClose cannot have reached it
      // and it must be closed here.
      if (self->exiting()) {
        (void)fresh.ctl->Close();
        co_return;
      }
      // The old control has already reported its end, so it is given no time to wind down.
      if (self->ctl_) (void)self->ctl_->GracefulClose(std::chrono::nanoseconds::zero());
      self->installControl(std::move(fresh));
      break;
    }
  }
}

}  // namespace kyr::engine::service
