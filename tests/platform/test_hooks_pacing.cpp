// Per-frame game hooks on synthetic cartridge RAM, and the pacing arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "mods/music_replace.h"
#include "mods/music_replace_internal.h"
#include "music_sources.h"
#include "ogg_tone.h"
#include "platform/host_internal.h"
#include "platform/platform_audio.h"
#include "runtime/gbrt.h"

namespace {
// No song was given since the player was last told "none".
constexpr int64_t kNoSongGiven = 0xFFFFFFFF;
// The id 0xFFFFFFFF stands for "none". kNoSongGiven is the same value in 64 bits, so it compares
// as 4294967295 and not as -1.
void forget_song() { music_replace_set_song(0xFFFFFFFFu, 0); }

Bytes short_tone() {
  OggTone t;
  t.frames = 4410;
  return make_ogg(t);
}
// Cartridge RAM of exactly `size` bytes on the heap, so any read past its end
// is caught by the address sanitizer.
struct FakeCart {
  GBContext ctx = {};
  std::vector<uint8_t> ram;
  explicit FakeCart(size_t size) : ram(size, 0) {
    // An empty vector may still return a non-null pointer, so a cartridge without RAM gets an
    // explicit null. The context points into the vector: resizing it or copying the struct would
    // leave that pointer aimed at the wrong storage.
    ctx.eram = size ? ram.data() : nullptr;
    ctx.eram_size = size;
  }
  // Offsets count from guest address 0xA000, so 0x600 here is 0xA600 for the memory watch. A wrong
  // offset throws instead of writing past the end.
  uint8_t& at(size_t offset) { return ram.at(offset); }
};

// The hooks keep their history, counters and switches in globals, so each test starts by resetting
// them. Rendering a frame is what drives the hooks, through the context in g_registered_ctx.
class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_game_hook_state();
    reset_presentation_state();
    g_state_log = false;
    g_music_log = false;
    g_audio_lab_gate = false;
    forget_song();
    g_registered_ctx = nullptr;
  }
  // The registered context is usually a local of the test body and is already destroyed here, so
  // the pointer is cleared before anything can render again.
  void TearDown() override { g_registered_ctx = nullptr; }
  std::vector<uint32_t> frame = std::vector<uint32_t>(kGuestWidth * kGuestHeight, 0xFF112233u);
};
}  // namespace

TEST_F(HooksTest, ClassifierSequence) {
  struct Step {
    uint8_t mode, sub, map, boss_meter, boss_flag;
    int expected;
  };
  // The rows form one sequence on one cartridge, and their order matters: mode 4 sets a flag that
  // makes map 7 return 13 until another map id is seen. The same map 7 input therefore gives 13
  // before map 8 and 0 after it. The boss meter counts from 0xF0, so 0xEF is still a plain stage.
  const Step steps[] = {
      {1, 1, 0, 0, 0, 14},    // course screen
      {1, 0, 3, 0, 0, 13},    // a map being prepared
      {1, 0, 2, 0, 0, 0},
      {1, 0, 34, 0, 0, 0},    // beyond the table
      {4, 0, 0, 0, 0, 0},     // stage clear
      {1, 0, 7, 0, 0, 13},    // map 7 right after a clear
      {1, 0, 7, 0, 0, 13},    // ... on every frame
      {1, 0, 8, 0, 0, 0},     // the map id left: the flag goes
      {1, 0, 7, 0, 0, 0},
      {2, 0, 0, 0, 0, 23},    // loading
      {2, 1, 0, 0, 0, 21},    // stage
      {3, 0, 0, 0xF0, 0, 22}, // boss meter
      {3, 0, 0, 0xEF, 0, 21},
      {3, 0, 0, 0, 1, 22},
      {9, 0, 0, 0, 0, 0},
  };
  // The highest byte read is at 0x99D, so 0x99E bytes is the smallest RAM the classifier accepts.
  FakeCart cart(0x99E);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    cart.at(0x8C3) = s.mode;
    cart.at(0x8C4) = s.sub;
    cart.at(0x79C) = s.map;
    cart.at(0x99D) = s.boss_meter;
    cart.at(0x995) = s.boss_flag;
    EXPECT_EQ(gb_kc_game_mode_2(&cart.ctx), s.expected);
  }
}

