#include "endpoint/auth/curl_exchange.h"

#include <curl/curl.h>

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/blocking_call.h"

namespace kyr::endpoint::auth {
namespace {

// OAuth2 proxies are process-wide and outlive any one router, so the pool that serves them
// does too. It is never destroyed: a request hanging at exit must not block the exit.
asio::thread_pool& blockingPool() {
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* response = static_cast<std::pair<CurlResponse*, bool>*>(user);
  if (!response->second) response->first->body.append(data, size * n);
  return size * n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* response = static_cast<CurlResponse*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue or a redirect): earlier headers are not this answer's.
    response->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

Result<CurlResponse> PerformCurl(const CurlRequest& request) {
  initCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail("http client could not be created");
  CurlResponse response;
  std::pair<CurlResponse*, bool> body_sink{&response, request.discard_body};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // Keeps curl from adding headers the caller did not ask for.
  headers = curl_slist_append(headers, "Expect:");
  bool has_accept = std::ranges::any_of(request.headers, [](const auto& h) { return boost::beast::iequals(h.first, "Accept"); });
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body_sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = error[0] != '\0' ? error : curl_easy_strerror(rc);
    return Fail("Get \"" + request.url + "\": " + text);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<unsigned>(status);
  return response;
}

asio::awaitable<Result<CurlResponse>> PerformCurlOffIoThread(const CurlRequest& request) {
  // The pool task owns its copy of the request: the caller's frame may be gone by the time
  // the task lets go of it.
  auto run = [shared = std::make_shared<const CurlRequest>(request)] { return PerformCurl(*shared); };
  co_return co_await RunBlocking(blockingPool(), std::move(run));
}

}  // namespace kyr::endpoint::auth
