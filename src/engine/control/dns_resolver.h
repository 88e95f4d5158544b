// Host name look-ups sent over UDP to one chosen DNS server instead of the system's resolver.
#pragma once

#include <string>
#include <vector>

#include "common/asio.h"
#include "common/result.h"

namespace kyr::engine::control {

class DnsResolver {
 public:
  // `server` is "ip:port" ("[ipv6]:port" for IPv6).
  explicit DnsResolver(std::string server);
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  const std::string& Server() const { return server_; }
  // The addresses of `host` as IP texts; an IP text is given back as it is, without a query.
  asio::awaitable<Result<std::vector<std::string>>> LookupHost(std::string host);

 private:
  std::string server_;
  // c-ares is driven in blocking mode here, away from the I/O threads.
  asio::thread_pool blocking_{1};
};

// "host" becomes "host:53"; a text that already holds a colon is kept.
std::string DnsServerAddress(std::string server);

}  // namespace kyr::engine::control
