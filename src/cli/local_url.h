// The local URL that `publish` serves: the argument trimmed and checked before anything is
// asked of the console.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kyr::cli {

struct LocalUrl {
  std::string address;         // the argument without surrounding white space
  std::string scheme;          // lower case
  std::string host_and_port;   // the bridge's target of a "tcp" URL
};

// Fails with the line to print: "error on parsing local url, error:..." for text that is not
// a URL, "invalid local address" for a URL without a scheme or without both host and path
// ("localhost:8080" reads as the scheme "localhost" with an opaque rest), and
// "invalid local address, ..." for URLs that could never be served: an unsupported scheme, a
// port outside 1..65535, or a file URL whose path does not exist.
Result<LocalUrl> CheckLocalUrl(std::string_view argument);

}  // namespace kyr::cli
