/*
 * Turns each answered request into one JSON line, built by the calling thread and written under a
 * lock so that lines from several threads do not mix.
 */
#include "devserver/request_log.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "devserver/console_service.h"

namespace kyr::devserver {

RequestLogger MakeRequestLogger(std::ostream& out) {
  // Shared, so copies of the returned logger use the same lock; the stream is held by reference
  // and must outlive them.
  auto mutex = std::make_shared<std::mutex>();
  return [&out, mutex](const HttpRequest& request, const HttpReply& reply) {
    nlohmann::json line = {{"method", request.method},
                           {"target", request.target},
                           {"status", reply.status},
                           {"contentType", request.Header("content-type")},
                           {"accept", request.Header("accept")},
                           {"cookie", request.Header("cookie")},
                           {"body", request.body},
                           {"auth", ConsoleService::DescribeAuth(request)}};
    // JSON answers (records, balances after reports) are logged too; downloads are not.
    if (reply.content_type == "application/json" && reply.body.size() <= 64 * 1024) {
      // Parses without exceptions: a body that is not valid JSON is left out and the line is still
      // written.
      auto answer = nlohmann::json::parse(reply.body, nullptr, false);
      if (!answer.is_discarded()) line["reply"] = std::move(answer);
    }
    std::lock_guard lock(*mutex);
    // Request bytes may not be UTF-8, on which dump would otherwise throw.
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  };
}

}  // namespace kyr::devserver
