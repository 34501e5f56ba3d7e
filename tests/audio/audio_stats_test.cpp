/*
 * Drives the global g_audio_stats through clock ticks, buffer reports and sound-unit steps, then
 * checks its fields and the text built from them. Counters grow during a period, and a tick at
 * least one second later copies them to the last_ fields and clears them. The summary reads those
 * snapshots together with the live underrun count and the buffer level. The tests share one
 * global, so each starts from audio_stats_init, and several write fields directly to reach a state
 * without running audio.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "audio/audio_stats.h"
#include "audio_rig.h"

namespace {

class AudioStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { audio_stats_init(); }
};

TEST_F(AudioStatsTest, SummaryRightAfterInitialisation) {
  EXPECT_TRUE(g_audio_stats.enabled);
  EXPECT_STREQ(audio_stats_get_summary(),
               "Audio: 0 Hz | Buf: 0 ms | Fill: 0/0 | LOW BUF\nDropped: 0 | Underruns: 0 | Drop Rate: 0.00%");
}

TEST_F(AudioStatsTest, TicksSnapshotOnlyAfterAFullSecond) {
  audio_stats_tick(5000);  // first tick only records the clock
  EXPECT_EQ(g_audio_stats.last_tick_ms, 5000u);
  g_audio_stats.samples_generated = 100;
  g_audio_stats.samples_queued = 90;
  g_audio_stats.samples_dropped = 3;
  g_audio_stats.underruns = 2;
  // 999 ms after the recorded clock, one short of a period, so the counters must stay and no
  // snapshot is taken.
  audio_stats_tick(5999);
  EXPECT_EQ(g_audio_stats.last_generated, 0u);
  EXPECT_EQ(g_audio_stats.samples_generated, 100u);
  g_audio_stats.samples_generated = 44100;
  audio_stats_tick(6000);
  EXPECT_EQ(g_audio_stats.last_generated, 44100u);
  EXPECT_EQ(g_audio_stats.last_queued, 90u);
  EXPECT_EQ(g_audio_stats.last_dropped, 3u);
  EXPECT_FLOAT_EQ(g_audio_stats.measured_rate, 44100.0f);
  EXPECT_EQ(g_audio_stats.samples_generated, 0u);
  EXPECT_EQ(g_audio_stats.samples_queued, 0u);
  EXPECT_EQ(g_audio_stats.samples_dropped, 0u);
  EXPECT_EQ(g_audio_stats.underruns, 0u);
  EXPECT_EQ(g_audio_stats.last_tick_ms, 6000u);
  g_audio_stats.samples_generated = 44100;
  // Two seconds have passed since the tick at 6000, so the rate is 44100 * 1000 / 2000 = 22050;
  // dividing by a fixed second would give 44100.
  audio_stats_tick(8000);
  EXPECT_FLOAT_EQ(g_audio_stats.measured_rate, 22050.0f);
}

TEST_F(AudioStatsTest, NothingIsCountedWhileDisabled) {
  g_audio_stats.enabled = false;
  audio_stats_tick(100);
  EXPECT_EQ(g_audio_stats.last_tick_ms, 0u);
  AudioRig rig;
  gb_audio_step(rig.ctx(), 96 * 10);
  EXPECT_EQ(g_audio_stats.total_generated, 0u);
}

TEST_F(AudioStatsTest, SoundUnitCountsEverySample) {
  AudioRig rig;
  // 960 cycles at 96 per sample yield 10 samples, which the next test relies on when it expects
  // none to be counted.
  gb_audio_step(rig.ctx(), 96 * 10);
  EXPECT_EQ(g_audio_stats.samples_generated, 10u);
  EXPECT_EQ(g_audio_stats.total_generated, 10u);
}

TEST_F(AudioStatsTest, BufferReportKeepsTheHighestFill) {
  // 4410 samples at 44100 Hz last 100 ms. The later report of 100 samples lowers the current fill
  // but not the maximum.
  audio_stats_update_buffer(4410, 16384, 44100);
  EXPECT_FLOAT_EQ(g_audio_stats.buffer_ms, 100.0f);
  audio_stats_update_buffer(100, 16384, 0);  // no rate: the milliseconds stay
  EXPECT_FLOAT_EQ(g_audio_stats.buffer_ms, 100.0f);
  EXPECT_EQ(g_audio_stats.buffer_fill, 100u);
  EXPECT_EQ(g_audio_stats.buffer_max_fill, 4410u);
  EXPECT_EQ(g_audio_stats.device_rate, 0u);
}

TEST_F(AudioStatsTest, SummaryStatusAndDropRate) {
  struct Case {
    float buffer_ms;
    uint32_t last_dropped, underruns, last_generated;
    const char* status;
    const char* drop_rate;
  };
  // The rows fix the priority of the status: drops win over underruns, and underruns over a low
  // buffer, which begins just under 15 ms. The rate is dropped over generated, 441 / 44100 =
  // 1.00%; with nothing generated it reads 0.00% instead of dividing by zero.
  const Case cases[] = {
      {15.0f, 0, 0, 44100, "| OK\n", "0.00%"},
      {14.9f, 0, 0, 44100, "| LOW BUF\n", "0.00%"},
      {50.0f, 0, 4, 44100, "| XRUN\n", "0.00%"},
      {50.0f, 441, 4, 44100, "| DROPS!\n", "1.00%"},
      {5.0f, 10, 0, 0, "| DROPS!\n", "0.00%"},
  };
  for (const Case& c : cases) {
    g_audio_stats.buffer_ms = c.buffer_ms;
    g_audio_stats.last_dropped = c.last_dropped;
    g_audio_stats.underruns = c.underruns;
    g_audio_stats.last_generated = c.last_generated;
    const std::string summary = audio_stats_get_summary();
    EXPECT_NE(summary.find(c.status), std::string::npos) << summary;
    EXPECT_NE(summary.find(std::string("Drop Rate: ") + c.drop_rate), std::string::npos) << summary;
  }
}

TEST_F(AudioStatsTest, ConsoleReportWarnsAboutDropsAndLowBuffer) {
  g_audio_stats.measured_rate = 44100.0f;
  g_audio_stats.last_generated = 44100;
  g_audio_stats.last_dropped = 441;
  g_audio_stats.buffer_ms = 5.0f;
  testing::internal::CaptureStdout();
  audio_stats_print();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[AUDIO] Rate: 44100 Hz (expected: 44100) | Generated: 44100 | Queued: 0 | Dropped: 441"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[AUDIO] WARNING: 1.0% samples dropped!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[AUDIO] WARNING: Low buffer (5.0 ms) - risk of underrun!\n"), std::string::npos) << out;
}

}  // namespace
