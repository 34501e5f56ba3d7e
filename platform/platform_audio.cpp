// Audio output: the ring between the machine and SDL's audio thread, the
// output device and the callback's copy or rate-controlled resampler.
#include "platform/platform_audio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio/audio_stats.h"
#include "mods/music_replace.h"
#include "platform/host_calls_out.h"
#include "platform/host_internal.h"

// Carries the machine's stereo frames to SDL's audio thread. on_audio_sample stores frames at a
// private write position, publish_audio_write_batch makes them visible in batches, and
// sdl_audio_callback drains them through copy_from_ring or resample_from_ring. The device stays
// paused until the published fill reaches the start threshold, and that same level is then the
// fill the rate controller steers towards. Opening a device derives the thresholds and then resets
// the ring; the reset holds SDL's device lock because it rewrites state the callback also uses.
GBAudioFrame g_audio_ring[kAudioRingFrames];
// Runs ahead of g_audio_write_pos by the frames stored but not yet published; the mask keeps both
// in 0..16383.
uint32_t g_audio_producer_write_pos = 0;
std::atomic<uint32_t> g_audio_write_pos{0};
std::atomic<uint32_t> g_audio_read_pos{0};
uint32_t g_audio_pending_write_frames = 0;
std::atomic<uint64_t> g_audio_underruns{0};
// The part of g_audio_underruns already handled by update_audio_stats_from_ring. The two are
// zeroed together, or their unsigned difference would wrap.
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
// Accumulated fill error, held within -0.03..0.03 by audio_rate_controller_step.
double g_rate_integral = 0.0;
// Fraction added to the resampler's step: 0.005 reads the ring 0.5 % faster, a negative value
// reads it slower.
double g_rate_adjust = 0.0;
// Read phase between two ring frames, carried from one callback to the next.
uint64_t g_resample_frac = 0;
std::atomic<int> g_audio_pace_ppm{0};
std::atomic<int> g_audio_rate_ppm{0};

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr int kUnitRate = 44100;
constexpr uint16_t kRequestedFrames = 2048;
// Half the ring, so that a target fill leaves as much room above it for bursts.
constexpr uint32_t kMaxThreshold = 8192;

int rate_or_default(int rate) { return rate > 0 ? rate : kUnitRate; }

int clamp_volume(int percent) { return std::clamp(percent, 0, 200); }

int16_t saturate(int32_t value) { return static_cast<int16_t>(std::clamp(value, -32768, 32767)); }

// Scales one sample by gain percent (truncated toward zero, saturated).
int16_t scale(int32_t sample, int gain) {
  // At 200 percent a sample of 30000 becomes 60000 and is stored as 32767.
  if (gain == 100) return saturate(sample);
  return saturate(static_cast<int32_t>(static_cast<int64_t>(sample) * gain / 100));
}

// The callback's view of the two volumes: gain in percent, and whether the
// game's sound is silent altogether (muted or below 1 %).
struct Gain {
  int percent;
  bool silent;
  float music;
};

Gain current_gain() {
  const int master = clamp_volume(g_audio_volume_percent.load(kRelaxed));
  const int game = clamp_volume(g_audio_gb_volume_percent.load(kRelaxed));
  const bool muted = g_audio_muted.load(kRelaxed);
  // Both factors are percentages: 150 and 50 give 7500, a gain of 75. 9 and 10 give 90, which
  // would truncate to 0 percent and therefore counts as silent.
  const int product = master * game;
  // The music gain follows the master volume alone, so replacement music stays audible when the
  // game's own volume is 0.
  return {product / 100, muted || product < 100, muted ? 0.0f : static_cast<float>(master) / 100.0f};
}

// The unsigned difference wraps correctly because the ring size is a power of two: write 10 and
// read 16380 give 14 frames.
uint32_t fill_between(uint32_t write, uint32_t read) { return (write - read) & kAudioRingMask; }

