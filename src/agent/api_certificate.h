// The certificate of the agent API listener: self-signed, made anew at every start.
#pragma once

#include "common/result.h"
#include "endpoint/certs/certified_key.h"

namespace kyr::agent {

// A new RSA 2048 key and a self-signed X.509 v3 certificate for it (SHA-256): serial number
// the creation time in Unix seconds; subject and issuer CN and O the public base domain, OU
// "Keloway Agent", C "IN"; valid from now until the same instant ten years later; the build's
// fixed subject key identifier word; key usage digital signature, key encipherment and
// certificate signing; extended key usage server authentication; a certificate authority; no
// alternative names. Key generation takes a while: call it off the I/O threads.
Result<endpoint::certs::CertifiedKey> GenX509KeyPair();

}  // namespace kyr::agent
