// The HTTPS exchanges of the ACME client, through libcurl. Requests block: run them on the
// blocking pool, never on an I/O thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "common/result.h"

namespace kyr::endpoint::certs {

struct AcmeHttpSettings {
  // Roots trusted for the authority's certificate (a PEM file); empty means the system's, or
  // those that SSL_CERT_FILE and SSL_CERT_DIR name.
  std::string ca_file;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct AcmeHttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case name -> first value
  std::string body;

  // The header's value, empty when it is absent.
  std::string Header(const std::string& lower_name) const;
};

// One connection to the authority, kept open across the requests of one issuance. Not for
// concurrent use.
class AcmeHttp {
 public:
  explicit AcmeHttp(AcmeHttpSettings settings);
  ~AcmeHttp();
  AcmeHttp(const AcmeHttp&) = delete;
  AcmeHttp& operator=(const AcmeHttp&) = delete;

  // `method` is "GET", "HEAD" or "POST"; a POST sends `body` as "application/jose+json".
  // Fails only when no answer arrived: "<Method> \"<url>\": <reason>".
  Result<AcmeHttpResponse> Do(const std::string& method, const std::string& url, const std::string& body = "",
                              const std::string& accept = "");

 private:
  AcmeHttpSettings settings_;
  void* curl_;
};

}  // namespace kyr::endpoint::certs
