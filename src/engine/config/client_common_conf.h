// The tunnel client's connection settings: the server, transport, authentication, logging
// and the heartbeat rhythm.
#pragma once

#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"

namespace kyr::engine::config {

using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;

// The authentication block: which method, and which messages besides the login carry a key.
struct BaseConfig {
  std::string AuthenticationMethod;
  bool AuthenticateHeartBeats = false;
  bool AuthenticateNewWorkConns = false;
};

struct OidcClientConfig {
  std::string OidcClientID;
  std::string OidcClientSecret;
  std::string OidcAudience;
  std::string OidcTokenEndpointURL;
  StringMap OidcAdditionalEndpointParams;
};

struct TokenConfig {
  std::string Token;
};

struct ClientConfig : BaseConfig, OidcClientConfig, TokenConfig {};

struct ClientCommonConf : ClientConfig {
  std::string ServerAddr;
  int ServerPort = 0;
  std::int64_t DialServerTimeout = 0;    // seconds
  std::int64_t DialServerKeepAlive = 0;  // seconds
  std::string ConnectServerLocalIP;
  std::string HTTPProxy;
  std::string LogFile;
  std::string LogWay;
  std::string LogLevel;
  std::int64_t LogMaxDays = 0;
  bool DisableLogColor = false;
  std::string AdminAddr;
  int AdminPort = 0;
  std::string AdminUser;
  std::string AdminPwd;
  std::string AssetsDir;
  int PoolCount = 0;
  bool TCPMux = false;
  std::int64_t TCPMuxKeepaliveInterval = 0;  // seconds
  std::string User;
  std::string DNSServer;
  bool LoginFailExit = false;
  StringList Start;
  std::string Protocol;
  bool TLSEnable = false;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSTrustedCaFile;
  std::string TLSServerName;
  bool DisableCustomTLSFirstByte = false;
  std::int64_t HeartbeatInterval = 0;  // seconds
  std::int64_t HeartbeatTimeout = 0;   // seconds
  StringMap Metas;
  std::int64_t UDPPacketSize = 0;
  StringList IncludeConfigFiles;
  bool PprofEnable = false;

  // Derives LogWay from LogFile.
  void Complete();
  // The first inconsistency found, if any. Settings that are merely ignored (TLS files
  // without TLS) are reported as warning lines on `out` and do not fail.
  Result<void> Validate(std::ostream& out = std::cout) const;
};

// The defaults; reads the http_proxy environment variable on every call.
ClientCommonConf GetDefaultClientConf();

}  // namespace kyr::engine::config
