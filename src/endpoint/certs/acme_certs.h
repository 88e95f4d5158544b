// The certificates an ACME issuance makes and receives: the TLS-ALPN-01 answer, the request to
// finalize an order with, and the checks on the chain the authority sends back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"
#include "endpoint/certs/certified_key.h"

namespace kyr::endpoint::certs {

// The TLS-ALPN-01 answer (RFC 8737) for `name`: a self-signed certificate for that one name
// whose critical acmeIdentifier extension holds the SHA-256 digest of `key_authorization`.
Result<CertifiedKey> NewChallengeCertificate(const std::string& name, const std::string& key_authorization);

// A certificate signing request (DER) for `name` alone, signed with `key`.
Result<std::string> NewCertificateRequest(const std::string& name, EVP_PKEY* key);

// Checks what the authority issued before it is served or stored: a PEM chain whose first
// certificate belongs to `key`, names `name` and is valid at `now`. Errors: those of
// ParseCertificates and NewCertifiedKey, "acme: certificate is not valid for %q" and
// "acme: certificate for %q is expired or not yet valid".
Result<CertifiedKey> VerifyIssuedChain(std::string_view pem, const std::string& name, KeyPtr key,
                                       std::chrono::system_clock::time_point now);

// `text` in double quotes.
std::string Quoted(std::string_view text);

}  // namespace kyr::endpoint::certs
