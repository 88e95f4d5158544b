// Certificates from files: the pair the user placed in the certificate directory, or else a
// self-signed pair that the agent generates once and keeps beside it.
#pragma once

#include <string>

#include "common/result.h"
#include "endpoint/certs/tls_server_config.h"

namespace kyr::endpoint::certs {

// The certificate name used when none is given: the service's public base domain.
std::string DefaultCertName();

// The TLS configuration of files mode for `cert_name` (or the default name when empty) in
// `cert_dir`: "<name>.crt" with "<name>.key" when both are regular files, else the generated
// pair "<name>_generated.crt" with "<name>_generated.key", generated first when missing,
// expired or not a matching pair. Offers no application protocols, so clients speak HTTP/1.1.
// Reads files and may generate a key: call it off the I/O threads.
Result<TLSServerConfigPtr> GetSslTLSConfig(const std::string& cert_dir, const std::string& cert_name);

// Generates the self-signed pair for `cert_name` (or the default name) into `cert_dir`,
// creating the directory and replacing any earlier pair.
Result<void> GenerateSSLCert(const std::string& cert_dir, const std::string& cert_name);

}  // namespace kyr::endpoint::certs
