#include "engine/mux/send_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyr::engine::mux {
namespace {

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string joined(SendQueue<int>& q) {
  std::string out;
  for (auto p : q.Pieces()) out.append(reinterpret_cast<const char*>(p.data()), p.size());
  return out;
}

// A write may take only a part of the queue: what is left must be exactly the rest, across
// copied and lent pieces, and lenders get their pieces back once, at Clear, whatever was sent.
TEST(MuxSendQueue, AdvanceLeavesTheRestAndLendersWaitForClear) {
  const std::string lent = "LENT";
  struct Case {
    std::vector<std::size_t> advances;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {{}, "abcLENTxyz"},   {{2}, "cLENTxyz"},  {{3}, "LENTxyz"}, {{2, 3}, "NTxyz"},
      {{7}, "xyz"},         {{8, 1}, "z"},      {{10}, ""},       {{4, 100}, ""},
  };
  for (const auto& c : cases) {
    SendQueue<int> q;
    q.Copy(bytes("ab"));
    q.Copy(bytes("c"));  // joins the piece before it
    q.Lend(bytes(lent), 7);
    q.Copy(bytes("xyz"));
    for (auto n : c.advances) q.Advance(n);
    EXPECT_EQ(joined(q), c.rest);
    EXPECT_EQ(q.Size(), c.rest.size());
    EXPECT_EQ(q.Empty(), c.rest.empty());
    std::vector<std::pair<int, std::size_t>> released;
    q.Clear([&](int lender, std::size_t n) { released.emplace_back(lender, n); });
    EXPECT_EQ(released, (std::vector<std::pair<int, std::size_t>>{{7, 4}}));
    EXPECT_TRUE(q.Empty());
    q.Copy(bytes("new"));  // a cleared queue starts from its front again
    EXPECT_EQ(joined(q), "new");
  }
}

TEST(MuxSendQueue, SwapCarriesWhatWasSent) {
  SendQueue<int> a, b;
  a.Copy(bytes("hello"));
  a.Advance(2);
  a.Swap(b);
  EXPECT_TRUE(a.Empty());
  EXPECT_EQ(joined(b), "llo");
}

}  // namespace
}  // namespace kyr::engine::mux
