/*
 * Runs a Dante SOCKS5 server on a free loopback port for tests, with username login against a
 * system account. The constructor checks the requirements, prepares the account, writes the
 * configuration and starts the server, in that order. A step that fails leaves its reason in
 * error_ and ends the setup there.
 */
#include "support/dante_fixture.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>

namespace kyr::test {

const char* DanteFixture::User() { return "kyrsockstest"; }
const char* DanteFixture::Password() { return "kyr-socks-test-pw"; }

// An empty string means that the fixture can run; the root check comes first because it needs no
// shell.
std::string DanteFixture::SkipReason() {
  if (::geteuid() != 0) return "dante checks SOCKS5 passwords against system accounts; creating one needs root";
  if (RunCommand("command -v danted >/dev/null 2>&1") != 0) return "danted is not installed (scripts/setup installs it)";
  return {};
}

DanteFixture::DanteFixture() {
  if (!SkipReason().empty()) {
    error_ = SkipReason();
    return;
  }
  // The second lookup covers a useradd that failed because another process had just created the
  // account.
  if (::getpwnam(User()) == nullptr &&
      RunCommand(std::string("useradd -M -s /usr/sbin/nologin ") + User() + " 2>/dev/null") != 0 &&
      ::getpwnam(User()) == nullptr) {
    error_ = "cannot create the test user";
    return;
  }
  // Set on each run, so an account left from earlier gets the expected password as well.
  if (RunCommand(std::string("echo '") + User() + ":" + Password() + "' | chpasswd") != 0) {
    error_ = "cannot set the test user's password";
    return;
  }

  const auto conf = dir_.Path() / "danted.conf";
  const auto log = dir_.Path() / "danted.log";
  port_ = FreeLoopbackPort();
  // The temporary stream is closed at the end of this statement, so danted finds a complete file.
  std::ofstream(conf) << "logoutput: " << log.string() << "\n"
                      << "internal: 127.0.0.1 port = " << port_ << "\n"
                      << "external: 127.0.0.1\n"
                      << "socksmethod: username\n"
                      << "user.privileged: root\n"
                      << "user.unprivileged: nobody\n"
                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                      // Tunnels only to loopback: tests never reach anything else.
                      << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"danted", "-f", conf.string(), "-N", "1"}, dir_.Path() / "danted.out");
  if (!WaitForLoopbackPort(port_, *process_)) {
    error_ = "danted did not start: " + LogTail(log) + LogTail(dir_.Path() / "danted.out");
  }
}

// Stops the server before any member is destroyed, so its directory still exists while it shuts
// down.
DanteFixture::~DanteFixture() { process_.reset(); }

}  // namespace kyr::test
