// A real ACME authority on loopback: Debian's pebble, with pebble-challtestsrv as its DNS
// server answering every name with 127.0.0.1, so that it validates TLS-ALPN-01 challenges
// against a listener of the test on `tls_port`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kyr::test {

struct PebbleOptions {
  // The loopback port pebble connects to for TLS-ALPN-01 validations.
  std::uint16_t tls_port = 0;
  // Share of good nonces that pebble rejects as bad: clients must retry (RFC 8555 6.5).
  int nonce_reject_percent = 5;
};

// Starts pebble without its random validation delays and stops it when destroyed. Error() is
// empty when it runs.
class PebbleFixture {
 public:
  explicit PebbleFixture(PebbleOptions options);
  ~PebbleFixture();

  const std::string& Error() const { return error_; }
  std::string DirectoryUrl() const { return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir"; }
  // Roots that pebble's own HTTPS listener is issued by.
  std::string ApiCaFile() const { return (dir_.Path() / "api-ca.crt").string(); }
  // The root pebble issues certificates under (it makes a new one at every start).
  std::string IssuerRootFile() const { return (dir_.Path() / "issuer-root.pem").string(); }

 private:
  TempDir dir_;
  std::uint16_t acme_port_ = 0;
  std::unique_ptr<ChildProcess> dns_;
  std::unique_ptr<ChildProcess> pebble_;
  std::string error_;
};

}  // namespace kyr::test
