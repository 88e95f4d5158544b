# Build-time settings, compiled into one generated header (kyr/build_settings.h).
set(KYR_CONSOLE_URL "https://api.keloway.net" CACHE STRING "console base URL")
set(KYR_DOWNLOAD_URL "https://download.keloway.net" CACHE STRING "download base URL")
set(KYR_BASE_DOMAIN "keloway.net" CACHE STRING "public base domain")
set(KYR_GEO_URL "https://ipinfo.io" CACHE STRING "geolocation service")
set(KYR_STREAM_KEY_SALT "kyr" CACHE STRING "stream encryption salt")
set(KYR_AGENT_AUTH_HEADER_KEY "KelowayAgentAuthHeaderKey2026xyz" CACHE STRING "agent-auth header AES-256 key (32 bytes)")
set(KYR_OTP_TIME_OFFSET_SECONDS 25 CACHE STRING "one-time code time offset")
set(KYR_OTP_SECRET_STEP_SECONDS 86400 CACHE STRING "one-time code secret step")
set(KYR_OTP_PERIOD_SECONDS 30 CACHE STRING "one-time code period")
set(KYR_OTP_DIGITS 6 CACHE STRING "one-time code digits")
set(KYR_OTP_HASH "SHA1" CACHE STRING "one-time code hash")
set(KYR_AGENT_API_SKI "KelowayAPI" CACHE STRING "agent-API certificate subject key identifier (10 bytes)")
set(KYR_PLATFORM "linux" CACHE STRING "build target operating system")
set(KYR_ARCH "amd64" CACHE STRING "build target architecture")

string(LENGTH "${KYR_AGENT_AUTH_HEADER_KEY}" _kyr_key_len)
if(NOT _kyr_key_len EQUAL 32)
  message(FATAL_ERROR "KYR_AGENT_AUTH_HEADER_KEY must be 32 bytes")
endif()

set(KYR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in ${KYR_GENERATED_DIR}/kyr/build_settings.h @ONLY)

# The commit and build date are refreshed at build time whenever HEAD moves, so `version`
# always names the commit it was built from without recompiling anything else.
add_custom_target(kyr_build_info_gen
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${KYR_GENERATED_DIR}/build_info.cpp
    -DVERSION=${PROJECT_VERSION}
    -P ${CMAKE_SOURCE_DIR}/cmake/build_info.cmake
  BYPRODUCTS ${KYR_GENERATED_DIR}/build_info.cpp
  COMMENT "")
