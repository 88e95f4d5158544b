/*
 * Performs one blocking HTTP exchange at a time over a reusable libcurl handle. Do resets the
 * handle, sets every option again and runs the transfer, during which curl calls onHeader and
 * onBody to fill the response on Do's stack. The status is read once the transfer has succeeded.
 * An HTTP error status still comes back as a response, so callers check it themselves; a failed
 * Result means the transfer itself did not complete.
 */
#include "endpoint/certs/acme_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

#include "common/build_info.h"
#include "console/json_http_client.h"

namespace kyr::endpoint::certs {
namespace {

// Answers of an ACME authority are small (JSON objects, a certificate chain); more is not one.
constexpr std::size_t kMaxBody = 1024 * 1024;

void initCurlOnce() {
  static std::once_flag once;
  // call_once makes concurrent constructors wait until curl's global setup is done, which has to
  // precede the first handle.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl delivers the body in pieces, so the limit applies to the running total: with 1,048,000
// bytes held, a piece of 1,000 would pass 1,048,576 and is refused.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* response = static_cast<AcmeHttpResponse*>(user);
  if (response->body.size() + size * n > kMaxBody) return 0;  // curl then fails the request
  response->body.append(data, size * n);
  return size * n;
}

// Gets one header line per call, status line included: "Replay-Nonce: abc" is stored as
// "replay-nonce" with the value "abc". Lines without a colon, such as the blank one that ends the
// headers, are skipped.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* response = static_cast<AcmeHttpResponse*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    response->headers.clear();  // an interim answer (100 Continue) is not this one
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // emplace leaves an existing entry alone, so a repeated header keeps its first value.
    response->headers.emplace(std::move(name), std::string(value));
  }
  return size * n;
}

}  // namespace

std::string AcmeHttpResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

AcmeHttp::AcmeHttp(AcmeHttpSettings settings) : settings_(std::move(settings)) {
  initCurlOnce();
  curl_ = curl_easy_init();
}

AcmeHttp::~AcmeHttp() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Result<AcmeHttpResponse> AcmeHttp::Do(const std::string& method, const std::string& url, const std::string& body,
                                      const std::string& accept) {
  auto* c = static_cast<CURL*>(curl_);
  // curl_easy_init may have failed in the constructor, which cannot report it; each request does
  // so instead.
  if (c == nullptr) return Fail("http client could not be created");
  // The handle keeps its connection between requests; everything else starts afresh.
  curl_easy_reset(c);
  AcmeHttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  if (method == "POST") headers = curl_slist_append(headers, "Content-Type: application/jose+json");
  headers = curl_slist_append(headers, ("Accept: " + (accept.empty() ? std::string("application/json") : accept)).c_str());
  // An empty value removes the header, so curl does not hold back a larger POST body waiting for
  // 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  // curl does not copy the list, so it must outlive the transfer; this frees it on every return
  // path.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  const std::string agent = std::string("keloway-agent/") + kBuildVersion;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Keeps curl from using signals for its timeouts, which does not suit a process with many
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
  console::ApplyTrustSettings(c, false);
  // Comes after the shared trust settings so that a configured file has the last word on CAINFO.
  if (!settings_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.ca_file.c_str());
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps the pointer without copying; the explicit size below spares it from looking for a
    // terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The buffer holds curl's detailed message when there is one; otherwise the generic text for
    // the code is used.
    std::string reason = error[0] != '\0' ? error : curl_easy_strerror(rc);
    return Fail(console::MethodTitle(method) + " \"" + url + "\": " + reason);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace kyr::endpoint::certs
