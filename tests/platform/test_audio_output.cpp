// Audio output: the ring, the callback's direct and resampling paths, the
// volumes, the rate controller, the device thresholds and the rule that
// decides when output runs. The callback is called here directly, with no
// device open, except where a test opens SDL's dummy device to see it paused.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "audio/audio_stats.h"
#include "mods/music_replace_internal.h"
#include "platform/host_internal.h"
#include "platform/platform_audio.h"

namespace {
struct MusicCall {
  int frames;
  int rate;
  float gain;
};

// The music mixer's calls since the last look, each with the arguments of
// the last one (no music is playing here, so the mixer adds nothing).
std::vector<MusicCall> take_music_calls() {
  static uint64_t seen = music::mixer_calls().count;
  const music::MixerCalls now = music::mixer_calls();
  std::vector<MusicCall> calls(size_t(now.count - seen), MusicCall{now.frames, now.device_rate, now.gain});
  seen = now.count;
  return calls;
}

void restore_audio_defaults() {
  close_audio_output_device();
  g_audio_target_device_name.clear();
  g_audio_output_enabled = true;
  g_audio_muted = false;
  g_audio_latency_ms = 80;
  g_audio_volume_percent = 100;
  g_audio_gb_volume_percent = 100;
  g_audio_rate_control = true;
  g_rate_integral = 0.0;
  g_audio_pace_ppm = 0;
  g_audio_rate_ppm = 0;
  g_speed_percent = 100;
  g_fast_forward_active = false;
  g_max_speed_mode = false;
  g_benchmark_mode = false;
  g_app_suspended = false;
  reset_audio_output_buffer(false);
  audio_stats_init();
  take_music_calls();
}

class AudioOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { restore_audio_defaults(); }
  void TearDown() override {
    restore_audio_defaults();
    if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  // Stores frames and publishes them at once.
  static void queue(const std::vector<GBAudioFrame>& frames) {
    for (const GBAudioFrame& f : frames) audio_ring_push(f.left, f.right);
    publish_audio_write_batch();
  }
  // One callback of `frames` stereo frames.
  static std::vector<int16_t> play(int frames) {
    std::vector<int16_t> out(static_cast<size_t>(frames) * 2, 0x5555);
    sdl_audio_callback(nullptr, reinterpret_cast<Uint8*>(out.data()), frames * 4);
    return out;
  }
  void open_dummy_device() {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    ASSERT_TRUE(open_audio_output_device(nullptr, false)) << SDL_GetError();
  }
  static bool paused() { return SDL_GetAudioDeviceStatus(g_audio_device) == SDL_AUDIO_PAUSED; }
};

TEST(AudioThresholds, FollowTheDeviceBufferAndLatency) {
  struct Case {
    int rate;
    uint32_t buffer, latency_ms;
    uint32_t start, low;
  };
  const Case cases[] = {
      // The usual 2,048-frame buffer: three buffers at least, whatever the latency.
      {44100, 2048, 80, 6144, 3072},
      {44100, 2048, 20, 6144, 3072},
      // 960 frames of latency are less than three 512-frame buffers.
      {48000, 512, 20, 1536, 768},
      // Latency wins where it is longer, up to 8,192 frames.
      {48000, 512, 100, 4800, 2400},
      {44100, 2048, 1000, 8192, 4096},
      // r x latency past 32 bits still caps at 8,192.
      {192000, 4096, 4000000000u, 8192, 6144},
      // No buffer size: the latency, 512..8,192, then at least 1,536.
      {44100, 0, 80, 3528, 1764},
      {44100, 0, 5, 1536, 768},
      // A device rate of 0 counts as 44,100 Hz.
      {0, 0, 80, 3528, 1764},
  };
  for (const Case& c : cases) {
    const GBAudioThresholds t = audio_thresholds(c.rate, c.buffer, c.latency_ms);
    EXPECT_EQ(t.start, c.start) << c.rate << " " << c.buffer << " " << c.latency_ms;
    EXPECT_EQ(t.low_watermark, c.low) << c.rate << " " << c.buffer << " " << c.latency_ms;
  }
}

TEST_F(AudioOutputTest, DirectCopyAppliesBothVolumes) {
  const std::vector<GBAudioFrame> ring = {{1000, -1000}, {20000, -20000}, {-32768, 32767}, {7, -7}};
  struct Case {
    const char* what;
    int master, game;
    bool muted;
    std::vector<int16_t> out;
    float music_gain;  // master / 100, not the game volume
  };
  const Case cases[] = {
      {"plain copy", 100, 100, false, {1000, -1000, 20000, -20000, -32768, 32767, 7, -7}, 1.0f},
      {"master 200 % doubles and saturates", 200, 100, false,
       {2000, -2000, 32767, -32768, -32768, 32767, 14, -14}, 2.0f},
      {"50 % of 50 % is 25 %, truncated toward zero", 50, 50, false,
       {250, -250, 5000, -5000, -8192, 8191, 1, -1}, 0.5f},
      {"1 % still plays", 10, 10, false, {10, -10, 200, -200, -327, 327, 0, 0}, 0.1f},
      {"below 1 % is silent", 10, 9, false, {0, 0, 0, 0, 0, 0, 0, 0}, 0.1f},
      {"master 0 silences the game and the music", 0, 100, false, {0, 0, 0, 0, 0, 0, 0, 0}, 0.0f},
      {"muted", 100, 100, true, {0, 0, 0, 0, 0, 0, 0, 0}, 0.0f},
  };
  g_audio_rate_control = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_audio_output_buffer(false);
    take_music_calls();
    g_audio_volume_percent = c.master;
    g_audio_gb_volume_percent = c.game;
    g_audio_muted = c.muted;
    queue(ring);
    EXPECT_EQ(play(4), c.out);
    EXPECT_EQ(audio_ring_fill(), 0u);
    EXPECT_EQ(g_audio_underruns.load(), 0u);
    const std::vector<MusicCall> calls = take_music_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].frames, 4);
    EXPECT_EQ(calls[0].rate, 44100);
    EXPECT_FLOAT_EQ(calls[0].gain, c.music_gain);
  }
}

