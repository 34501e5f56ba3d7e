// Audio output: the ring between the machine and SDL's audio thread, the
// output device and the callback's copy or rate-controlled resampler.
#include "platform/platform_audio.h"

GBAudioFrame g_audio_ring[kAudioRingFrames];
uint32_t g_audio_producer_write_pos = 0;
std::atomic<uint32_t> g_audio_write_pos{0};
std::atomic<uint32_t> g_audio_read_pos{0};
uint32_t g_audio_pending_write_frames = 0;
std::atomic<uint64_t> g_audio_underruns{0};
uint64_t g_audio_reported_underruns = 0;
uint64_t g_audio_samples_written = 0;
uint64_t g_audio_write_publications = 0;

SDL_AudioDeviceID g_audio_device = 0;
int g_audio_device_sample_rate = 44100;
uint32_t g_audio_device_buffer_samples = 0;
std::string g_audio_target_device_name;
std::string g_audio_active_device_name;
std::vector<std::string> g_audio_output_devices;
bool g_audio_output_enabled = true;
std::atomic<bool> g_audio_muted{false};
uint32_t g_audio_latency_ms = 80;
std::atomic<int> g_audio_volume_percent{100};
std::atomic<int> g_audio_gb_volume_percent{100};
std::atomic<bool> g_audio_rate_control{true};
uint32_t g_audio_start_threshold = 0;
uint32_t g_audio_target_fill = 0;
uint32_t g_audio_low_watermark = 0;
bool g_audio_started = false;
double g_rate_integral = 0.0;
double g_rate_adjust = 0.0;
uint64_t g_resample_frac = 0;
std::atomic<int> g_audio_pace_ppm{0};
std::atomic<int> g_audio_rate_ppm{0};
