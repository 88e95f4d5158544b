// Certificate pins for a browser under test: the test CA's certificates cannot be added to
// Chromium's store without NSS tools, so each one a test will meet is checked here against the
// CA and handed to Chromium as a public-key pin (--ignore-certificate-errors-spki-list).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace kyr::test {

// Connects to the TLS server on the loopback `port` asking for `host`, checks the certificate
// it presents against `ca_file` and `host`, and gives the base64 SHA-256 of its public key.
Result<std::string> VerifiedSpkiPin(std::uint16_t port, const std::string& host, const std::filesystem::path& ca_file);

}  // namespace kyr::test
