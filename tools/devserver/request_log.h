// One JSON line per answered request on standard error, for people and for tests:
// {"method":..,"target":..,"status":..,"contentType":..,"accept":..,"cookie":..,"body":..,"auth":{..},
//  "reply":{..}}   (the answer, when it is JSON)
// The token of the agent-auth header is never written, only whether it was set.
#pragma once

#include <ostream>

#include "devserver/https_server.h"

namespace kyr::devserver {

RequestLogger MakeRequestLogger(std::ostream& out);

}  // namespace kyr::devserver
