/*
 * Drives loggers with a frozen clock and string-backed sinks, so that whole output lines can be
 * compared. A line passes the level threshold of a LogOutput, gains time, level tag, source
 * position and the logger's prefixes, and ends in the sink. Loggers keep following their output,
 * so Configure and InitLog affect later lines from existing setups. The last test changes
 * process-wide state, and replaces the file sink before reading its file.
 */
#include "engine/log/logger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace kyr::engine::log {
namespace {

// A fixed local time: 2026-03-04 05:06:07.
std::chrono::system_clock::time_point fixedTime() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Member order matters: output's sink writes into out, so out must be constructed first and
// destroyed last.
struct Capture {
  std::ostringstream out;
  LogOutput output{Level::kTrace, std::make_shared<ConsoleSink>(out), fixedTime};
};

TEST(EngineLog, LineLayoutWithPrefixes) {
  Capture c;
  Logger logger(c.output);
  // The expected source positions are offsets from the Infof call, which must stay directly below
  // this statement. The Warnf call is 4 further on and the Log call 5, so adding or removing a
  // line among them breaks the comparison.
  const int line = __LINE__ + 1;
  logger.Infof("login to server success, get run id [%s]", std::string("abc"));
  logger.AppendPrefix("abc");
  auto proxy = logger.Spawn();
  proxy->AppendPrefix("web");
  proxy->Warnf("start error: %s", Error("port in use"));
  logger.Log(Level::kError, "plain <text> 100%");
  auto at = [&](int offset) { return "[logger_test.cpp:" + std::to_string(line + offset) + "] "; };
  // The spawned logger starts with its parent's [abc] and adds [web] for itself alone: the
  // parent's later line has no [web]. Log takes finished text, so the bare % comes out as it is.
  EXPECT_EQ(c.out.str(), "2026/03/04 05:06:07 [I] " + at(0) + "login to server success, get run id [abc]\n" +
                             "2026/03/04 05:06:07 [W] " + at(4) + "[abc] [web] start error: port in use\n" +
                             "2026/03/04 05:06:07 [E] " + at(5) + "[abc] plain <text> 100%\n");
  EXPECT_EQ(proxy->PrefixString(), "[abc] [web] ");
}

// A prefix added to a shared logger shows in every holder's next line.
TEST(EngineLog, SharedLoggerSeesPrefixChanges) {
  Capture c;
  auto shared = std::make_shared<Logger>(c.output);
  auto holder = shared;
  shared->AppendPrefix("run1");
  // holder points to the same Logger object as shared, unlike a logger made by Spawn, so no prefix
  // has to be passed on.
  holder->Debugf("%d proxies", 3);
  shared->ResetPrefixes();
  shared->AppendPrefix("run2");
  holder->Tracef("again");
  std::string out = c.out.str();
  EXPECT_NE(out.find("] [run1] 3 proxies\n"), std::string::npos) << out;
  EXPECT_NE(out.find("] [run2] again\n"), std::string::npos) << out;
}

TEST(EngineLog, LevelNamesSetTheThreshold) {
  struct Case {
    const char* name;
    const char* tags;  // the levels that pass, most severe first
  };
  // Names match exactly and in lower case; an unknown name, an empty one and "INFO" all fall back
  // to the warn threshold.
  const Case cases[] = {{"error", "E"}, {"warn", "EW"},    {"info", "EWI"}, {"debug", "EWID"},
                        {"trace", "EWIDT"}, {"verbose", "EW"}, {"", "EW"}, {"INFO", "EW"}};
  for (const Case& tc : cases) {
    std::ostringstream out;
    LogOutput output(ParseLevel(tc.name), std::make_shared<ConsoleSink>(out), fixedTime);
    Logger logger(output);
    logger.Errorf("E");
    logger.Warnf("W");
    logger.Infof("I");
    logger.Debugf("D");
    logger.Tracef("T");
    std::string passed;
    std::istringstream lines(out.str());
    // Each message is a single letter, so the last character of a line tells which call got
    // through. For "info" the lines end in E, W and I, giving "EWI".
    for (std::string line; std::getline(lines, line);) passed += line.back();
    EXPECT_EQ(passed, tc.tags) << tc.name;
  }
}

TEST(EngineLog, ConfigureSwapsSinkAndLevel) {
  std::ostringstream first, second;
  LogOutput output(Level::kError, std::make_shared<ConsoleSink>(first), fixedTime);
  Logger logger(output);
  logger.Infof("dropped");
  // The logger was built before this call, yet its next line obeys the new level and goes to the
  // new sink.
  output.Configure(Level::kInfo, std::make_shared<ConsoleSink>(second));
  logger.Infof("kept");
  EXPECT_EQ(first.str(), "");
  EXPECT_NE(second.str().find("[I] "), std::string::npos);
}

// The process-wide set-up: "file" sends lines to the named file at the named level.
TEST(EngineLog, InitLogChoosesSinkAndLevel) {
  kyr::test::TempDir dir;
  auto file = dir.Path() / "engine.log";
  InitLog("file", file.string(), "debug", 3, true);
  Logger logger;
  logger.Debugf("kept %d", 1);
  logger.Tracef("dropped");
  InitLog("console", "console", "error", 3, false);  // releases the file sink, which writes what it holds
  std::ifstream in(file);
  std::string line, rest;
  std::getline(in, line);
  // No second line exists, so this read fails and leaves rest empty, which shows that the trace
  // line was dropped.
  std::getline(in, rest);
  EXPECT_TRUE(line.ends_with("] kept 1")) << line;
  EXPECT_NE(line.find(" [D] [logger_test.cpp:"), std::string::npos) << line;
  EXPECT_EQ(rest, "");
  EXPECT_FALSE(EngineLogOutput().Enabled(Level::kWarn));
}

}  // namespace
}  // namespace kyr::engine::log
