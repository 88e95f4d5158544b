// The reverse proxies towards the OAuth2 proxy servers of auth providers, one per provider
// name, shared by every router of the process.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "common/result.h"
#include "endpoint/http/handler.h"

namespace kyr::endpoint::router {

class OAuth2Store {
 public:
  // The proxy of `provider` towards `server`: the one made for an earlier endpoint or router
  // when the provider's server is the same, else a new one that takes its place. Fails when
  // `server` is not an absolute URL.
  Result<http::HandlerPtr> Get(const std::string& provider, const std::string& server);

 private:
  struct Entry {
    std::string server;
    http::HandlerPtr proxy;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace kyr::endpoint::router
