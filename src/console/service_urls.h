// Where the hosted services are: build-time defaults that the environment may override
// (staging, self-hosting, hermetic tests).
#pragma once

#include <string>

namespace kyr::console {

// KELOWAY_CONSOLE_URL, else the build's console origin (no trailing slash).
std::string ConsoleBaseUrl();
// KELOWAY_DOWNLOAD_URL, else the build's download origin.
std::string DownloadBaseUrl();
// KELOWAY_BASE_DOMAIN, else the build's public base domain.
std::string BaseDomain();
// KELOWAY_GEO_URL, else the build's geolocation service.
std::string GeoBaseUrl();

}  // namespace kyr::console
