/*
 * Tests for scrub settings and status. loadScrubSettings reads the interval and byte rate from
 * config.json in a scratch directory, and saveConfig rewrites the store location without dropping
 * the scrub keys. scrubStatusOf derives the last run, the counts and the next due time from
 * catalog entries and an interval.
 */
#include "server/scrub.h"

#include <fstream>

#include <gtest/gtest.h>

#include "server/config.h"
#include "support/server_process.h"
#include "util/fsutil.h"

namespace tarrow::server {
namespace {

using namespace std::chrono_literals;

TEST(ScrubTest, SettingsFromConfigJson) {
  testing::ScratchDir dir;
  struct Case {
    const char* config;
    std::chrono::nanoseconds interval;
    int64_t rate;
  };
  // Invalid values fall back to the defaults instead of failing: a string interval, a zero or
  // negative rate, and unparseable text all give the defaults. A zero interval, by contrast, is
  // kept as zero. Fractions scale, so 0.5 days gives 12h and 16 MiB/s gives 16 << 20 bytes per
  // second.
  const Case cases[] = {
      {nullptr, 7 * 24h, 64 << 20},  // no file: the defaults
      {R"({"image_store": "D:\\store"})", 7 * 24h, 64 << 20},
      {R"({"scrub_interval_days": 0})", 0h, 64 << 20},
      {R"({"scrub_interval_days": 0.5, "scrub_rate_mib_s": 16})", 12h, 16 << 20},
      {R"({"scrub_interval_days": "7", "scrub_rate_mib_s": -1})", 7 * 24h, 64 << 20},
      {R"({"scrub_rate_mib_s": 0})", 7 * 24h, 64 << 20},
      {"not json", 7 * 24h, 64 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(none)");
    // The file is removed first, so the case without a config starts from no file at all.
    std::remove((dir / "config.json").c_str());
    if (c.config) std::ofstream(dir / "config.json") << c.config;
    scrubSettings s = loadScrubSettings(dir.path());
    EXPECT_EQ(s.interval, c.interval);
    EXPECT_EQ(s.bytesPerSecond, c.rate);
  }
}

TEST(ScrubTest, SavingTheStoreLocationKeepsTheScrubSettings) {
  testing::ScratchDir dir;
  std::ofstream(dir / "config.json") << R"({"image_store": "old", "scrub_interval_days": 1})";
  ASSERT_FALSE(saveConfig(dir.path(), "new"));
  EXPECT_EQ(loadConfig(dir.path()), "new");
  EXPECT_EQ(loadScrubSettings(dir.path()).interval, 24h);
  ASSERT_FALSE(saveConfig(dir.path(), ""));
  // Saving an empty location drops the image_store key, leaving only the scrub key in the
  // rewritten file.
  EXPECT_EQ(*readFile(dir / "config.json"), "{\n  \"scrub_interval_days\": 1\n}");
}

TEST(ScrubTest, StatusFromTheCatalogs) {
  const Time at = Time{} + std::chrono::hours(24 * 20000);
  using store::FileKind;
  const std::vector<store::VerifyDue> files = {
      {FileKind::Image, "a", at - 1h, at - 1h},            // verified an hour ago
      {FileKind::Image, "b", std::nullopt, at - 2h},       // stored two hours ago
      {FileKind::DriverPack, "c", at - 30h, at - 30h},     // verified outside the interval
  };
  // The interval is 24h, and LastRun is a's verify time, one hour ago. Checked is 1: it counts a
  // but not c, which was verified 30h ago. The corrupt count passed in comes back as Corrupt. c is
  // past its interval, so NextDue is now. Without c, the never-verified b is due from its store
  // time: at - 2h + 24h = at + 22h.
  protocol::ScrubStatus st = scrubStatusOf(files, 1, 24h, at);
  EXPECT_EQ(st.LastRun, at - 1h);
  EXPECT_EQ(st.Checked, 1);
  EXPECT_EQ(st.Corrupt, 1);
  EXPECT_EQ(st.NextDue, at) << "c is overdue";
  EXPECT_EQ(scrubStatusOf({files[0], files[1]}, 0, 24h, at).NextDue, at + 22h) << "b, stored two hours ago";
  protocol::ScrubStatus none = scrubStatusOf({}, 0, 24h, at);
  EXPECT_FALSE(none.LastRun);
  EXPECT_FALSE(none.NextDue);
}

}  // namespace
}  // namespace tarrow::server
