// This build's own version record and the download server's version file.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "console/json_fields.h"

namespace kyr::console {

struct ClientVersion {
  std::string Version;
  std::string GitCommit;
  std::string BuildDate;
  std::string Platform;
  std::string Arch;
};
template <typename V>
void VisitFields(ClientVersion& r, V& v) {
  v("version", r.Version);
  v("gitCommit", r.GitCommit);
  v("buildDate", r.BuildDate);
  v("platform", r.Platform);
  v("arch", r.Arch);
}
// The YAML keys differ from the JSON ones.
nlohmann::ordered_json ClientVersionYamlValue(const ClientVersion& version);

// The record of the running build.
ClientVersion CurrentClientVersion();

// The version file ("version", "git_sha"); only the commit decides on an update.
struct VersionData {
  std::string Version;
  std::string GitSha;
};

}  // namespace kyr::console
