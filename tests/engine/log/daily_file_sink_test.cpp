/*
 * Runs the daily sink against an injected clock, so days pass without waiting, and checks the
 * result through file names and contents. Lines go from Write through a queue to the file; Flush
 * or the sink's destruction must come before the files are read. The second test also sets
 * modification times, since a restarted sink meets a file it did not create.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "engine/log/sink.h"
#include "support/file_facts.h"
#include "support/temp_dir.h"

namespace kyr::engine::log {
namespace {

using namespace std::chrono;

std::set<std::string> filesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Noon of consecutive local days keeps the test away from day boundaries in any time zone.
system_clock::time_point noonOfDay(int day) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  // -1 lets mktime work out daylight saving for that date itself.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

TEST(DailyFileSink, RotatesPerDayAndKeepsMaxDays) {
  kyr::test::TempDir dir;
  auto file = dir.Path() / "logs" / "agent.log";
  std::atomic<int> day{10};
  {
    DailyFileSink sink(file, 2, [&] { return noonOfDay(day.load()); });
    for (int d = 10; d <= 14; ++d) {
      day = d;
      sink.Write("day " + std::to_string(d) + "\n");
      sink.Write("more\n");
      // Empties the queue while the clock still reads day d, before the next pass moves it on.
      sink.Flush();
    }
  }
  // Day 14 is current; 13 and 12 are kept; 10 and 11 are gone.
  EXPECT_EQ(filesIn(file.parent_path()),
            (std::set<std::string>{"agent.log", "agent.log.2026-01-12", "agent.log.2026-01-13"}));
  EXPECT_EQ(test::ReadText(file), "day 14\nmore\n");
  EXPECT_EQ(test::ReadText(file.string() + ".2026-01-13"), "day 13\nmore\n");
}

TEST(DailyFileSink, AppendsOnRestartAndRotatesAStaleFile) {
  kyr::test::TempDir dir;
  auto file = dir.Path() / "agent.log";
  { std::ofstream(file) << "old\n"; }
  // The clock will say day 5, so the rotated name ending in 2026-01-03 can only come from this
  // modification time.
  std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(noonOfDay(3)));
  {
    DailyFileSink sink(file, 7, [] { return noonOfDay(5); });
    sink.Write("new\n");
  }  // the destructor writes what is still queued
  EXPECT_EQ(test::ReadText(file), "new\n");
  EXPECT_EQ(test::ReadText(file.string() + ".2026-01-03"), "old\n");
  // The write above stamped the file with the real time; put it back on the fake clock's day so
  // that the reopened sink appends instead of rotating.
  std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(noonOfDay(5)));
  {
    DailyFileSink sink(file, 7, [] { return noonOfDay(5); });
    sink.Write("again\n");
  }
  EXPECT_EQ(test::ReadText(file), "new\nagain\n");
}

}  // namespace
}  // namespace kyr::engine::log
