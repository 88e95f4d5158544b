// The HTTP client that all console and download requests share: one libcurl share handle
// (cookies, connections, TLS sessions) behind a blocking request call. Requests block; run
// them off the I/O threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"

namespace kyr::console {

struct ResponseConfig {
  std::string Method;
  std::string URL;
  long StatusCode = 0;
  std::map<std::string, std::string> Headers;  // canonical name -> first value
  std::string Body;
};

// The query of one request; values are already in their text form.
using QueryParams = std::map<std::string, std::string>;

class JsonHttpClient {
 public:
  // `timeout` bounds each whole request (connection, redirects, body); zero or negative
  // means 30 seconds. `insecure` turns certificate verification off.
  static std::shared_ptr<JsonHttpClient> GetClient(bool insecure, std::chrono::milliseconds timeout);

  ~JsonHttpClient();
  JsonHttpClient(const JsonHttpClient&) = delete;
  JsonHttpClient& operator=(const JsonHttpClient&) = delete;

  // Sends `body` as JSON (plus a line feed) unless the method is GET or there is none,
  // merges `query` into the URL's query (keys sorted), and fails unless the status equals
  // `expected_status` (any status when that is zero or negative).
  Result<ResponseConfig> ExecuteJson(const std::string& url, const std::string& method,
                                     const std::map<std::string, std::string>& headers,
                                     const std::optional<QueryParams>& query,
                                     const std::optional<nlohmann::ordered_json>& body, long expected_status);

 private:
  struct Shared;
  JsonHttpClient(bool insecure, std::chrono::milliseconds timeout);

  bool insecure_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Shared> shared_;
};

// Applies the TLS trust settings every client of ours uses: the system roots, or the file
// named by SSL_CERT_FILE (and the directory in SSL_CERT_DIR) when set. `curl` is a CURL*.
void ApplyTrustSettings(void* curl, bool insecure);

// "Get", "Post": the method as it leads a transport error text.
std::string MethodTitle(const std::string& method);

// The reason phrase of a status code ("Unauthorized"), empty when unknown.
std::string StatusReason(long code);

}  // namespace kyr::console
