/*
 * Checks that each line written to the logger reaches the callback once, with surrounding blanks
 * trimmed, the handler name put in front, and a level that depends on the text.
 */
#include "endpoint/http/http_logger.h"

#include <gtest/gtest.h>

namespace kyr::endpoint::http {
namespace {

TEST(HTTPLoggerTest, FormatsAndLevelsServerLines) {
  struct Case {
    std::string_view line;
    HTTPLogger::Level level;
    std::string message;
  };
  const Case cases[] = {
      {"http: TLS handshake error from 1.2.3.4:5: EOF\n", HTTPLogger::Level::kDebug,
       "[HANDLER:END2END] http: TLS handshake error from 1.2.3.4:5: EOF"},
      {"  http: panic serving pipe: boom  ", HTTPLogger::Level::kInfo,
       "[HANDLER:END2END] http: panic serving pipe: boom"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<HTTPLogger::Level, std::string>> logged;
    HTTPLogger logger("END2END", [&](HTTPLogger::Level level, std::string_view m) { logged.emplace_back(level, m); });
    // The result counts the formatted message, prefix included and trimmed blanks left out, not
    // the length of the line passed in.
    EXPECT_EQ(logger.Write(c.line), c.message.size());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, c.level);
    EXPECT_EQ(logged[0].second, c.message);
  }
}

}  // namespace
}  // namespace kyr::endpoint::http