// The direct path: copies what the ring holds, zeros for the rest.
void copy_from_ring(int16_t* out, int frames, const Gain& gain, int rate) {
  g_audio_rate_ppm.store(0, kRelaxed);
  // Relaxed is enough for the callback's own position; the one other writer,
  // reset_audio_output_buffer, holds the device lock.
  const uint32_t read = g_audio_read_pos.load(kRelaxed);
  // Acquire pairs with the release in publish_audio_write_batch, so the frames below this position
  // are visible before they are copied.
  const uint32_t fill = fill_between(g_audio_write_pos.load(std::memory_order_acquire), read);
  const uint32_t n = std::min(static_cast<uint32_t>(frames), fill);
  uint32_t done = 0;
  while (done < n) {
    // At most two pieces: up to the ring's end, then from its start.
    const uint32_t from = (read + done) & kAudioRingMask;
    // With read at 16380 and 10 frames to copy, the first piece is 4 frames and the second 6.
    const uint32_t piece = std::min(n - done, kAudioRingFrames - from);
    int16_t* dst = out + 2 * done;
    if (gain.silent) {
      std::memset(dst, 0, piece * sizeof(GBAudioFrame));
    } else if (gain.percent == 100) {
      // A ring frame has the same layout as an interleaved stereo pair in the stream, so unity
      // gain needs no per-sample work.
      std::memcpy(dst, &g_audio_ring[from], piece * sizeof(GBAudioFrame));
    } else {
      for (uint32_t i = 0; i < piece; ++i) {
        dst[2 * i] = scale(g_audio_ring[from + i].left, gain.percent);
        dst[2 * i + 1] = scale(g_audio_ring[from + i].right, gain.percent);
      }
    }
    done += piece;
  }
  const uint32_t missing = static_cast<uint32_t>(frames) - n;
  if (missing) {
    std::memset(out + 2 * n, 0, missing * sizeof(GBAudioFrame));
    g_audio_underruns.fetch_add(missing, kRelaxed);
  }
  // Stored after the copy: from here on the producer may overwrite these slots.
  g_audio_read_pos.store((read + n) & kAudioRingMask, std::memory_order_release);
  if (fill >= 1) music_replace_mix(out, frames, rate, gain.music);
}

// The rate-controlled path: linear interpolation between neighbouring
// frames, stepping by the ratio the controller asks for.
void resample_from_ring(int16_t* out, int frames, const Gain& gain, int device_rate) {
  const uint32_t read_start = g_audio_read_pos.load(kRelaxed);
  // The fill is sampled once; frames published while this runs wait for the next callback.
  const uint32_t fill = fill_between(g_audio_write_pos.load(std::memory_order_acquire), read_start);
  // A target of 0 leaves the controller idle and the last g_rate_adjust in force.
  if (g_audio_target_fill != 0) {
    audio_rate_controller_step(fill, g_audio_target_fill);
    g_audio_rate_ppm.store(static_cast<int>(g_rate_adjust * 1000000.0), kRelaxed);
  }
  // Ring frames consumed per device frame, 0.91875 for a 48000 Hz device; the step below is this
  // in 32.32 fixed point with the correction applied.
  const double ratio = device_rate > 0 ? static_cast<double>(kUnitRate) / device_rate : 1.0;
  const uint64_t step = static_cast<uint64_t>((1.0 + g_rate_adjust) * ratio * 4294967296.0);
  // Interpolation needs a frame and its successor, so a single remaining frame stays in the ring
  // and the whole request counts as underrun.
  if (frames == 0 || fill <= 1) {
    std::memset(out, 0, static_cast<size_t>(frames) * sizeof(GBAudioFrame));
    if (frames) g_audio_underruns.fetch_add(static_cast<uint64_t>(frames), kRelaxed);
    return;
  }
  uint64_t frac = g_resample_frac;
  uint32_t read = read_start;
  uint32_t available = fill;
  int produced = 0;
  while (produced < frames) {
    const GBAudioFrame s0 = g_audio_ring[read];
    const GBAudioFrame s1 = g_audio_ring[(read + 1) & kAudioRingMask];
    // t is a 16-bit fraction and the difference spans 17 bits: their
    // product needs more than an int.
    const int64_t t = static_cast<int64_t>((frac >> 16) & 0xFFFF);
    // Halfway between 100 and 200, t is 32768 and the result is 100 + 50 = 150.
    int32_t left = s0.left + static_cast<int32_t>((t * (s1.left - s0.left)) >> 16);
    int32_t right = s0.right + static_cast<int32_t>((t * (s1.right - s0.right)) >> 16);
    if (gain.silent) {
      left = right = 0;
    }
    out[2 * produced] = scale(left, gain.percent);
    out[2 * produced + 1] = scale(right, gain.percent);
    ++produced;
    frac += step;
    // The whole part of the phase is the number of frames to move on. Limiting it to what is
    // available keeps the read position from overtaking the published write position.
    const uint32_t advance = static_cast<uint32_t>(std::min<uint64_t>(frac >> 32, available));
    read = (read + advance) & kAudioRingMask;
    available -= advance;
    frac &= 0xFFFFFFFFull;
    if (available <= 1) break;  // two frames are needed to interpolate
  }
  // Keeping the phase makes the next callback continue at the same point between frames;
  // restarting from 0 would put a small jump at each buffer boundary.
  g_resample_frac = frac;
  const int missing = frames - produced;
  if (missing) {
    std::memset(out + 2 * produced, 0, static_cast<size_t>(missing) * sizeof(GBAudioFrame));
    g_audio_underruns.fetch_add(static_cast<uint64_t>(missing), kRelaxed);
  }
  music_replace_mix(out, frames, rate_or_default(device_rate), gain.music);
  g_audio_read_pos.store(read, std::memory_order_release);
}
}  // namespace

