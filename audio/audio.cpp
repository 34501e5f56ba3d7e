// Sound unit: registers, channels, frame sequencer, sample generation and
// mixing. The unit is passive: the core hands it spans of cycles and it cuts
// them only at frame-sequencer edges and sample boundaries.
//
// The models differ where a game can hear it: the monochrome model keeps its
// length counters (still writable) across power-off, reaches wave RAM while
// channel 3 plays only in the cycle the channel reads it, and corrupts the
// first bytes of wave RAM on a retrigger at that moment.
#include "audio/audio.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_stats.h"
#include "runtime/gbrt.h"

namespace {

constexpr uint8_t DUTY_CYCLES[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 1, 1, 1},
    {0, 1, 1, 1, 1, 1, 1, 0},
};
constexpr uint32_t NOISE_DIVISORS[8] = {8, 16, 32, 48, 64, 80, 96, 112};

constexpr uint32_t kUnitClock = 4194304;  // 0x400000
constexpr uint32_t kSampleRate = 44100;
// kUnitClock + kSampleRate - 1: the numerator of a rounded-up division.
constexpr int64_t kSampleCeil = 4238403;

// Mixer controls are process-wide; the host's audio thread may read them
// while the emulation thread runs, so they are atomics (relaxed: each is a
// stand-alone setting, nothing is ordered against them).
std::atomic<bool> g_audio_gate_enabled{false};
std::atomic<uint32_t> g_audio_gate_mode[4] = {2, 1, 1, 2};
std::atomic<uint16_t> g_audio_gate_addr[4] = {0xA601, 0xA601, 0xA601, 0xA616};
std::atomic<uint8_t> g_audio_gate_open_mask{0x0F};
std::atomic<uint8_t> g_audio_channel_mute_mask{0};
std::atomic<uint32_t> g_audio_channel_triggers[4] = {0, 0, 0, 0};

// Diagnostics, emulation thread only.
bool g_audio_debug_trace_enabled = false;
bool g_audio_debug_enabled = false;
FILE* g_debug_audio_trace_file = nullptr;
FILE* g_debug_audio_file = nullptr;
constexpr int kCaptureBlock = 2048;
int16_t g_debug_audio_buffer[kCaptureBlock * 2];
int32_t g_debug_audio_buffer_count = 0;
int32_t g_debug_sample_count = 0;
int32_t g_debug_capture_limit_samples = 441000;
uint64_t g_debug_trace_total_samples = 0;
uint32_t g_debug_trace_window_samples = 0;
uint32_t g_debug_trace_window_nonzero = 0;
uint32_t g_debug_trace_window_channel_nonzero[4] = {0, 0, 0, 0};
int32_t g_debug_trace_window_peak = 0;
bool g_debug_trace_first_nonzero_logged = false;

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

uint16_t freq_of(uint8_t lo, uint8_t hi) { return static_cast<uint16_t>(((hi & 0x07) << 8) | lo); }
uint16_t ch1_freq(const GBAudioState* s) { return freq_of(s->nr13, s->nr14); }
uint16_t ch2_freq(const GBAudioState* s) { return freq_of(s->nr23, s->nr24); }
uint16_t ch3_freq(const GBAudioState* s) { return freq_of(s->nr33, s->nr34); }

// Positions are masked where they index tables: a loaded save state is used
// unchanged, and a damaged one must not read outside the tables.
uint8_t duty_bit(uint8_t duty_reg, int32_t pos) { return DUTY_CYCLES[duty_reg >> 6][pos & 7]; }
// Channel 3 plays the byte it fetched last (a trigger does not fetch again).
uint8_t wave_nibble(const GBAudioState* s) {
  return (s->ch3_position & 1) ? (s->wave_buffer & 0x0F) : (s->wave_buffer >> 4);
}

// The colour model's sound unit (also in compatibility mode).
bool colour_unit(const GBContext* ctx) { return ctx && ctx->config.model == 1; }

// Channel 3's first fetch after a trigger comes this many cycles after one
// whole period.
constexpr uint32_t kWaveStartDelay = 6;

uint32_t unit_cycles_of(const GBContext* ctx) { return ctx ? ctx->cycles : 0u; }

void audio_debug_trace_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void audio_debug_trace_log(const char* fmt, ...) {
  if (!g_debug_audio_trace_file) {
    g_debug_audio_trace_file = std::fopen("debug_audio_trace.log", "w");
    if (!g_debug_audio_trace_file) return;
  }
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_debug_audio_trace_file, fmt, ap);
  va_end(ap);
  std::fflush(g_debug_audio_trace_file);
}

void audio_debug_dump_state(const GBContext* ctx, const GBAudioState* s, const char* reason) {
  audio_debug_trace_log(
      "[STATE] cyc=%u reason=%s nr50=%02X nr51=%02X nr52=%02X | ch1 en=%d len=%d vol=%d duty=%d freq=%u "
      "pos=%d | ch2 en=%d len=%d vol=%d duty=%d freq=%u pos=%d | ch3 en=%d len=%d level=%u freq=%u pos=%d "
      "| ch4 en=%d len=%d vol=%d poly=%02X lfsr=%04X\n",
      unit_cycles_of(ctx), reason, s->nr50, s->nr51, s->nr52, s->ch1_on, s->ch1_length, s->ch1_volume,
      s->nr11 >> 6, ch1_freq(s), s->ch1_duty_pos, s->ch2_on, s->ch2_length, s->ch2_volume, s->nr21 >> 6,
      ch2_freq(s), s->ch2_duty_pos, s->ch3_on, s->ch3_length, (s->nr32 >> 5) & 3u, ch3_freq(s),
      s->ch3_position, s->ch4_on, s->ch4_length, s->ch4_volume, s->nr43, s->lfsr);
}

void trace_state(const GBContext* ctx, const GBAudioState* s, const char* reason) {
  if (g_audio_debug_trace_enabled) audio_debug_dump_state(ctx, s, reason);
}

