#include <gtest/gtest.h>

#include <random>

#include "engine/auth/auth_key.h"
#include "engine/auth/random_sleep.h"
#include "engine/auth/token_setter.h"
#include "support/run_coroutine.h"

namespace kyr::engine::auth {
namespace {

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context ioc;
  return kyr::test::RunCoroutine(ioc, std::move(task));
}

TEST(GetAuthKey, DigestOfSecretAndDecimalTime) {
  EXPECT_EQ(GetAuthKey("token", 1700000000), "47a54eb2b471fafd861fd25fc0bc5027");
  EXPECT_EQ(GetAuthKey("abc", -5), "f757776b2da242ed78ef5913acd53eca");
  EXPECT_EQ(GetAuthKey("", 0), "cfcd208495d565ef66e7dff9f98764da");
}

TEST(TokenSetter, FlagsDecideWhichMessagesCarryAKey) {
  for (bool heartbeats : {false, true}) {
    for (bool work_conns : {false, true}) {
      config::BaseConfig base{.AuthenticationMethod = "token", .AuthenticateHeartBeats = heartbeats,
                              .AuthenticateNewWorkConns = work_conns};
      TokenAuthSetterVerifier setter(base, "token", [] { return std::int64_t{1700000000}; });
      msg::Login login{.Timestamp = 42};
      msg::Ping ping;
      msg::NewWorkConn conn{.RunID = "r"};
      ASSERT_TRUE(run(setter.SetLogin(login)).has_value());
      ASSERT_TRUE(run(setter.SetPing(ping)).has_value());
      ASSERT_TRUE(run(setter.SetNewWorkConn(conn)).has_value());

      EXPECT_EQ(login.PrivilegeKey, GetAuthKey("token", 42));
      EXPECT_EQ(login.Timestamp, 42);
      msg::Ping signed_ping{.PrivilegeKey = "47a54eb2b471fafd861fd25fc0bc5027", .Timestamp = 1700000000};
      EXPECT_EQ(ping, heartbeats ? signed_ping : msg::Ping{});
      msg::NewWorkConn signed_conn{.RunID = "r", .PrivilegeKey = signed_ping.PrivilegeKey, .Timestamp = 1700000000};
      EXPECT_EQ(conn, work_conns ? signed_conn : msg::NewWorkConn{.RunID = "r"});
    }
  }
}

TEST(NewAuthSetter, ChoosesByMethod) {
  config::ClientConfig c;
  c.AuthenticationMethod = "token";
  c.Token = "t";
  auto token = NewAuthSetter(c);
  ASSERT_TRUE(token.has_value());
  EXPECT_NE(dynamic_cast<TokenAuthSetterVerifier*>(token->get()), nullptr);

  c.AuthenticationMethod = "oidc";
  EXPECT_TRUE(NewAuthSetter(c).has_value());

  for (const char* method : {"", "Token", "basic"}) {
    c.AuthenticationMethod = method;
    auto r = NewAuthSetter(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), std::string("wrong authentication method: '") + method + "'");
  }
}

TEST(RandomSleep, DurationStaysInsideTheRatios) {
  using namespace std::chrono;
  std::mt19937_64 rng(7);
  nanoseconds low = seconds(100), high{0};
  for (int i = 0; i < 20000; ++i) {
    nanoseconds d = RandomSleepDuration(seconds(10), 0.9, 1.1, rng);
    low = std::min(low, d);
    high = std::max(high, d);
  }
  EXPECT_GE(low, seconds(9));
  EXPECT_LT(low, milliseconds(9010));  // the whole range is used
  EXPECT_LE(high, milliseconds(10990));
  EXPECT_GT(high, milliseconds(10970));
  // Empty or inverted ranges sleep exactly the lower ratio.
  EXPECT_EQ(RandomSleepDuration(seconds(2), 0.5, 0.5, rng), seconds(1));
  EXPECT_EQ(RandomSleepDuration(seconds(2), 1.5, 1.0, rng), seconds(3));
  EXPECT_LT(RandomSleepDuration(seconds(1), 0, 0.5, rng), milliseconds(500));
}

TEST(RandomSleep, SleepsForTheDrawnTime) {
  using namespace std::chrono;
  auto start = steady_clock::now();
  nanoseconds slept = run(RandomSleep(milliseconds(50), 0.9, 1.1));
  EXPECT_GE(slept, milliseconds(45));
  EXPECT_LT(slept, milliseconds(55));
  EXPECT_GE(steady_clock::now() - start, slept);
}

}  // namespace
}  // namespace kyr::engine::auth
