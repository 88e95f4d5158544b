// The self-signed certificate that files mode generates when the user supplied none.
#pragma once

#include <string>

#include "common/result.h"
#include "endpoint/certs/certified_key.h"

namespace kyr::endpoint::certs {

// A new RSA 2048 key and an X.509 v3 certificate for it, signed with itself (SHA-256): serial
// a random number below 2^128, subject and issuer only the organisation `organisation`, valid
// for 365 days from now, key usage digital signature and key encipherment, extended key usage
// server authentication, not a certificate authority. Key generation takes a while: call it
// off the I/O threads.
Result<CertifiedKey> NewSelfSignedCertificate(const std::string& organisation);

}  // namespace kyr::endpoint::certs