void flush_capture_buffer() {
  if (g_debug_audio_file && g_debug_audio_buffer_count > 0) {
    // Little-endian i16 pairs, no header.
    uint8_t bytes[kCaptureBlock * 4];
    for (int i = 0; i < g_debug_audio_buffer_count * 2; ++i) {
      uint16_t v = static_cast<uint16_t>(g_debug_audio_buffer[i]);
      bytes[i * 2] = static_cast<uint8_t>(v);
      bytes[i * 2 + 1] = static_cast<uint8_t>(v >> 8);
    }
    std::fwrite(bytes, 1, static_cast<size_t>(g_debug_audio_buffer_count) * 4, g_debug_audio_file);
  }
  g_debug_audio_buffer_count = 0;
}

void audio_debug_capture_reset() {
  if (g_debug_audio_file) {
    flush_capture_buffer();
    std::fclose(g_debug_audio_file);
    g_debug_audio_file = nullptr;
  }
  g_debug_audio_buffer_count = 0;
  g_debug_sample_count = 0;
  g_debug_trace_total_samples = 0;
  g_debug_trace_window_samples = 0;
  g_debug_trace_window_nonzero = 0;
  std::memset(g_debug_trace_window_channel_nonzero, 0, sizeof g_debug_trace_window_channel_nonzero);
  g_debug_trace_window_peak = 0;
  g_debug_trace_first_nonzero_logged = false;
  if (g_debug_audio_trace_file) {
    std::fclose(g_debug_audio_trace_file);
    g_debug_audio_trace_file = nullptr;
  }
}

void finish_capture() {
  flush_capture_buffer();
  std::printf("[AUDIO] Debug capture complete. Wrote %d samples to debug_audio.raw\n", g_debug_sample_count);
  std::fclose(g_debug_audio_file);
  g_debug_audio_file = nullptr;
}

void debug_capture(int16_t left, int16_t right) {
  if (g_debug_sample_count >= g_debug_capture_limit_samples) return;
  if (!g_debug_audio_file) {
    g_debug_audio_file = std::fopen("debug_audio.raw", "wb");
    if (!g_debug_audio_file) return;
  }
  g_debug_audio_buffer[g_debug_audio_buffer_count * 2] = left;
  g_debug_audio_buffer[g_debug_audio_buffer_count * 2 + 1] = right;
  ++g_debug_audio_buffer_count;
  ++g_debug_sample_count;
  if (g_debug_audio_buffer_count == kCaptureBlock) flush_capture_buffer();
  if (g_debug_sample_count >= g_debug_capture_limit_samples) finish_capture();
}

void debug_trace_sample(const GBContext* ctx, const GBAudioState* s, int16_t left, int16_t right,
                        const int amp[4]) {
  ++g_debug_trace_total_samples;
  ++g_debug_trace_window_samples;
  if (left != 0 || right != 0) ++g_debug_trace_window_nonzero;
  for (int i = 0; i < 4; ++i) {
    if (amp[i] != 0) ++g_debug_trace_window_channel_nonzero[i];
  }
  int peak = left < 0 ? -left : left;
  int peak_r = right < 0 ? -right : right;
  if (peak_r > peak) peak = peak_r;
  if (peak > g_debug_trace_window_peak) g_debug_trace_window_peak = peak;

  if (!g_debug_trace_first_nonzero_logged && (left != 0 || right != 0)) {
    g_debug_trace_first_nonzero_logged = true;
    audio_debug_trace_log("[FIRST-NONZERO] sample=%llu time_ms=%.2f cyc=%u left=%d right=%d ch=[%d,%d,%d,%d]\n",
                          static_cast<unsigned long long>(g_debug_trace_total_samples),
                          static_cast<double>(g_debug_trace_total_samples) * 1000.0 / 44100.0,
                          unit_cycles_of(ctx), left, right, amp[0], amp[1], amp[2], amp[3]);
    audio_debug_dump_state(ctx, s, "first-nonzero");
  }
  if (g_debug_trace_window_samples >= kSampleRate) {
    audio_debug_trace_log("[SECOND %llu] cyc=%u nonzero=%u/%u peak=%d ch1=%u ch2=%u ch3=%u ch4=%u\n",
                          static_cast<unsigned long long>(g_debug_trace_total_samples / kSampleRate),
                          unit_cycles_of(ctx), g_debug_trace_window_nonzero, g_debug_trace_window_samples,
                          g_debug_trace_window_peak, g_debug_trace_window_channel_nonzero[0],
                          g_debug_trace_window_channel_nonzero[1], g_debug_trace_window_channel_nonzero[2],
                          g_debug_trace_window_channel_nonzero[3]);
    audio_debug_dump_state(ctx, s, "second-summary");
    g_debug_trace_window_samples = 0;
    g_debug_trace_window_nonzero = 0;
    std::memset(g_debug_trace_window_channel_nonzero, 0, sizeof g_debug_trace_window_channel_nonzero);
    g_debug_trace_window_peak = 0;
  }
}

// ---- Channel timers ----

// Pulse and wave timers: whole periods are taken at once (the same result as
// subtracting one period at a time, also after a frequency change).
void step_position(uint32_t& timer, int32_t& pos, uint32_t period, uint32_t chunk, int32_t wrap_mask) {
  timer += chunk;
  if (timer >= period) {
    uint32_t steps = timer / period;
    timer -= steps * period;
    pos = static_cast<int32_t>((static_cast<uint32_t>(pos) + steps) & static_cast<uint32_t>(wrap_mask));
  }
}

void clock_lfsr(GBAudioState* s, uint32_t times) {
  uint16_t lfsr = s->lfsr;
  const bool narrow = (s->nr43 & 0x08) != 0;
  for (uint32_t i = 0; i < times; ++i) {
    uint16_t b = (lfsr ^ (lfsr >> 1)) & 1;
    lfsr = static_cast<uint16_t>((lfsr >> 1) | (b << 14));
    if (narrow) lfsr = static_cast<uint16_t>((lfsr & ~0x40u) | (b << 6));
  }
  s->lfsr = lfsr;
}

// The 15-bit register k (at most 14) clocks on at once: bit i + k moves to
// bit i, and the k bits shifted in are old bits j XOR j + 1. The 7-bit mode
// (and a damaged top bit) clocks one at a time.
uint16_t lfsr_jump(uint16_t lfsr, uint32_t k) {
  return static_cast<uint16_t>((lfsr >> k) | (((lfsr ^ (lfsr >> 1)) & ((1u << k) - 1)) << (15 - k)));
}