TEST_F(HooksTest, ClassifierMapTable) {
  // Map 7 is missing from the list because it gives 13 only after a stage clear, and this loop
  // never sets mode 4.
  const std::vector<int> preparing = {0, 1, 3, 5, 9, 11, 13, 15, 17, 19, 22, 24, 26, 28, 30, 33};
  FakeCart cart(0x99E);
  cart.at(0x8C3) = 1;
  // Runs past 33, the last listed id, to check that larger ids give 0.
  for (int map = 0; map < 40; ++map) {
    cart.at(0x79C) = static_cast<uint8_t>(map);
    const bool listed = std::find(preparing.begin(), preparing.end(), map) != preparing.end();
    EXPECT_EQ(gb_kc_game_mode_2(&cart.ctx), listed ? 13 : 0) << map;
  }
}

TEST_F(HooksTest, ClassifierNeedsEnoughRam) {
  // One byte short of the boss meter at 0x99D, so the classifier must return 0 without reading.
  FakeCart short_cart(0x99D);
  EXPECT_EQ(gb_kc_game_mode_2(&short_cart.ctx), 0);
  FakeCart none(0);
  EXPECT_EQ(gb_kc_game_mode_2(&none.ctx), 0);
  EXPECT_EQ(gb_kc_game_mode_2(nullptr), 0);
}

TEST_F(HooksTest, EveryRamSizeIsReadSafely) {
  // Sizes around each variable's offset; each frame runs every hook.
  const size_t sizes[] = {0, 1, 0x61C, 0x61D, 0x61E, 0x79C, 0x800, 0x8C3, 0x8C4, 0x995, 0x99D, 0x99E, 0x2000};
  g_state_log = true;
  g_music_log = true;
  g_audio_lab_base = 0xA990;  // the watch runs past the end of small RAMs
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    reset_game_hook_state();
    g_audio_lab_base = 0xA990;
    forget_song();
    FakeCart cart(size);
    // Neighbouring bytes differ by 7, so a read that is off by one gives a visibly wrong value.
    for (size_t i = 0; i < size; ++i) cart.ram[i] = static_cast<uint8_t>(i * 7);
    g_registered_ctx = &cart.ctx;
    testing::internal::CaptureStdout();
    // Ten frames, because a song is not handed to the player before the ninth.
    for (int i = 0; i < 10; ++i) gb_platform_render_frame(frame.data());
    const std::string out = testing::internal::GetCapturedStdout();
    // The state line needs all of the classifier's bytes, while the music line needs just the song
    // byte. A RAM of 0x800 bytes therefore logs music but no state.
    EXPECT_EQ(out.find("[Estado]") != std::string::npos, size >= 0x99E) << out;
    EXPECT_EQ(out.find("[Musica]") != std::string::npos, size > 0x61D) << out;
    EXPECT_EQ(music::last_song(), size > 0x61D ? int64_t(cart.ram[0x61D]) : kNoSongGiven);
    // Watched addresses past the end read as -1. With 0x99E bytes the first 14 entries (0x990 to
    // 0x99D) hold values and the other 50 are -1.
    for (int i = 0; i < 64; ++i) {
      const size_t offset = 0x990 + i;
      EXPECT_EQ(g_audio_lab_value[i], offset < size ? int(cart.ram[offset]) : -1) << i;
    }
  }
}

TEST_F(HooksTest, StateLogPrintsChangesOnly) {
  FakeCart cart(0x99E);
  cart.at(0x8C3) = 2;
  cart.at(0x8C4) = 1;
  cart.at(0x79C) = 0x12;
  cart.at(0x800) = 0xC0;
  g_registered_ctx = &cart.ctx;
  g_state_log = true;
  testing::internal::CaptureStdout();
  // The second frame changes nothing and must print nothing. The third sees the sub-mode go from 1
  // to 0, which also turns the classifier's result from 21 into 23. Comparing the whole output
  // catches any extra line.
  gb_platform_render_frame(frame.data());
  gb_platform_render_frame(frame.data());
  cart.at(0x8C4) = 0;
  gb_platform_render_frame(frame.data());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[Estado] frame 1: modo 02 sub 01 sMapId 12 pagina 101 game_mode_2 21\n"
            "[Estado] frame 3: modo 02 sub 00 sMapId 12 pagina 101 game_mode_2 23\n");
}

