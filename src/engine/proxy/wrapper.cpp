/*
 * Keeps one configured proxy registered with the tunnel server for as long as its health allows.
 * statusLoop wakes on a timer or a health change and, under mu_, announces or withdraws the proxy
 * through handler_. The answer comes back through SetRunningStatus, which runs the proxy object
 * and settles the phase, and InWorkConn hands over connections only in the running phase. mu_
 * guards status_, starting_, stopped_ and the two time stamps, while health_ is atomic so that the
 * monitor's callbacks take no lock.
 */
#include "engine/proxy/wrapper.h"

#include <exception>

#include "engine/health/targets.h"

namespace kyr::engine::proxy {
namespace {

// Serves one work connection; the proxy object owns the connection from here on.
asio::awaitable<void> serveWorkConn(ProxyPtr pxy, ConnPtr work_conn, msg::StartWorkConn start,
                                    std::shared_ptr<log::Logger> xl) {
  // The task is spawned detached, so an exception leaving it would reach nobody and go unlogged.
  try {
    auto serve = pxy->InWorkConn(std::move(work_conn), std::move(start));
    co_await std::move(serve);
  } catch (const std::exception& e) {
    xl->Errorf("panic error: %s", std::string(e.what()));
  }
}

// Runs the proxy object; a fault inside it counts as a failed start.
asio::awaitable<Result<void>> runProxy(ProxyPtr pxy) {
  // As a Fail the exception takes the ordinary error path of SetRunningStatus. If it passed
  // through there instead, starting_ would stay set and the proxy could never be announced again.
  try {
    auto run = pxy->Run();
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    co_return Fail(std::string("Panic error: ") + e.what());
  }
}

}  // namespace

std::shared_ptr<Wrapper> Wrapper::NewWrapper(const ProxyContext& ctx, std::shared_ptr<const config::ProxyConf> cfg,
                                             EventHandler handler, int server_udp_port,
                                             const config::ClientCommonConf& client_cfg,
                                             const WrapperSettings& settings, const ProxyFactory& new_proxy) {
  std::shared_ptr<Wrapper> w(new Wrapper(ctx, std::move(cfg), std::move(handler), settings));
  // Read through the wrapper, because the cfg parameter has been moved from by now.
  const config::BaseProxyConf& base = w->cfg_->GetBaseInfo();
  if (!base.HealthCheckType.empty()) {
    // Set before Start, so the first passes of the status loop hold the announcement back. Without
    // a health check the value stays 0 and the first pass announces at once.
    w->health_.store(1);
    auto targets = health::HealthCheckTargets(base);
    auto monitor_settings = health::MonitorSettingsFromConf(
        base.HealthCheckType, base.HealthCheckIntervalS, base.HealthCheckTimeoutS, base.HealthCheckMaxFailed,
        targets.addr, targets.url, settings.health_check_second);
    // The monitor lives inside the wrapper, so its callbacks must not keep the wrapper alive.
    std::weak_ptr<Wrapper> weak = w;
    auto on_normal = [weak] {
      if (auto self = weak.lock()) self->statusNormalCallback();
    };
    auto on_failed = [weak] {
      if (auto self = weak.lock()) self->statusFailedCallback();
    };
    w->monitor_ = health::Monitor::Make(w->ctx_.executor, w->ctx_.logger, std::move(monitor_settings),
                                        std::move(on_normal), std::move(on_failed));
    w->ctx_.logger->Tracef("enable health check monitor");
  }
  // An empty factory leaves pxy_ null. Such a proxy can still reach the running phase, but
  // InWorkConn closes the connections it is given.
  if (new_proxy) w->pxy_ = new_proxy(w->ctx_, w->cfg_, server_udp_port, client_cfg);
  return w;
}

// ctx_.logger is never null after this, which lets the other methods use it unchecked. One slot in
// wake_ is enough, as a signal only says that health_ should be read again.
Wrapper::Wrapper(const ProxyContext& ctx, std::shared_ptr<const config::ProxyConf> cfg, EventHandler handler,
                 const WrapperSettings& settings)
    : ctx_{ctx.executor, ctx.logger ? ctx.logger->Spawn() : std::make_shared<log::Logger>()},
      cfg_(std::move(cfg)),
      handler_(std::move(handler)),
      settings_(settings),
      wake_(ctx.executor, 1) {
  const config::BaseProxyConf& base = cfg_->GetBaseInfo();
  ctx_.logger->AppendPrefix(base.ProxyName);
  status_.Name = base.ProxyName;
  status_.Type = base.ProxyType;
  status_.Phase = kPhaseNew;
  status_.Cfg = cfg_;
}

void Wrapper::Start() {
  // The loop holds a shared pointer to the wrapper, so dropping the outside references does not
  // end it; only Stop does.
  asio::co_spawn(ctx_.executor, statusLoop(shared_from_this()), asio::detached);
  if (monitor_) monitor_->Start();
}

void Wrapper::Stop() {
  {
    std::unique_lock lock(mu_);
    // A repeated Stop must not send a second CloseProxy.
    if (stopped_) return;
    stopped_ = true;
    // Fails the receive in pause, so the loop leaves now instead of sleeping out its interval.
    wake_.close();
    status_.Phase = kPhaseClosed;
    emitCloseLocked();
  }
  // Outside the lock: neither may call back into the wrapper while it is held.
  if (pxy_) pxy_->Close();
  if (monitor_) monitor_->Stop();
}

asio::awaitable<void> Wrapper::statusLoop(std::shared_ptr<Wrapper> self) {
  if (self->monitor_ && !co_await self->pause(self->settings_.first_check_pause)) co_return;
  for (;;) {
    {
      // Stop may have run just after pause reported true, so stopped_ is tested again under the
      // lock. The block ends before the next wait, as mu_ must not be held across a suspension.
      std::unique_lock lock(self->mu_);
      if (self->stopped_) co_return;
      self->checkStatusLocked(Clock::now());
    }
    if (!co_await self->pause(self->settings_.status_check_interval)) co_return;
  }
}

// A healthy proxy is announced when new, when recovered, or when a waiting time is over. If
// start_resend_after were 20 s, a pass exactly 20 s after the announcement would do nothing and
// the next one would resend. A failing proxy is withdrawn once, since check failed matches no
// branch below.
void Wrapper::checkStatusLocked(Clock::time_point now) {
  // A reference, so it shows the new phase after changePhaseLocked; tests on the old phase come
  // first.
  const std::string& phase = status_.Phase;
  if (health_.load() == 0) {
    // While an answer is being applied the announcement is not yet unanswered.
    bool announce = !starting_ &&
                    (phase == kPhaseNew || phase == kPhaseCheckFailed ||
                     (phase == kPhaseWaitStart && now > last_send_start_msg_ + settings_.start_resend_after) ||
                     (phase == kPhaseStartErr && now > last_start_err_ + settings_.start_error_retry_after));
    if (!announce) return;
    changePhaseLocked(kPhaseWaitStart);
    StartProxyPayload payload;
    cfg_->MarshalToMsg(payload.NewProxyMsg);
    last_send_start_msg_ = now;
    // Called with mu_ held, so the handler must not call back into the wrapper on this thread: the
    // mutex is not recursive.
    handler_(std::move(payload));
    return;
  }
  if (phase == kPhaseRunning || phase == kPhaseWaitStart) {
    emitCloseLocked();
    changePhaseLocked(kPhaseCheckFailed);
  }
}

void Wrapper::changePhaseLocked(const char* to) {
  ctx_.logger->Tracef("change status from [%s] to [%s]", status_.Phase, std::string(to));
  status_.Phase = to;
}

void Wrapper::emitCloseLocked() { handler_(CloseProxyPayload{msg::CloseProxy{status_.Name}}); }

// Works in three stretches: claim the answer under the lock, run the proxy object without it, then
// lock again and check that the phase still stands before recording the outcome.
asio::awaitable<Result<void>> Wrapper::SetRunningStatus(std::string remote_addr, std::string server_error) {
  ProxyPtr pxy;
  {
    std::unique_lock lock(mu_);
    // Turns away a late answer, and a second one that arrives while the first is still being
    // applied.
    if (status_.Phase != kPhaseWaitStart || starting_) co_return Fail("status not wait start, ignore start message");
    status_.RemoteAddr = std::move(remote_addr);
    if (!server_error.empty()) {
      status_.Phase = kPhaseStartErr;
      status_.Err = server_error;
      last_start_err_ = Clock::now();
      co_return Fail(std::move(server_error));
    }
    if (!pxy_) {
      // Nothing to prepare; work connections are closed for want of a proxy object.
      status_.Phase = kPhaseRunning;
      status_.Err.clear();
      co_return Result<void>{};
    }
    // Keeps the status loop from announcing again when the run takes longer than
    // start_resend_after.
    starting_ = true;
    pxy = pxy_;
  }
  // The proxy object may wait (plug-in start-up), so it runs without the lock.
  auto run = runProxy(pxy);
  Result<void> ran = co_await std::move(run);
  bool close_again = false;
  Result<void> out;
  {
    std::unique_lock lock(mu_);
    starting_ = false;
    if (status_.Phase != kPhaseWaitStart) {
      // Stopped or withdrawn meanwhile. A stop closed the proxy object before this run ended,
      // so close it again to release what the run made.
      close_again = stopped_;
      out = Fail("status not wait start, ignore start message");
    } else if (!ran) {
      // The server accepted the proxy but it cannot be served here, so the registration is
      // withdrawn before the retry time starts.
      emitCloseLocked();
      status_.Phase = kPhaseStartErr;
      status_.Err = ran.error().Text();
      last_start_err_ = Clock::now();
      out = Fail(ran.error());
    } else {
      status_.Phase = kPhaseRunning;
      status_.Err.clear();
    }
  }
  if (close_again) pxy->Close();
  co_return out;
}

void Wrapper::InWorkConn(ConnPtr work_conn, msg::StartWorkConn start) {
  ProxyPtr pxy;
  bool running = false;
  {
    // The proxy object and the phase are read at one moment; the copy keeps the object alive after
    // the lock is gone.
    std::shared_lock lock(mu_);
    pxy = pxy_;
    running = status_.Phase == kPhaseRunning;
  }
  if (!pxy || !running) {
    (void)work_conn->Close();
    return;
  }
  ctx_.logger->Debugf("start a new work connection, localAddr: %s remoteAddr: %s", work_conn->LocalAddr().address,
                      work_conn->RemoteAddr().address);
  asio::co_spawn(ctx_.executor, serveWorkConn(std::move(pxy), std::move(work_conn), std::move(start), ctx_.logger),
                 asio::detached);
}

WorkingStatus Wrapper::GetStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

void Wrapper::statusNormalCallback() { setHealth(0, "health check success"); }
void Wrapper::statusFailedCallback() { setHealth(1, "health check failed"); }

void Wrapper::setHealth(std::uint32_t value, const char* line) {
  // Stored before the signal, so the pass that the signal wakes already sees the new value.
  health_.store(value);
  // Never waits: a wake-up already pending covers this one, and after Stop it is dropped.
  (void)wake_.try_send(boost::system::error_code{});
  ctx_.logger->Infof("%s", std::string(line));
}

asio::awaitable<bool> Wrapper::pause(Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ctx_.executor, d);
  auto elapsed = timer.async_wait(kUseTuple);
  auto woken = wake_.async_receive(kUseTuple);
  // Whichever wait finishes first cancels the other. A signal left from before the call ends the
  // pause at once, so a change made during a pass is not missed.
  auto first = co_await (std::move(elapsed) || std::move(woken));
  if (first.index() == 0) co_return true;
  // An error here means the channel was closed by Stop; a plain signal carries none and gives
  // true.
  auto [ec] = std::get<1>(first);
  co_return !ec;
}

}  // namespace kyr::engine::proxy
