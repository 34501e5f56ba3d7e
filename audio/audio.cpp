// Sound unit: registers, channels, frame sequencer, sample generation and
// mixing. The unit is passive: the core hands it spans of cycles and it cuts
// them only at frame-sequencer edges and sample boundaries.
//
// The models differ where a game can hear it: the monochrome model keeps its
// length counters (still writable) across power-off, reaches wave RAM while
// channel 3 plays only in the cycle the channel reads it, and corrupts the
// first bytes of wave RAM on a retrigger at that moment.
#include "audio/audio.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_stats.h"
#include "runtime/gbrt.h"

namespace {

// The top two bits of NR11 or NR21 pick the row and the duty position picks the column. The rows
// hold one, two, four and six ones out of eight. The mixer turns a 1 into +volume and a 0 into
// -volume.
constexpr uint8_t DUTY_CYCLES[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 1, 1, 1},
    {0, 1, 1, 1, 1, 1, 1, 0},
};
// Cycles per noise clock before scaling: the low three bits of NR43 pick the entry, which
// step_channels shifts left by the high nibble. NR43 = 0x21 gives 16 << 2 = 64 cycles.
constexpr uint32_t NOISE_DIVISORS[8] = {8, 16, 32, 48, 64, 80, 96, 112};

constexpr uint32_t kUnitClock = 4194304;  // 0x400000
constexpr uint32_t kSampleRate = 44100;
// kUnitClock + kSampleRate - 1: the numerator of a rounded-up division.
constexpr int64_t kSampleCeil = 4238403;

// Mixer controls are process-wide; the host's audio thread may read them
// while the emulation thread runs, so they are atomics (relaxed: each is a
// stand-alone setting, nothing is ordered against them).
std::atomic<bool> g_audio_gate_enabled{false};
// The per-channel modes and addresses have no effect until g_audio_gate_enabled is set. An address
// is looked at only in the GB_AUDIO_GATE_WHILE_NONZERO mode.
std::atomic<uint32_t> g_audio_gate_mode[4] = {2, 1, 1, 2};
std::atomic<uint16_t> g_audio_gate_addr[4] = {0xA601, 0xA601, 0xA601, 0xA616};
// Refreshed per sample, and only while gating is enabled, so it goes stale once gating is off.
// gb_audio_get_gate_open_mask therefore answers 15 in that case instead of reading it.
std::atomic<uint8_t> g_audio_gate_open_mask{0x0F};
std::atomic<uint8_t> g_audio_channel_mute_mask{0};
// Running totals for the whole process: neither gb_audio_reset nor a power cycle through NR52
// clears them, so a reader should compare two readings.
std::atomic<uint32_t> g_audio_channel_triggers[4] = {0, 0, 0, 0};

// Diagnostics, emulation thread only.
bool g_audio_debug_trace_enabled = false;
bool g_audio_debug_enabled = false;
FILE* g_debug_audio_trace_file = nullptr;
FILE* g_debug_audio_file = nullptr;
// Counted in stereo frames. The sample buffer holds two values per frame and the byte buffer in
// flush_capture_buffer four bytes per frame, so both must scale with it.
constexpr int kCaptureBlock = 2048;
int16_t g_debug_audio_buffer[kCaptureBlock * 2];
int32_t g_debug_audio_buffer_count = 0;
int32_t g_debug_sample_count = 0;
// Counted in stereo frames: 441000 is ten seconds at 44100 Hz.
int32_t g_debug_capture_limit_samples = 441000;
uint64_t g_debug_trace_total_samples = 0;
uint32_t g_debug_trace_window_samples = 0;
uint32_t g_debug_trace_window_nonzero = 0;
uint32_t g_debug_trace_window_channel_nonzero[4] = {0, 0, 0, 0};
int32_t g_debug_trace_window_peak = 0;
bool g_debug_trace_first_nonzero_logged = false;

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// Joins the 11-bit frequency from the low register and the low three bits of the high one,
// ignoring the trigger and length bits: lo = 0x00 with hi = 0x87 gives 0x700 = 1792.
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

// The context may be null here because gb_audio_reset traces its state without one.
uint32_t unit_cycles_of(const GBContext* ctx) { return ctx ? ctx->cycles : 0u; }

void audio_debug_trace_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The log is opened on first use, which truncates an earlier one. Each line is flushed at once, so
// the log is complete up to the last event even if the program dies. If opening fails the line is
// dropped and the next call tries again.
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

// The count goes back to zero even with no file open, so the buffer can't overrun. The bytes are
// split by hand to make the file the same on any host byte order.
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

// Ends both debug outputs and clears their counters. The partly filled block is written before the
// file closes, since its tail would be lost otherwise. The next event reopens its file with
// truncation, so each reset starts a new recording over the old one.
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

// Needs an open capture file. g_debug_sample_count stays at the limit afterwards, which is what
// keeps debug_capture idle until the next reset.
void finish_capture() {
  flush_capture_buffer();
  std::printf("[AUDIO] Debug capture complete. Wrote %d samples to debug_audio.raw\n", g_debug_sample_count);
  std::fclose(g_debug_audio_file);
  g_debug_audio_file = nullptr;
}

void debug_capture(int16_t left, int16_t right) {
  // This test must come before the file is opened: once a capture is finished, opening again would
  // truncate it.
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
  // When the last frame also fills the block, the line above has already written it and the flush
  // inside finish_capture finds nothing left.
  if (g_debug_sample_count >= g_debug_capture_limit_samples) finish_capture();
}

