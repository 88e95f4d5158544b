/*
 * Tests how the login metadata map is gathered from five replaceable look-ups: clock, one-time
 * code, location, LAN address and machine identifier. The fixture keeps the real code and location
 * look-ups, the latter against the development server, and pins the rest so that the whole map can
 * be compared. A separate test replaces all five to show that the fallible ones run in a fixed
 * order and stop at the first failure.
 */
#include "agent/metas.h"

#include <gtest/gtest.h>

#include <fstream>

#include "console/agent_auth_header.h"
#include "geo_server_fixture.h"
#include "support/temp_dir.h"

namespace kyr::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Metas = std::map<std::string, std::string>;

// A fixed instant, the real one-time code and location look-up, and hermetic LAN address
// and machine identifier.
class MetasTest : public GeoServerTest {
 protected:
  void SetUp() override {
    std::ofstream(dir_.Path() / "machine-id") << "0123456789ABCDEF0123456789abcdef\n";
    // Starts from the real look-ups and then replaces the three whose results depend on the
    // machine and the moment; code and location stay real.
    lookups_ = HostLookups::System();
    lookups_.now = [this] { return instant_; };
    lookups_.outbound_ip = [] { return GetOutboundIP("127.0.0.1", 80); };
    lookups_.host_id = [this] { return GetHostID(dir_.Path() / "machine-id"); };
  }

  test::TempDir dir_;
  // The 900 ms tell truncation from rounding: the timestamp must be "1780000123", not one more.
  const Clock::time_point instant_ = Clock::time_point(1'780'000'123'900ms);
  HostLookups lookups_;
};

TEST_F(MetasTest, DescribesTheHostAtOneInstant) {
  AnswerLocation({{"body", {{"ip", "203.0.113.7"}, {"city", "Pune"}, {"region", "MH"}, {"country", "IN"},
                            {"org", "AS1 Example"}, {"postal", "411001"}, {"timezone", "Asia/Kolkata"}}}});
  auto metas = getMetas(lookups_);
  ASSERT_TRUE(metas) << metas.error().Text();
  // The expected code is generated from the pinned instant, so it matches only if getMetas takes
  // the time for it from the replaced clock. wan_ip repeats the address of the location answer.
  const Metas want = {
      {"otp", *console::Generate(instant_)},
      {"loc_ip", "203.0.113.7"},
      {"loc_country", "IN"},
      {"loc_timezone", "Asia/Kolkata"},
      {"loc_city", "Pune"},
      {"loc_region", "MH"},
      {"loc_org", "AS1 Example"},
      {"loc_postal", "411001"},
      {"wan_ip", "203.0.113.7"},
      {"lan_ip", "127.0.0.1"},
      {"host_id", "01234567-89ab-cdef-0123-456789abcdef"},
      {"timestamp", "1780000123"},
  };
  EXPECT_EQ(*metas, want);

  // A sparse answer still gives all twelve entries, the missing ones empty.
  AnswerLocation({{"body", {{"ip", "198.51.100.1"}}}});
  auto sparse = getMetas(lookups_);
  ASSERT_TRUE(sparse) << sparse.error().Text();
  ASSERT_EQ(sparse->size(), 12u);
  EXPECT_EQ(sparse->at("wan_ip"), "198.51.100.1");
  EXPECT_EQ(sparse->at("loc_ip"), "198.51.100.1");
  EXPECT_EQ(sparse->at("loc_city"), "");
  EXPECT_EQ(sparse->at("loc_timezone"), "");
}

TEST_F(MetasTest, AnErrorPageFromTheGeolocationServiceStopsTheLogin) {
  AnswerLocation({{"status", 503}, {"contentType", "text/html"}, {"body", "<html>down</html>"}});
  bool asked_for_lan_ip = false;
  lookups_.outbound_ip = [&] {
    asked_for_lan_ip = true;
    return Result<std::string>("127.0.0.1");
  };
  auto metas = getMetas(lookups_);
  ASSERT_FALSE(metas);
  EXPECT_TRUE(metas.error().Text().starts_with("failed to get location, error:")) << metas.error().Text();
  // The text must go on after the prefix, so that the cause isn't lost; its wording is left open.
  EXPECT_GT(metas.error().Text().size(), std::string("failed to get location, error:").size());
  EXPECT_FALSE(asked_for_lan_ip);
}

// Each failing step gives its own line and no later look-up is made.
TEST(MetasFailureTest, FirstFailingStepNamesTheLine) {
  struct Case {
    int failing_step;  // 0 code, 1 location, 2 LAN address, 3 machine identifier
    std::string line;
  };
  const std::vector<Case> cases = {
      {0, "failed to generate auth token"},
      {1, "failed to get location, error:boom"},
      {2, "unable to get local IP, error:boom"},
      {3, "unable to get host ID, error:boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int calls = 0;
    // Counts the call and fails at the chosen index. The message "boom" shows which lines carry
    // the cause: the one for the code doesn't.
    auto step = [&](int index) {
      ++calls;
      return index == c.failing_step ? Result<void>(Fail("boom")) : Result<void>();
    };
    HostLookups lookups{
        .now = [] { return Clock::time_point(1s); },
        .code = [&](Clock::time_point) -> Result<std::string> {
          if (auto r = step(0); !r) return Fail(r.error());
          return "123456";
        },
        .location = [&]() -> Result<GeoLocationAPIResponse> {
          if (auto r = step(1); !r) return Fail(r.error());
          return GeoLocationAPIResponse{};
        },
        .outbound_ip = [&]() -> Result<std::string> {
          if (auto r = step(2); !r) return Fail(r.error());
          return "10.0.0.2";
        },
        .host_id = [&]() -> Result<std::string> {
          if (auto r = step(3); !r) return Fail(r.error());
          return "id";
        },
    };
    auto metas = getMetas(lookups);
    ASSERT_FALSE(metas);
    EXPECT_EQ(metas.error().Text(), c.line);
    // With steps numbered from 0, a failure at step 2 means three calls; a larger count would mean
    // a look-up after the failure.
    EXPECT_EQ(calls, c.failing_step + 1);
  }
}

}  // namespace
}  // namespace kyr::agent