bool audio_output_running() {
  if (g_audio_device == 0 || !g_audio_output_enabled || g_benchmark_mode || g_app_suspended) return false;
  if (g_max_speed_mode || g_fast_forward_active) return false;
  // A speed of 0 or below counts as normal speed.
  return g_speed_percent == 100 || g_speed_percent <= 0;
}

// Frames still waiting in the producer's batch are not included, so the result can lag behind what
// was pushed.
uint32_t audio_ring_fill() {
  return fill_between(g_audio_write_pos.load(std::memory_order_acquire),
                      g_audio_read_pos.load(std::memory_order_acquire));
}

void on_audio_sample(GBContext*, int16_t left, int16_t right) {
  // Output that does not run keeps nothing, so a paused device never finds
  // stale samples when it starts again.
  if (!audio_output_running()) return;
  audio_ring_push(left, right);
}

void audio_ring_push(int16_t left, int16_t right) {
  // One slot always stays free, because equal positions mean empty; the ring therefore holds at
  // most 16383 frames.
  const uint32_t next = (g_audio_producer_write_pos + 1) & kAudioRingMask;
  if (next == g_audio_read_pos.load(std::memory_order_acquire)) {
    // Hands over the unfinished batch even though this frame is dropped, so the callback can see
    // all that is stored.
    publish_audio_write_batch();
    if (g_audio_stats.enabled) {
      g_audio_stats.samples_dropped += 1;
      g_audio_stats.total_dropped += 1;
    }
    return;
  }
  g_audio_ring[g_audio_producer_write_pos] = {left, right};
  g_audio_producer_write_pos = next;
  if (++g_audio_pending_write_frames >= kAudioPublishBatch) publish_audio_write_batch();
}

void publish_audio_write_batch() {
  const uint32_t pending = g_audio_pending_write_frames;
  if (pending == 0) return;
  // Release makes the frame contents visible before the new position; publishing in batches keeps
  // this shared store off the per-sample path.
  g_audio_write_pos.store(g_audio_producer_write_pos, std::memory_order_release);
  g_audio_write_publications += 1;
  g_audio_samples_written += pending;
  if (g_audio_stats.enabled) {
    g_audio_stats.samples_queued += pending;
    g_audio_stats.total_queued += pending;
  }
  g_audio_pending_write_frames = 0;
  // Playback begins once enough is buffered. With full batches of 32 and a threshold of 3528, that
  // happens at 3552 frames.
  if (!g_audio_started && audio_ring_fill() >= g_audio_start_threshold) {
    g_audio_started = true;
    refresh_audio_device_pause_state();
  }
}

void audio_rate_controller_step(uint32_t fill, uint32_t target) {
  if (target == 0) return;
  // The error is relative to the target: 4410 frames against 3528 give 0.25. A positive value
  // means the ring is too full.
  double e = (static_cast<double>(fill) - static_cast<double>(target)) / static_cast<double>(target);
  double p;
  double i;
  if (e > 1.0) {
    e = 1.0;
    p = 0.01;
    i = 0.000075;
  } else if (e < -1.0) {
    e = -1.0;
    p = -0.01;
    i = -0.000075;
  } else {
    p = 0.01 * e;
    // The integral step is proportional inside a quarter of the target and constant outside. Both
    // rules give 0.000075 at 0.25, so there is no jump at the edge.
    i = e > 0.25 ? 0.000075 : (e < -0.25 ? -0.000075 : 0.0003 * e);
  }
  const double q = g_rate_integral + i;
  double total;
  // Clamping the stored integral stops a long disturbance from building up a correction that would
  // take equally long to unwind.
  if (q > 0.03) {
    g_rate_integral = 0.03;
    total = p + 0.03;
  } else if (q < -0.03) {
    g_rate_integral = -0.03;
    total = p - 0.03;
  } else {
    g_rate_integral = q;
    total = p + q;
  }
  g_audio_pace_ppm.store(static_cast<int>(std::clamp(total, -0.03, 0.03) * 1000000.0), kRelaxed);
  // Moves a tenth of the way towards 0.005 * e at each step, so the pitch change is gradual and
  // stays within 0.5 %.
  g_rate_adjust += 0.1 * (0.005 * e - g_rate_adjust);
}