// Keeps statistics over windows of 44100 samples and logs one summary per window. The `amp` values
// arrive after muting and gating but before NR51 routing, so a channel may count as nonzero while
// it is routed to neither side.
void debug_trace_sample(const GBContext* ctx, const GBAudioState* s, int16_t left, int16_t right,
                        const int amp[4]) {
  ++g_debug_trace_total_samples;
  ++g_debug_trace_window_samples;
  if (left != 0 || right != 0) ++g_debug_trace_window_nonzero;
  for (int i = 0; i < 4; ++i) {
    if (amp[i] != 0) ++g_debug_trace_window_channel_nonzero[i];
  }
  // Held in an int because the negation of -32768 doesn't fit in int16_t.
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
  // `period` must not be zero and `wrap_mask` must be a power of two minus one. With period 32,
  // timer 20 and chunk 95 the sum is 115: three steps, 19 left over, and duty position 6 moves to
  // (6 + 3) & 7 = 1.
  timer += chunk;
  if (timer >= period) {
    uint32_t steps = timer / period;
    timer -= steps * period;
    // The addition is unsigned so that a negative or huge position from a damaged save state wraps
    // and is masked back into range instead of overflowing.
    pos = static_cast<int32_t>((static_cast<uint32_t>(pos) + steps) & static_cast<uint32_t>(wrap_mask));
  }
}

// Each clock shifts right and feeds the XOR of bits 0 and 1 into bit 14; 0x7FFF becomes 0x3FFF. In
// narrow mode the same bit also replaces bit 6, which shortens the sequence. A register of all
// zeros would feed back zeros forever, hence the 0x7FFF loaded by trigger_ch4.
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

uint16_t lfsr_clocked(uint16_t lfsr, bool narrow, uint32_t times) {
  if (narrow || (lfsr & 0x8000)) {
    for (uint32_t i = 0; i < times; ++i) {
      const uint16_t b = (lfsr ^ (lfsr >> 1)) & 1;
      lfsr = static_cast<uint16_t>((lfsr >> 1) | (b << 14));
      if (narrow) lfsr = static_cast<uint16_t>((lfsr & ~0x40u) | (b << 6));
    }
    return lfsr;
  }
  for (; times >= 14; times -= 14) lfsr = lfsr_jump(lfsr, 14);
  return times ? lfsr_jump(lfsr, times) : lfsr;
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
  // The lower bound keeps the subtraction below from wrapping. There is no upper address bound;
  // the size test alone limits the read. 0xA601 becomes offset 0x601 from ctx->eram, and no bank
  // number enters into it.
  if (!ctx || !ctx->eram || addr <= 0x9FFF) return false;
  uint64_t offset = static_cast<uint64_t>(addr) - 0xA000u;
  return offset < ctx->eram_size && ctx->eram[offset] != 0;
}

// Bit i set means channel i is to be silenced. With no RAM, or an address outside it, a
// while-nonzero gate counts as closed. Modes other than the two tested leave the channel open.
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

// The output swings between +volume and -volume around zero, while a channel that is off gives 0.
// Uneven duties thus carry a constant part: volume 12 on the 25% row averages -6, which is left to
// high_pass.
int pulse_amplitude(bool on, uint8_t env_reg, uint8_t duty_reg, int32_t pos, int32_t volume) {
  if (!on || env_reg < 0x10) return 0;
  return duty_bit(duty_reg, pos) ? volume : -volume;
}

// Level codes 1, 2 and 3 shift the nibble by 0, 1 and 2 before 8 is taken off; code 0 mutes.
// Nibble 13 gives 5, -2 and -5. The shift comes first, so the centre moves with the level.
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

// Passes on changes and lets a steady level fade: each output is the input's change plus 255/256
// of the previous output. An input going from 0 to 2560 and staying there yields 2560, then 2550.
int16_t high_pass(int32_t x, int32_t& x_prev, int32_t& y_prev) {
  int64_t y = static_cast<int64_t>(x) - x_prev + ((static_cast<int64_t>(y_prev) * 255) >> 8);
  x_prev = x;
  // The unclamped value is stored, so clipping one sample doesn't disturb the filter's later
  // output.
  y_prev = static_cast<int32_t>(y);
  if (y < -32768) return -32768;
  if (y > 32767) return 32767;
  return static_cast<int16_t>(y);
}