TEST_F(AudioOutputTest, ShortRingIsPaddedWithCountedSilence) {
  struct Case {
    const char* what;
    bool rate_control;
    std::vector<GBAudioFrame> ring;
    int frames;
    std::vector<int16_t> out;
    uint64_t underruns;
    uint32_t fill_after;
    bool music;
  };
  const Case cases[] = {
      {"direct, two frames for four", false, {{5, 6}, {7, 8}}, 4, {5, 6, 7, 8, 0, 0, 0, 0}, 2, 0, true},
      {"direct, empty", false, {}, 3, {0, 0, 0, 0, 0, 0}, 3, 0, false},
      // One frame is too few to interpolate: it stays for the next callback.
      {"resampling, one frame", true, {{5, 6}}, 3, {0, 0, 0, 0, 0, 0}, 3, 1, false},
      {"resampling, empty", true, {}, 3, {0, 0, 0, 0, 0, 0}, 3, 0, false},
      // At ratio 1 each output frame is one input frame; the last frame stays.
      {"resampling, three frames for four", true, {{5, 6}, {7, 8}, {9, 10}}, 4, {5, 6, 7, 8, 0, 0, 0, 0}, 2, 1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_audio_output_buffer(false);
    take_music_calls();
    g_audio_rate_control = c.rate_control;
    queue(c.ring);
    EXPECT_EQ(play(c.frames), c.out);
    EXPECT_EQ(g_audio_underruns.load(), c.underruns);
    EXPECT_EQ(audio_ring_fill(), c.fill_after);
    EXPECT_EQ(take_music_calls().size(), c.music ? 1u : 0u);
  }
}

// Samples alternating between the two extremes give the largest
// interpolation product (t up to 65,535 times a difference of 65,535).
TEST_F(AudioOutputTest, ResamplerInterpolatesFullScaleSwings) {
  std::vector<GBAudioFrame> ring;
  for (int i = 0; i < 64; ++i) {
    const int16_t v = (i & 1) ? -32768 : 32767;
    ring.push_back({v, static_cast<int16_t>(-1 - v)});
  }
  queue(ring);
  // A 58,800 Hz device reads 0.75 input frames per output frame.
  g_audio_device_sample_rate = 58800;
  const std::vector<int16_t> out = play(16);
  // Positions 0, 0.75, 1.5, 2.25, 3, ...: by hand, s0 + floor(t (s1 - s0) / 65536).
  const int16_t left[8] = {32767, -16385, -1, 16383, -32768, 16383, -1, -16385};
  const int16_t right[8] = {-32768, 16383, -1, -16385, 32767, -16385, -1, 16383};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(out[2 * i], left[i % 8]) << i;
    EXPECT_EQ(out[2 * i + 1], right[i % 8]) << i;
  }
  EXPECT_EQ(g_audio_underruns.load(), 0u);
  EXPECT_EQ(audio_ring_fill(), 64u - 12u);
}

