// The exact-path switches: names given to the runner turn on those switches
// and no others; a bad list turns on none.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/gbrt_exact.h"

namespace {

int switched_on(const GBExactPaths& p) {
  int n = 0;
  // The table's on member points to the switch's flag within GBExactPaths; a flag that is set adds
  // 1.
  for (size_t i = 0; i < gbrt_force_switch_count; ++i) n += p.*gbrt_force_switches[i].on;
  return n;
}

TEST(ExactPaths, NamesTurnOnTheirSwitchesOnly) {
  struct Case {
    const char* list;
    bool accepted;
    int on;  // -1: every switch
    const char* in_error;
  } cases[] = {
      {"eager_audio", true, 1, ""},
      {"polled_reads,split_ticks", true, 2, ""},
      {"split_ticks,split_ticks", true, 1, ""},
      {"all", true, -1, ""},
      {"eager_sound", false, 0, "'eager_sound'"},
      {"eager_audio,eager_soun", false, 0, "'eager_soun'"},
      {"eager_audi", false, 0, "'eager_audi'"},  // a prefix is no name
      {"eager_audio,,split_ticks", false, 0, "empty"},
      {"eager_audio,", false, 0, "empty"},
      {"", false, 0, "empty"},
  };
  // A repeated name still counts once, since it sets the same flag again. Some rejected lists open
  // with the valid eager_audio and still expect a count of 0, so no flag set by an early name may
  // survive a later error.
  for (const Case& c : cases) {
    GBExactPaths paths = {};
    std::string error;
    EXPECT_EQ(gbrt_exact_enable(c.list, &paths, &error), c.accepted) << c.list;
    EXPECT_EQ(switched_on(paths), c.on < 0 ? static_cast<int>(gbrt_force_switch_count) : c.on) << c.list;
    // The message has to contain the whole faulty name in quotes, not just report a failure.
    EXPECT_NE(error.find(c.in_error), std::string::npos) << c.list << ": " << error;
  }
  GBExactPaths paths = {};
  std::string error;
  ASSERT_TRUE(gbrt_exact_enable("eager_audio,polled_reads", &paths, &error));
  EXPECT_TRUE(paths.eager_audio && paths.polled_reads);
  // A second list adds to the first.
  ASSERT_TRUE(gbrt_exact_enable("dot_ppu", &paths, &error));
  EXPECT_TRUE(paths.eager_audio && paths.dot_ppu);
  EXPECT_EQ(switched_on(paths), 3);
}

TEST(ExactPaths, EverySwitchHasItsOwnName) {
  for (size_t i = 0; i < gbrt_force_switch_count; ++i) {
    GBExactPaths paths = {};
    std::string error;
    ASSERT_TRUE(gbrt_exact_enable(gbrt_force_switches[i].name, &paths, &error)) << error;
    // Its own flag set and a total of 1 together rule out a name that drives another switch's flag
    // or more than one.
    EXPECT_TRUE(paths.*gbrt_force_switches[i].on) << gbrt_force_switches[i].name;
    EXPECT_EQ(switched_on(paths), 1) << gbrt_force_switches[i].name;
  }
}

}  // namespace