// Runs once per output sample, after the channels have been moved up to its moment. Muting and
// gating act only on the amplitudes here; timers, lengths and envelopes go on, so an unmuted
// channel comes back in the right place.
void emit_sample(GBContext* ctx, GBAudioState* s) {
  if (g_audio_stats.enabled) {
    ++g_audio_stats.samples_generated;
    ++g_audio_stats.total_generated;
  }
  uint8_t closed = 0;
  // Gates are judged afresh for each sample, so a change of the watched RAM byte is heard from the
  // next one on.
  if (g_audio_gate_enabled.load(kRelaxed)) {
    closed = closed_gates(ctx);
    g_audio_gate_open_mask.store(static_cast<uint8_t>(closed ^ 0x0F), kRelaxed);
  }
  const uint8_t silence = g_audio_channel_mute_mask.load(kRelaxed) | closed;

  int amp[4];
  amp[0] = pulse_amplitude(s->ch1_on, s->nr12, s->nr11, s->ch1_duty_pos, s->ch1_volume);
  amp[1] = pulse_amplitude(s->ch2_on, s->nr22, s->nr21, s->ch2_duty_pos, s->ch2_volume);
  amp[2] = wave_amplitude(s);
  // The noise output is inverted: a set bit 0 of the register gives -volume, a clear one +volume.
  // gb_audio_read_pcm34 uses the same polarity.
  amp[3] = (s->ch4_on && s->nr42 >= 0x10) ? ((s->lfsr & 1) ? -s->ch4_volume : s->ch4_volume) : 0;
  int left = 0, right = 0;
  for (int i = 0; i < 4; ++i) {
    // Cleared before routing, and in the array itself, so the trace below also sees a silenced
    // channel as zero.
    if (silence & (1u << i)) amp[i] = 0;
    // The high nibble of NR51 routes to the left and the low nibble to the right, with channel 1
    // in the lowest bit of each.
    if (s->nr51 & (0x10u << i)) left += amp[i];
    if (s->nr51 & (0x01u << i)) right += amp[i];
  }
  // A master volume of 0 still multiplies by 1, so it doesn't mute. With channel volumes up to 15
  // the sum lies in -53..52, and the largest factor, 8 * 64, gives -27136..26624. The filter can
  // still exceed 16 bits, because its output follows the difference of two such values.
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

void step_noise(uint32_t& timer, uint16_t& lfsr, bool narrow, uint32_t divisor, uint32_t chunk) {
  const uint32_t t = timer + chunk;
  if (t < divisor) {
    timer = t;
    return;
  }
  timer = t % divisor;
  lfsr = lfsr_clocked(lfsr, narrow, t / divisor);
}

// Channel 3's timer and fetch (step_wave) on copies of its fields.
struct WaveCursor {
  uint32_t timer;
  int32_t position;
  uint8_t buffer;
  uint16_t period;
};

inline void step_wave_cursor(WaveCursor& w, const uint8_t* wave_ram, uint32_t period, uint32_t chunk) {
  if (w.timer > chunk) {
    w.timer -= chunk;
    return;
  }
  if (w.timer == 0) return;  // only from a damaged state
  chunk -= w.timer;
  const uint32_t more = chunk < period ? 0 : chunk / period;
  w.position = static_cast<int32_t>((static_cast<uint32_t>(w.position) + 1 + more) & 31);
  w.buffer = wave_ram[w.position >> 1];
  w.timer = period - (chunk - more * period);
  w.period = static_cast<uint16_t>(period);
}

// A pulse timer moved by a chunk that mostly holds one step at most.
inline void step_pulse(uint32_t& timer, int32_t& pos, uint32_t period, uint32_t chunk) {
  const uint32_t t = timer + chunk;
  if (t < period) {
    timer = t;
  } else if (t < 2 * period) {
    timer = t - period;
    pos = (pos + 1) & 7;
  } else {
    timer = t;
    step_position(timer, pos, period, 0, 7);
  }
}

// The 15-bit noise register clocked a few times, as lfsr_clocked does.
inline uint16_t lfsr_clocked_few(uint16_t lfsr, bool narrow, uint32_t times) {
  if (!narrow && !(lfsr & 0x8000) && times <= 14) return lfsr_jump(lfsr, times);
  return lfsr_clocked(lfsr, narrow, times);
}

// The audible channels of one run: copies of their moving fields, where each
// has been moved to (in cycles from the start of the run), the point by
// which its level can next change (a pulse's next duty step, the wave
// channel's next fetch, the next noise clock) and its share of each side.
// A channel moves only when a sample falls at or past its point: moving it in
// pieces or at once gives the same position.
constexpr uint32_t kNever = 0xFFFFFFFFu;

// For each duty pattern and position: how many steps on the output first
// differs (every pattern holds both levels).
struct DutyRuns {
  uint8_t run[4][8];
};
constexpr DutyRuns make_duty_runs() {
  DutyRuns r{};
  for (int d = 0; d < 4; ++d) {
    for (int p = 0; p < 8; ++p) {
      uint8_t k = 1;
      while (k < 8 && DUTY_CYCLES[d][(p + k) & 7] == DUTY_CYCLES[d][p]) ++k;
      r.run[d][p] = k;
    }
  }
  return r;
}
constexpr DutyRuns kDutyRuns = make_duty_runs();

// Noise clocked at least three times a sample.
constexpr uint32_t kFastNoise = 32;

struct Lanes {
  const GBAudioState* s;
  uint8_t moving;
  bool narrow;
  int wave_shift;
  uint32_t period[3];  // pulses, wave
  uint32_t divisor, noise_shift;  // noise_shift 0 unless the divisor is a power of two
  const uint8_t* duty[2];
  const uint8_t* duty_run[2];
  // A channel's level times the side's master volume where it is routed,
  // else 0: with levels of at most 15 the sum of the shares is the mixer's
  // output before the filter.
  int32_t level_left[4], level_right[4];

  uint32_t timer[4];
  int32_t pos[2];  // pulse duty positions
  int32_t wave_position;
  uint8_t wave_buffer;
  uint16_t wave_period;
  uint16_t lfsr;

  uint32_t at[4], due[4];
  int32_t share_left[4], share_right[4];
  int32_t x_left, x_right;  // the sums of the shares
};

// How many fetches on channel 3's level first differs from `level`; 33 when
// no byte of wave RAM gives another.
uint32_t wave_run(const Lanes& k, int level) {
  for (uint32_t j = 1; j <= 32; ++j) {
    const uint32_t p = (static_cast<uint32_t>(k.wave_position) + j) & 31;
    const uint8_t byte = k.s->wave_ram[p >> 1];
    const int nibble = (p & 1) ? (byte & 0x0F) : (byte >> 4);
    if ((nibble >> k.wave_shift) != level) return j;
  }
  return 33;
}

// How many clocks on the noise output (bit 0) first changes: the next
// outputs are the bits above it (14 of them, 6 in the 7-bit mode); past them
// it may change at any clock.
uint32_t noise_run(const Lanes& k) {
  if (k.lfsr & 0x8000) return 1;  // a damaged state
  const uint32_t known = k.narrow ? 0x3F : 0x3FFF;
  const uint32_t differ = ((k.lfsr >> 1) ^ ((k.lfsr & 1) ? 0xFFFFu : 0u)) & known;
  return differ ? static_cast<uint32_t>(__builtin_ctz(differ)) + 1 : (k.narrow ? 7 : 15);
}

__attribute__((always_inline)) inline void lane_share(Lanes& k, int i) {
  int32_t sign;
  int level3 = 0;
  if (i < 2) {
    sign = k.duty[i][k.pos[i] & 7] ? 1 : -1;
  } else if (i == 2) {
    const int nibble = (k.wave_position & 1) ? (k.wave_buffer & 0x0F) : (k.wave_buffer >> 4);
    level3 = nibble >> k.wave_shift;
    sign = level3 - 8;
  } else {
    sign = (k.lfsr & 1) ? -1 : 1;
  }
  const int32_t left = sign * k.level_left[i], right = sign * k.level_right[i];
  k.x_left += left - k.share_left[i];
  k.x_right += right - k.share_right[i];
  k.share_left[i] = left;
  k.share_right[i] = right;
  if (!((k.moving >> i) & 1)) return;
  // The point where the level next changes: the first step (fetch, clock)
  // after which the output differs.
  uint32_t until;
  if (i == 2) {
    const uint32_t run = k.timer[2] ? wave_run(k, level3) : 33;  // a damaged state never fetches
    if (run > 32) {
      k.due[2] = kNever;  // every byte plays the same level
      return;
    }
    until = k.timer[2] + (run - 1) * k.period[2];
  } else {
    const uint32_t period = i == 3 ? k.divisor : k.period[i];
    if (k.timer[i] >= period || (i == 3 && period <= kFastNoise)) {
      // A frequency raised past the count steps at once; fast noise changes
      // at nearly every sample, and looking for its next change would cost
      // more than moving it.
      until = 0;
    } else {
      const uint32_t run = i == 3 ? noise_run(k) : k.duty_run[i][k.pos[i] & 7];
      until = period - k.timer[i] + (run - 1) * period;
    }
  }
  k.due[i] = k.at[i] + until;
}

__attribute__((always_inline)) inline void lane_move(Lanes& k, int i, uint32_t to) {
  const uint32_t chunk = to - k.at[i];
  k.at[i] = to;
  if (i < 2) {
    step_pulse(k.timer[i], k.pos[i], k.period[i], chunk);
  } else if (i == 2) {
    WaveCursor w{k.timer[2], k.wave_position, k.wave_buffer, k.wave_period};
    step_wave_cursor(w, k.s->wave_ram, k.period[2], chunk);
    k.timer[2] = w.timer;
    k.wave_position = w.position;
    k.wave_buffer = w.buffer;
    k.wave_period = w.period;
  } else {
    const uint32_t t = k.timer[3] + chunk;
    if (t < k.divisor) {
      k.timer[3] = t;
    } else if (k.noise_shift) {
      k.timer[3] = t & (k.divisor - 1);
      k.lfsr = lfsr_clocked_few(k.lfsr, k.narrow, t >> k.noise_shift);
    } else {
      const uint32_t clocks = t / k.divisor;
      k.timer[3] = t - clocks * k.divisor;
      k.lfsr = lfsr_clocked_few(k.lfsr, k.narrow, clocks);
    }
  }
}

uint32_t lanes_steady(const Lanes& k) {
  return std::min(std::min(k.due[0], k.due[1]), std::min(k.due[2], k.due[3]));
}

// The channels whose point a sample at `clock` has reached move there and
// take their new shares. Returns the next point.
__attribute__((always_inline)) inline void lane_catch_up(Lanes& k, int i, uint32_t clock) {
  if (clock < k.due[i]) return;
  lane_move(k, i, clock);
  lane_share(k, i);
}

__attribute__((always_inline)) inline uint32_t lanes_catch_up(Lanes& k, uint32_t clock) {
  lane_catch_up(k, 0, clock);
  lane_catch_up(k, 1, clock);
  lane_catch_up(k, 2, clock);
  lane_catch_up(k, 3, clock);
  return lanes_steady(k);
}

void lanes_open(Lanes& k, const GBAudioState* s, uint8_t audible, bool on) {
  k.s = s;
  k.moving = on ? audible : 0;  // powered off the channels stand still
  k.narrow = (s->nr43 & 0x08) != 0;
  k.wave_shift = (audible & 4) ? ((s->nr32 >> 5) & 3) - 1 : 0;
  k.period[0] = (2048u - ch1_freq(s)) * 4u;
  k.period[1] = (2048u - ch2_freq(s)) * 4u;
  k.period[2] = wave_reload(s);
  k.divisor = noise_divisor(s);
  k.noise_shift = (k.divisor & (k.divisor - 1)) ? 0 : static_cast<uint32_t>(__builtin_ctz(k.divisor));
  k.duty[0] = DUTY_CYCLES[s->nr11 >> 6];
  k.duty[1] = DUTY_CYCLES[s->nr21 >> 6];
  k.duty_run[0] = kDutyRuns.run[s->nr11 >> 6];
  k.duty_run[1] = kDutyRuns.run[s->nr21 >> 6];
  const int32_t gain_left = (((s->nr50 >> 4) & 7) + 1) * 64;
  const int32_t gain_right = ((s->nr50 & 7) + 1) * 64;
  const int32_t levels[4] = {s->ch1_volume, s->ch2_volume, 1, s->ch4_volume};
  for (int i = 0; i < 4; ++i) {
    const bool heard = (audible >> i) & 1;
    k.level_left[i] = heard && (s->nr51 & (0x10u << i)) ? levels[i] * gain_left : 0;
    k.level_right[i] = heard && (s->nr51 & (0x01u << i)) ? levels[i] * gain_right : 0;
  }
  k.timer[0] = s->ch1_freq_timer;
  k.timer[1] = s->ch2_freq_timer;
  k.timer[2] = s->ch3_freq_timer;
  k.timer[3] = s->ch4_freq_timer;
  k.pos[0] = s->ch1_duty_pos;
  k.pos[1] = s->ch2_duty_pos;
  k.wave_position = s->ch3_position;
  k.wave_buffer = s->wave_buffer;
  k.wave_period = s->wave_period;
  k.lfsr = s->lfsr;
  k.x_left = k.x_right = 0;
  for (int i = 0; i < 4; ++i) {
    k.at[i] = 0;
    k.due[i] = kNever;
    k.share_left[i] = k.share_right[i] = 0;
  }
  for (int i = 0; i < 4; ++i) lane_share(k, i);
}

// Moves every moving channel to the end of the run and keeps it.
void lanes_close(Lanes& k, GBAudioState* s, uint32_t cycles) {
  for (int i = 0; i < 4; ++i) {
    if ((k.moving >> i) & 1) lane_move(k, i, cycles);
  }
  s->ch1_freq_timer = k.timer[0];
  s->ch2_freq_timer = k.timer[1];
  s->ch3_freq_timer = k.timer[2];
  s->ch4_freq_timer = k.timer[3];
  s->ch1_duty_pos = k.pos[0];
  s->ch2_duty_pos = k.pos[1];
  s->ch3_position = k.wave_position;
  s->wave_buffer = k.wave_buffer;
  s->wave_period = k.wave_period;
  s->lfsr = k.lfsr;
}

inline int16_t clamp16(int32_t y) { return static_cast<int16_t>(y < -32768 ? -32768 : y > 32767 ? 32767 : y); }

// The same samples and state as advance_stepped, made in one pass between two
// events (register accesses and the sequencer steps that change the mix end
// every call): nothing that decides a sample's level changes inside it but the
// channels' positions, so the mixer's settings are read once, and a sample
// costs the filter unless a channel reached a point where its level can change.
void advance_in_runs(GBContext* ctx, GBAudioState* s, uint32_t cycles) {
  const bool on = powered(s);
  uint8_t closed = 0;
  if (g_audio_gate_enabled.load(kRelaxed)) {
    closed = closed_gates(ctx);
    g_audio_gate_open_mask.store(static_cast<uint8_t>(closed ^ 0x0F), kRelaxed);
  }
  const uint8_t audible = audible_channels(s, g_audio_channel_mute_mask.load(kRelaxed) | closed);
  Lanes lanes;
  lanes_open(lanes, s, audible, on);
  uint32_t steady = lanes_steady(lanes);

  // The high-pass filter as y = (x - x_prev) + y_prev * 255 / 256: the input
  // changes only where the mix does, so its difference is kept instead. With
  // the filter's values in their range (a level of 60 at the highest volume
  // keeps them below 2^24) y * 255 >> 8 is y - ceil(y / 256) in 32 bits.
  int32_t x_left = lanes.x_left, x_right = lanes.x_right;
  int32_t step_left = x_left - s->hp_in_left, step_right = x_right - s->hp_in_right;
  int32_t y_left = s->hp_out_left, y_right = s->hp_out_right;

  // Samples go to the callback in blocks, one by one, so that the loop that
  // makes them keeps its state in registers.
  constexpr uint32_t kBlock = 128;
  int16_t block[kBlock * 2];
  const bool callback = ctx && ctx->callbacks.audio_sample;
  uint32_t made = 0, in_block = 0;
  auto hand_over = [&] {
    s->last_left = block[2 * in_block - 2];
    s->last_right = block[2 * in_block - 1];
    if (callback) {
      for (uint32_t i = 0; i < in_block; ++i) gb_audio_callback(ctx, block[2 * i], block[2 * i + 1]);
    }
    made += in_block;
    in_block = 0;
  };
  // The next `n` samples with the mix unchanged: the difference enters the
  // first; y in [-255, 0] is where the filter rests, and with no difference
  // left every sample there is the same.
  auto make = [&](uint32_t n) __attribute__((always_inline)) {
    while (n) {
      const uint32_t m = std::min(n, kBlock - in_block);
      int16_t* out = block + 2 * in_block;
      in_block += m;
      n -= m;
      int32_t yl = y_left, yr = y_right;
      uint32_t i = 0;
      if ((step_left | step_right) != 0) {
        yl = step_left + yl - ((yl + 255) >> 8);
        yr = step_right + yr - ((yr + 255) >> 8);
        step_left = step_right = 0;
        out[0] = clamp16(yl);
        out[1] = clamp16(yr);
        i = 1;
      }
      if (static_cast<uint32_t>(yl + 255) <= 255 && static_cast<uint32_t>(yr + 255) <= 255) {
        const int16_t l = static_cast<int16_t>(yl), r = static_cast<int16_t>(yr);
        if (!callback && i < m) i = m - 1;  // only the last is kept
        for (; i < m; ++i) {
          out[2 * i] = l;
          out[2 * i + 1] = r;
        }
      } else if (static_cast<uint32_t>(yl + 32768) <= 65535 && static_cast<uint32_t>(yr + 32768) <= 65535) {
        // Without a difference y only falls towards the rest: it stays in range.
        for (int16_t *p = out + 2 * i, *end = out + 2 * m; p != end; p += 2) {
          yl -= (yl + 255) >> 8;
          yr -= (yr + 255) >> 8;
          p[0] = static_cast<int16_t>(yl);
          p[1] = static_cast<int16_t>(yr);
        }
      } else {
        for (; i < m; ++i) {
          yl -= (yl + 255) >> 8;
          yr -= (yr + 255) >> 8;
          out[2 * i] = clamp16(yl);
          out[2 * i + 1] = clamp16(yr);
        }
      }
      y_left = yl;
      y_right = yr;
      if (in_block == kBlock) hand_over();
    }
  };
  // The sample clock: `accum` at `clock`, the next sample `need` cycles on.
  static_assert(kUnitClock == 1u << 22, "the sample clock divides by shifting");
  uint32_t accum = s->sample_accum, clock = 0;
  uint32_t need = (kUnitClock - accum + kSampleRate - 1) / kSampleRate;
  auto next_sample = [&]() __attribute__((always_inline)) {
    clock += need;
    accum = accum + need * kSampleRate - kUnitClock;
    need = accum >= kShortSampleRest ? 95 : 96;
  };
  // One sample through the filter, the difference `dl`, `dr` entering it.
  auto filter_one = [&](int32_t& dl, int32_t& dr, int32_t& yl, int32_t& yr) __attribute__((always_inline)) {
    yl = dl + yl - ((yl + 255) >> 8);
    yr = dr + yr - ((yr + 255) >> 8);
    dl = dr = 0;
    block[2 * in_block] = clamp16(yl);
    block[2 * in_block + 1] = clamp16(yr);
    if (++in_block == kBlock) hand_over();
  };
  // Fast noise between the other channels' points: it moves at every sample,
  // in a loop of its own.
  const bool fast_noise = (lanes.moving & 8) && lanes.divisor <= kFastNoise;
  auto noise_samples = [&](uint32_t limit) __attribute__((always_inline)) {
    uint32_t timer = lanes.timer[3], at = lanes.at[3];
    uint16_t lfsr = lanes.lfsr;
    int32_t share_left = lanes.share_left[3], share_right = lanes.share_right[3];
    const int32_t level_left = lanes.level_left[3], level_right = lanes.level_right[3];
    const uint32_t divisor = lanes.divisor, shift = lanes.noise_shift;
    const bool narrow = lanes.narrow;
    int32_t dl = step_left, dr = step_right, yl = y_left, yr = y_right;
    while (clock + need < limit) {
      next_sample();
      const uint32_t t = timer + (clock - at);
      at = clock;
      const uint32_t clocks = shift ? t >> shift : t / divisor;
      timer = t - clocks * divisor;
      lfsr = lfsr_clocked_few(lfsr, narrow, clocks);
      const int32_t sign = 1 - 2 * (lfsr & 1);
      dl += sign * level_left - share_left;
      dr += sign * level_right - share_right;
      share_left = sign * level_left;
      share_right = sign * level_right;
      filter_one(dl, dr, yl, yr);
    }
    step_left = dl;
    step_right = dr;
    y_left = yl;
    y_right = yr;
    lanes.timer[3] = timer;
    lanes.at[3] = lanes.due[3] = at;
    lanes.lfsr = lfsr;
    lanes.x_left += share_left - lanes.share_left[3];
    lanes.x_right += share_right - lanes.share_right[3];
    lanes.share_left[3] = share_left;
    lanes.share_right[3] = share_right;
    x_left = lanes.x_left;
    x_right = lanes.x_right;
  };
  for (;;) {
    if (fast_noise) {
      const uint32_t others = std::min(std::min(lanes.due[0], lanes.due[1]), lanes.due[2]);
      noise_samples(std::min(others, cycles + 1));
      steady = lanes_steady(lanes);
    }
    // The samples before the next change need only the filter, and are
    // counted at once.
    const uint32_t bound = std::min(steady, cycles + 1);
    if (clock + need < bound) {
      const uint64_t total = accum + static_cast<uint64_t>(bound - 1 - clock) * kSampleRate;
      clock = bound - 1;
      accum = static_cast<uint32_t>(total & (kUnitClock - 1));
      need = (kUnitClock - accum + kSampleRate - 1) / kSampleRate;
      make(static_cast<uint32_t>(total >> 22));
    }
    if (clock + need > cycles) break;
    next_sample();
    steady = lanes_catch_up(lanes, clock);
    step_left += lanes.x_left - x_left;
    step_right += lanes.x_right - x_right;
    x_left = lanes.x_left;
    x_right = lanes.x_right;
    filter_one(step_left, step_right, y_left, y_right);
  }
  if (in_block) hand_over();
  s->hp_in_left = x_left - step_left;
  s->hp_in_right = x_right - step_right;
  s->hp_out_left = y_left;
  s->hp_out_right = y_right;
  s->sample_accum = accum + (cycles - clock) * kSampleRate;
  if (g_audio_stats.enabled) {
    g_audio_stats.samples_generated += made;
    g_audio_stats.total_generated += made;
  }
  lanes_close(lanes, s, cycles);
  if (!on) return;
  // The channels that cannot be heard move once, over the whole run.
  const uint8_t still = static_cast<uint8_t>(~audible);
  const uint32_t divisor = noise_divisor(s);
  if ((still & 1) && s->ch1_on) step_position(s->ch1_freq_timer, s->ch1_duty_pos, lanes.period[0], cycles, 7);
  if ((still & 2) && s->ch2_on) step_position(s->ch2_freq_timer, s->ch2_duty_pos, lanes.period[1], cycles, 7);
  if ((still & 4) && s->ch3_on) step_wave(s, cycles);
  if ((still & 8) && s->ch4_on) step_noise(s->ch4_freq_timer, s->lfsr, lanes.narrow, divisor, cycles);
  s->cycle_count += cycles;
}

// The filter's state as the sound unit leaves it (a loaded state may hold
// anything): far from where 32-bit arithmetic would overflow.
bool filter_in_range(const GBAudioState* s) {
  constexpr int32_t kRange = 1 << 26;
  auto in = [](int32_t v) { return v > -kRange && v < kRange; };
  return in(s->hp_in_left) && in(s->hp_in_right) && in(s->hp_out_left) && in(s->hp_out_right);
}

// Envelope volumes as the unit sets them (0-15): the mixer's sums then stay
// far inside 16 bits.
bool volumes_in_range(const GBAudioState* s) {
  return static_cast<uint32_t>(s->ch1_volume) <= 15 && static_cast<uint32_t>(s->ch2_volume) <= 15 &&
         static_cast<uint32_t>(s->ch4_volume) <= 15;
}

void audio_advance(GBContext* ctx, GBAudioState* s, int cycles) {
  if (cycles <= 0) return;
  // The debug trace and capture look at every sample as it is made; a
  // damaged accumulator, filter or volume takes the stepped path.
  if (gbrt_exact.stepped_samples || g_audio_debug_trace_enabled || g_audio_debug_enabled ||
      s->sample_accum >= kUnitClock || !filter_in_range(s) || !volumes_in_range(s)) {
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
  // The channel stops at the moment the counter reaches zero. A counter already at zero is left
  // alone until a register write or a trigger reloads it.
  if (enable && length > 0 && --length == 0) on = 0;
}

// The register is read on each call, so a new period counts from the next reload and a new
// direction from the next volume step. NR12 = 0xF3 starts at 15 and drops one every third call,
// reaching 0 after 45. Period 0 runs the timer as 8 but leaves the volume as it is.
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

// Steps come 512 times a second when driven at the DIV edges. Even steps clock the lengths (256
// Hz), steps 2 and 6 the sweep (128 Hz) and step 7 the envelopes (64 Hz). The step is advanced
// before use, so a stored 7 makes the next one step 0.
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
  // Indexed by address - 0xFF10, with holes at 0xFF15 and 0xFF1F. Any address without an entry is
  // reported as "WAVE", so the log's hex address is the one to rely on.
  static const char* const kNames[0x17] = {
      "NR10", "NR11", "NR12", "NR13", "NR14", nullptr, "NR21", "NR22", "NR23", "NR24", "NR30", "NR31",
      "NR32", "NR33", "NR34", nullptr, "NR41", "NR42", "NR43", "NR44", "NR50", "NR51", "NR52"};
  if (address >= 0xFF10 && address <= 0xFF26 && kNames[address - 0xFF10]) return kNames[address - 0xFF10];
  return "WAVE";
}

// Period 0 loads 8, in step with the reload in clock_envelope.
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
  // At normal speed `phase` is left alone. In double speed, phase 1 with k = 4 makes 5: two unit
  // cycles now, and phase 1 again for the next call.
  if (!double_speed) {
    audio_advance(ctx, s, static_cast<int>(k));
    return;
  }
  const uint32_t total = phase + k;
  audio_advance(ctx, s, static_cast<int>(total / 2));
  phase = total & 1;
}

