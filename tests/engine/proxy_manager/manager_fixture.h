// A proxy manager wired to a send queue the test reads, with fake proxy objects and short
// timing.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "engine/config/client_common_conf.h"
#include "engine/proxy/manager.h"
#include "engine/proxy/wrapper.h"
#include "support/log_capture.h"
#include "support/run_coroutine.h"

namespace kyr::engine::proxy {

// Records what the wrapper asks of it; Run gives what the test sets.
class FakeProxy final : public Proxy {
 public:
  asio::awaitable<Result<void>> Run() override {
    ++runs;
    // The result is whatever run_result holds at the time of the call, so a test may change it
    // between two starts.
    co_return run_result;
  }
  void Close() override { ++closes; }
  asio::awaitable<void> InWorkConn(ConnPtr work_conn, msg::StartWorkConn start) override {
    // The connection is kept open in the list and the task ends at once, so a test can look at
    // what was handed over.
    work_conns.emplace_back(std::move(work_conn), std::move(start));
    co_return;
  }

  Result<void> run_result;
  int runs = 0;
  int closes = 0;
  std::vector<std::pair<ConnPtr, msg::StartWorkConn>> work_conns;
};

// A connection that only remembers being closed.
class FakeConn final : public Conn {
 public:
  // Reads report the end at once and writes claim full success, so code that uses this connection
  // never waits on it.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(EndOfStream()); }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override {
    closed = true;
    return {};
  }
  Addr LocalAddr() const override { return {"tcp", "127.0.0.1:5000"}; }
  Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:7000"}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  bool closed = false;
};

class ManagerTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  ManagerTest() {
    // The check interval is much shorter than the 150 ms and 250 ms waits below, so those waits
    // set the pace and not the polling.
    settings_.status_check_interval = std::chrono::milliseconds(10);
    settings_.start_resend_after = std::chrono::milliseconds(150);
    settings_.start_error_retry_after = std::chrono::milliseconds(250);
    settings_.first_check_pause = std::chrono::milliseconds(20);
    // A configured health check interval is counted in these units: an interval of 1 means 20 ms.
    settings_.health_check_second = std::chrono::milliseconds(20);
    log_.Logger()->AppendPrefix("run1");
  }

  std::shared_ptr<Manager> MakeManager() {
    ManagerOptions options;
    options.wrapper = settings_;
    // The lambda keeps a pointer to the fixture, so the manager may create proxies only while the
    // test object lives.
    options.new_proxy = [this](const ProxyContext&, std::shared_ptr<const config::ProxyConf> cfg, int,
                               const config::ClientCommonConf&) -> ProxyPtr {
      auto pxy = std::make_shared<FakeProxy>();
      // Copied when the proxy is created: next_run_result_ has to be set before the manager builds
      // the proxy, and a later change does not reach it.
      pxy->run_result = next_run_result_;
      // The map shares ownership, so the counters can be read even after the manager drops the
      // proxy. A second proxy of the same name takes over the entry.
      proxies_[cfg->GetBaseInfo().ProxyName] = pxy;
      return pxy;
    };
    return Manager::Create(send_ch_, config::GetDefaultClientConf(), 0,
                           ProxyContext{ioc_.get_executor(), log_.Logger()}, std::move(options));
  }

  static std::shared_ptr<config::TCPProxyConf> Tcp(const std::string& name, int remote_port) {
    auto cfg = std::make_shared<config::TCPProxyConf>();
    cfg->ProxyName = name;
    cfg->ProxyType = "tcp";
    cfg->LocalIP = "127.0.0.1";
    cfg->LocalPort = 8080;
    cfg->RemotePort = remote_port;
    return cfg;
  }

  // The next message the manager sent, or nothing within `limit`.
  std::optional<msg::Message> Next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::optional<msg::Message> got;
    auto end = Clock::now() + limit;
    for (;;) {
      // The handler runs only if a message is already queued; otherwise got stays empty and the
      // loop goes on.
      send_ch_->try_receive([&](boost::system::error_code, msg::Message m) { got = std::move(m); });
      // The time is checked after the attempt to receive, so even a limit of zero picks up a
      // message that is already there.
      if (got || Clock::now() >= end) return got;
      // The manager's timers and tasks advance only while the io_context runs. The 5 ms cap brings
      // the loop back to the queue soon.
      ioc_.run_one_for(std::chrono::milliseconds(5));
    }
  }
  // A readable form of a message: "NewProxy web" or "CloseProxy web".
  static std::string Describe(const std::optional<msg::Message>& m) {
    if (!m) return "nothing";
    if (auto* np = std::get_if<msg::NewProxy>(&*m)) return "NewProxy " + np->ProxyName;
    if (auto* cp = std::get_if<msg::CloseProxy>(&*m)) return "CloseProxy " + cp->ProxyName;
    return "other";
  }
  std::vector<std::string> NextN(int n) {
    std::vector<std::string> out;
    // A message that does not come within Next's five seconds is entered as "nothing", so the
    // result has n entries in any case.
    for (int i = 0; i < n; ++i) out.push_back(Describe(Next()));
    return out;
  }

  template <typename T>
  T Run(asio::awaitable<T> task) {
    return test::RunCoroutine(ioc_, std::move(task), std::chrono::seconds(10));
  }
  void RunFor(std::chrono::milliseconds d) {
    // The context goes on running until the time is up, so timers fire as usual; tests use this to
    // show that nothing further happens.
    auto end = Clock::now() + d;
    while (Clock::now() < end) ioc_.run_one_for(std::chrono::milliseconds(5));
  }
  static std::string PhaseOf(const Manager& m, const std::string& name) {
    for (const auto& s : m.GetAllProxyStatus()) {
      if (s.Name == name) return s.Phase;
    }
    // Tells a name the manager does not list from a proxy in some phase.
    return "absent";
  }

  // Has to stand before send_ch_, whose initialiser uses it; members are built in this order and
  // destroyed in reverse, so the context goes last.
  asio::io_context ioc_;
  test::LogCapture log_;
  std::shared_ptr<SendQueue> send_ch_ = std::make_shared<SendQueue>(ioc_, kSendQueueCapacity);
  WrapperSettings settings_;
  Result<void> next_run_result_;
  std::map<std::string, std::shared_ptr<FakeProxy>> proxies_;
};

}  // namespace kyr::engine::proxy
