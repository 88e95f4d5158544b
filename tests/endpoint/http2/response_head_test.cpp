/*
 * Checks the header block that ResponseHead builds for an HTTP/2 answer from a status, the
 * handler's fields and a ResponseFraming. A table of cases runs through one parameterized test,
 * which compares the ordered name and value pairs and the parsed length. The date depends on the
 * clock, so block() takes it out and reports its presence separately. A last test covers a date
 * that the handler set itself.
 */
#include "endpoint/http2/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyr::endpoint::http2 {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The block without its Date, which changes by the second.
Pairs block(const ResponseHead& head, bool* has_date = nullptr) {
  // Pointer and length are read together, so nothing here relies on a terminating zero. The order
  // of the fields is kept, so the comparison also fixes :status as the first entry.
  Pairs out;
  for (const auto& nv : head.Fields()) {
    std::string name(reinterpret_cast<const char*>(nv.name), nv.namelen);
    std::string value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
    if (name == "date") {
      if (has_date) *has_date = true;
      continue;
    }
    out.emplace_back(name, value);
  }
  return out;
}

struct Case {
  const char* name;
  unsigned status;
  Pairs fields;
  ResponseFraming framing;
  Pairs want;
  std::optional<std::uint64_t> want_length;
};

class ResponseHeadTest : public ::testing::TestWithParam<Case> {};

TEST_P(ResponseHeadTest, Block) {
  const Case& c = GetParam();
  bhttp::fields fields;
  // insert() keeps repeated names where set() would replace them; that is how both 12 and 13 reach
  // ResponseHead in ContentLengthKeptOnce.
  for (const auto& [n, v] : c.fields) fields.insert(n, v);
  ResponseHead head(c.status, fields, c.framing);
  bool has_date = false;
  EXPECT_EQ(block(head, &has_date), c.want);
  EXPECT_TRUE(has_date);
  EXPECT_EQ(head.ContentLength(), c.want_length);
}

// "12x" is no number, so the length falls back to length_if_unset, 5. With body_allowed false,
// neither the declared 40 nor the fallback 0 appears. CR and LF each turn into one blank, hence
// the two blanks after "/a".
INSTANTIATE_TEST_SUITE_P(
    Fields, ResponseHeadTest,
    ::testing::ValuesIn(std::vector<Case>{
        {"NamesInLowerCase", 200, {{"Content-Type", "text/plain"}, {"X-Custom-Thing", "a"}}, {},
         {{":status", "200"}, {"content-type", "text/plain"}, {"x-custom-thing", "a"}}, std::nullopt},
        {"ConnectionSpecificLeftOut", 200,
         {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}, {"Proxy-Connection", "x"},
          {"Transfer-Encoding", "chunked"}, {"Upgrade", "websocket"}, {"TE", "trailers"}, {"Vary", "Accept"}},
         {}, {{":status", "200"}, {"vary", "Accept"}}, std::nullopt},
        {"ContentLengthKeptOnce", 200, {{"Content-Length", "12"}, {"Content-Length", "13"}}, {},
         {{":status", "200"}, {"content-length", "12"}}, 12},
        {"InvalidContentLengthLeftOut", 200, {{"Content-Length", "12x"}}, {.length_if_unset = 5},
         {{":status", "200"}, {"content-length", "5"}}, 5},
        {"LengthOfHeldBody", 404, {}, {.length_if_unset = 0}, {{":status", "404"}, {"content-length", "0"}}, 0},
        {"NoLengthWithoutBody", 304, {{"Content-Length", "40"}, {"ETag", "\"v\""}}, {.body_allowed = false, .length_if_unset = 0},
         {{":status", "304"}, {"etag", "\"v\""}}, std::nullopt},
        {"BadNamesLeftOut", 200, {{":status", "500"}, {"Bad Name", "x"}, {"Ok", "y"}}, {},
         {{":status", "200"}, {"ok", "y"}}, std::nullopt},
        {"LineBreaksInValuesBlanked", 302, {{"Location", "/a\r\nSet-Cookie: x=1"}}, {},
         {{":status", "302"}, {"location", "/a  Set-Cookie: x=1"}}, std::nullopt},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResponseHead, KeepsDateOfHandler) {
  bhttp::fields fields;
  fields.set(bhttp::field::date, "Mon, 02 Jan 2006 15:04:05 GMT");
  ResponseHead head(200, fields, {});
  int dates = 0;
  for (const auto& nv : head.Fields()) {
    if (std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == "date") {
      ++dates;
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(nv.value), nv.valuelen), "Mon, 02 Jan 2006 15:04:05 GMT");
    }
  }
  // Exactly one date: the handler's value must neither be lost nor joined by a generated second
  // one.
  EXPECT_EQ(dates, 1);
}

}  // namespace
}  // namespace kyr::endpoint::http2