void sdl_audio_callback(void*, Uint8* stream, int length_in_bytes) {
  if (!stream || length_in_bytes <= 0) return;
  const int frames = length_in_bytes / static_cast<int>(sizeof(GBAudioFrame));
  // Bytes beyond the last whole frame are zeroed here, since both paths write whole frames only.
  const int tail = length_in_bytes - frames * static_cast<int>(sizeof(GBAudioFrame));
  if (tail) std::memset(stream + frames * sizeof(GBAudioFrame), 0, static_cast<size_t>(tail));
  int16_t* out = reinterpret_cast<int16_t*>(stream);
  const Gain gain = current_gain();
  const int rate = g_audio_device_sample_rate;
  if (g_audio_rate_control.load(kRelaxed)) {
    resample_from_ring(out, frames, gain, rate);
  } else {
    copy_from_ring(out, frames, gain, rate_or_default(rate));
  }
}

GBAudioThresholds audio_thresholds(int rate, uint32_t buffer_frames, uint32_t latency_ms) {
  const uint64_t r = static_cast<uint64_t>(rate_or_default(rate));
  const uint64_t b = buffer_frames;
  // Milliseconds to frames, rounded up: 80 ms at 44100 Hz is 3528.
  const uint64_t latency = (r * latency_ms + 999) / 1000;
  uint64_t s;
  uint64_t low;
  if (b > 0) {
    s = std::max(latency, b);
    s = std::min<uint64_t>(s, kMaxThreshold);
    // Asks for at least three callbacks' worth. A 2048-frame buffer raises 3528 to 6144, with a
    // low watermark of 3072; the second cap then keeps large buffers within the limit.
    s = std::max(s, 2 * (b + b / 2));
    s = std::min<uint64_t>(s, kMaxThreshold);
    low = std::max(b + b / 2, s / 2);
  } else {
    s = std::clamp<uint64_t>(latency, 512, kMaxThreshold);
    s = std::max<uint64_t>(s, 1536);
    low = s / 2;
  }
  return {static_cast<uint32_t>(s), static_cast<uint32_t>(low)};
}

bool open_audio_output_device(const char* name, bool keep_counters) {
  const bool named = name && *name;
  SDL_AudioSpec want = {};
  SDL_AudioSpec have = {};
  want.freq = kUnitRate;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = kRequestedFrames;
  want.callback = sdl_audio_callback;
  want.userdata = nullptr;
  // Allowing no changes makes SDL convert to the hardware's format itself, so the callback can
  // rely on 16-bit stereo. SDL opens devices paused, which leaves time to set the fields below
  // before the callback uses them.
  g_audio_device = SDL_OpenAudioDevice(named ? name : nullptr, 0, &want, &have, 0);
  if (g_audio_device == 0) return false;
  g_audio_device_sample_rate = have.freq;
  g_audio_device_buffer_samples = have.samples;
  g_audio_active_device_name = named ? name : "System Default";
  const GBAudioThresholds t = audio_thresholds(have.freq, have.samples, g_audio_latency_ms);
  g_audio_start_threshold = g_audio_target_fill = t.start;
  g_audio_low_watermark = t.low_watermark;
  // Must follow the threshold setup and clears g_audio_started, so the new device waits for a
  // fresh fill.
  reset_audio_output_buffer(keep_counters);
  std::fprintf(stderr,
               "[SDL] Audio initialized: %d Hz, %d channels, device '%s', buffer %d samples, target latency %u ms\n",
               have.freq, have.channels, g_audio_active_device_name.c_str(), have.samples, g_audio_latency_ms);
  return true;
}

