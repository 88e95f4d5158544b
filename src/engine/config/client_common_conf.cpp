/*
 * Supplies the client's default settings, derives the log destination kind and checks the result.
 * Complete has to run again whenever LogFile changes, since LogWay does not follow by itself;
 * Validate changes no settings and stops at the first error.
 */
#include "engine/config/client_common_conf.h"

#include <cstdlib>
#include <filesystem>

namespace kyr::engine::config {

ClientCommonConf GetDefaultClientConf() {
  ClientCommonConf c;
  c.AuthenticationMethod = "token";
  c.ServerAddr = "0.0.0.0";
  c.ServerPort = 7000;
  c.DialServerTimeout = 10;
  c.DialServerKeepAlive = 7200;
  // getenv returns null when the variable is unset, and a std::string cannot be built from null.
  const char* proxy = std::getenv("http_proxy");
  c.HTTPProxy = proxy != nullptr ? proxy : "";
  c.LogFile = "console";
  c.LogWay = "console";
  c.LogLevel = "info";
  c.LogMaxDays = 3;
  c.AdminAddr = "127.0.0.1";
  c.PoolCount = 1;
  c.TCPMux = true;
  c.TCPMuxKeepaliveInterval = 60;
  c.LoginFailExit = true;
  c.Protocol = "tcp";
  c.HeartbeatInterval = 30;
  c.HeartbeatTimeout = 90;
  c.UDPPacketSize = 1500;
  return c;
}

// The match is exact, so an empty LogFile also gives "file".
void ClientCommonConf::Complete() { LogWay = LogFile == "console" ? "console" : "file"; }

Result<void> ClientCommonConf::Validate(std::ostream& out) const {
  // A zero or negative value on either side skips this comparison. A timeout of 90 with an
  // interval of 30 passes, as do equal values; 20 with 30 fails.
  if (HeartbeatTimeout > 0 && HeartbeatInterval > 0 && HeartbeatTimeout < HeartbeatInterval) {
    return Fail("invalid heartbeat_timeout, heartbeat_timeout is less than heartbeat_interval");
  }
  if (!TLSEnable) {
    if (!TLSCertFile.empty()) out << "WARNING! tls_cert_file is invalid when tls_enable is false\n";
    if (!TLSKeyFile.empty()) out << "WARNING! tls_key_file is invalid when tls_enable is false\n";
    if (!TLSTrustedCaFile.empty()) out << "WARNING! tls_trusted_ca_file is invalid when tls_enable is false\n";
  }
  if (Protocol != "tcp" && Protocol != "kcp" && Protocol != "websocket") return Fail("invalid protocol");
  for (const std::string& file : IncludeConfigFiles) {
    std::filesystem::path dir = std::filesystem::path(file).parent_path();
    // A bare file name has an empty parent path, which stands for the current directory.
    if (dir.empty()) dir = ".";
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
    if (ec) return Fail("include: parse directory of " + file + " failed: " + ec.message());
    // Only the directory has to exist, so a missing file inside it passes. A failed lookup also
    // returns false and is reported the same way.
    if (!std::filesystem::exists(absolute, ec)) return Fail("include: directory of " + file + " not exist");
  }
  return {};
}

}  // namespace kyr::engine::config