TEST_F(AudioOutputTest, PositionsAndCountersAcrossTheirWrap) {
  // The ring's end: the copy comes in two pieces.
  g_audio_rate_control = false;
  g_audio_producer_write_pos = kAudioRingFrames - 3;
  g_audio_write_pos = kAudioRingFrames - 3;
  g_audio_read_pos = kAudioRingFrames - 3;
  queue({{1, -1}, {2, -2}, {3, -3}, {4, -4}, {5, -5}});
  EXPECT_EQ(g_audio_write_pos.load(), 2u);
  EXPECT_EQ(audio_ring_fill(), 5u);
  EXPECT_EQ(play(5), (std::vector<int16_t>{1, -1, 2, -2, 3, -3, 4, -4, 5, -5}));
  EXPECT_EQ(g_audio_read_pos.load(), 2u);

  // Underrun counts just short of their wrap still hand over the difference.
  g_audio_underruns = std::numeric_limits<uint64_t>::max() - 4;
  g_audio_reported_underruns = std::numeric_limits<uint64_t>::max() - 9;
  g_audio_stats.underruns = std::numeric_limits<uint32_t>::max() - 1;
  g_audio_stats.total_underruns = 100;
  play(20);  // empty ring: 20 more, past the wrap
  EXPECT_EQ(g_audio_underruns.load(), 15u);
  update_audio_stats_from_ring();
  EXPECT_EQ(g_audio_reported_underruns, 15u);
  EXPECT_EQ(g_audio_stats.total_underruns, 125u);
  EXPECT_EQ(g_audio_stats.underruns, 23u);
}

TEST_F(AudioOutputTest, FullRingDropsTheNewestFrameAndCountsIt) {
  for (uint32_t i = 0; i < kAudioRingFrames - 1; ++i) audio_ring_push(static_cast<int16_t>(i), 0);
  EXPECT_EQ(g_audio_stats.total_dropped, 0u);
  audio_ring_push(-1, -1);
  EXPECT_EQ(g_audio_stats.total_dropped, 1u);
  EXPECT_EQ(g_audio_stats.samples_dropped, 1u);
  // The drop published what was pending: the whole ring is readable.
  EXPECT_EQ(audio_ring_fill(), kAudioRingFrames - 1);
  EXPECT_EQ(g_audio_samples_written, kAudioRingFrames - 1);
  EXPECT_EQ(g_audio_stats.total_queued, kAudioRingFrames - 1);
  g_audio_rate_control = false;
  const std::vector<int16_t> out = play(2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2], 1);
  audio_ring_push(-2, -2);
  EXPECT_EQ(g_audio_stats.total_dropped, 1u);
}

