// The TLS configuration of ACME mode: certificates chosen per handshake by the client's server
// name and obtained from the authority on demand, with the authority's TLS-ALPN-01 validation
// answered on the same listener.
#pragma once

#include <string>
#include <vector>

#include "endpoint/certs/cert_manager.h"
#include "endpoint/certs/tls_server_config.h"

namespace kyr::endpoint::certs {

// The application protocols offered, in order of preference.
inline constexpr const char* kAcmeProtocols[] = {"h2", "http/1.1", "acme-tls/1"};
inline constexpr const char* kAcmeTlsProtocol = "acme-tls/1";

// A configuration for the names in `hosts`, registering with `email` at the authority of
// `directory_url` (empty: the default authority) and keeping the account and certificates in
// `cert_dir`. Failures show per handshake, never here.
TLSServerConfigPtr GetAcmeTLSConfig(const std::string& email, const std::string& cert_dir,
                                    const std::string& directory_url, const std::vector<std::string>& hosts);

// The same with every setting at hand.
TLSServerConfigPtr NewAcmeTLSConfig(AcmeSettings settings);

// The protocol a handshake agrees on for a client offering `offered`: the first of
// kAcmeProtocols the client offers; empty when it offers none or none of them.
std::string SelectProtocol(const std::vector<std::string>& offered);

}  // namespace kyr::endpoint::certs