namespace {
// Back to "no device": the thresholds and rate a closed device leaves.
void forget_device() {
  // Closed before the fields are cleared, because a running callback reads the sample rate.
  if (g_audio_device != 0) SDL_CloseAudioDevice(g_audio_device);
  g_audio_device = 0;
  g_audio_active_device_name.clear();
  g_audio_started = false;
  g_audio_start_threshold = 0;
  g_audio_low_watermark = 0;
  g_audio_device_sample_rate = kUnitRate;
  g_audio_device_buffer_samples = 0;
}

void open_default_device(bool keep_counters) {
  if (!open_audio_output_device(nullptr, keep_counters)) {
    std::fprintf(stderr, "[SDL] Failed to open audio: %s\n", SDL_GetError());
  }
}
}  // namespace

void reopen_audio_output_device(bool keep_counters) {
  if (!SDL_WasInit(SDL_INIT_AUDIO)) return;
  const std::string requested = g_audio_target_device_name;
  forget_device();
  if (requested.empty()) {
    open_default_device(keep_counters);
    return;
  }
  // On failure the SDL error is printed before the default device is tried, as that attempt may
  // replace the message.
  if (open_audio_output_device(requested.c_str(), keep_counters)) return;
  // The requested name stays, so the preference survives a missing device.
  std::fprintf(stderr, "[SDL] Failed to open requested audio device '%s': %s. Falling back to default output.\n",
               requested.c_str(), SDL_GetError());
  open_default_device(keep_counters);
}

void close_audio_output_device() {
  forget_device();
  g_audio_target_fill = 0;
  g_audio_output_devices.clear();
}

void refresh_audio_output_devices() {
  g_audio_output_devices.clear();
  if (!SDL_WasInit(SDL_INIT_AUDIO)) return;
  // SDL may return -1 when it cannot list devices; the loop then does not run and the list stays
  // empty.
  const int count = SDL_GetNumAudioDevices(0);
  for (int i = 0; i < count; ++i) {
    const char* name = SDL_GetAudioDeviceName(i, 0);
    if (name && *name) g_audio_output_devices.emplace_back(name);
  }
}

void reset_audio_output_buffer(bool keep_counters) {
  const SDL_AudioDeviceID device = g_audio_device;
  // Keeps the callback out while both positions, the ring and the non-atomic resampler state
  // change together.
  if (device) SDL_LockAudioDevice(device);
  g_audio_producer_write_pos = 0;
  g_audio_write_pos.store(0, std::memory_order_release);
  g_audio_read_pos.store(0, std::memory_order_release);
  g_audio_pending_write_frames = 0;
  std::memset(g_audio_ring, 0, sizeof g_audio_ring);
  g_audio_started = false;
  // Runs before the counters are cleared, so underruns not yet reported still reach the
  // statistics.
  update_audio_stats_from_ring();
  g_resample_frac = 0;
  g_rate_adjust = 0.0;
  refresh_audio_device_pause_state();
  if (!keep_counters) {
    g_audio_underruns.store(0, kRelaxed);
    g_audio_reported_underruns = 0;
    g_audio_samples_written = 0;
    g_audio_write_publications = 0;
  }
  if (device) SDL_UnlockAudioDevice(device);
}

void refresh_audio_device_pause_state() {
  if (g_audio_device == 0) return;
  // Both conditions matter: a device allowed to run still stays paused until the start threshold
  // has been reached.
  const bool play = audio_output_running() && g_audio_started;
  SDL_PauseAudioDevice(g_audio_device, play ? 0 : 1);
}

void update_audio_stats_from_ring() {
  const uint64_t total = g_audio_underruns.load(kRelaxed);
  const uint64_t fresh = total - g_audio_reported_underruns;
  if (fresh != 0 && g_audio_stats.enabled) {
    // The statistics take 32-bit increments, so a larger backlog is capped instead of wrapping.
    const uint32_t add = static_cast<uint32_t>(std::min<uint64_t>(fresh, 0xFFFFFFFFull));
    g_audio_stats.underruns += add;
    g_audio_stats.total_underruns += add;
  }
  // Advances even with statistics disabled, so enabling them later does not report old underruns
  // as new.
  g_audio_reported_underruns = total;
  audio_stats_update_buffer(audio_ring_fill(), kAudioRingFrames, static_cast<uint32_t>(g_audio_device_sample_rate));
}
