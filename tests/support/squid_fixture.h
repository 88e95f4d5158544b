// A real squid HTTP proxy on a free loopback port, for tests of CONNECT tunnelling.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kyr::test {

struct SquidOptions {
  // With a user, every request needs Basic credentials for it (checked by basic_ncsa_auth
  // against an htpasswd file); without, the proxy is open to loopback clients.
  std::optional<std::string> user;
  std::string password;
  // Instead: Negotiate authentication whose NTLM messages go to ntlm_fake_auth, which accepts
  // any user with well-formed messages (the Kerberos side has no keytab and is never used).
  bool ntlm = false;
};

// Starts squid in the foreground and stops it when destroyed. Error() is empty when it runs.
class SquidFixture {
 public:
  explicit SquidFixture(SquidOptions options = {});
  ~SquidFixture();

  const std::string& Error() const { return error_; }
  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  std::string error_;
};

}  // namespace kyr::test
