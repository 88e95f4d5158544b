// Traffic metering: counts request and response bytes, and the bytes of connections taken over
// for upgrades, into the usage statistics.
#pragma once

#include "endpoint/http/handler.h"
#include "usage/statistics.h"

namespace kyr::endpoint::middleware {

// Wraps the server's writer: successful body writes count outbound; a taken-over connection
// counts its reads inbound and its writes outbound.
class ResponseModifier final : public http::WrappedResponseWriter {
 public:
  ResponseModifier(http::ResponseWriter& w, usage::Statistics& statistics)
      : WrappedResponseWriter(w), statistics_(statistics) {}

  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override;
  asio::awaitable<Result<engine::ConnPtr>> Hijack() override;

 private:
  usage::Statistics& statistics_;
};

// Counts a request body by its declared length (a chunked body adds nothing) and the response
// through a ResponseModifier. As the outermost layer it sees responses after compression.
http::HandlerPtr MiddlewareMeasureTraffic(http::HandlerPtr next, usage::Statistics& statistics);

}  // namespace kyr::endpoint::middleware