TEST_F(HooksTest, SongIsSetFromTheNinthFrameAndHistoryFromTheFirst) {
  MemorySources music_files;
  // The hexadecimal file name is the song id, so this file replaces song 0x2A. The rescan after it
  // makes the new source known to the player.
  music_files.put("a.o2r", "music/2A.ogg", short_tone());
  music_replace_rescan();
  FakeCart cart(0x1000);
  cart.at(0x61D) = 0x2A;
  cart.at(0x8C3) = 5;
  cart.at(0x61C) = 0x07;
  g_registered_ctx = &cart.ctx;
  // Through eight frames the player is told nothing, but the history already has its entry from
  // frame 1. The unchanged song adds no second entry.
  for (int i = 1; i <= 8; ++i) gb_platform_render_frame(frame.data());
  EXPECT_EQ(music::last_song(), kNoSongGiven);
  EXPECT_EQ(g_music_history_total, 1u);
  EXPECT_EQ(g_music_history[0].frame, 1u);
  EXPECT_EQ(g_music_history[0].song, 0x2A);
  EXPECT_EQ(g_music_history[0].mode, 5);
  EXPECT_EQ(g_music_request_seen, 7);
  // The new track waits for the sound already queued.
  for (int i = 0; i < 100; ++i) audio_ring_push(0, 0);
  // The pushed samples form a batch that has to be published before the ninth frame can count them
  // as queued sound.
  publish_audio_write_batch();
  gb_platform_render_frame(frame.data());
  reset_audio_output_buffer(false);
  EXPECT_EQ(music::last_song(), 0x2A);
  EXPECT_EQ(music::current_track().id, 0x2A);
  // The delay equals the 100 sample frames queued when the song was given.
  EXPECT_EQ(music::current_track().delay, 100);
  // Song 0x2B has no replacement file, yet the change is still recorded, at frame 10.
  cart.at(0x61D) = 0x2B;
  cart.at(0x61C) = 0;
  gb_platform_render_frame(frame.data());
  EXPECT_EQ(g_music_history_total, 2u);
  EXPECT_EQ(g_music_history[1].frame, 10u);
  EXPECT_EQ(g_music_request_seen, 7) << "a zero request keeps the last one";
}

TEST_F(HooksTest, ChannelGatesFollowTheMusicOrTheOption) {
  // Song 2A has a replacement track, 2B has none.
  MemorySources music_files;
  music_files.put("a.o2r", "music/2A.ogg", short_tone());
  music_replace_rescan();
  FakeCart cart(0x1000);
  g_registered_ctx = &cart.ctx;
  // Gets past the eight frames without a song, so from here on one frame is enough for a new song
  // id to reach the player.
  for (int i = 0; i < 8; ++i) gb_platform_render_frame(frame.data());
  struct Case {
    bool option, replacement, gates;
  };
  // The gates are on when either the option or an active replacement asks for them. The first row
  // also proves that they go off when neither does.
  const Case cases[] = {{false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}};
  for (const Case& c : cases) {
    g_audio_lab_gate = c.option;
    cart.at(0x61D) = c.replacement ? 0x2A : 0x2B;
    gb_platform_render_frame(frame.data());
    EXPECT_EQ(music_replace_active(), c.replacement ? 1 : 0);
    EXPECT_EQ(gb_audio_get_gate_enabled(), c.gates);
  }
  cart.at(0x61D) = 0x2B;
  gb_platform_render_frame(frame.data());
  g_registered_ctx = nullptr;  // without RAM the gate rule runs all the same
  g_audio_lab_gate = true;
  // The gates are forced off first, so finding them on afterwards shows that the frame without a
  // context applied the option.
  gb_audio_set_gate_enabled(false);
  gb_platform_render_frame(frame.data());
  EXPECT_TRUE(gb_audio_get_gate_enabled());
  g_audio_lab_gate = false;
  gb_audio_set_gate_enabled(false);
}

TEST_F(HooksTest, MemoryWatchWrapsAndCountsChanges) {
  FakeCart cart(0x2000);
  g_registered_ctx = &cart.ctx;
  // The 64 watched addresses run over 0xFFFF and wrap to 0x0000. None of them lies in cartridge
  // RAM, so all read as -1.
  g_audio_lab_base = 0xFFF0;
  gb_platform_render_frame(frame.data());
  for (int i = 0; i < 64; ++i) EXPECT_EQ(g_audio_lab_value[i], -1) << i;

  g_audio_lab_base = 0xA600;
  cart.at(0x600) = 1;
  gb_platform_render_frame(frame.data());  // new base: values taken, counts cleared
  EXPECT_EQ(g_audio_lab_value[0], 1);
  EXPECT_EQ(g_audio_lab_change_count[0], 0u);
  cart.at(0x600) = 2;
  // Offset 0x63F is 0x600 + 63, the last watched byte.
  cart.at(0x63F) = 9;
  // The change is seen on frame 3 and the value holds on frame 4, so two frames count one change,
  // stamped with frame 3.
  gb_platform_render_frame(frame.data());
  gb_platform_render_frame(frame.data());
  EXPECT_EQ(g_audio_lab_change_count[0], 1u);
  EXPECT_EQ(g_audio_lab_changed_at[0], 3u);
  EXPECT_EQ(g_audio_lab_value[63], 9);
  g_registered_ctx = nullptr;
  gb_platform_render_frame(frame.data());
  EXPECT_EQ(g_audio_lab_value[0], -1);
  // Going from the value 2 to unreadable is the second change of this byte, on frame 5.
  EXPECT_EQ(g_audio_lab_change_count[0], 2u);
  EXPECT_EQ(g_audio_lab_change_count[1], 1u) << "a zero byte that becomes unreadable is one change";
  EXPECT_EQ(g_audio_lab_changed_at[0], 5u);
}

