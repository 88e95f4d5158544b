// The process-wide stores: bridges shared while an endpoint's TCP address stays the same and
// stopped when replaced; OAuth2 proxies shared while a provider's server stays the same.
#include "endpoint/router/bridge_store.h"
#include "endpoint/router/oauth2_store.h"

#include "bridge/bridge_fixture.h"
#include "router_fixture.h"

namespace kyr::endpoint::router {
namespace {

class BridgeStoreTest : public RouterFixture {
 protected:
  // Whether something accepts TCP connections on `address` ("127.0.0.1:port").
  bool Listening(const std::string& address) {
    auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    return test::RunCoroutine(ioc_, [&]() -> asio::awaitable<bool> {
      asio::ip::tcp::socket socket(ioc_);
      auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseTuple);
      co_return !ec;
    }());
  }

  test::TcpTestServer service_a_{ioc_.get_executor(), test::EchoHandler()};
  test::TcpTestServer service_b_{ioc_.get_executor(), test::EchoHandler()};
};

TEST_F(BridgeStoreTest, SharesABridgeUntilTheAddressChangesThenStopsTheOldOne) {
  auto first = bridges_->Create("ssh", service_a_.Address());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto other = bridges_->Create("rdp", service_a_.Address());
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *first);

  // A reload, or a second plug-in over the same endpoints, gets the running bridge.
  auto again = bridges_->Create("ssh", service_a_.Address());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);

  // A new address replaces the bridge and stops the old listener; other endpoints keep theirs.
  auto moved = bridges_->Create("ssh", service_b_.Address());
  ASSERT_TRUE(moved.has_value());
  EXPECT_NE(*moved, *first);
  auto entry = bridges_->Find("ssh");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->TCPAddress, service_b_.Address());
  EXPECT_EQ(entry->WebsocketAddress, *moved);
  EXPECT_FALSE(Listening(*first));
  EXPECT_TRUE(Listening(*moved));
  EXPECT_TRUE(Listening(*other));
  EXPECT_NE(bridge_out_.str().find("error on websocket server,"), std::string::npos) << bridge_out_.str();

  // Dropping the store stops what it still holds.
  bridges_.reset();
  EXPECT_FALSE(Listening(*moved));
  EXPECT_FALSE(Listening(*other));
}

TEST_F(BridgeStoreTest, FailedStartKeepsTheRecordedBridge) {
  bool fail = false;
  BridgeStore store([&](const std::string& tcp_address) -> Result<BridgeStore::BridgePtr> {
    if (fail) return Fail("listen tcp 127.0.0.1:0: too many open files");
    return bridge::tcp2ws::Start(ioc_.get_executor(), tcp_address, false,
                                 {.out = &bridge_out_, .log = &bridge_log_});
  });
  auto first = store.Create("ssh", service_a_.Address());
  ASSERT_TRUE(first.has_value());
  fail = true;
  auto failed = store.Create("ssh", service_b_.Address());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "listen tcp 127.0.0.1:0: too many open files");
  EXPECT_EQ(store.Find("ssh")->TCPAddress, service_a_.Address());
  EXPECT_TRUE(Listening(*first));
  EXPECT_FALSE(store.Find("rdp").has_value());
}

TEST(OAuth2StoreTest, SharesAProxyUntilTheServerChanges) {
  OAuth2Store store;
  auto first = store.Get("sso", "https://sso-1.example.com");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(store.Get("sso", "https://sso-1.example.com").value(), *first);
  EXPECT_NE(store.Get("other", "https://sso-1.example.com").value(), *first);

  auto moved = store.Get("sso", "https://sso-2.example.com");
  ASSERT_TRUE(moved.has_value());
  EXPECT_NE(*moved, *first);

  auto bad = store.Get("sso", "not a url");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("parse \"not a url\": ")) << bad.error().Text();
  EXPECT_EQ(store.Get("sso", "https://sso-2.example.com").value(), *moved);
}

}  // namespace
}  // namespace kyr::endpoint::router
