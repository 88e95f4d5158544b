// Stands in for an endpoint whose authentication provider is missing or unusable, so the
// endpoint is never served unprotected.
#pragma once

#include <string>

#include "endpoint/http/handler.h"

namespace kyr::endpoint::auth {

// Answers every request with 500 and
// "Problem with authentication handler, name:<provider>, problem:<problem>".
http::HandlerPtr MiddlewareAuthHandlerNotAvailable(std::string provider, std::string problem);

}  // namespace kyr::endpoint::auth
