/*
 * Gives the base addresses of the hosted services, reading the environment on each call and
 * keeping nothing between calls.
 */
#include "console/service_urls.h"

#include <cstdlib>

#include "kyr/build_settings.h"

namespace kyr::console {
namespace {

std::string fromEnv(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset. Slashes are stripped from the fallback too, so a path can
  // be joined with one "/".
  std::string text = (value != nullptr && *value != '\0') ? value : fallback;
  while (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

std::string ConsoleBaseUrl() { return fromEnv("KELOWAY_CONSOLE_URL", settings::kConsoleUrl); }
std::string DownloadBaseUrl() { return fromEnv("KELOWAY_DOWNLOAD_URL", settings::kDownloadUrl); }
std::string BaseDomain() { return fromEnv("KELOWAY_BASE_DOMAIN", settings::kBaseDomain); }
std::string GeoBaseUrl() { return fromEnv("KELOWAY_GEO_URL", settings::kGeoUrl); }

}  // namespace kyr::console