TEST(Pacing, EffectiveSpeed) {
  struct Case {
    int setting;
    bool fast_forward, max_speed;
    int speed;
  };
  // Maximum speed wins over everything and gives 500. Fast forward raises the setting to at least
  // 250, so 10 becomes 250 but 300 stays. A setting of zero or less counts as 100.
  const Case cases[] = {
      {100, false, false, 100}, {0, false, false, 100},  {-5, false, false, 100},
      {10, true, false, 250},   {300, true, false, 300}, {100, false, true, 500},
      {100, true, true, 500},   {40, false, false, 40},
  };
  for (const Case& c : cases) {
    g_speed_percent = c.setting;
    g_fast_forward_active = c.fast_forward;
    g_max_speed_mode = c.max_speed;
    EXPECT_EQ(effective_speed_percent(), c.speed) << c.setting << " " << c.fast_forward << " " << c.max_speed;
  }
  // The speed settings are globals, so normal speed is restored for later tests.
  g_speed_percent = 100;
  g_fast_forward_active = false;
  g_max_speed_mode = false;
}

TEST(Pacing, PeriodPerSpeed) {
  struct Case {
    uint64_t frequency;
    int speed;
    uint32_t cycles;
    uint64_t period;
  };
  // The period is cycles * frequency * 100 / (speed * 4194304), rounded down. At 250 % and 1 GHz
  // this is 6697082.5, which gives 6697082.
  const Case cases[] = {
      {1000000000, 100, 70224, 16742706},   // 16.7427 ms
      {1000000000, 100, 0, 16742706},       // 0 means a whole frame
      {1000000000, 10, 70224, 167427062},
      {1000000000, 250, 70224, 6697082},
      {1000000000, 500, 70224, 3348541},    // 3.3485 ms
      {10000000, 100, 35112, 83713},
      {0, 100, 70224, 1},                   // no counter: still one tick
  };
  for (const Case& c : cases) {
    // A fresh remainder for each case keeps fractions of earlier cases out of the result.
    uint64_t remainder = 0;
    EXPECT_EQ(frame_period_ticks(remainder, c.cycles, c.frequency, c.speed), c.period)
        << c.frequency << " " << c.speed;
  }
}

TEST(Pacing, RemainderCarriesOverManyFrames) {
  struct Case {
    uint64_t frequency;
    int speed;
  };
  const Case cases[] = {{1000000000, 100}, {10000000, 100}, {3579545, 100}, {1000000000, 37}, {1000, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frequency << " " << c.speed);
    uint64_t remainder = 0;
    uint64_t total = 0;
    // The remainder is passed from frame to frame. At 1 GHz and 100 % the exact period is about
    // 16742706.3 ticks, so dropping the fraction each time would lose nearly 300 ticks over 1000
    // frames, where one is allowed.
    for (int i = 0; i < 1000; ++i) total += frame_period_ticks(remainder, 70224, c.frequency, c.speed);
    const unsigned __int128 exact_num = static_cast<unsigned __int128>(1000) * 70224 * c.frequency * 100;
    // The shift by 22 multiplies by 4194304, the clock cycles in one second.
    const uint64_t exact = static_cast<uint64_t>(exact_num / (static_cast<unsigned __int128>(c.speed) << 22));
    // The values are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge number.
    EXPECT_LE(total > exact ? total - exact : exact - total, 1u);
  }
  uint64_t remainder = 0;
  uint64_t total = 0;
  for (int i = 0; i < 1000; ++i) total += frame_period_ticks(remainder, 70224, 1000000000, 100);
  // The total in seconds over 1000 frames is the same number as the average in milliseconds per
  // frame.
  EXPECT_NEAR(static_cast<double>(total) / 1e9, 16.7427, 0.0001);
}

