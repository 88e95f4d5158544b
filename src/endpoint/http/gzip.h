// Response compression: a middleware that gzips bodies for clients that accept it.
#pragma once

#include <cstddef>

#include "endpoint/http/handler.h"

namespace kyr::endpoint::http {

struct GzipOptions {
  // Bodies shorter than this go out as they are: compressing them saves too little.
  std::size_t min_size = 1400;
  int level = -1;  // zlib's default level
};

// Compresses the response when the request accepts gzip and the body reaches `min_size`;
// adds "Vary: Accept-Encoding" to every response. Responses that already carry a
// Content-Encoding or a Content-Range, HEAD answers, bodiless statuses and upgrades pass as
// they are. A Flush before the size is known sends the body uncompressed, so streamed
// responses are never held back.
HandlerPtr Gzip(HandlerPtr next, GzipOptions options = {});
Middleware GzipMiddleware(GzipOptions options = {});

// Whether an Accept-Encoding value admits gzip (a "q=0" weight refuses it).
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace kyr::endpoint::http