TEST_F(AudioOutputTest, FramesBecomeReadableInBatchesOf32) {
  for (int i = 0; i < 31; ++i) audio_ring_push(1, 1);
  EXPECT_EQ(audio_ring_fill(), 0u);
  EXPECT_EQ(g_audio_write_publications, 0u);
  audio_ring_push(1, 1);
  EXPECT_EQ(audio_ring_fill(), 32u);
  EXPECT_EQ(g_audio_write_publications, 1u);
  publish_audio_write_batch();  // nothing pending: no publication
  EXPECT_EQ(g_audio_write_publications, 1u);
}

TEST(AudioRateController, ProportionalAndBoundedIntegral) {
  struct Case {
    const char* what;
    uint32_t fill, target;
    double integral_before;
    double integral_after;
    int pace_ppm;
    double rate_adjust;  // from 0, one step
  };
  const Case cases[] = {
      {"at the target nothing moves", 1000, 1000, 0.01, 0.01, 10000, 0.0},
      {"10 % over", 1100, 1000, 0.0, 0.00003, 1030, 0.00005},
      {"25 % under", 750, 1000, 0.0, -0.000075, -2575, -0.000125},
      {"more than 25 % over: the integral's fixed step", 1500, 1000, 0.0, 0.000075, 5075, 0.00025},
      {"three times the target counts as twice", 3000, 1000, 0.0, 0.000075, 10075, 0.0005},
      {"empty ring", 0, 1000, 0.0, -0.000075, -10075, -0.0005},
      {"integral held at +3 %, pace at +3 %", 3000, 1000, 0.03, 0.03, 30000, 0.0005},
      {"integral held at -3 %, pace at -3 %", 0, 1000, -0.03, -0.03, -30000, -0.0005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_rate_integral = c.integral_before;
    g_rate_adjust = 0.0;
    audio_rate_controller_step(c.fill, c.target);
    EXPECT_NEAR(g_rate_integral, c.integral_after, 1e-12);
    EXPECT_NEAR(g_audio_pace_ppm.load(), c.pace_ppm, 1);
    EXPECT_NEAR(g_rate_adjust, c.rate_adjust, 1e-12);
  }
  g_rate_integral = 0.0;
  g_rate_adjust = 0.0;
  g_audio_pace_ppm = 0;
}

TEST_F(AudioOutputTest, CallbackRunsTheControllerOnlyWithATarget) {
  queue(std::vector<GBAudioFrame>(100, GBAudioFrame{1, 1}));
  g_audio_target_fill = 0;
  play(10);
  EXPECT_EQ(g_audio_pace_ppm.load(), 0);
  EXPECT_EQ(g_rate_integral, 0.0);
  g_audio_target_fill = 45;  // the ring holds 90: twice the target
  play(10);
  EXPECT_NEAR(g_audio_pace_ppm.load(), 10075, 1);
  EXPECT_NEAR(g_audio_rate_ppm.load(), 500, 1);
  // The direct path reports no rate correction.
  g_audio_rate_control = false;
  play(10);
  EXPECT_EQ(g_audio_rate_ppm.load(), 0);
}

TEST_F(AudioOutputTest, ResetEmptiesTheRingAndKeepsCountersOnlyWhenAsked) {
  g_audio_rate_control = false;
  queue(std::vector<GBAudioFrame>(40, GBAudioFrame{3, 3}));
  play(50);
  g_rate_integral = 0.02;
  g_audio_pace_ppm = 1234;
  g_resample_frac = 77;
  g_rate_adjust = 0.001;
  ASSERT_EQ(g_audio_underruns.load(), 10u);
  reset_audio_output_buffer(true);
  EXPECT_EQ(audio_ring_fill(), 0u);
  EXPECT_EQ(g_audio_producer_write_pos, 0u);
  EXPECT_EQ(g_audio_read_pos.load(), 0u);
  EXPECT_EQ(g_audio_ring[5].left, 0);
  EXPECT_EQ(g_audio_underruns.load(), 10u);
  EXPECT_EQ(g_audio_samples_written, 40u);
  EXPECT_EQ(g_resample_frac, 0u);
  EXPECT_EQ(g_rate_adjust, 0.0);
  // The controller's integral and pace survive a reset.
  EXPECT_EQ(g_rate_integral, 0.02);
  EXPECT_EQ(g_audio_pace_ppm.load(), 1234);
  EXPECT_EQ(g_audio_stats.total_underruns, 10u);
  reset_audio_output_buffer(false);
  EXPECT_EQ(g_audio_underruns.load(), 0u);
  EXPECT_EQ(g_audio_reported_underruns, 0u);
  EXPECT_EQ(g_audio_samples_written, 0u);
  EXPECT_EQ(g_audio_write_publications, 0u);
}

TEST_F(AudioOutputTest, OutputRunsOnlyAtNormalSpeedWithADevice) {
  EXPECT_FALSE(audio_output_running()) << "no device";
  open_dummy_device();
  struct Case {
    const char* what;
    void (*arrange)();
    bool runs;
  };
  const Case cases[] = {
      {"normal", [] {}, true},
      {"speed setting 0 counts as 100 %", [] { g_speed_percent = 0; }, true},
      {"150 %", [] { g_speed_percent = 150; }, false},
      {"99 %", [] { g_speed_percent = 99; }, false},
      {"fast forward", [] { g_fast_forward_active = true; }, false},
      {"max speed", [] { g_max_speed_mode = true; }, false},
      {"output disabled", [] { g_audio_output_enabled = false; }, false},
      {"background", [] { g_app_suspended = true; }, false},
      {"benchmark mode", [] { g_benchmark_mode = true; }, false},
      {"muted still runs", [] { g_audio_muted = true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_EQ(audio_output_running(), c.runs);
    reset_audio_output_buffer(true);
    for (int i = 0; i < 64; ++i) on_audio_sample(nullptr, 9, 9);
    EXPECT_EQ(audio_ring_fill(), c.runs ? 64u : 0u);
    EXPECT_TRUE(paused()) << "below the start threshold the device waits";
    g_speed_percent = 100;
    g_fast_forward_active = g_max_speed_mode = g_app_suspended = g_benchmark_mode = false;
    g_audio_output_enabled = true;
    g_audio_muted = false;
  }
}

TEST_F(AudioOutputTest, DeviceStartsAtTheThresholdAndStopsOffNormalSpeed) {
  testing::internal::CaptureStderr();
  open_dummy_device();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(g_audio_device_buffer_samples, 2048u);
  EXPECT_EQ(log, "[SDL] Audio initialized: 44100 Hz, 2 channels, device 'System Default', buffer 2048 samples, "
                 "target latency 80 ms\n");
  EXPECT_EQ(g_audio_active_device_name, "System Default");
  EXPECT_EQ(g_audio_start_threshold, 6144u);
  EXPECT_EQ(g_audio_target_fill, 6144u);
  EXPECT_EQ(g_audio_low_watermark, 3072u);

  // At 150 % nothing reaches the ring and the device stays paused.
  g_speed_percent = 150;
  reset_audio_output_buffer(true);
  for (int i = 0; i < 10000; ++i) on_audio_sample(nullptr, 1, 1);
  EXPECT_EQ(audio_ring_fill(), 0u);
  EXPECT_TRUE(paused());
  // Back at 100 %, the device plays once 6,144 frames are queued.
  g_speed_percent = 100;
  reset_audio_output_buffer(true);
  for (int i = 0; i < 6143; ++i) on_audio_sample(nullptr, 1, 1);
  EXPECT_FALSE(g_audio_started);
  EXPECT_TRUE(paused());
  on_audio_sample(nullptr, 1, 1);
  EXPECT_TRUE(g_audio_started);
  EXPECT_FALSE(paused());
  // Disabled output pauses it at once; enabling it again waits for the threshold.
  g_audio_output_enabled = false;
  refresh_audio_device_pause_state();
  EXPECT_TRUE(paused());
  g_audio_output_enabled = true;
  reset_audio_output_buffer(true);
  EXPECT_TRUE(paused());
}

// Mute is not disabled output: muted, samples still fill the ring, the device
// plays zeros and the pacer follows the device; disabled, samples are
// discarded, the device is paused and the pacer runs by the clock alone.
TEST_F(AudioOutputTest, MuteKeepsTheDeviceClockDisabledOutputDoesNot) {
  g_audio_pace_ppm = 30000;  // the controller wants 3 % slower
  GBPacingState clock_only = {};
  const uint64_t unpaced = pacing_plan(clock_only, pacing_inputs_now(1000, 1000000, 70224)).period;
  ASSERT_EQ(unpaced, 16742u) << "no device: 70,224 cycles of a 1 MHz counter";
  open_dummy_device();

  struct Case {
    const char* what;
    bool muted, enabled;
    uint32_t fill;
    bool device_plays;
    bool paced_by_device;
  };
  const Case cases[] = {
      {"muted", true, true, 6144, true, true},
      {"disabled", false, false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_audio_muted = c.muted;
    g_audio_output_enabled = c.enabled;
    reset_audio_output_buffer(true);
    g_audio_pace_ppm = 30000;
    // Keep the device from consuming while the fill is read.
    SDL_LockAudioDevice(g_audio_device);
    for (int i = 0; i < 6144; ++i) on_audio_sample(nullptr, 1000, -1000);
    EXPECT_EQ(audio_ring_fill(), c.fill);
    EXPECT_EQ(!paused(), c.device_plays);
    const GBPacingInputs in = pacing_inputs_now(1000, 1000000, 70224);
    SDL_UnlockAudioDevice(g_audio_device);
    EXPECT_EQ(in.output_runs, c.paced_by_device);
    GBPacingState state = {};
    const uint64_t period = pacing_plan(state, in).period;
    if (c.paced_by_device) {
      EXPECT_NEAR(static_cast<double>(period), 1.03 * static_cast<double>(unpaced), 1.0);
    } else {
      EXPECT_EQ(period, unpaced);
    }
  }
  // What a muted device plays: zeros, while the ring drains.
  close_audio_output_device();
  g_audio_muted = true;
  g_audio_rate_control = false;
  reset_audio_output_buffer(true);
  queue(std::vector<GBAudioFrame>(8, GBAudioFrame{1000, -1000}));
  EXPECT_EQ(play(8), std::vector<int16_t>(16, 0));
  EXPECT_EQ(audio_ring_fill(), 0u);
}

TEST_F(AudioOutputTest, MissingDeviceFallsBackToTheDefaultAndKeepsTheName) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  refresh_audio_output_devices();
  g_audio_target_device_name = "A device that was unplugged";
  testing::internal::CaptureStderr();
  reopen_audio_output_device(true);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(g_audio_device, 0u);
  EXPECT_EQ(g_audio_active_device_name, "System Default");
  EXPECT_EQ(g_audio_target_device_name, "A device that was unplugged");
  EXPECT_EQ(log.rfind("[SDL] Failed to open requested audio device 'A device that was unplugged': ", 0), 0u) << log;
  EXPECT_NE(log.find(". Falling back to default output.\n[SDL] Audio initialized: "), std::string::npos) << log;

  close_audio_output_device();
  EXPECT_EQ(g_audio_device, 0u);
  EXPECT_TRUE(g_audio_active_device_name.empty());
  EXPECT_TRUE(g_audio_output_devices.empty());
  EXPECT_EQ(g_audio_device_sample_rate, 44100);
  EXPECT_EQ(g_audio_start_threshold, 0u);
  EXPECT_EQ(g_audio_low_watermark, 0u);
  // Without SDL's audio subsystem nothing opens and nothing is listed.
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  reopen_audio_output_device(true);
  refresh_audio_output_devices();
  EXPECT_EQ(g_audio_device, 0u);
  EXPECT_TRUE(g_audio_output_devices.empty());
}
}  // namespace