// CPU cycles between falls of DIV bit 12, or bit 13 in double speed. Callers mask with period - 1,
// so it must stay a power of two.
uint32_t sequencer_period(bool double_speed) { return double_speed ? 16384u : 8192u; }

// Whether the next sequencer step changes a field the samples are made from
// (channels on, envelope volumes, channel 1's frequency through the sweep).
// The step touches nothing the channels' movement changes, so a step that
// changes none of them can be taken before or after the cycles around it.
bool step_changes_mix(const GBAudioState* s) {
  GBAudioState next = *s;
  sequencer_step(&next);
  return next.ch1_on != s->ch1_on || next.ch2_on != s->ch2_on || next.ch3_on != s->ch3_on ||
         next.ch4_on != s->ch4_on || next.ch1_volume != s->ch1_volume || next.ch2_volume != s->ch2_volume ||
         next.ch4_volume != s->ch4_volume || next.nr13 != s->nr13 || next.nr14 != s->nr14;
}

}  // namespace

extern "C" {

// The zeroed state counts as powered off, so it makes no sound until gb_audio_reset or a write to
// NR52. Returns null when memory runs out; the caller releases the state with gb_audio_destroy.
GBAudioState* gb_audio_create(void) {
  auto* s = static_cast<GBAudioState*>(std::calloc(1, sizeof(GBAudioState)));
  if (s) s->reserved_a4 = 95;
  return s;
}

// Also ends the debug recordings, which are shared by the process and not tied to one state. A
// null state is accepted.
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

// Gives the channels' levels before mixing: 0 or the volume, never negative, and untouched by
// muting, gating and routing. Channel 1 high at volume 10 and channel 2 high at volume 5 read as
// 0x5A.
int gb_audio_read_pcm12(const GBAudioState* s) {
  if (!s || !powered(s)) return 0;
  int lo = (s->ch1_on && duty_bit(s->nr11, s->ch1_duty_pos)) ? (s->ch1_volume & 0x0F) : 0;
  int hi = (s->ch2_on && duty_bit(s->nr21, s->ch2_duty_pos)) ? (s->ch2_volume & 0x0F) : 0;
  return lo | (hi << 4);
}

int gb_audio_read_pcm34(const GBAudioState* s) {
  if (!s || !powered(s)) return 0;
  const int code = (s->nr32 >> 5) & 3;
  // Codes 1, 2 and 3 shift by 0, 1 and 2; code 0 is caught first, as it would give a negative
  // shift.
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
  // A step falls one cycle before its edge. Most steps change nothing the
  // samples are made from (a length or envelope count going on); the cycles
  // around those are made in one piece.
  uint32_t pending = 0;
  while (remaining >= until_edge) {
    pending += until_edge - 1;
    if (gbrt_exact.stepped_samples || step_changes_mix(s)) {
      if (pending) advance_cpu(ctx, s, pending, double_speed, p);
      pending = 0;
    }
    sequencer_step(s);
    pending += 1;
    remaining -= until_edge;
    until_edge = period;
  }
  pending += remaining;
  if (pending) advance_cpu(ctx, s, pending, double_speed, p);
}

void gb_audio_step(GBContext* ctx, int cycles) {
  if (!ctx || !ctx->apu || cycles <= 0) return;
  audio_advance(ctx, ctx->apu, cycles);
}

void gb_audio_div_reset(GBAudioState* s, uint16_t div_before, bool double_speed) {
  if (!s || !powered(s)) return;
  const uint16_t bit = double_speed ? 0x2000 : 0x1000;
  // Resetting the divider drops all its bits, and if the watched bit was set that is a falling
  // edge, which counts as a step. At normal speed 0x1800 steps and 0x0800 doesn't.
  if (div_before & bit) sequencer_step(s);
}

void gb_audio_div_tick(GBAudioState* s, uint16_t old_div, uint16_t new_div, bool double_speed) {
  if (!s || !powered(s) || old_div == new_div) return;
  const uint32_t period = sequencer_period(double_speed);
  // The 16-bit difference survives the divider's wrap: 0xFFF0 to 0x0010 is a span of 32, and
  // 0x1FF0 + 32 crosses one edge of 8192. Equal values count as no time, not a full turn.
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

// The save format is the struct's raw bytes, so any change to its layout changes the format.
// Returns 0 without writing when the size differs.
int gb_audio_save_state(const GBAudioState* s, void* buffer, size_t size) {
  if (!s || !buffer || size != sizeof(GBAudioState)) return 0;
  std::memcpy(buffer, s, sizeof *s);
  return 1;
}

// The bytes replace the whole state without a check of their values. A wrong size returns 0 and
// leaves the state as it was.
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
  // The cast turns a negative index into a large one, so a single comparison rejects both ends.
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

// `info` must have room for four entries. Without a state, only the trigger counts are filled in
// and the rest is zero.
GBAudioChannelInfo* gb_audio_get_channel_info(const GBAudioState* s, GBAudioChannelInfo info[4]) {
  std::memset(info, 0, sizeof(GBAudioChannelInfo) * 4);
  for (int i = 0; i < 4; ++i) info[i].trigger_count = g_audio_channel_triggers[i].load(kRelaxed);
  if (!s) return info;
  info[0].volume = s->ch1_volume;
  info[0].frequency = ch1_freq(s);
  info[1].volume = s->ch2_volume;
  info[1].frequency = ch2_freq(s);
  // For the wave channel this is the level code 0..3, not a loudness, and the noise channel's
  // frequency below is the raw NR43 byte.
  info[2].volume = (s->nr32 >> 5) & 3;
  info[2].frequency = ch3_freq(s);
  info[3].volume = s->ch4_volume;
  info[3].frequency = s->nr43;
  const uint8_t on[4] = {s->ch1_on, s->ch2_on, s->ch3_on, s->ch4_on};
  for (int i = 0; i < 4; ++i) {
    // Bit 1 is left and bit 0 right: NR51 = 0xF3 gives 3 for channel 1 and 2 for channel 3.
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
  // A change of either debug switch resets both recordings, since they share one reset; repeating
  // the current setting leaves them running.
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
  // Computed in 64 bits because the product can exceed 32. The frame counter is a signed 32-bit
  // value, so from 48696 seconds upwards the limit is held at its maximum.
  const uint64_t frames = static_cast<uint64_t>(seconds) * kSampleRate;
  g_debug_capture_limit_samples = frames > 2147483647u ? 2147483647 : static_cast<int32_t>(frames);
}

}  // extern "C"
