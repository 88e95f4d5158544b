// The user's plan with its limits, the balance, and the two together as the console sends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/time_format.h"
#include "console/custom_map.h"
#include "console/json_fields.h"

namespace kyr::console {

// The plan of users who are not logged in.
inline constexpr const char* kUnregisteredPlanName = "unregistered";

struct Allow {
  bool E2EEncryption = false;
  bool CustomDomain = false;
};
template <typename V>
void VisitFields(Allow& r, V& v) {
  v("e2eEncryption", r.E2EEncryption);
  v("customDomain", r.CustomDomain);
}

struct Limit {
  std::string Data;             // byte quantity, "10GiB"
  std::string TimeoutDuration;  // publish session length, "2h"
  std::int64_t Connection = 0;
  std::int64_t AliveConnection = 0;
  std::int64_t Request = 0;
  std::int64_t Agent = 0;
  std::int64_t Domain = 0;
  std::int64_t Endpoint = 0;
  std::int64_t AuthProvider = 0;
  std::string Bandwidth;        // tunnel bandwidth notation, "512KB"

  std::int64_t GetDataLimit() const;
  // Two hours when the text is empty or is not a duration.
  std::chrono::nanoseconds GetTimeoutDuration() const;
};
template <typename V>
void VisitFields(Limit& r, V& v) {
  v("data", r.Data);
  v("timeoutDuration", r.TimeoutDuration);
  v("connection", r.Connection);
  v("aliveConnection", r.AliveConnection);
  v("request", r.Request);
  v("agent", r.Agent);
  v("domain", r.Domain);
  v("endpoint", r.Endpoint);
  v("authProvider", r.AuthProvider);
  v("bandwidth", r.Bandwidth);
}

struct Plan {
  bool Enabled = false;
  bool Public = false;
  std::string Name;
  std::string Description;
  std::int64_t Weight = 0;
  std::int64_t ValidityDays = 0;
  std::int64_t Price = 0;
  console::Allow Allow;
  Limit Limits;
  bool AutoRenewal = false;
  common::Time CreatedOn;
  CustomStringMap Labels;
};
template <typename V>
void VisitFields(Plan& r, V& v) {
  v("enabled", r.Enabled);
  v("public", r.Public);
  v("name", r.Name);
  v("description", r.Description);
  v("weight", r.Weight);
  v("validityDays", r.ValidityDays);
  v("price", r.Price);
  v("allow", r.Allow);
  v("limits", r.Limits);
  v("autoRenewal", r.AutoRenewal);
  v("createdOn", r.CreatedOn);
  v("labels", r.Labels);
}

struct Balance {
  std::uint64_t Revision = 0;
  std::string Email;
  std::string PlanName;
  std::string SubscriptionID;
  std::string PreviousSubscriptionID;
  common::Time ValidTill;
  std::int64_t DataBalance = 0;
  std::int64_t ExtraDataBalance = 0;

  // True while the paid period lasts.
  bool IsValid() const { return ValidTill > common::Time::Now(); }
};
template <typename V>
void VisitFields(Balance& r, V& v) {
  v("revision", r.Revision);
  v("email", r.Email);
  v("planName", r.PlanName);
  v("subscriptionId", r.SubscriptionID);
  v("previousSubscriptionId", r.PreviousSubscriptionID);
  v("validTill", r.ValidTill, kOmitEmpty);
  v("dataBalance", r.DataBalance);
  v("extraDataBalance", r.ExtraDataBalance);
}

struct PlanAndBalance {
  console::Plan Plan;
  console::Balance Balance;
};
template <typename V>
void VisitFields(PlanAndBalance& r, V& v) {
  v("plan", r.Plan);
  v("balance", r.Balance);
}

}  // namespace kyr::console
