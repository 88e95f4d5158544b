/*
 * Answers three independent questions about the host: its public location over HTTP, its outgoing
 * address from the routing table, and its identifier from a file. The lookups share no state and
 * can be called in any order. Each returns its failure as a Result instead of throwing one of its
 * own, and where a system call failed the errno value travels along with the readable text. Text
 * from outside is checked or escaped before it is used in a result or message.
 */
#include "agent/host_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "console/json_fields.h"
#include "console/json_http_client.h"
#include "console/service_urls.h"

namespace kyr::agent {
namespace {

// System error texts in the lower-case style of our other messages.
std::string errnoText(int error) {
  // Copied at once, since strerror may reuse its buffer on a later call. Only the first letter is
  // lowered: "Permission denied" becomes "permission denied".
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A double-quoted text with quotes, backslashes and non-printable bytes escaped, so a broken
// identifier file shows exactly what it holds.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte >= 0x7f) {
      // Two hex digits, high half first: byte 0x1b has halves 1 and 11 and is written \x1b. UTF-8
      // text is escaped byte by byte, because its bytes beyond ASCII are all 0x80 or above.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Owns one descriptor and closes it on whichever return path is taken. Copying is disabled because
// two owners would close the same number twice, possibly hitting a descriptor opened in between.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<GeoLocationAPIResponse> GetLocation(std::chrono::milliseconds timeout) {
  auto client = console::JsonHttpClient::GetClient(false, timeout);
  // Error statuses often still carry the JSON description, so any status is decoded.
  auto response = client->ExecuteJson(console::GeoBaseUrl() + "/json", "GET", {}, std::nullopt, std::nullopt, 0);
  if (!response) return Fail(response.error());
  // An error status whose body is valid JSON without an "ip" member therefore succeeds with an
  // empty IP, so success alone does not promise an address.
  return console::FromJsonText<GeoLocationAPIResponse>(response->Body);
}

Result<std::string> GetOutboundIP(const std::string& remote_ip, std::uint16_t port) {
  // A colon can only occur in an IPv6 address, which needs brackets to keep its own colons apart
  // from the port's. The text serves error messages only.
  const std::string target = remote_ip.find(':') == std::string::npos ? remote_ip + ":" + std::to_string(port)
                                                                       : "[" + remote_ip + "]:" + std::to_string(port);
  const std::string prefix = "dial udp " + target + ": ";

  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  // Both pointers view the same zeroed storage. The parse that succeeds decides which view is
  // filled in, and the family and length must match it for connect to accept the address.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&remote);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&remote);
  if (inet_pton(AF_INET, remote_ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    remote_len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, remote_ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    remote_len = sizeof(sockaddr_in6);
  } else {
    // Only numeric addresses are taken; a host name ends up here, as no name lookup is made.
    return Fail(prefix + "invalid IP address");
  }

  SocketGuard socket(::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return Fail(prefix + "socket: " + errnoText(errno), {errno, std::generic_category()});
  // Connecting a datagram socket sends nothing; it only makes the system choose the route.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), remote_len) != 0)
    return Fail(prefix + "connect: " + errnoText(errno), {errno, std::generic_category()});

  // After the connect, the socket's own name holds the source address the route selected. The port
  // in it is ignored.
  sockaddr_storage local{};
  socklen_t local_len = sizeof(local);
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return Fail(prefix + "getsockname: " + errnoText(errno), {errno, std::generic_category()});

  // Sized for the longer IPv6 form, so it holds either family. The address sits at a different
  // offset in each structure, hence the choice by family.
  char text[INET6_ADDRSTRLEN] = {};
  const void* address = local.ss_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&local)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr);
  if (inet_ntop(local.ss_family, address, text, sizeof(text)) == nullptr)
    return Fail(prefix + errnoText(errno), {errno, std::generic_category()});
  return std::string(text);
}

Result<std::string> GetHostID(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path.string() + ": " + errnoText(errno), {errno, std::generic_category()});
  std::stringstream content;
  content << in.rdbuf();
  // An empty file does not fail here: inserting nothing marks `content` as failed, not `in`, and
  // the length check below then rejects the empty text.
  if (in.bad()) return Fail("read " + path.string() + ": " + errnoText(errno), {errno, std::generic_category()});

  std::string raw = content.str();
  // A view into `raw`, which must stay alive and unchanged while `id` is used. Only trailing white
  // space, such as the final newline, is cut; leading blanks count towards the length and make the
  // identifier invalid.
  std::string_view id = raw;
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);

  // Upper-case digits pass too, since the output loop lowers them.
  bool valid = id.size() == 32;
  for (char c : id) valid = valid && std::isxdigit(static_cast<unsigned char>(c));
  if (!valid) return Fail("HostID incorrect: " + quoted(id) + "\n");

  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The dash goes in before the digit at that index, so "0123456789ab..." starts
    // "01234567-89ab-"; 32 digits and 4 dashes make 36 characters.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(id[i])));
  }
  return out;
}

}  // namespace kyr::agent
