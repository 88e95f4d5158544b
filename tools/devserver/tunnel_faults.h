// Switches that make the tunnel server misbehave on purpose, for fault tests. They start from
// the command line and can be changed while running through the scenario file's "tunnel"
// member:
//
//   "tunnel": {"refuseLogin": "text",                 // every login refused with this text
//              "refuseProxies": {"web": "text"},       // NewProxy of these names refused ("*" = all)
//              "ignoreNewProxy": true,                 // NewProxy never answered
//              "noPong": true,                         // Ping never answered
//              "dropControl": 1}                       // each new value drops every control connection
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"
#include "devserver/polling_thread.h"
#include "devserver/scenario.h"

namespace kyr::devserver {

struct TunnelFaults {
  std::string refuse_login;
  std::map<std::string, std::string> refuse_proxies;
  bool ignore_new_proxy = false;
  bool no_pong = false;
  std::int64_t drop_control = 0;

  // The refusal text for a proxy name, empty when it is accepted.
  std::string ProxyRefusal(const std::string& name) const;
  // These switches with the members present in `overrides` replaced.
  Result<TunnelFaults> With(const nlohmann::json& overrides) const;
};

// The switches in force; read by the server's connections, written by the scenario watcher.
class FaultSwitches {
 public:
  explicit FaultSwitches(TunnelFaults initial) : current_(std::move(initial)) {}
  TunnelFaults Get() const;
  void Set(TunnelFaults faults);

 private:
  mutable std::mutex mu_;
  TunnelFaults current_;
};

// Polls the scenario file on a thread of its own (file reads stay off the I/O threads) and
// applies its "tunnel" member over `base`; calls `on_drop` when "dropControl" changes.
class FaultWatcher {
 public:
  FaultWatcher(ScenarioFile& scenario, TunnelFaults base, FaultSwitches& switches, std::function<void()> on_drop);
  ~FaultWatcher();
  FaultWatcher(const FaultWatcher&) = delete;
  FaultWatcher& operator=(const FaultWatcher&) = delete;

  // One poll; the thread calls it every 100 ms, and tests may call it too.
  void Poll();

 private:
  ScenarioFile& scenario_;
  const TunnelFaults base_;
  FaultSwitches& switches_;
  std::function<void()> on_drop_;
  std::mutex poll_mu_;
  std::int64_t last_drop_ = 0;
  std::unique_ptr<PollingThread> thread_;  // last: stopped before the members it reads
};

}  // namespace kyr::devserver
