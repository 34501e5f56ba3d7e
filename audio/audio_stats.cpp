/*
 * Turns raw counts of generated, queued and dropped audio samples into a measured rate, console
 * lines and a short status text. All functions share g_audio_stats. Once at least a second has
 * passed, the tick computes the rate, copies the counts into the last_ fields and zeroes the
 * running ones, so the printers describe a finished interval.
 */
#include "audio/audio_stats.h"

#include <cstdio>
#include <cstring>

AudioStats g_audio_stats;

namespace {
char g_stats_buffer[512];
}

extern "C" {

void audio_stats_init(void) {
  std::memset(&g_audio_stats, 0, sizeof g_audio_stats);
  g_audio_stats.enabled = true;
}

void audio_stats_set_log_to_console(bool enabled) { g_audio_stats.log_to_console = enabled; }

void audio_stats_update_buffer(uint32_t fill, uint32_t capacity, uint32_t device_rate) {
  AudioStats& s = g_audio_stats;
  s.buffer_fill = fill;
  s.buffer_capacity = capacity;
  s.device_rate = device_rate;
  // 882 frames at 44,100 Hz give 20 ms. A rate of zero keeps the previous value rather than
  // dividing by it.
  if (device_rate != 0) s.buffer_ms = static_cast<float>(fill) * 1000.0f / static_cast<float>(device_rate);
  if (fill > s.buffer_max_fill) s.buffer_max_fill = fill;
}

void audio_stats_tick(uint64_t now_ms) {
  AudioStats& s = g_audio_stats;
  if (!s.enabled) return;
  // The first tick only sets the starting time, since there is no interval to measure yet.
  if (s.last_tick_ms == 0) {
    s.last_tick_ms = now_ms;
    return;
  }
  uint64_t elapsed = now_ms - s.last_tick_ms;
  if (elapsed <= 999) return;
  // Scaling by the real interval keeps late ticks accurate: 44,982 samples in 1,020 ms still give
  // 44,100 Hz.
  s.measured_rate = static_cast<float>(s.samples_generated) * 1000.0f / static_cast<float>(elapsed);
  s.last_generated = s.samples_generated;
  s.last_queued = s.samples_queued;
  s.last_dropped = s.samples_dropped;
  // Printing must come before the reset, because underruns has no last_ copy.
  if (s.log_to_console) audio_stats_print();
  s.samples_generated = 0;
  s.samples_queued = 0;
  s.samples_dropped = 0;
  s.underruns = 0;
  s.last_tick_ms = now_ms;
}

void audio_stats_print(void) {
  const AudioStats& s = g_audio_stats;
  std::printf(
      "[AUDIO] Rate: %.0f Hz (expected: 44100) | Generated: %u | Queued: %u | Dropped: %u | "
      "Buffer: %u/%u samples (%.1f ms) | Underruns: %u\n",
      s.measured_rate, s.last_generated, s.last_queued, s.last_dropped, s.buffer_fill,
      s.buffer_capacity, s.buffer_ms, s.underruns);
  if (s.last_dropped != 0) {
    std::printf("[AUDIO] WARNING: %.1f%% samples dropped!\n",
                static_cast<double>(s.last_dropped) * 100.0 / (static_cast<double>(s.last_generated) + 1.0));
  }
  if (s.buffer_ms < 10.0f) {
    std::printf("[AUDIO] WARNING: Low buffer (%.1f ms) - risk of underrun!\n", s.buffer_ms);
  }
}

const char* audio_stats_get_summary(void) {
  const AudioStats& s = g_audio_stats;
  const char* status = "OK";
  // The gravest condition wins: drops hide underruns, which hide a low buffer.
  if (s.last_dropped != 0) {
    status = "DROPS!";
  } else if (s.underruns != 0) {
    status = "XRUN";
  } else if (s.buffer_ms < 15.0f) {
    status = "LOW BUF";
  }
  double drop_rate = s.last_generated != 0
                         ? static_cast<double>(s.last_dropped) * 100.0 / static_cast<double>(s.last_generated)
                         : 0.0;
  std::snprintf(g_stats_buffer, sizeof g_stats_buffer,
                "Audio: %.0f Hz | Buf: %.0f ms | Fill: %u/%u | %s\nDropped: %llu | Underruns: %llu | Drop Rate: %.2f%%",
                s.measured_rate, s.buffer_ms, s.buffer_fill, s.buffer_capacity, status,
                static_cast<unsigned long long>(s.total_dropped),
                static_cast<unsigned long long>(s.total_underruns), drop_rate);
  // The text lives in one static buffer, so the next call overwrites it.
  return g_stats_buffer;
}

}  // extern "C"
