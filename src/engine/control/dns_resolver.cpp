/*
 * Resolves host names through one chosen DNS server with c-ares. LookupHost answers IP texts
 * itself and sends other names to blockingLookup on the resolver's single thread, so look-ups
 * there take turns. That function drives c-ares with select until onAddrInfo has filled a
 * LookupState, then turns the state into addresses or an error.
 */
#include "engine/control/dns_resolver.h"

#include <ares.h>
#include <netdb.h>
#include <sys/select.h>

#include <arpa/inet.h>
#include <mutex>

namespace kyr::engine::control {
namespace {

// Lives in blockingLookup's frame and is filled through a raw pointer, so it must outlast the
// channel.
struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

void onAddrInfo(void* arg, int status, int, ares_addrinfo* result) {
  auto* state = static_cast<LookupState*>(arg);
  state->done = true;
  state->status = status;
  // A failed look-up brings no result, so there is nothing to walk or free.
  if (!result) return;
  for (auto* node = result->nodes; node; node = node->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (node->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    } else if (node->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
      inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    } else {
      // Other address families have no text form here and are skipped.
      continue;
    }
    state->addresses.emplace_back(text);
  }
  ares_freeaddrinfo(result);
}

// Runs on the resolver's own thread: a whole c-ares look-up, waiting on its sockets.
asio::awaitable<Result<std::vector<std::string>>> blockingLookup(std::string server, std::string host) {
  // ares_library_init is not thread-safe, and several resolvers may have threads of their own.
  static std::once_flag init;
  std::call_once(init, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  ares_channel channel = nullptr;
  ares_options options{};
  char lookups[] = "b";  // the chosen server only, not the hosts file
  options.lookups = lookups;
  if (int rc = ares_init_options(&channel, &options, ARES_OPT_LOOKUPS); rc != ARES_SUCCESS) {
    co_return Fail("lookup " + host + ": " + ares_strerror(rc));
  }
  if (int rc = ares_set_servers_ports_csv(channel, server.c_str()); rc != ARES_SUCCESS) {
    ares_destroy(channel);
    co_return Fail("lookup " + host + " on " + server + ": " + ares_strerror(rc));
  }
  LookupState state;
  ares_addrinfo_hints hints{};
  // Asks for both IPv4 and IPv6 addresses.
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, onAddrInfo, &state);
  while (!state.done) {
    fd_set readers;
    fd_set writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    int nfds = ares_fds(channel, &readers, &writers);
    // No sockets left to wait on. If the callback has not run yet, ares_destroy runs it with an
    // error status.
    if (nfds == 0) break;
    timeval tv{};
    timeval* wait = ares_timeout(channel, nullptr, &tv);
    ::select(nfds, &readers, &writers, nullptr, wait);
    // Also called when select timed out, since this is where c-ares handles retries and expired
    // queries.
    ares_process(channel, &readers, &writers);
  }
  ares_destroy(channel);  // completes a look-up still pending, so `state` is final here
  if (state.status != ARES_SUCCESS) co_return Fail("lookup " + host + " on " + server + ": " + ares_strerror(state.status));
  // Makes sure a successful result holds at least one address.
  if (state.addresses.empty()) co_return Fail("lookup " + host + " on " + server + ": no such host");
  co_return std::move(state.addresses);
}

}  // namespace

DnsResolver::DnsResolver(std::string server) : server_(std::move(server)) {}

// Blocks until a running look-up has ended.
DnsResolver::~DnsResolver() { blocking_.join(); }

asio::awaitable<Result<std::vector<std::string>>> DnsResolver::LookupHost(std::string host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<std::string>{host};
  co_return co_await asio::co_spawn(blocking_.get_executor(), blockingLookup(server_, std::move(host)),
                                    asio::use_awaitable);
}

std::string DnsServerAddress(std::string server) {
  if (server.find(':') == std::string::npos) server += ":53";
  return server;
}

}  // namespace kyr::engine::control
