/*
 * Sends one blocking HTTP request through libcurl and returns the final response or an error. Each
 * client owns a share handle, and ExecuteJson attaches a new easy handle to it for every request,
 * so cookies, DNS results, TLS sessions and connections can carry over between calls. While
 * curl_easy_perform runs, the callbacks collect the status line, headers and body in an Exchange
 * on the caller's stack. Afterwards the headers and body move into the ResponseConfig, and the
 * status line remains for the text of a status error.
 */
#include "console/json_http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "common/http_text.h"
#include "common/wire_json.h"

namespace kyr::console {
namespace {

// libcurl's global set-up is not thread-safe; do it once before the first handle.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  std::string status_line;
  std::map<std::string, std::string> headers;
  std::string body;
};

// libcurl calls this as data arrives, maybe many times for one response, so the pieces are
// appended. Returning anything other than the size received would abort the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

// Runs once for each header line, the status line and the closing blank line included. The data
// has no terminating null, so its length comes from size and count.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue) replaces the previous one.
    exchange->status_line = std::string(line);
    exchange->headers.clear();
    exchange->body.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so a value may hold colons itself. The closing blank line
    // has none and is ignored.
    std::string name = common::CanonicalHeaderKey(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // emplace does nothing if the name is present, so of two Set-Cookie lines the first is kept;
    // the cookie engine reads them on its own.
    exchange->headers.emplace(std::move(name), std::string(value));
  }
  return size * count;
}

// "HTTP/1.1 401 Unauthorized" -> "401 Unauthorized"; HTTP/2 has no phrase, so use the
// standard one.
std::string statusText(const std::string& status_line, long code) {
  // For "HTTP/1.1 401 Unauthorized" the spaces are at 8 and 12, so the phrase starts at 13. A line
  // that ends after the code falls through to StatusReason.
  auto first = status_line.find(' ');
  if (first != std::string::npos) {
    auto second = status_line.find(' ', first + 1);
    if (second != std::string::npos && second + 1 < status_line.size())
      return std::to_string(code) + " " + status_line.substr(second + 1);
  }
  std::string reason = StatusReason(code);
  return reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason;
}

}  // namespace

// State common to a client's requests. libcurl keeps a pointer to it for the lock callbacks, so it
// must stay at one address, which the client's unique_ptr ensures.
struct JsonHttpClient::Shared {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // There is one mutex for each kind of shared data; read and write access both take it
  // exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

  Shared() {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  // libcurl refuses to free a share that an easy handle still uses, so no request may be running.
  // The mutexes outlive this call, since members are destroyed after the destructor body.
  ~Shared() { curl_share_cleanup(handle); }
};

std::shared_ptr<JsonHttpClient> JsonHttpClient::GetClient(bool insecure, std::chrono::milliseconds timeout) {
  globalInit();
  // The constructor is private, so make_shared cannot be used. Each call gives a client with its
  // own cookies and connections; to share them, pass the pointer on.
  return std::shared_ptr<JsonHttpClient>(new JsonHttpClient(insecure, timeout));
}

JsonHttpClient::JsonHttpClient(bool insecure, std::chrono::milliseconds timeout)
    : insecure_(insecure),
      timeout_(timeout.count() > 0 ? timeout : std::chrono::seconds(30)),
      shared_(std::make_unique<Shared>()) {}

// Defined here, where Shared is complete, as unique_ptr needs for its deletion.
JsonHttpClient::~JsonHttpClient() = default;

void ApplyTrustSettings(void* handle, bool insecure) {
  CURL* curl = static_cast<CURL*>(handle);
  if (insecure) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    return;
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
}

std::string MethodTitle(const std::string& method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out += c;
  }
  return out;
}

std::string StatusReason(long code) {
  static const std::map<long, const char*> kReasons = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {409, "Conflict"},
      {410, "Gone"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kReasons.find(code);
  return it == kReasons.end() ? "" : it->second;
}

Result<ResponseConfig> JsonHttpClient::ExecuteJson(const std::string& url, const std::string& method,
                                                   const std::map<std::string, std::string>& headers,
                                                   const std::optional<QueryParams>& query,
                                                   const std::optional<nlohmann::ordered_json>& body,
                                                   long expected_status) {
  // Merge the query into the URL's own, re-encoded with sorted keys.
  std::string full_url = url;
  if (query) {
    std::string base = url, fragment, existing;
    // The fragment is cut first, as a '?' after '#' belongs to it. "/p?b=2#top" splits into "/p",
    // "b=2" and "#top"; adding a=1 gives "/p?a=1&b=2#top".
    if (auto hash = base.find('#'); hash != std::string::npos) {
      fragment = base.substr(hash);
      base.resize(hash);
    }
    if (auto mark = base.find('?'); mark != std::string::npos) {
      existing = base.substr(mark + 1);
      base.resize(mark);
    }
    auto values = common::ParseQuery(existing);
    if (!values) return Fail(values.error().Wrap("parse \"" + url + "\": "));
    // Values are added to those the URL already has for a key, not put in their place.
    for (const auto& [key, value] : *query) (*values)[key].push_back(value);
    std::string encoded = common::EncodeQuery(*values);
    full_url = base + (encoded.empty() ? "" : "?" + encoded) + fragment;
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail("http client: cannot create a request");
  CURL* h = curl.get();

  std::string payload;
  bool has_body = method != "GET" && body.has_value();
  if (has_body) payload = common::DumpWireJson(*body) + "\n";

  curl_slist* header_list = nullptr;
  if (has_body) header_list = curl_slist_append(header_list, "Content-Type: application/json");
  header_list = curl_slist_append(header_list, "Accept: application/json");
  for (const auto& [name, value] : headers)
    header_list = curl_slist_append(header_list, (common::CanonicalHeaderKey(name) + ": " + value).c_str());
  // The guard takes the finished list, since an append may return a new head. The list must live
  // until the transfer ends because libcurl does not copy it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(header_list, &curl_slist_free_all);

  Exchange exchange;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->handle);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded from disk
  // Keeps libcurl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "keloway-agent");
  ApplyTrustSettings(h, insecure_);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (has_body) {
      // libcurl reads the payload where it lies, so it must stay unchanged until the transfer
      // ends. The explicit size spares a search for a terminating null.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    }
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The buffer started as zeros, so a first byte still zero means libcurl left no detail and its
    // general text is used.
    std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    // Only a timeout carries an error code, so callers can tell it from other transport failures.
    std::error_code code = rc == CURLE_OPERATION_TIMEDOUT ? std::make_error_code(std::errc::timed_out)
                                                           : std::error_code{};
    return Fail(MethodTitle(method) + " \"" + full_url + "\": " + reason, code);
  }

  ResponseConfig response;
  response.Method = method;
  response.URL = full_url;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.StatusCode);
  response.Headers = std::move(exchange.headers);
  response.Body = std::move(exchange.body);

  // An HTTP error such as 404 is a completed transfer to libcurl, so it gets this far and is
  // judged here.
  if (expected_status <= 0 || expected_status == response.StatusCode) return response;
  return Fail("failed with status code. [status: " + statusText(exchange.status_line, response.StatusCode) +
              ", statusCode: " + std::to_string(response.StatusCode) + ", body: " + response.Body + "]");
}

}  // namespace kyr::console
