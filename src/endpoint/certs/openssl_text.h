// Error texts from the system and from OpenSSL, in the lower-case style of our messages.
#pragma once

#include <string>

namespace kyr::endpoint::certs {

// strerror's text with a lower-case first letter ("no such file or directory").
std::string SystemErrorText(int error);
// The reason of OpenSSL's first queued error ("header too long"); clears the queue.
std::string OpenSslReason();

}  // namespace kyr::endpoint::certs
