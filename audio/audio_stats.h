// Process-wide audio-path counters: the sound unit counts generated samples,
// the host counts what it queues, drops and underruns, and a once-a-second
// tick turns the counts into a measured rate.
#pragma once
#include <cstdint>

struct AudioStats {
  uint32_t samples_generated;   // current second
  uint32_t samples_queued;
  uint32_t samples_dropped;
  uint32_t buffer_fill;         // ring fill in frames
  uint32_t buffer_capacity;
  uint32_t buffer_max_fill;
  float buffer_ms;
  uint32_t device_rate;
  uint64_t last_tick_ms;        // 0 = no tick yet
  float measured_rate;
  uint32_t last_generated;      // last completed second
  uint32_t last_queued;
  uint32_t last_dropped;
  uint32_t underruns;           // current second
  uint64_t total_generated;
  uint64_t total_queued;
  uint64_t total_dropped;
  uint64_t total_underruns;
  bool enabled;
  bool log_to_console;
};

extern "C" {

extern AudioStats g_audio_stats;

void audio_stats_init(void);
void audio_stats_set_log_to_console(bool enabled);
void audio_stats_update_buffer(uint32_t fill, uint32_t capacity, uint32_t device_rate);
void audio_stats_tick(uint64_t now_ms);
void audio_stats_print(void);
const char* audio_stats_get_summary(void);

}  // extern "C"