TEST(Pacing, BenchmarkModeRecordsTheCyclesWithoutWaiting) {
  g_benchmark_mode = true;
  // Zero cycles is recorded as a whole frame of 70224.
  gb_platform_vsync(0);
  GBPlatformTimingInfo info;
  gb_platform_get_timing_info(&info);
  EXPECT_EQ(info.cycles, 70224u);
  EXPECT_EQ(info.vsync_wait_ms, 0.0);
  gb_platform_vsync(1234);
  gb_platform_get_timing_info(&info);
  EXPECT_EQ(info.cycles, 1234u);
  g_benchmark_mode = false;
  // A null destination must be tolerated.
  gb_platform_get_timing_info(nullptr);
}

namespace {
// Fields not set here stay zero or false, so the audio output counts as stopped and no audio
// correction applies unless a test asks for one.
GBPacingInputs pacing_inputs(uint64_t now) {
  GBPacingInputs in = {};
  in.now = now;
  in.frequency = 1000000000;
  in.cycles = 70224;
  in.speed_percent = 100;
  in.rate_control = true;
  return in;
}
constexpr uint64_t kPeriod = 16742706;  // one frame at 100 %, 1 GHz counter
}  // namespace

TEST(Pacing, DeadlinesFormAChainAcrossLateCalls) {
  GBPacingState state = {};
  // An empty state starts its chain at the current time, so the first deadline is one period after
  // 5000.
  GBPacingPlan plan = pacing_plan(state, pacing_inputs(5000));
  EXPECT_EQ(plan.deadline, 5000 + kPeriod);
  // A call that comes late keeps the chain: the next deadline does not move.
  plan = pacing_plan(state, pacing_inputs(5000 + kPeriod + 2000000));
  EXPECT_EQ(plan.deadline, 5000 + 2 * kPeriod);
  // The time given is 2 ms past the first deadline but still before the second, so the chain is
  // kept as it is.
  pacing_resync_after(state, 5000 + kPeriod + 2000000, plan);
  EXPECT_EQ(state.next_frame_time, 5000 + 2 * kPeriod);
}

TEST(Pacing, LongStallStartsANewChain) {
  GBPacingState state = {};
  GBPacingPlan plan = pacing_plan(state, pacing_inputs(1000));
  const uint64_t stalled = plan.deadline + 12 * kPeriod;  // about 200 ms
  pacing_resync_after(state, stalled, plan);
  EXPECT_EQ(state.next_frame_time, stalled);
  // The carried fraction belongs to the old chain and is dropped with it.
  EXPECT_EQ(state.remainder, 0u);
  plan = pacing_plan(state, pacing_inputs(stalled));
  EXPECT_EQ(plan.deadline, stalled + kPeriod);
  // Six periods behind is not yet a stall.
  GBPacingState other = {};
  GBPacingPlan p2 = pacing_plan(other, pacing_inputs(1000));
  // Six periods is about 100 ms and twelve about 200 ms. The test places the stall limit between
  // the two without fixing its exact value.
  pacing_resync_after(other, p2.deadline + 6 * p2.period, p2);
  EXPECT_EQ(other.next_frame_time, p2.deadline);
}

TEST(Pacing, AudioCorrections) {
  struct Case {
    const char* what;
    bool rate_control, output_runs, started;
    int ppm;
    uint32_t fill;
    uint64_t period;
    uint64_t extra;  // deadline beyond the period
    bool may_sleep;
  };
  // Threshold 1000, low watermark 400.
  const Case cases[] = {
      {"rate control +3 %", true, true, true, 30000, 1000, 17244987, 0, true},
      {"rate control without output", true, false, true, 30000, 1000, kPeriod, 0, true},
      {"too full without rate control", false, true, true, 0, 1300, kPeriod, kPeriod / 50, true},
      {"full but not 25 % over", false, true, true, 0, 1250, kPeriod, 0, true},
      {"too full with rate control", true, true, true, 0, 1300, kPeriod, 0, true},
      {"below the low watermark", true, true, true, 0, 399, kPeriod, 0, false},
      {"not started yet", true, true, false, 0, 0, kPeriod, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new state for each case starts the chain at 100, so the expected deadline is simply 100
    // plus the period and the extra.
    GBPacingState state = {};
    GBPacingInputs in = pacing_inputs(100);
    in.rate_control = c.rate_control;
    in.output_runs = c.output_runs;
    in.audio_started = c.started;
    in.pace_ppm = c.ppm;
    in.ring_fill = c.fill;
    in.start_threshold = 1000;
    in.low_watermark = 400;
    const GBPacingPlan plan = pacing_plan(state, in);
    EXPECT_EQ(plan.period, c.period);
    EXPECT_EQ(plan.deadline, 100 + c.period + c.extra);
    EXPECT_EQ(plan.may_sleep, c.may_sleep);
  }
}
