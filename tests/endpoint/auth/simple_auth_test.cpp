// Basic authentication, the shared token and the stand-in for a broken provider.
#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "common/base_encoding.h"
#include "endpoint/auth/auth_token.h"
#include "endpoint/auth/basic_auth.h"
#include "endpoint/auth/not_available.h"

namespace kyr::endpoint::auth {
namespace {

using SimpleAuthTest = AuthFixture;

// Each case sends one request through the middleware and looks at both ends: the answer the client
// gets, and seen_, the request that reached the handler behind it. A refusal must leave seen_
// empty, so a 401 sent after the handler had already run would fail too.
TEST_F(SimpleAuthTest, BasicAuthentication) {
  auto basic = MiddlewareBasicAuthentication("ann", "pw", Lan());
  struct Case {
    const char* name;
    // Raw header lines, each with its own CRLF, so a case can also send none.
    std::string headers;
    bool admitted;
  } cases[] = {
      {"right", "Authorization: Basic " + common::Base64Encode("ann:pw") + "\r\n", true},
      {"scheme in any case", "authorization: bAsIc " + common::Base64Encode("ann:pw") + "\r\n", true},
      {"wrong password", "Authorization: Basic " + common::Base64Encode("ann:px") + "\r\n", false},
      {"wrong user", "Authorization: Basic " + common::Base64Encode("bob:pw") + "\r\n", false},
      {"no credentials", "", false},
      {"not base64", "Authorization: Basic ###\r\n", false},
      {"other scheme", "Authorization: Bearer " + common::Base64Encode("ann:pw") + "\r\n", false},
  };
  for (const auto& c : cases) {
    // Without the reset, a request admitted by an earlier case would hide that this one never
    // arrived.
    seen_.reset();
    auto r = Get(basic, "/", c.headers);
    if (c.admitted) {
      EXPECT_EQ(r.status, 200u) << c.name;
      ASSERT_TRUE(seen_.has_value()) << c.name;
      // The password is for the middleware alone, so the field is gone from the request passed on.
      EXPECT_FALSE(seen_->Has("Authorization")) << c.name;
    } else {
      EXPECT_EQ(r.status, 401u) << c.name;
      // A 401 has to carry this challenge, which is what makes a browser ask for a name and
      // password.
      EXPECT_EQ(r.Field("WWW-Authenticate"), R"(Basic realm="Enter username and password")") << c.name;
      EXPECT_EQ(r.body, "401 Unauthorized") << c.name;
      EXPECT_FALSE(seen_.has_value()) << c.name;
    }
  }
}

// The token may come in the query or in a header, and the query wins when both are there. Query
// keys match by exact case, header names in any case. The forwarded target shows that the token is
// cut out and the remaining keys come out sorted: z=9, token, b=2 becomes b=2&z=9. In the escaped
// case %30 is the character 0, so t%30k equals t0k, and no bare question mark stays behind.
TEST_F(SimpleAuthTest, TokenFromQueryOrHeader) {
  // The two empty strings stand for the query key and the header name; both then fall back to
  // kyr-token.
  auto token = MiddlewareAuthToken("t0k", "", "", Lan());
  struct Case {
    const char* name;
    std::string target;
    std::string headers;
    const char* forwarded;  // null: refused
  } cases[] = {
      {"query", "/a?z=9&kyr-token=t0k&b=2", "", "/a?b=2&z=9"},
      {"header in any case", "/a?x=1", "KYR-TOKEN: t0k\r\n", "/a?x=1"},
      {"query decides over header", "/a?kyr-token=bad", "kyr-token: t0k\r\n", nullptr},
      {"escaped query value", "/a?kyr-token=t%30k", "", "/a"},
      {"other case of the query key is not the key", "/a?KYR-TOKEN=t0k", "", nullptr},
      {"nothing", "/a", "", nullptr},
  };
  for (const auto& c : cases) {
    seen_.reset();
    auto r = Get(token, c.target, c.headers);
    if (c.forwarded) {
      EXPECT_EQ(r.status, 200u) << c.name;
      ASSERT_TRUE(seen_.has_value()) << c.name;
      EXPECT_EQ(seen_->target, c.forwarded) << c.name;
      EXPECT_FALSE(seen_->Has("kyr-token")) << c.name;
    } else {
      EXPECT_EQ(r.status, 401u) << c.name;
      EXPECT_EQ(r.body, "401 Unauthorized") << c.name;
      EXPECT_FALSE(seen_.has_value()) << c.name;
    }
  }
  // On success every letter case of the key goes, not only the one that carried the token.
  Get(token, "/a?kyr-token=t0k&Kyr-Token=x&k=1");
  ASSERT_TRUE(seen_.has_value());
  EXPECT_EQ(seen_->target, "/a?k=1");
}

TEST_F(SimpleAuthTest, TokenWithCustomKeysAndEmptyToken) {
  // Custom names replace the defaults instead of adding to them, so the right token under
  // kyr-token is refused below.
  auto custom = MiddlewareAuthToken("s", "key", "X-Key", Lan());
  EXPECT_EQ(Get(custom, "/?key=s").status, 200u);
  EXPECT_EQ(Get(custom, "/", "x-key: s\r\n").status, 200u);
  EXPECT_EQ(Get(custom, "/?kyr-token=s").status, 401u);
  // An unset token admits nobody, not even a request that sends an empty one.
  auto empty = MiddlewareAuthToken("", "", "", Lan());
  EXPECT_EQ(Get(empty, "/?kyr-token=").status, 401u);
  EXPECT_EQ(Get(empty, "/").status, 401u);
}

TEST_F(SimpleAuthTest, NotAvailableAnswers500WithTheProblem) {
  auto r = Get(MiddlewareAuthHandlerNotAvailable("corp-sso", "not available"), "/any");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "Problem with authentication handler, name:corp-sso, problem:not available");
}

}  // namespace
}  // namespace kyr::endpoint::auth