void clock_lfsr_fast(GBAudioState* s, uint32_t times) {
  if ((s->nr43 & 0x08) || (s->lfsr & 0x8000)) {
    clock_lfsr(s, times);
    return;
  }
  uint16_t lfsr = s->lfsr;
  for (; times >= 14; times -= 14) lfsr = lfsr_jump(lfsr, 14);
  if (times) lfsr = lfsr_jump(lfsr, times);
  s->lfsr = lfsr;
}

uint32_t noise_divisor(const GBAudioState* s) {
  const uint32_t divisor = NOISE_DIVISORS[s->nr43 & 7] << (s->nr43 >> 4);
  return divisor < 8 ? 8 : divisor;
}

uint32_t wave_reload(const GBAudioState* s) { return (2048u - ch3_freq(s)) * 2u; }

// Cycles since channel 3's last fetch; negative before the first after a trigger.
int32_t wave_since_fetch(const GBAudioState* s) {
  return static_cast<int32_t>(s->wave_period) - static_cast<int32_t>(s->ch3_freq_timer);
}

// Channel 3 counts down to its next fetch of a sample's byte and only then
// reloads its period: a frequency write takes effect at the next fetch.
void step_wave(GBAudioState* s, uint32_t chunk) {
  const uint32_t timer = s->ch3_freq_timer;
  if (timer > chunk) {
    s->ch3_freq_timer = timer - chunk;
    return;
  }
  if (timer == 0) return;  // only from a damaged state
  chunk -= timer;
  const uint32_t period = wave_reload(s);
  const uint32_t more = chunk / period;
  s->ch3_position = static_cast<int32_t>((static_cast<uint32_t>(s->ch3_position) + 1 + more) & 31);
  s->wave_buffer = s->wave_ram[s->ch3_position >> 1];
  s->ch3_freq_timer = period - (chunk - more * period);
  s->wave_period = static_cast<uint16_t>(period);
}

void step_channels(GBAudioState* s, uint32_t chunk) {
  if (s->ch1_on) step_position(s->ch1_freq_timer, s->ch1_duty_pos, (2048u - ch1_freq(s)) * 4u, chunk, 7);
  if (s->ch2_on) step_position(s->ch2_freq_timer, s->ch2_duty_pos, (2048u - ch2_freq(s)) * 4u, chunk, 7);
  if (s->ch3_on) step_wave(s, chunk);
  if (s->ch4_on) {
    const uint32_t divisor = noise_divisor(s);
    uint32_t t = s->ch4_freq_timer + chunk;
    s->ch4_freq_timer = t % divisor;
    clock_lfsr(s, t / divisor);
  }
}

// ---- Mixing ----

bool gate_byte_nonzero(const GBContext* ctx, uint16_t addr) {
  if (!ctx || !ctx->eram || addr <= 0x9FFF) return false;
  uint64_t offset = static_cast<uint64_t>(addr) - 0xA000u;
  return offset < ctx->eram_size && ctx->eram[offset] != 0;
}

uint8_t closed_gates(const GBContext* ctx) {
  uint8_t closed = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t mode = g_audio_gate_mode[i].load(kRelaxed);
    if (mode == GB_AUDIO_GATE_MUTE) {
      closed |= static_cast<uint8_t>(1u << i);
    } else if (mode == GB_AUDIO_GATE_WHILE_NONZERO) {
      if (!gate_byte_nonzero(ctx, g_audio_gate_addr[i].load(kRelaxed))) closed |= static_cast<uint8_t>(1u << i);
    }
  }
  return closed;
}

int pulse_amplitude(bool on, uint8_t env_reg, uint8_t duty_reg, int32_t pos, int32_t volume) {
  if (!on || env_reg < 0x10) return 0;
  return duty_bit(duty_reg, pos) ? volume : -volume;
}

int wave_amplitude(const GBAudioState* s) {
  if (!s->ch3_on || !(s->nr30 & 0x80)) return 0;
  int nibble = wave_nibble(s);
  switch ((s->nr32 >> 5) & 3) {
    case 1: return nibble - 8;
    case 2: return (nibble >> 1) - 8;
    case 3: return (nibble >> 2) - 8;
    default: return 0;
  }
}

int16_t high_pass(int32_t x, int32_t& x_prev, int32_t& y_prev) {
  int64_t y = static_cast<int64_t>(x) - x_prev + ((static_cast<int64_t>(y_prev) * 255) >> 8);
  x_prev = x;
  y_prev = static_cast<int32_t>(y);
  if (y < -32768) return -32768;
  if (y > 32767) return 32767;
  return static_cast<int16_t>(y);
}

void emit_sample(GBContext* ctx, GBAudioState* s) {
  if (g_audio_stats.enabled) {
    ++g_audio_stats.samples_generated;
    ++g_audio_stats.total_generated;
  }
  uint8_t closed = 0;
  if (g_audio_gate_enabled.load(kRelaxed)) {
    closed = closed_gates(ctx);
    g_audio_gate_open_mask.store(static_cast<uint8_t>(closed ^ 0x0F), kRelaxed);
  }
  const uint8_t silence = g_audio_channel_mute_mask.load(kRelaxed) | closed;

  int amp[4];
  amp[0] = pulse_amplitude(s->ch1_on, s->nr12, s->nr11, s->ch1_duty_pos, s->ch1_volume);
  amp[1] = pulse_amplitude(s->ch2_on, s->nr22, s->nr21, s->ch2_duty_pos, s->ch2_volume);
  amp[2] = wave_amplitude(s);
  amp[3] = (s->ch4_on && s->nr42 >= 0x10) ? ((s->lfsr & 1) ? -s->ch4_volume : s->ch4_volume) : 0;
  int left = 0, right = 0;
  for (int i = 0; i < 4; ++i) {
    if (silence & (1u << i)) amp[i] = 0;
    if (s->nr51 & (0x10u << i)) left += amp[i];
    if (s->nr51 & (0x01u << i)) right += amp[i];
  }
  const int32_t xl = static_cast<int16_t>(left) * (((s->nr50 >> 4) & 7) + 1) * 64;
  const int32_t xr = static_cast<int16_t>(right) * ((s->nr50 & 7) + 1) * 64;
  const int16_t out_l = high_pass(xl, s->hp_in_left, s->hp_out_left);
  const int16_t out_r = high_pass(xr, s->hp_in_right, s->hp_out_right);
  s->last_left = out_l;
  s->last_right = out_r;
  if (g_audio_debug_trace_enabled) debug_trace_sample(ctx, s, out_l, out_r, amp);
  if (g_audio_debug_enabled) debug_capture(out_l, out_r);
  gb_audio_callback(ctx, out_l, out_r);
}

