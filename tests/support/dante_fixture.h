// A real dante SOCKS5 server on a free loopback port that asks for a user name and password.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kyr::test {

// Dante checks user names against the system's accounts, so the fixture needs a local user;
// it creates a dedicated one (without a home or a login shell) and so must run as root.
class DanteFixture {
 public:
  // Empty when the fixture can run here; otherwise why not, for GTEST_SKIP.
  static std::string SkipReason();

  DanteFixture();
  ~DanteFixture();

  const std::string& Error() const { return error_; }
  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  static const char* User();
  static const char* Password();

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  std::string error_;
};

}  // namespace kyr::test
