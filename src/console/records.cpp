// Operations of the console records.
#include "common/byte_units.h"
#include "common/duration.h"
#include "console/agent.h"
#include "console/plan.h"
#include "console/server.h"
#include "console/service_urls.h"
#include "console/version.h"
#include "common/build_info.h"
#include "kyr/build_settings.h"

namespace kyr::console {

std::string Endpoint::GetFullDomain() const {
  // "@" is the DNS notation for the zone itself, so like an empty label it adds nothing: "app"
  // under "example.org" gives "app.example.org", "@" gives "example.org".
  if (Wan.SubDomain.empty() || Wan.SubDomain == "@") return Wan.Domain;
  return Wan.SubDomain + "." + Wan.Domain;
}

// BaseDomain reads the environment on each call, so the address follows KELOWAY_BASE_DOMAIN at
// that moment.
std::string ServerConfig::GetAddress() const { return Worker + "." + BaseDomain(); }

std::int64_t Limit::GetDataLimit() const { return common::GetBytes(Data); }

std::chrono::nanoseconds Limit::GetTimeoutDuration() const {
  auto parsed = common::ParseDuration(TimeoutDuration);
  return parsed ? *parsed : std::chrono::hours(2);
}

std::string Server::GetServerAddress() const { return Worker + "." + BaseDomain(); }

std::string Server::GetFreeDomain(const std::string& name) const {
  return name + ".free-tier." + Worker + "." + BaseDomain();
}

nlohmann::ordered_json ZoneYamlValue(const Zone& zone) {
  // The record is encoded first so that the time and the labels take their JSON form. The two keys
  // read from it below must match those in Zone's VisitFields; a wrong key would yield null
  // without an error.
  nlohmann::ordered_json json = ToJsonValue(zone);
  return {{"name", zone.Name},
          {"description", zone.Description},
          {"enabled", zone.Enabled},
          {"public", zone.Public},
          {"createdon", json["createdOn"]},
          {"labels", json["labels"]}};
}

nlohmann::ordered_json ClientVersionYamlValue(const ClientVersion& version) {
  return {{"version", version.Version},
          {"git_commit", version.GitCommit},
          {"build_date", version.BuildDate},
          {"platform", version.Platform},
          {"arch", version.Arch}};
}

ClientVersion CurrentClientVersion() {
  // Filled by position, so the order must follow ClientVersion's members.
  return ClientVersion{kBuildVersion, kBuildGitCommit, kBuildDate, settings::kPlatform, settings::kArch};
}

}  // namespace kyr::console
