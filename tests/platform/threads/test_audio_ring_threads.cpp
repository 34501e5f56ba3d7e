// The audio ring between two threads, as the machine and SDL's audio thread
// use it: a producer storing numbered frames (and reading what the pacer
// reads) and a consumer draining them through the callback. Every frame
// arrives once and in order, or is counted as dropped; every silent frame is
// counted as an underrun. Built with ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <thread>
#include <vector>

#include "audio/audio_stats.h"
#include "platform/platform_audio.h"

namespace {
constexpr uint32_t kFrames = 3000000;
constexpr int kCallbackFrames = 512;

void restore() {
  g_audio_rate_control = true;
  g_audio_volume_percent = 100;
  g_audio_gb_volume_percent = 100;
  g_audio_muted = false;
  g_audio_target_fill = 0;
  g_rate_integral = 0.0;
  g_audio_pace_ppm = 0;
  reset_audio_output_buffer(false);
  audio_stats_init();
}

// Frame n carries its number: low half left, high half right. Numbers start
// at 1, so only padding is all zero.
GBAudioFrame numbered(uint32_t n) {
  return {static_cast<int16_t>(n & 0xFFFF), static_cast<int16_t>(n >> 16)};
}

// The producer's side: frames in small bursts, with the pacer's reads and
// the once-a-frame statistics hand-off in between. Over the first half it
// waits while the ring is nearly full, as a paced machine does, so that
// those frames all pass; over the second it runs ahead and frames drop.
void produce(std::atomic<bool>& done, int64_t& pace_sum) {
  for (uint32_t n = 1; n <= kFrames; ++n) {
    if (n <= kFrames / 2) {
      while (audio_ring_fill() > kAudioRingFrames - 1024) std::this_thread::yield();
    }
    const GBAudioFrame f = numbered(n);
    audio_ring_push(f.left, f.right);
    if (n % 735 == 0) {
      pace_sum += g_audio_pace_ppm.load(std::memory_order_relaxed);
      pace_sum += static_cast<int64_t>(audio_ring_fill());
      update_audio_stats_from_ring();
      std::this_thread::yield();
    }
  }
  publish_audio_write_batch();
  done.store(true, std::memory_order_release);
}

// The consumer's side: callbacks of 512 frames, each buffer handed to
// `check`, until the producer is done and the ring holds at most `rest`.
template <typename Check>
void consume(const std::atomic<bool>& done, uint32_t rest, Check check) {
  std::vector<int16_t> buffer(2 * kCallbackFrames);
  for (;;) {
    const bool finished = done.load(std::memory_order_acquire);
    const uint32_t fill = audio_ring_fill();
    sdl_audio_callback(nullptr, reinterpret_cast<Uint8*>(buffer.data()), kCallbackFrames * 4);
    check(buffer);
    if (finished && fill <= rest) break;
  }
}

TEST(AudioRingThreads, DirectPathLosesReordersAndRepeatsNothing) {
  restore();
  g_audio_rate_control = false;
  std::atomic<bool> done{false};
  int64_t pace_sum = 0;
  uint64_t received = 0, silent = 0, gaps = 0;
  uint32_t last = 0;
  bool in_order = true;
  std::thread consumer([&] {
    consume(done, 0, [&](const std::vector<int16_t>& buffer) {
      for (int i = 0; i < kCallbackFrames; ++i) {
        const uint32_t n = static_cast<uint16_t>(buffer[2 * i]) |
                           static_cast<uint32_t>(static_cast<uint16_t>(buffer[2 * i + 1])) << 16;
        if (n == 0) {
          ++silent;
          continue;
        }
        if (n <= last) in_order = false;
        gaps += n - last - 1;
        last = n;
        ++received;
      }
    });
  });
  produce(done, pace_sum);
  consumer.join();
  EXPECT_TRUE(in_order);
  // Frames missing between those that came, and after the last that came,
  // are the drops the producer counted.
  EXPECT_EQ(gaps + (kFrames - last), g_audio_stats.total_dropped) << "every missing frame was a counted drop";
  EXPECT_EQ(received + g_audio_stats.total_dropped, kFrames);
  EXPECT_EQ(silent, g_audio_underruns.load()) << "every silent frame was a counted underrun";
  EXPECT_GE(received, kFrames / 2) << "the paced half passes whole";
  std::printf("%u frames: %llu received in order, %llu dropped, %llu silent frames counted as underruns\n",
              kFrames, static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(g_audio_stats.total_dropped), static_cast<unsigned long long>(silent));
  restore();
}

TEST(AudioRingThreads, ResamplingPathWithTheControllerAndVolumeChanges) {
  restore();
  g_audio_target_fill = 4096;
  g_audio_device_sample_rate = 48000;
  std::atomic<bool> done{false};
  int64_t pace_sum = 0;
  uint64_t callbacks = 0;
  std::thread consumer([&] { consume(done, 1, [&](const std::vector<int16_t>&) { ++callbacks; }); });
  std::thread settings([&] {
    // The menu and the mute key change what the callback reads unlocked.
    int step = 0;
    while (!done.load(std::memory_order_acquire)) {
      g_audio_volume_percent.store(50 + step % 151, std::memory_order_relaxed);
      g_audio_muted.store(step % 7 == 0, std::memory_order_relaxed);
      ++step;
      std::this_thread::yield();
    }
  });
  produce(done, pace_sum);
  settings.join();
  consumer.join();
  EXPECT_GT(callbacks, 0u);
  EXPECT_LE(audio_ring_fill(), 1u);
  const int pace = g_audio_pace_ppm.load();
  EXPECT_GE(pace, -30000);
  EXPECT_LE(pace, 30000);
  g_audio_device_sample_rate = 44100;
  restore();
}
}  // namespace
