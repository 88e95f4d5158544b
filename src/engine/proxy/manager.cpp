/*
 * Keeps one wrapper per configured proxy, routes answers and work connections to them by name, and
 * passes their events on to the send queue. A wrapper's event goes through the handler into the
 * Outbox, and one detached coroutine moves it from there to the queue, waiting for room where no
 * lock is held. mu_ guards the map of wrappers, while the Outbox has its own mutex. On shutdown
 * the wrappers must stop before the Outbox closes, because a closed Outbox drops new events.
 */
#include "engine/proxy/manager.h"

#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "engine/io/panic_to_error.h"
#include "engine/proxy/wrapper.h"

namespace kyr::engine::proxy {
namespace {

asio::awaitable<Result<void>> sendEvent(std::shared_ptr<SendQueue> send_ch, Event event) {
  msg::Message message = std::visit(
      [](auto& payload) -> msg::Message {
        // The branch is chosen at compile time, because the two payload types have no member name
        // in common and a plain if would not compile.
        if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, StartProxyPayload>) {
          return std::move(payload.NewProxyMsg);
        } else {
          return std::move(payload.CloseProxyMsg);
        }
      },
      event);
  auto send = SendOrError(*send_ch, std::move(message));
  co_return co_await std::move(send);
}

// Names as one text: "[a b c]".
std::string joinNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const auto& name : names) {
    if (out.size() > 1) out += ' ';
    out += name;
  }
  return out + "]";
}

}  // namespace

// Events wait here in the order the wrappers made them, so that a proxy that is replaced is
// withdrawn before its successor is announced, while no wrapper waits for room in the send
// queue under its lock.
struct Manager::Outbox {
  explicit Outbox(const asio::any_io_executor& ex, std::shared_ptr<SendQueue> ch)
      : send_ch(std::move(ch)), ready(ex, 1) {}

  void Push(Event event) {
    {
      std::lock_guard lock(mu);
      // An event pushed after Close is dropped, since the drain may already have ended.
      if (closed) return;
      events.push_back(std::move(event));
    }
    (void)ready.try_send(boost::system::error_code{});
  }
  // Lets the events already queued go out, then ends the drain.
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    (void)ready.try_send(boost::system::error_code{});
  }

  // Takes one event at a time under the lock and sends it after releasing the lock, so Push never
  // waits for the send queue. The box is held by shared pointer, so it outlives the manager until
  // the drain ends. closed is looked at only when no event is left, which lets the queued ones out
  // first.
  static asio::awaitable<void> Drain(std::shared_ptr<Outbox> box) {
    for (;;) {
      std::optional<Event> next;
      {
        std::lock_guard lock(box->mu);
        if (!box->events.empty()) {
          next.emplace(std::move(box->events.front()));
          box->events.pop_front();
        } else if (box->closed) {
          co_return;
        }
      }
      if (!next) {
        // A Push between the check above and this wait is not missed, because its signal stays in
        // the channel's buffer. A leftover signal only costs one more pass through the loop.
        auto [ec] = co_await box->ready.async_receive(kUseTuple);
        if (ec) co_return;
        continue;
      }
      auto send = sendEvent(box->send_ch, std::move(*next));
      auto sent = co_await std::move(send);
      if (!sent) {
        // The control connection is gone; nobody is left to tell.
        std::lock_guard lock(box->mu);
        // Makes later Push calls drop their events, which would otherwise pile up with no task to
        // drain them.
        box->closed = true;
        box->events.clear();
        co_return;
      }
    }
  }

  const std::shared_ptr<SendQueue> send_ch;
  // Serves as a wake-up flag with room for one signal. When one is already waiting, a further
  // try_send fails harmlessly, as the drain empties the whole deque before it waits again.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
  std::mutex mu;
  std::deque<Event> events;
  bool closed = false;
};

std::shared_ptr<Manager> Manager::Create(std::shared_ptr<SendQueue> send_ch, config::ClientCommonConf client_cfg,
                                         int server_udp_port, ProxyContext ctx) {
  return Create(std::move(send_ch), std::move(client_cfg), server_udp_port, std::move(ctx), ManagerOptions{});
}

std::shared_ptr<Manager> Manager::Create(std::shared_ptr<SendQueue> send_ch, config::ClientCommonConf client_cfg,
                                         int server_udp_port, ProxyContext ctx, ManagerOptions options) {
  std::shared_ptr<Manager> m(
      new Manager(std::move(send_ch), std::move(client_cfg), server_udp_port, std::move(ctx), std::move(options)));
  // The task gets only the outbox, not the manager, so it does not keep the manager alive and the
  // destructor can still run and end it.
  asio::co_spawn(m->ctx_.executor, Outbox::Drain(m->outbox_), asio::detached);
  return m;
}

