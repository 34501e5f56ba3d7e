// Audio output: a single-producer single-consumer ring of stereo frames
// filled by the machine (main thread) and drained by SDL's audio callback,
// which copies it or resamples it under rate control and applies the
// volumes. What the callback shares with the main thread is atomic.
#pragma once
#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct GBContext;

constexpr uint32_t kAudioRingFrames = 16384;
constexpr uint32_t kAudioRingMask = kAudioRingFrames - 1;
constexpr uint32_t kAudioPublishBatch = 32;

struct GBAudioFrame {
  int16_t left;
  int16_t right;
};
static_assert(sizeof(GBAudioFrame) == 4);

// ---- Ring ----------------------------------------------------------------
extern GBAudioFrame g_audio_ring[kAudioRingFrames];
extern uint32_t g_audio_producer_write_pos;           // producer only
extern std::atomic<uint32_t> g_audio_write_pos;       // published: release / acquire
extern std::atomic<uint32_t> g_audio_read_pos;        // consumer: release / acquire
extern uint32_t g_audio_pending_write_frames;
extern std::atomic<uint64_t> g_audio_underruns;       // consumer adds with fetch_add
extern uint64_t g_audio_reported_underruns;
extern uint64_t g_audio_samples_written;
extern uint64_t g_audio_write_publications;

// ---- Device and settings ---------------------------------------------------
extern SDL_AudioDeviceID g_audio_device;
extern int g_audio_device_sample_rate;
extern uint32_t g_audio_device_buffer_samples;
extern std::string g_audio_target_device_name;   // "audio.device_name"; empty = default
extern std::string g_audio_active_device_name;
extern std::vector<std::string> g_audio_output_devices;
extern bool g_audio_output_enabled;              // "audio.enabled"
extern std::atomic<bool> g_audio_muted;          // "audio.muted"
extern uint32_t g_audio_latency_ms;              // "audio.latency_ms"
extern std::atomic<int> g_audio_volume_percent;  // "audio.volume_percent", 0..200
extern std::atomic<int> g_audio_gb_volume_percent;  // "audio.gb_volume_percent", 0..200
extern std::atomic<bool> g_audio_rate_control;
extern uint32_t g_audio_start_threshold;
extern uint32_t g_audio_target_fill;
extern uint32_t g_audio_low_watermark;
extern bool g_audio_started;
extern double g_rate_integral;
extern double g_rate_adjust;
extern uint64_t g_resample_frac;                 // 32.32 fixed point
extern std::atomic<int> g_audio_pace_ppm;
extern std::atomic<int> g_audio_rate_ppm;

// ---- Operations ------------------------------------------------------------
void on_audio_sample(GBContext* ctx, int16_t left, int16_t right);
// The producer's store whatever the running rule says: full ring drops the
// frame (and counts it), every 32 frames are published.
void audio_ring_push(int16_t left, int16_t right);
void publish_audio_write_batch();
void sdl_audio_callback(void* userdata, Uint8* stream, int length_in_bytes);
bool open_audio_output_device(const char* name, bool keep_counters);
void reopen_audio_output_device(bool keep_counters);
void close_audio_output_device();
void refresh_audio_output_devices();
void reset_audio_output_buffer(bool keep_counters);
void refresh_audio_device_pause_state();
void update_audio_stats_from_ring();
// One step of the PI controller on the fill the callback found: moves the
// integral, the pace for the frame pacer and the resampling correction.
void audio_rate_controller_step(uint32_t fill, uint32_t target);

// Start threshold (also the target fill) and low watermark, in frames, for
// a device of `rate` Hz with `buffer_frames` frames per callback.
struct GBAudioThresholds {
  uint32_t start;
  uint32_t low_watermark;
};
GBAudioThresholds audio_thresholds(int rate, uint32_t buffer_frames, uint32_t latency_ms);
// Output runs: a device is open, output enabled, normal speed, not in the
// background, not in benchmark mode.
bool audio_output_running();
// Frames stored between the read position and the published write position.
uint32_t audio_ring_fill();
