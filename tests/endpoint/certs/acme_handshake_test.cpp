// Handshakes that ACME mode refuses before any authority is asked.
#include <gtest/gtest.h>

#include "endpoint/certs/acme_tls_config.h"
#include "support/temp_dir.h"
#include "tls_harness.h"

namespace kyr::endpoint::certs {
namespace {

// When `raw` is set, `server_name` and `protocols` are not used. An empty `error` marks a name
// that passes the allow-list and so fails later, at the authority.
struct RefusalCase {
  const char* name;
  std::string server_name;
  std::vector<std::string> protocols;
  std::string raw;  // sent instead of a TLS handshake when set
  std::string error;
};

const RefusalCase kRefusals[] = {
    {"NoServerName", "", {"h2"}, "", "acme: missing server name"},
    {"NameOutsideTheAllowList", "other.kyr.test", {"h2"}, "", "acme: host \"other.kyr.test\" is not on the allow-list"},
    // A configured name that is not a DNS name never reaches the certificate files.
    {"NameThatIsAPath", "../b.kyr.test", {"h2"}, "", "acme: host \"../b.kyr.test\" is not on the allow-list"},
    {"NameInOtherCase", "A.KYR.TEST.", {"h2"}, "", ""},  // allowed: asks the authority, which is down
    {"ChallengeWithoutValidation", "a.kyr.test", {"acme-tls/1"}, "",
     "acme: no challenge certificate for \"a.kyr.test\""},
    {"PlainHttp", "", {}, "GET / HTTP/1.1\r\nHost: a.kyr.test\r\n\r\n", "tls: no client hello: http request"},
};

class AcmeRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AcmeRefusalTest, HandshakeFails) {
  const auto& c = GetParam();
  kyr::test::TempDir cache;
  AcmeSettings settings;
  settings.cache_dir = cache.Path().string();
  // The path-like name is listed on purpose: it must be refused even though the settings allow it.
  settings.hosts = {"a.kyr.test", "b.kyr.test", "../b.kyr.test"};
  // Nothing is expected to listen on port 1, so a handshake that gets as far as the authority
  // gives itself away with a `Get` error in place of the refusal text.
  settings.client.directory_url = "http://127.0.0.1:1/dir";
  test::AgentListener listener;
  listener.Use(NewAcmeTLSConfig(std::move(settings)));

  if (c.raw.empty()) {
    auto seen = test::Probe(listener.Port(), {.server_name = c.server_name, .protocols = c.protocols});
    // Holds for the allowed name as well, since no certificate can be obtained for it.
    EXPECT_FALSE(seen.ok);
  } else {
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), listener.Port()});
    // The bytes go out on a bare TCP connection, so the listener sees them where a ClientHello
    // should be.
    asio::write(socket, asio::buffer(c.raw));
    char byte;
    boost::system::error_code ec;
    // End of stream or a reset sets `ec`; a single byte of answer would leave it clear and fail
    // the check.
    socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "closed without an answer";
  }
  auto errors = listener.WaitForErrors();
  // Fatal, because `errors[0]` is read next; it also demands that one handshake gives one error.
  ASSERT_EQ(errors.size(), 1u);
  if (c.error.empty()) {
    // What follows the URL depends on how the connect failed, so only the start is compared.
    EXPECT_TRUE(errors[0].starts_with("Get \"http://127.0.0.1:1/dir\": ")) << errors[0];
  } else {
    EXPECT_EQ(errors[0], c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, AcmeRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kyr::endpoint::certs