bool powered(const GBAudioState* s) { return (s->nr52 & 0x80) != 0; }

// Moves the channels by `cycles` of the unit's clock and emits every sample
// that falls due. A chunk never spans more than one sample boundary. Powered
// off, the channels stay still but samples (silent ones) keep coming, so that
// sound keeps time with the picture.
void advance_stepped(GBContext* ctx, GBAudioState* s, int cycles) {
  const bool on = powered(s);
  while (cycles > 0) {
    int64_t d = kSampleCeil - static_cast<int64_t>(s->sample_accum);
    int64_t chunk = d > kSampleRate - 1 ? d / kSampleRate : 1;
    if (chunk > cycles) chunk = cycles;
    const uint32_t c = static_cast<uint32_t>(chunk);
    if (on) {
      step_channels(s, c);
      s->cycle_count += c;
    }
    cycles -= static_cast<int>(c);
    s->sample_accum += c * kSampleRate;
    if (s->sample_accum <= kUnitClock - 1) continue;
    s->sample_accum -= kUnitClock;
    emit_sample(ctx, s);
  }
}

// Cycles from a sample point to the next: 95 or 96 (4,194,304 / 44,100 is
// 95.1), 96 when the accumulator is left below 4,194,304 - 95 * 44,100.
constexpr uint32_t kShortSampleRest = kUnitClock - 95 * kSampleRate;

// A channel that can be heard: on, with its output on and a level above 0,
// not silenced, and routed to at least one side. Between two events the
// others add nothing to any sample, so they move once, after the run.
uint8_t audible_channels(const GBAudioState* s, uint8_t silence) {
  uint8_t audible = 0;
  if (s->ch1_on && s->nr12 >= 0x10 && s->ch1_volume) audible |= 1;
  if (s->ch2_on && s->nr22 >= 0x10 && s->ch2_volume) audible |= 2;
  if (s->ch3_on && (s->nr30 & 0x80) && (s->nr32 & 0x60)) audible |= 4;
  if (s->ch4_on && s->nr42 >= 0x10 && s->ch4_volume) audible |= 8;
  const uint8_t routed = static_cast<uint8_t>((s->nr51 | (s->nr51 >> 4)) & 0x0F);
  return static_cast<uint8_t>(audible & routed & ~silence);
}

void step_noise(GBAudioState* s, uint32_t divisor, uint32_t chunk) {
  const uint32_t t = s->ch4_freq_timer + chunk;
  if (t < divisor) {
    s->ch4_freq_timer = t;
    return;
  }
  s->ch4_freq_timer = t % divisor;
  clock_lfsr_fast(s, t / divisor);
}

// The same samples and state as advance_stepped, made in one pass between two
// events (sequencer steps and register accesses end every call): nothing that
// decides a sample's level changes inside it but the channels' positions, so
// the mixer's settings are read once and only the audible channels move
// sample by sample.
void advance_in_runs(GBContext* ctx, GBAudioState* s, uint32_t cycles) {
  const bool on = powered(s);
  uint8_t closed = 0;
  if (g_audio_gate_enabled.load(kRelaxed)) {
    closed = closed_gates(ctx);
    g_audio_gate_open_mask.store(static_cast<uint8_t>(closed ^ 0x0F), kRelaxed);
  }
  const uint8_t audible = audible_channels(s, g_audio_channel_mute_mask.load(kRelaxed) | closed);
  // Powered off the channels stand still (and are off, but for a damaged state).
  const uint8_t moving = on ? audible : 0;
  const uint32_t period1 = (2048u - ch1_freq(s)) * 4u, period2 = (2048u - ch2_freq(s)) * 4u;
  const uint32_t divisor = noise_divisor(s);
  // Each audible channel's level as a mask per side: -1 routed there, else 0.
  int32_t to_left[4], to_right[4];
  for (int i = 0; i < 4; ++i) {
    const bool heard = (audible >> i) & 1;
    to_left[i] = heard && (s->nr51 & (0x10u << i)) ? -1 : 0;
    to_right[i] = heard && (s->nr51 & (0x01u << i)) ? -1 : 0;
  }
  const int32_t gain_left = (((s->nr50 >> 4) & 7) + 1) * 64, gain_right = ((s->nr50 & 7) + 1) * 64;
  const int wave_shift = (audible & 4) ? ((s->nr32 >> 5) & 3) - 1 : 0;

  uint32_t accum = s->sample_accum, left = cycles, made = 0;
  uint32_t need = (kUnitClock - accum + kSampleRate - 1) / kSampleRate;
  for (;;) {
    const uint32_t step = need <= left ? need : left;
    if (moving & 1) step_position(s->ch1_freq_timer, s->ch1_duty_pos, period1, step, 7);
    if (moving & 2) step_position(s->ch2_freq_timer, s->ch2_duty_pos, period2, step, 7);
    if (moving & 4) step_wave(s, step);
    if (moving & 8) step_noise(s, divisor, step);
    if (step < need) {
      accum += step * kSampleRate;
      break;
    }
    left -= need;
    accum = accum + need * kSampleRate - kUnitClock;
    need = accum >= kShortSampleRest ? 95 : 96;
    int32_t mix_left = 0, mix_right = 0;
    if (audible) {
      const int32_t amp[4] = {
          duty_bit(s->nr11, s->ch1_duty_pos) ? s->ch1_volume : -s->ch1_volume,
          duty_bit(s->nr21, s->ch2_duty_pos) ? s->ch2_volume : -s->ch2_volume,
          (wave_nibble(s) >> wave_shift) - 8,
          (s->lfsr & 1) ? -s->ch4_volume : s->ch4_volume,
      };
      for (int i = 0; i < 4; ++i) {
        mix_left += amp[i] & to_left[i];
        mix_right += amp[i] & to_right[i];
      }
    }
    const int16_t out_l =
        high_pass(static_cast<int16_t>(mix_left) * gain_left, s->hp_in_left, s->hp_out_left);
    const int16_t out_r =
        high_pass(static_cast<int16_t>(mix_right) * gain_right, s->hp_in_right, s->hp_out_right);
    s->last_left = out_l;
    s->last_right = out_r;
    ++made;
    gb_audio_callback(ctx, out_l, out_r);
  }
  s->sample_accum = accum;
  if (g_audio_stats.enabled) {
    g_audio_stats.samples_generated += made;
    g_audio_stats.total_generated += made;
  }
  if (!on) return;
  const uint8_t still = static_cast<uint8_t>(~audible);
  if ((still & 1) && s->ch1_on) step_position(s->ch1_freq_timer, s->ch1_duty_pos, period1, cycles, 7);
  if ((still & 2) && s->ch2_on) step_position(s->ch2_freq_timer, s->ch2_duty_pos, period2, cycles, 7);
  if ((still & 4) && s->ch3_on) step_wave(s, cycles);
  if ((still & 8) && s->ch4_on) step_noise(s, divisor, cycles);
  s->cycle_count += cycles;
}

