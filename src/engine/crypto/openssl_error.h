// The text of OpenSSL's last error, for the failures of the stream ciphers.
#pragma once

#include "common/result.h"

namespace kyr::engine::crypto {

// "<what>: <OpenSSL's text>", or "<what>: failed" when OpenSSL recorded nothing.
Error OpenSslError(const char* what);

}  // namespace kyr::engine::crypto