// A missing logger is replaced by a default one, so the other methods use ctx_.logger without a
// check. outbox_ is built from ctx_ and send_ch_, which must stay declared before it.
Manager::Manager(std::shared_ptr<SendQueue> send_ch, config::ClientCommonConf client_cfg, int server_udp_port,
                 ProxyContext ctx, ManagerOptions options)
    : send_ch_(std::move(send_ch)),
      client_cfg_(std::move(client_cfg)),
      server_udp_port_(server_udp_port),
      ctx_{ctx.executor, ctx.logger ? std::move(ctx.logger) : std::make_shared<log::Logger>()},
      options_(std::move(options)),
      outbox_(std::make_shared<Outbox>(ctx_.executor, send_ch_)) {}

// Does the same as Close, in the same order. After an explicit Close the map is empty and closing
// the outbox again changes nothing.
Manager::~Manager() {
  {
    std::unique_lock lock(mu_);
    closeLocked();
  }
  outbox_->Close();
}

// Works in two passes under the exclusive lock. With a and b running and a new map of a unchanged,
// b changed and c, the first pass stops and erases b, and the second creates b and c. Stopping
// first puts the old b's withdrawal into the outbox ahead of the new b's announcement.
void Manager::Reload(const config::ProxyConfMap& proxies) {
  std::unique_lock lock(mu_);
  std::vector<std::string> removed;
  for (auto it = proxies_.begin(); it != proxies_.end();) {
    auto next = proxies.find(it->first);
    // Compare returning true keeps the running wrapper untouched. A null configuration counts as a
    // vanished proxy here and is skipped in the second pass.
    if (next != proxies.end() && next->second && it->second->Config().Compare(*next->second)) {
      ++it;
      continue;
    }
    it->second->Stop();
    removed.push_back(it->first);
    it = proxies_.erase(it);
  }
  if (!removed.empty()) ctx_.logger->Infof("proxy removed: %s", joinNames(removed));

  std::vector<std::string> added;
  // Captures the outbox instead of the manager, so a wrapper that outlives the manager can still
  // emit events without touching a destroyed object.
  EventHandler handler = [box = outbox_](Event event) { box->Push(std::move(event)); };
  for (const auto& [name, cfg] : proxies) {
    if (!cfg || proxies_.contains(name)) continue;
    auto w = Wrapper::NewWrapper(ctx_, cfg, handler, server_udp_port_, client_cfg_, options_.wrapper,
                                 options_.new_proxy);
    proxies_.emplace(name, w);
    added.push_back(name);
    w->Start();
  }
  if (!added.empty()) ctx_.logger->Infof("proxy added: %s", joinNames(added));
}

asio::awaitable<Result<void>> Manager::StartProxy(std::string name, std::string remote_addr,
                                                  std::string server_error) {
  std::shared_ptr<Wrapper> w;
  {
    std::shared_lock lock(mu_);
    // The pointer is copied so that the lock is not held across the co_await below, and so that
    // the wrapper stays alive if Reload erases it meanwhile.
    if (auto it = proxies_.find(name); it != proxies_.end()) w = it->second;
  }
  if (!w) co_return Fail("proxy [" + name + "] not found");
  auto apply = w->SetRunningStatus(std::move(remote_addr), std::move(server_error));
  co_return co_await std::move(apply);
}

void Manager::HandleWorkConn(const std::string& name, ConnPtr work_conn, msg::StartWorkConn start) {
  std::shared_ptr<Wrapper> w;
  {
    std::shared_lock lock(mu_);
    if (auto it = proxies_.find(name); it != proxies_.end()) w = it->second;
  }
  // The proxy may have been removed while the connection was on its way; this method owns the
  // connection and has nobody to pass it to.
  if (!w) {
    (void)work_conn->Close();
    return;
  }
  w->InWorkConn(std::move(work_conn), std::move(start));
}

// Goes to the send queue directly, not through the outbox, so it has no fixed order with events
// still waiting there.
asio::awaitable<Result<void>> Manager::HandleEvent(Event event) {
  auto send = sendEvent(send_ch_, std::move(event));
  co_return co_await std::move(send);
}

// The shared lock is held throughout, so the list reflects one state of the map; the entries come
// sorted by name.
std::vector<WorkingStatus> Manager::GetAllProxyStatus() const {
  std::shared_lock lock(mu_);
  std::vector<WorkingStatus> out;
  out.reserve(proxies_.size());
  for (const auto& [name, w] : proxies_) out.push_back(w->GetStatus());
  return out;
}

void Manager::Close() {
  {
    std::unique_lock lock(mu_);
    closeLocked();
  }
  // A closed manager is not used again: the wrappers' last CloseProxy messages go out, then the
  // drain task ends instead of waiting for events that never come.
  outbox_->Close();
}

// The caller must hold mu_ exclusively. A wrapper that another call has just looked up lives on
// through that call's copy, but is already stopped.
void Manager::closeLocked() {
  for (auto& [name, w] : proxies_) w->Stop();
  proxies_.clear();
}

}  // namespace kyr::engine::proxy