void audio_advance(GBContext* ctx, GBAudioState* s, int cycles) {
  if (cycles <= 0) return;
  // The debug trace and capture look at every sample as it is made; a
  // damaged accumulator takes the stepped path's one-cycle chunks.
  if (gbrt_exact.stepped_samples || g_audio_debug_trace_enabled || g_audio_debug_enabled ||
      s->sample_accum >= kUnitClock) {
    advance_stepped(ctx, s, cycles);
    return;
  }
  advance_in_runs(ctx, s, static_cast<uint32_t>(cycles));
}

// ---- Frame sequencer ----

// One sweep calculation from the shadow frequency: a result above 0x7FF
// switches channel 1 off, also with shift 0. A subtraction is remembered.
int sweep_calculate(GBAudioState* s) {
  const int delta = s->sweep_shadow >> (s->nr10 & 7);
  int next = s->sweep_shadow + delta;
  if (s->nr10 & 0x08) {
    next = s->sweep_shadow - delta;
    s->sweep_negated = 1;
  }
  if (next > 0x7FF) s->ch1_on = 0;
  return next;
}

void clock_length(int32_t& length, uint8_t enable, uint8_t& on) {
  if (enable && length > 0 && --length == 0) on = 0;
}

void clock_envelope(uint8_t env_reg, int32_t& timer, int32_t& volume) {
  if (timer <= 0 || --timer != 0) return;
  const int period = env_reg & 7;
  timer = period ? period : 8;
  if (!period) return;
  // Up stops at 15, down stops at 0.
  if (env_reg & 0x08) {
    if (volume <= 14) ++volume;
  } else if (volume > 0) {
    --volume;
  }
}

void clock_sweep(GBAudioState* s) {
  if (!s->sweep_enabled || !s->ch1_on) return;
  if (--s->sweep_timer > 0) return;
  const int period = (s->nr10 >> 4) & 7;
  s->sweep_timer = period ? period : 8;
  if (!period) return;
  const int next = sweep_calculate(s);
  // Only a shift writes the result back; then the check runs again on it.
  if (next > 0x7FF || !(s->nr10 & 7)) return;
  s->sweep_shadow = static_cast<uint16_t>(next);
  s->nr13 = static_cast<uint8_t>(next);
  s->nr14 = static_cast<uint8_t>((s->nr14 & 0xF8) | ((next >> 8) & 7));
  sweep_calculate(s);
}

void sequencer_step(GBAudioState* s) {
  const int n = (s->frame_seq_step + 1) & 7;
  s->frame_seq_step = n;
  if ((n & 1) == 0) {
    clock_length(s->ch1_length, s->ch1_length_enable, s->ch1_on);
    clock_length(s->ch2_length, s->ch2_length_enable, s->ch2_on);
    clock_length(s->ch3_length, s->ch3_length_enable, s->ch3_on);
    clock_length(s->ch4_length, s->ch4_length_enable, s->ch4_on);
  }
  if (n == 2 || n == 6) clock_sweep(s);
  if (n == 7) {
    if (s->ch1_on) clock_envelope(s->nr12, s->ch1_env_timer, s->ch1_volume);
    if (s->ch2_on) clock_envelope(s->nr22, s->ch2_env_timer, s->ch2_volume);
    if (s->ch4_on) clock_envelope(s->nr42, s->ch4_env_timer, s->ch4_volume);
  }
}

// ---- Registers ----

const char* register_name(uint16_t address) {
  static const char* const kNames[0x17] = {
      "NR10", "NR11", "NR12", "NR13", "NR14", nullptr, "NR21", "NR22", "NR23", "NR24", "NR30", "NR31",
      "NR32", "NR33", "NR34", nullptr, "NR41", "NR42", "NR43", "NR44", "NR50", "NR51", "NR52"};
  if (address >= 0xFF10 && address <= 0xFF26 && kNames[address - 0xFF10]) return kNames[address - 0xFF10];
  return "WAVE";
}

void load_envelope(uint8_t env_reg, int32_t& volume, int32_t& timer) {
  volume = env_reg >> 4;
  timer = (env_reg & 7) ? (env_reg & 7) : 8;
}

void count_trigger(int channel) { g_audio_channel_triggers[channel].fetch_add(1, kRelaxed); }

// The length enable bit of an NRx4 write, then the length reload of a
// trigger. Between two length clocks the sequencer's next step clocks none:
// enabling the counter then clocks it once at once (a count reaching 0 stops
// the channel unless this write triggers), and a trigger's reload with the
// counter enabled is one short.
void write_length_enable(const GBAudioState* s, uint8_t value, uint8_t& enable, int32_t& length, uint8_t& on,
                         int32_t full) {
  const bool was_enabled = enable != 0;
  enable = (value >> 6) & 1;
  const bool between_clocks = (s->frame_seq_step & 1) == 0;
  if (between_clocks && !was_enabled && enable && length > 0 && --length == 0 && !(value & 0x80)) on = 0;
  if ((value & 0x80) && length == 0) length = (enable && between_clocks) ? full - 1 : full;
}

