/*
 * Writes a squid configuration for one of three access modes (Basic credentials, Negotiate, or
 * open to localhost), starts squid on it and waits until its port accepts connections. The
 * configuration, password file and logs share one temporary directory. A failure is left in error_
 * instead of being thrown, and a failed password hash ends the constructor before squid is
 * started.
 */
#include "support/squid_fixture.h"

#include <unistd.h>

#include <fstream>

namespace kyr::test {
namespace {

constexpr const char* kNcsaHelper = "/usr/lib/squid/basic_ncsa_auth";

}  // namespace

SquidFixture::SquidFixture(SquidOptions options) {
  namespace fs = std::filesystem;
  // Squid started by root drops to its own user, which must reach the files here.
  fs::permissions(dir_.Path(), fs::perms::all);
  const fs::path conf = dir_.Path() / "squid.conf";
  const fs::path log = dir_.Path() / "squid.log";
  port_ = FreeLoopbackPort();

  std::ofstream out(conf);
  out << "http_port 127.0.0.1:" << port_ << "\n"
      << "visible_hostname localhost\n"
      << "pid_filename none\n"
      << "cache_log " << (dir_.Path() / "cache.log").string() << "\n"
      << "access_log none\n"
      << "cache deny all\n"
      << "cache_mem 8 MB\n"
      << "shutdown_lifetime 0 seconds\n";
  // A user takes precedence: when both user and ntlm are set, only Basic authentication is
  // configured.
  if (options.user) {
    const fs::path passwd = dir_.Path() / "passwd";
    std::string hash_cmd = "openssl passwd -apr1 '" + options.password + "' > " + (dir_.Path() / "hash").string();
    if (RunCommand(hash_cmd) != 0) {
      error_ = "openssl passwd failed";
      return;
    }
    std::ifstream hash_in(dir_.Path() / "hash");
    std::string hash;
    std::getline(hash_in, hash);
    std::ofstream(passwd) << *options.user << ":" << hash << "\n";
    // Squid's helper may run as another user, so the password file is made readable to everyone.
    fs::permissions(passwd, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    out << "auth_param basic program " << kNcsaHelper << " " << passwd.string() << "\n"
        << "auth_param basic realm kyr-test\n"
        << "acl authed proxy_auth REQUIRED\n"
        << "http_access allow authed\n";
  } else if (options.ntlm) {
    out << "auth_param negotiate program /usr/lib/squid/negotiate_wrapper_auth --ntlm /usr/lib/squid/ntlm_fake_auth"
           " --kerberos /usr/lib/squid/negotiate_kerberos_auth\n"
        << "acl authed proxy_auth REQUIRED\n"
        << "http_access allow authed\n";
  } else {
    out << "http_access allow localhost\n";
  }
  // Squid applies the first http_access rule that matches, so this refuses only what the allow
  // line above did not admit.
  out << "http_access deny all\n";
  // Closing flushes the buffered text, without which squid could read an incomplete configuration.
  out.close();

  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"squid", "-N", "-f", conf.string()}, log);
  if (!WaitForLoopbackPort(port_, *process_)) {
    error_ = "squid did not start: " + LogTail(log) + LogTail(dir_.Path() / "cache.log");
  }
}

// Squid is stopped while the directory holding its files still exists.
SquidFixture::~SquidFixture() { process_.reset(); }

}  // namespace kyr::test
