/*
 * Computes the fault switches in force and hands them from the watcher to the server's
 * connections. Each poll lays the scenario's overrides over the unchanging base, never over the
 * previous result, so a member deleted from the scenario falls back to its base value.
 * FaultSwitches passes whole copies under its lock, so readers see one consistent set.
 */
#include "devserver/tunnel_faults.h"

#include <chrono>

namespace kyr::devserver {

std::string TunnelFaults::ProxyRefusal(const std::string& name) const {
  // An entry for the exact name wins over "*".
  if (auto it = refuse_proxies.find(name); it != refuse_proxies.end()) return it->second;
  if (auto it = refuse_proxies.find("*"); it != refuse_proxies.end()) return it->second;
  return "";
}

Result<TunnelFaults> TunnelFaults::With(const nlohmann::json& overrides) const {
  TunnelFaults out = *this;
  if (overrides.is_null()) return out;
  if (!overrides.is_object()) return Fail("tunnel switches: not an object");
  try {
    if (overrides.contains("refuseLogin")) out.refuse_login = overrides["refuseLogin"].get<std::string>();
    if (overrides.contains("refuseProxies")) {
      // Replaces the whole map; base entries are not merged in.
      out.refuse_proxies = overrides["refuseProxies"].get<std::map<std::string, std::string>>();
    }
    if (overrides.contains("ignoreNewProxy")) out.ignore_new_proxy = overrides["ignoreNewProxy"].get<bool>();
    if (overrides.contains("noPong")) out.no_pong = overrides["noPong"].get<bool>();
    if (overrides.contains("dropControl")) out.drop_control = overrides["dropControl"].get<std::int64_t>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("tunnel switches: ") + e.what());
  }
  return out;
}

TunnelFaults FaultSwitches::Get() const {
  std::lock_guard lock(mu_);
  return current_;
}

void FaultSwitches::Set(TunnelFaults faults) {
  std::lock_guard lock(mu_);
  current_ = std::move(faults);
}

FaultWatcher::FaultWatcher(ScenarioFile& scenario, TunnelFaults base, FaultSwitches& switches,
                           std::function<void()> on_drop)
    : scenario_(scenario), base_(std::move(base)), switches_(switches), on_drop_(std::move(on_drop)),
      last_drop_(base_.drop_control) {
  // The first poll runs before the constructor returns, so the scenario is already applied by
  // then; on_drop may be called this early too.
  Poll();
  thread_ = std::make_unique<PollingThread>(std::chrono::milliseconds(100), [this] { Poll(); });
}

FaultWatcher::~FaultWatcher() = default;

void FaultWatcher::Poll() {
  std::lock_guard lock(poll_mu_);
  // A scenario that does not parse keeps the switches in force.
  auto faults = base_.With(scenario_.Get("tunnel"));
  if (!faults) return;
  switches_.Set(*faults);
  // A change in either direction counts: with base 0, setting 1 drops once, and removing the
  // member returns to 0 and drops again. The new switches are set first, so reconnecting clients
  // meet them.
  if (faults->drop_control != last_drop_) {
    last_drop_ = faults->drop_control;
    if (on_drop_) on_drop_();
  }
}

}  // namespace kyr::devserver
