// The OAuth 2.0 client-credentials grant: one blocking token request per call. Run it
// away from I/O threads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/result.h"

namespace kyr::engine::auth {

struct ClientCredentialsConfig {
  std::string client_id;
  std::string client_secret;
  std::string token_url;
  std::vector<std::string> scopes;
  std::map<std::string, std::string> endpoint_params;
};

class ClientCredentials {
 public:
  explicit ClientCredentials(ClientCredentialsConfig config) : config_(std::move(config)) {}

  // A fresh access token. The client authenticates with HTTP basic credentials and, when
  // the endpoint refuses those, once more with the credentials in the form.
  Result<std::string> Token() const;

 private:
  struct Response {
    long status = 0;
    std::string body;
  };
  Result<Response> post(bool credentials_in_form) const;

  ClientCredentialsConfig config_;
};

}  // namespace kyr::engine::auth
