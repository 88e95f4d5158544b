/*
 * Feeds CheckLocalUrl a table of arguments it must accept and a table it must refuse. An accepted
 * argument comes back as address, scheme and host_and_port; a refused one comes back as an error
 * whose text is compared.
 */
#include "cli/local_url.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kyr::cli {
namespace {

TEST(CheckLocalUrl, AcceptsWhatCanBeServed) {
  kyr::test::TempDir dir;  // file:// of a directory that exists
  struct Case {
    std::string argument;
    std::string address;
    std::string scheme;
    std::string host_and_port;
  };
  for (const Case& c : std::vector<Case>{
           {"http://localhost:8080", "http://localhost:8080", "http", "localhost:8080"},
           {"  http://localhost:8080 \t\n", "http://localhost:8080", "http", "localhost:8080"},
           {"HTTPS://192.168.0.21:8443/app", "HTTPS://192.168.0.21:8443/app", "https", "192.168.0.21:8443"},
           {"http://[::1]:3000", "http://[::1]:3000", "http", "[::1]:3000"},
           {"http://localhost:", "http://localhost:", "http", "localhost:"},
           {"tcp://127.0.0.1:22", "tcp://127.0.0.1:22", "tcp", "127.0.0.1:22"},
           {"file://" + dir.Path().string(), "file://" + dir.Path().string(), "file", ""},
       }) {
    auto local = CheckLocalUrl(c.argument);
    // Stops the test at the first refusal, since the fields below can be read only from a success.
    ASSERT_TRUE(local) << c.argument << ": " << local.error().Text();
    EXPECT_EQ(local->address, c.address);
    EXPECT_EQ(local->scheme, c.scheme);
    EXPECT_EQ(local->host_and_port, c.host_and_port);
  }
}

TEST(CheckLocalUrl, RefusesMalformedAndUnservableUrls) {
  struct Case {
    std::string argument;
    std::string error;
  };
  // A missing scheme or host gives the short message. Ports are limited to 1 through 65535, so 0
  // and 65536 are both refused, and 99999999999, too big for 32 bits, gets the same message. An
  // empty port is refused for tcp though http accepts it.
  for (const Case& c : std::vector<Case>{
           {"localhost:8080", "invalid local address"},
           {"http://", "invalid local address"},
           {"http://?x=1", "invalid local address"},
           {"/var/www", "invalid local address"},
           {"", "invalid local address"},
           {"http://local host", "error on parsing local url, error:parse \"http://local host\": "},
           {"http://x/%zz", "error on parsing local url, error:parse \"http://x/%zz\": "},
           {"ftp://x", "invalid local address, unsupported scheme \"ftp\" (use http, https, file or tcp)"},
           {"http://localhost:65536", "invalid local address, port out of range: 65536"},
           {"tcp://127.0.0.1:0", "invalid local address, port out of range: 0"},
           {"tcp://127.0.0.1", "invalid local address, a tcp address needs a port: tcp://127.0.0.1"},
           {"tcp://127.0.0.1:", "invalid local address, a tcp address needs a port: tcp://127.0.0.1:"},
           {"http://localhost:99999999999", "invalid local address, port out of range: 99999999999"},
           {"file:///no/such/dir-kyr", "invalid local address, no such directory: /no/such/dir-kyr"},
       }) {
    auto local = CheckLocalUrl(c.argument);
    ASSERT_FALSE(local) << c.argument;
    // Expected texts that end in ": " are only the start of the message; the parser's own reason
    // follows and is not pinned.
    EXPECT_TRUE(local.error().Text().starts_with(c.error)) << c.argument << ": " << local.error().Text();
    // The other messages must match to the last character, so anything added after them fails the
    // test.
    if (!c.error.ends_with(": ")) {
      EXPECT_EQ(local.error().Text(), c.error) << c.argument;
    }
  }
}

}  // namespace
}  // namespace kyr::cli
