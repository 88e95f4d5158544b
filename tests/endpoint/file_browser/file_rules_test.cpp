/*
 * Checks how a range field becomes offset-and-length pairs, how a content type is chosen from an
 * extension or from the data itself, and how directory entries are rendered as HTML links.
 * Expected results are written out in full and compared whole, so a change in order, clamping or
 * escaping shows up as a failure. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "endpoint/file_browser/byte_ranges.h"
#include "endpoint/file_browser/content_type.h"
#include "endpoint/file_browser/dir_listing.h"

namespace kyr::endpoint::file_browser {
namespace {

TEST(ParseRange, Table) {
  using Ranges = std::vector<ByteRange>;
  struct Case {
    const char* field;
    std::int64_t size;
    std::expected<Ranges, RangeError> want;
  };
  // A ByteRange holds a start and a length: "bytes=2-" of 10 bytes is {2, 8}. Ends past the file
  // are clamped, so "5-100" gives {5, 5} and a suffix of 30 gives the whole file. kNoOverlap is
  // for a well-formed field that leaves no range at all.
  const Case cases[] = {
      {"", 10, Ranges{}},
      {"bytes=0-4", 10, Ranges{{0, 5}}},
      {"bytes=2-", 10, Ranges{{2, 8}}},
      {"bytes=-3", 10, Ranges{{7, 3}}},
      {"bytes=-30", 10, Ranges{{0, 10}}},
      {"bytes=5-100", 10, Ranges{{5, 5}}},
      {"bytes= 0-0 , 4-5,", 10, Ranges{{0, 1}, {4, 2}}},
      {"bytes=0-1,20-30", 10, Ranges{{0, 2}}},  // the range past the end is dropped
      {"bytes=10-", 10, std::unexpected(RangeError::kNoOverlap)},
      {"bytes=4-2", 10, std::unexpected(RangeError::kInvalid)},
      {"bytes=a-2", 10, std::unexpected(RangeError::kInvalid)},
      {"bytes=--2", 10, std::unexpected(RangeError::kInvalid)},
      {"bytes=1", 10, std::unexpected(RangeError::kInvalid)},
      {"items=0-1", 10, std::unexpected(RangeError::kInvalid)},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRange(c.field, c.size), c.want) << c.field;
  // The header names the last byte inclusively: start 2 and length 3 end at 2 + 3 - 1 = 4.
  EXPECT_EQ(ByteRange({2, 3}).ContentRange(10), "bytes 2-4/10");
}

TEST(ContentType, ExtensionThenSniffing) {
  EXPECT_EQ(TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".unknown"), "");
  struct Case {
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"just words\n", "text/plain; charset=utf-8"},
      {" \n<!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},  // a tag must end with a blank or ">"
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a..", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\x10\x00\x00\x00" "WEBPVP8 ", 16), "image/webp"},
      {std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "mp42isom", 24), "video/mp4"},
      {"\x1f\x8b\x08\x00", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string("a\x00b", 3), "application/octet-stream"},
  };
  // The span takes its length from the string, so zero bytes inside the data reach the detector;
  // rows that contain them give std::string an explicit length for the same reason.
  for (const auto& c : cases)
    EXPECT_EQ(DetectContentType(std::as_bytes(std::span(c.data.data(), c.data.size()))), c.want) << c.data;
}

TEST(DirListing, EscapesNamesForLinksAndText) {
  // Entries go in unsorted and must come out ordered by name. The link is percent-encoded while
  // the text is HTML-escaped, and "x:y" needs the leading "./" because a browser would otherwise
  // take "x" for a URL scheme.
  EXPECT_EQ(RenderDirListing({{"z.txt", false}, {"a b&c?.txt", false}, {"dir", true}, {"x:y", false}, {"<é>", false}}),
            "<pre>\n"
            "<a href=\"%3C%C3%A9%3E\">&lt;é&gt;</a>\n"
            "<a href=\"a%20b&c%3F.txt\">a b&amp;c?.txt</a>\n"
            "<a href=\"dir/\">dir/</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "<a href=\"z.txt\">z.txt</a>\n"
            "</pre>\n");
}

}  // namespace
}  // namespace kyr::endpoint::file_browser