void trigger_ch1(GBContext* ctx, GBAudioState* s) {
  count_trigger(0);
  s->ch1_on = s->nr12 > 7;
  s->ch1_freq_timer = 0;
  s->ch1_duty_pos = 0;
  load_envelope(s->nr12, s->ch1_volume, s->ch1_env_timer);
  s->sweep_shadow = ch1_freq(s);
  s->sweep_negated = 0;
  const int period = (s->nr10 >> 4) & 7;
  const int shift = s->nr10 & 7;
  s->sweep_timer = period ? period : 8;
  s->sweep_enabled = (period != 0 || shift != 0) ? 1 : 0;
  if (shift != 0) sweep_calculate(s);
  trace_state(ctx, s, "trigger-ch1");
}

void trigger_ch2(GBContext* ctx, GBAudioState* s) {
  count_trigger(1);
  s->ch2_on = s->nr22 > 7;
  s->ch2_freq_timer = 0;
  s->ch2_duty_pos = 0;
  load_envelope(s->nr22, s->ch2_volume, s->ch2_env_timer);
  trace_state(ctx, s, "trigger-ch2");
}

// The monochrome model's wave RAM is reachable while channel 3 plays only in
// the cycle the channel fetches from it.
constexpr int32_t kWaveAccessWindow = 1;
bool wave_ram_reachable(const GBContext* ctx, const GBAudioState* s) {
  if (!s->ch3_on || colour_unit(ctx)) return true;
  const int32_t since = wave_since_fetch(s);
  return since >= 0 && since < kWaveAccessWindow;
}

// Cycles before a fetch at which a monochrome retrigger meets it.
constexpr uint32_t kWaveRetriggerWindow = 2;

void trigger_ch3(GBContext* ctx, GBAudioState* s) {
  count_trigger(2);
  if (s->ch3_on && !colour_unit(ctx)) {
    // A retrigger as the channel fetches a byte copies that byte over the
    // first one, or its aligned group of four over the first four.
    if (s->ch3_freq_timer <= kWaveRetriggerWindow) {
      const int byte = ((s->ch3_position + 1) & 31) >> 1;
      if (byte < 4) {
        s->wave_ram[0] = s->wave_ram[byte];
      } else {
        std::memmove(s->wave_ram, s->wave_ram + (byte & ~3), 4);
      }
    }
  }
  s->ch3_on = (s->nr30 & 0x80) ? 1 : 0;
  s->ch3_position = 0;
  s->ch3_freq_timer = wave_reload(s) + kWaveStartDelay;
  s->wave_period = 0;
  trace_state(ctx, s, "trigger-ch3");
}

void trigger_ch4(GBContext* ctx, GBAudioState* s) {
  count_trigger(3);
  s->ch4_on = s->nr42 > 7;
  s->ch4_freq_timer = 0;
  load_envelope(s->nr42, s->ch4_volume, s->ch4_env_timer);
  s->lfsr = 0x7FFF;
  trace_state(ctx, s, "trigger-ch4");
}

// Power switches restart the sequencer; the sample clock runs on through
// them, so that sound keeps time with the picture.
void restart_sequencer(GBAudioState* s) {
  s->reserved_98 = 0;
  s->frame_seq_step = 7;
  s->cycle_count = 0;
  s->last_left = 0;
  s->last_right = 0;
}

void write_nr52(GBContext* ctx, GBAudioState* s, uint8_t value) {
  const bool was_on = powered(s);
  s->nr52 = static_cast<uint8_t>((value & 0x80) | (s->nr52 & 0x0F));
  if (!(value & 0x80)) {
    // Every register and channel field up to NR51 but wave RAM, and on the
    // monochrome model the length counters; the filter state survives.
    uint8_t wave[16];
    std::memcpy(wave, s->wave_ram, sizeof wave);
    const int32_t lengths[4] = {s->ch1_length, s->ch2_length, s->ch3_length, s->ch4_length};
    std::memset(s, 0, offsetof(GBAudioState, nr51) + 1);
    std::memcpy(s->wave_ram, wave, sizeof wave);
    if (!colour_unit(ctx)) {
      s->ch1_length = lengths[0];
      s->ch2_length = lengths[1];
      s->ch3_length = lengths[2];
      s->ch4_length = lengths[3];
    }
    restart_sequencer(s);
    trace_state(ctx, s, "nr52-power-off");
  } else if (!was_on) {
    restart_sequencer(s);
    trace_state(ctx, s, "nr52-power-on");
  }
}

// Advances `k` CPU cycles; in double speed the unit runs at half the CPU
// rate and `phase` carries the odd cycle over.
void advance_cpu(GBContext* ctx, GBAudioState* s, uint32_t k, bool double_speed, uint32_t& phase) {
  if (!double_speed) {
    audio_advance(ctx, s, static_cast<int>(k));
    return;
  }
  const uint32_t total = phase + k;
  audio_advance(ctx, s, static_cast<int>(total / 2));
  phase = total & 1;
}

uint32_t sequencer_period(bool double_speed) { return double_speed ? 16384u : 8192u; }

}  // namespace

