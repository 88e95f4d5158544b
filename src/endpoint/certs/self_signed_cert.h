// The self-signed certificate that files mode generates when the user supplied none.
#pragma once

#include <openssl/x509.h>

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

// Adds the extension `nid` written in OpenSSL's configuration form ("critical,CA:FALSE") to a
// certificate that signs itself; false when OpenSSL refuses it.
bool AddSelfSignedExtension(X509* cert, int nid, const char* value);

}  // namespace kyr::endpoint::certs