extern "C" {

GBAudioState* gb_audio_create(void) {
  auto* s = static_cast<GBAudioState*>(std::calloc(1, sizeof(GBAudioState)));
  if (s) s->reserved_a4 = 95;
  return s;
}

void gb_audio_destroy(GBAudioState* state) {
  audio_debug_capture_reset();
  std::free(state);
}

void gb_audio_reset(GBAudioState* s) {
  audio_debug_capture_reset();
  std::memset(s, 0, sizeof *s);
  s->nr10 = 0x80;
  s->nr11 = 0xBF;
  s->nr12 = 0xF3;
  s->nr14 = 0xBF;
  s->nr21 = 0x3F;
  s->nr24 = 0xBF;
  s->nr30 = 0x7F;
  s->nr31 = 0xFF;
  s->nr32 = 0x9F;
  s->nr34 = 0xBF;
  s->nr41 = 0xFF;
  s->nr44 = 0xBF;
  s->nr50 = 0x77;
  s->nr51 = 0xF3;
  s->nr52 = 0xF1;
  // The boot program's chime on channel 1 has faded out by the hand-over,
  // but the channel is still on (NR52 reads F1).
  s->ch1_on = 1;
  s->frame_seq_step = 7;
  s->reserved_a4 = 95;
  trace_state(nullptr, s, "reset");
}

int gb_audio_read(GBContext* ctx, uint16_t address) {
  if (!ctx || !ctx->apu) return -1;
  const GBAudioState* s = ctx->apu;
  if (address >= 0xFF30 && address <= 0xFF3F) {
    // While channel 3 plays every address reaches the byte it plays.
      if (!s->ch3_on) return s->wave_ram[address - 0xFF30];
    return wave_ram_reachable(ctx, s) ? s->wave_ram[(s->ch3_position & 31) >> 1] : 0xFF;
  }
  switch (address) {
    case 0xFF10: return s->nr10 | 0x80;
    case 0xFF11: return s->nr11 | 0x3F;
    case 0xFF12: return s->nr12;
    case 0xFF14: return s->nr14 | 0xBF;
    case 0xFF16: return s->nr21 | 0x3F;
    case 0xFF17: return s->nr22;
    case 0xFF19: return s->nr24 | 0xBF;
    case 0xFF1A: return s->nr30 | 0x7F;
    case 0xFF1C: return s->nr32 | 0x9F;
    case 0xFF1E: return s->nr34 | 0xBF;
    case 0xFF21: return s->nr42;
    case 0xFF22: return s->nr43;
    case 0xFF23: return s->nr44 | 0xBF;
    case 0xFF24: return s->nr50;
    case 0xFF25: return s->nr51;
    case 0xFF26:
      return (s->nr52 & 0x80) | 0x70 | (s->ch1_on ? 0x01 : 0) | (s->ch2_on ? 0x02 : 0) | (s->ch3_on ? 0x04 : 0) |
             (s->ch4_on ? 0x08 : 0);
    default: return -1;
  }
}

void gb_audio_write(GBContext* ctx, uint16_t address, uint8_t value) {
  if (!ctx || !ctx->apu) return;
  GBAudioState* s = ctx->apu;
  if (g_audio_debug_trace_enabled) {
    audio_debug_trace_log("[WRITE] cyc=%u addr=%04X %s <= %02X\n", ctx->cycles, address, register_name(address),
                          value);
  }
  if (address >= 0xFF30 && address <= 0xFF3F) {
    if (!s->ch3_on) {
      s->wave_ram[address - 0xFF30] = value;
    } else if (wave_ram_reachable(ctx, s)) {
      s->wave_ram[(s->ch3_position & 31) >> 1] = value;
    }
    return;
  }
  if (address == 0xFF26) {
    write_nr52(ctx, s, value);
    return;
  }
  if (!powered(s)) {
    // The monochrome model's length counters still load while powered off.
    if (colour_unit(ctx)) return;
    switch (address) {
      case 0xFF11: s->ch1_length = 64 - (value & 0x3F); break;
      case 0xFF16: s->ch2_length = 64 - (value & 0x3F); break;
      case 0xFF1B: s->ch3_length = 256 - value; break;
      case 0xFF20: s->ch4_length = 64 - (value & 0x3F); break;
      default: break;
    }
    return;
  }
  switch (address) {
    case 0xFF10:
      // Leaving subtraction after a subtracting calculation stops channel 1.
      if (s->sweep_negated && (s->nr10 & 0x08) && !(value & 0x08)) s->ch1_on = 0;
      s->nr10 = value;
      break;
    case 0xFF11: s->nr11 = value; s->ch1_length = 64 - (value & 0x3F); break;
    case 0xFF12: s->nr12 = value; if (value <= 7) s->ch1_on = 0; break;
    case 0xFF13: s->nr13 = value; break;
    case 0xFF14:
      s->nr14 = value;
      write_length_enable(s, value, s->ch1_length_enable, s->ch1_length, s->ch1_on, 64);
      if (value & 0x80) trigger_ch1(ctx, s);
      break;
    case 0xFF16: s->nr21 = value; s->ch2_length = 64 - (value & 0x3F); break;
    case 0xFF17: s->nr22 = value; if (value <= 7) s->ch2_on = 0; break;
    case 0xFF18: s->nr23 = value; break;
    case 0xFF19:
      s->nr24 = value;
      write_length_enable(s, value, s->ch2_length_enable, s->ch2_length, s->ch2_on, 64);
      if (value & 0x80) trigger_ch2(ctx, s);
      break;
    case 0xFF1A: s->nr30 = value; if (!(value & 0x80)) s->ch3_on = 0; break;
    case 0xFF1B: s->nr31 = value; s->ch3_length = 256 - value; break;
    case 0xFF1C: s->nr32 = value; break;
    case 0xFF1D: s->nr33 = value; break;
    case 0xFF1E:
      s->nr34 = value;
      write_length_enable(s, value, s->ch3_length_enable, s->ch3_length, s->ch3_on, 256);
      if (value & 0x80) trigger_ch3(ctx, s);
      break;
    case 0xFF20: s->nr41 = value; s->ch4_length = 64 - (value & 0x3F); break;
    case 0xFF21: s->nr42 = value; if (value <= 7) s->ch4_on = 0; break;
    case 0xFF22: s->nr43 = value; break;
    case 0xFF23:
      s->nr44 = value;
      write_length_enable(s, value, s->ch4_length_enable, s->ch4_length, s->ch4_on, 64);
      if (value & 0x80) trigger_ch4(ctx, s);
      break;
    case 0xFF24: s->nr50 = value; break;
    case 0xFF25: s->nr51 = value; break;
    default: break;
  }
}

int gb_audio_read_pcm12(const GBAudioState* s) {
  if (!s || !powered(s)) return 0;
  int lo = (s->ch1_on && duty_bit(s->nr11, s->ch1_duty_pos)) ? (s->ch1_volume & 0x0F) : 0;
  int hi = (s->ch2_on && duty_bit(s->nr21, s->ch2_duty_pos)) ? (s->ch2_volume & 0x0F) : 0;
  return lo | (hi << 4);
}

int gb_audio_read_pcm34(const GBAudioState* s) {
  if (!s || !powered(s)) return 0;
  const int code = (s->nr32 >> 5) & 3;
  int lo = (s->ch3_on && code != 0) ? (wave_nibble(s) >> (code - 1)) : 0;
  int hi = (s->ch4_on && !(s->lfsr & 1)) ? (s->ch4_volume & 0x0F) : 0;
  return lo | (hi << 4);
}

void gb_audio_step_timed(GBContext* ctx, uint16_t div, uint32_t cycles, bool double_speed, uint32_t phase) {
  if (!ctx || !ctx->apu || cycles == 0) return;
  GBAudioState* s = ctx->apu;
  uint32_t p = phase & 1;
  if (!powered(s)) {
    // The sequencer stands still; only the sample clock runs.
    advance_cpu(ctx, s, cycles, double_speed, p);
    return;
  }
  const uint32_t period = sequencer_period(double_speed);
  uint32_t remaining = cycles;
  uint32_t until_edge = period - (div & (period - 1));
  while (remaining >= until_edge) {
    if (until_edge > 1) advance_cpu(ctx, s, until_edge - 1, double_speed, p);
    sequencer_step(s);
    advance_cpu(ctx, s, 1, double_speed, p);
    remaining -= until_edge;
    until_edge = period;
  }
  if (remaining) advance_cpu(ctx, s, remaining, double_speed, p);
}

void gb_audio_step(GBContext* ctx, int cycles) {
  if (!ctx || !ctx->apu || cycles <= 0) return;
  audio_advance(ctx, ctx->apu, cycles);
}

void gb_audio_div_reset(GBAudioState* s, uint16_t div_before, bool double_speed) {
  if (!s || !powered(s)) return;
  const uint16_t bit = double_speed ? 0x2000 : 0x1000;
  if (div_before & bit) sequencer_step(s);
}

void gb_audio_div_tick(GBAudioState* s, uint16_t old_div, uint16_t new_div, bool double_speed) {
  if (!s || !powered(s) || old_div == new_div) return;
  const uint32_t period = sequencer_period(double_speed);
  const uint32_t span = static_cast<uint16_t>(new_div - old_div);
  const uint32_t edges = ((old_div & (period - 1)) + span) / period;
  for (uint32_t i = 0; i < edges; ++i) sequencer_step(s);
}

int gb_audio_cycles_until_sample(const GBAudioState* s) {
  if (!s) return -1;
  const int64_t d = kSampleCeil - static_cast<int64_t>(s->sample_accum);
  return d > kSampleRate - 1 ? static_cast<int>(d / kSampleRate) : 1;
}

size_t gb_audio_state_size(void) { return sizeof(GBAudioState); }

int gb_audio_save_state(const GBAudioState* s, void* buffer, size_t size) {
  if (!s || !buffer || size != sizeof(GBAudioState)) return 0;
  std::memcpy(buffer, s, sizeof *s);
  return 1;
}

int gb_audio_load_state(GBAudioState* s, const void* buffer, size_t size) {
  if (!s || !buffer || size != sizeof(GBAudioState)) return 0;
  std::memcpy(s, buffer, sizeof *s);
  return 1;
}

void gb_audio_set_channel_mute_mask(uint32_t mask) {
  g_audio_channel_mute_mask.store(static_cast<uint8_t>(mask & 0x0F), kRelaxed);
}

uint32_t gb_audio_get_channel_mute_mask(void) { return g_audio_channel_mute_mask.load(kRelaxed); }

void gb_audio_set_gate_enabled(bool enabled) { g_audio_gate_enabled.store(enabled, kRelaxed); }

bool gb_audio_get_gate_enabled(void) { return g_audio_gate_enabled.load(kRelaxed); }

void gb_audio_set_channel_gate(int index, uint32_t mode, uint16_t address) {
  if (static_cast<unsigned>(index) > 3) return;
  g_audio_gate_mode[index].store(mode >= 3 ? GB_AUDIO_GATE_ALWAYS : mode, kRelaxed);
  g_audio_gate_addr[index].store(address, kRelaxed);
}

void gb_audio_get_channel_gate(int index, uint32_t* mode, uint16_t* address) {
  if (static_cast<unsigned>(index) > 3) return;
  if (mode) *mode = g_audio_gate_mode[index].load(kRelaxed);
  if (address) *address = g_audio_gate_addr[index].load(kRelaxed);
}

uint32_t gb_audio_get_gate_open_mask(void) {
  return g_audio_gate_enabled.load(kRelaxed) ? g_audio_gate_open_mask.load(kRelaxed) : 15u;
}

GBAudioChannelInfo* gb_audio_get_channel_info(const GBAudioState* s, GBAudioChannelInfo info[4]) {
  std::memset(info, 0, sizeof(GBAudioChannelInfo) * 4);
  for (int i = 0; i < 4; ++i) info[i].trigger_count = g_audio_channel_triggers[i].load(kRelaxed);
  if (!s) return info;
  info[0].volume = s->ch1_volume;
  info[0].frequency = ch1_freq(s);
  info[1].volume = s->ch2_volume;
  info[1].frequency = ch2_freq(s);
  info[2].volume = (s->nr32 >> 5) & 3;
  info[2].frequency = ch3_freq(s);
  info[3].volume = s->ch4_volume;
  info[3].frequency = s->nr43;
  const uint8_t on[4] = {s->ch1_on, s->ch2_on, s->ch3_on, s->ch4_on};
  for (int i = 0; i < 4; ++i) {
    info[i].routing = static_cast<uint8_t>((((s->nr51 >> (4 + i)) & 1) << 1) | ((s->nr51 >> i) & 1));
    if (powered(s)) info[i].on = on[i];
  }
  return info;
}

void gb_audio_get_samples(const GBAudioState* s, int16_t* left, int16_t* right) {
  if (left) *left = s ? s->last_left : 0;
  if (right) *right = s ? s->last_right : 0;
}

void gb_audio_set_debug_trace(bool enabled) {
  if (enabled != g_audio_debug_trace_enabled) audio_debug_capture_reset();
  g_audio_debug_trace_enabled = enabled;
  if (enabled) std::printf("[AUDIO] Debug audio trace enabled\n");
}

void gb_audio_set_debug(bool enabled) {
  if (enabled != g_audio_debug_enabled) audio_debug_capture_reset();
  g_audio_debug_enabled = enabled;
  if (enabled) std::printf("[AUDIO] Debug audio capture enabled\n");
}

void gb_audio_set_debug_capture_seconds(uint32_t seconds) {
  if (seconds == 0) {
    g_debug_capture_limit_samples = 441000;
    return;
  }
  const uint64_t frames = static_cast<uint64_t>(seconds) * kSampleRate;
  g_debug_capture_limit_samples = frames > 2147483647u ? 2147483647 : static_cast<int32_t>(frames);
}

}  // extern "C"
