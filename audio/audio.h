// Sound unit: four channels, frame sequencer, 44,100 Hz stereo mixing.
// GBAudioState is copied byte for byte into save-state files, so its layout
// is a file format: every offset below is asserted.
#pragma once
#include <cstddef>
#include <cstdint>

struct GBContext;

struct GBAudioState {
  // Channel 1: pulse with frequency sweep.
  uint8_t nr10;               // 0x00 sweep period 4-6, subtract 3, shift 0-2
  uint8_t nr11;               // 0x01 duty 6-7, length load 0-5
  uint8_t nr12;               // 0x02 volume 4-7, up 3, period 0-2
  uint8_t nr13;               // 0x03 frequency low
  uint8_t nr14;               // 0x04 trigger 7, length enable 6, frequency high 0-2
  uint8_t pad_05[3];
  int32_t ch1_length;         // 0x08
  uint8_t ch1_length_enable;  // 0x0C
  uint8_t pad_0d[3];
  int32_t ch1_volume;         // 0x10
  int32_t ch1_env_timer;      // 0x14
  uint8_t ch1_on;             // 0x18
  uint8_t pad_19[3];
  int32_t sweep_timer;        // 0x1C
  uint16_t sweep_shadow;      // 0x20
  uint8_t sweep_enabled;      // 0x22
  uint8_t sweep_negated;      // 0x23 a subtracting calculation since the trigger
  uint32_t ch1_freq_timer;    // 0x24
  int32_t ch1_duty_pos;       // 0x28

  // Channel 2: pulse.
  uint8_t nr21;               // 0x2C
  uint8_t nr22;               // 0x2D
  uint8_t nr23;               // 0x2E
  uint8_t nr24;               // 0x2F
  uint8_t reserved_30[4];     // 0x30 always 0
  int32_t ch2_length;         // 0x34
  uint8_t ch2_length_enable;  // 0x38
  uint8_t pad_39[3];
  int32_t ch2_volume;         // 0x3C
  int32_t ch2_env_timer;      // 0x40
  uint8_t ch2_on;             // 0x44
  uint8_t pad_45[3];
  uint32_t ch2_freq_timer;    // 0x48
  int32_t ch2_duty_pos;       // 0x4C

  // Channel 3: wave.
  uint8_t nr30;               // 0x50 output on 7
  uint8_t nr31;               // 0x51 length load
  uint8_t nr32;               // 0x52 output level 5-6
  uint8_t nr33;               // 0x53
  uint8_t nr34;               // 0x54
  uint8_t wave_ram[16];       // 0x55 32 samples, high nibble first
  uint8_t wave_buffer;        // 0x65 the wave byte last fetched, which plays
  uint8_t pad_66[2];
  int32_t ch3_length;         // 0x68
  uint8_t ch3_length_enable;  // 0x6C
  uint8_t ch3_on;             // 0x6D
  uint16_t wave_period;       // 0x6E period loaded at the last fetch, 0 before the first
  int32_t ch3_position;       // 0x70 0-31
  uint32_t ch3_freq_timer;    // 0x74 cycles to the next fetch

  // Channel 4: noise.
  uint8_t nr41;               // 0x78
  uint8_t nr42;               // 0x79
  uint8_t nr43;               // 0x7A shift 4-7, 7-bit 3, divisor 0-2
  uint8_t nr44;               // 0x7B
  int32_t ch4_length;         // 0x7C
  uint8_t ch4_length_enable;  // 0x80
  uint8_t pad_81[3];
  int32_t ch4_volume;         // 0x84
  int32_t ch4_env_timer;      // 0x88
  uint16_t lfsr;              // 0x8C 15 bits
  uint8_t ch4_on;             // 0x8E
  uint8_t pad_8f;
  uint32_t ch4_freq_timer;    // 0x90

  // Control and mixer.
  uint8_t nr50;               // 0x94
  uint8_t nr51;               // 0x95
  uint8_t nr52;               // 0x96 power 7; bits 0-3 stale, reads compute them
  uint8_t pad_97;
  int32_t reserved_98;        // 0x98 zeroed with the sequencer step, never read
  int32_t frame_seq_step;     // 0x9C step last executed, 0-7
  uint32_t cycle_count;       // 0xA0 cycles since power-on (wraps)
  int32_t reserved_a4;        // 0xA4 95 after creation and reset, never read
  uint32_t sample_accum;      // 0xA8 below 4,194,304 between calls
  int32_t hp_in_left;         // 0xAC high-pass: previous inputs and outputs
  int32_t hp_in_right;        // 0xB0
  int32_t hp_out_left;        // 0xB4 unclamped
  int32_t hp_out_right;       // 0xB8
  int16_t last_left;          // 0xBC
  int16_t last_right;         // 0xBE
};

static_assert(sizeof(GBAudioState) == 192, "GBAudioState is a save-state format");
static_assert(offsetof(GBAudioState, nr10) == 0x00);
static_assert(offsetof(GBAudioState, nr14) == 0x04);
static_assert(offsetof(GBAudioState, ch1_length) == 0x08);
static_assert(offsetof(GBAudioState, ch1_length_enable) == 0x0C);
static_assert(offsetof(GBAudioState, ch1_volume) == 0x10);
static_assert(offsetof(GBAudioState, ch1_env_timer) == 0x14);
static_assert(offsetof(GBAudioState, ch1_on) == 0x18);
static_assert(offsetof(GBAudioState, sweep_timer) == 0x1C);
static_assert(offsetof(GBAudioState, sweep_shadow) == 0x20);
static_assert(offsetof(GBAudioState, sweep_enabled) == 0x22);
static_assert(offsetof(GBAudioState, sweep_negated) == 0x23);
static_assert(offsetof(GBAudioState, ch1_freq_timer) == 0x24);
static_assert(offsetof(GBAudioState, ch1_duty_pos) == 0x28);
static_assert(offsetof(GBAudioState, nr21) == 0x2C);
static_assert(offsetof(GBAudioState, nr24) == 0x2F);
static_assert(offsetof(GBAudioState, reserved_30) == 0x30);
static_assert(offsetof(GBAudioState, ch2_length) == 0x34);
static_assert(offsetof(GBAudioState, ch2_length_enable) == 0x38);
static_assert(offsetof(GBAudioState, ch2_volume) == 0x3C);
static_assert(offsetof(GBAudioState, ch2_env_timer) == 0x40);
static_assert(offsetof(GBAudioState, ch2_on) == 0x44);
static_assert(offsetof(GBAudioState, ch2_freq_timer) == 0x48);
static_assert(offsetof(GBAudioState, ch2_duty_pos) == 0x4C);
static_assert(offsetof(GBAudioState, nr30) == 0x50);
static_assert(offsetof(GBAudioState, nr34) == 0x54);
static_assert(offsetof(GBAudioState, wave_ram) == 0x55);
static_assert(offsetof(GBAudioState, wave_buffer) == 0x65);
static_assert(offsetof(GBAudioState, wave_period) == 0x6E);
static_assert(offsetof(GBAudioState, ch3_length) == 0x68);
static_assert(offsetof(GBAudioState, ch3_length_enable) == 0x6C);
static_assert(offsetof(GBAudioState, ch3_on) == 0x6D);
static_assert(offsetof(GBAudioState, ch3_position) == 0x70);
static_assert(offsetof(GBAudioState, ch3_freq_timer) == 0x74);
static_assert(offsetof(GBAudioState, nr41) == 0x78);
static_assert(offsetof(GBAudioState, nr44) == 0x7B);
static_assert(offsetof(GBAudioState, ch4_length) == 0x7C);
static_assert(offsetof(GBAudioState, ch4_length_enable) == 0x80);
static_assert(offsetof(GBAudioState, ch4_volume) == 0x84);
static_assert(offsetof(GBAudioState, ch4_env_timer) == 0x88);
static_assert(offsetof(GBAudioState, lfsr) == 0x8C);
static_assert(offsetof(GBAudioState, ch4_on) == 0x8E);
static_assert(offsetof(GBAudioState, ch4_freq_timer) == 0x90);
static_assert(offsetof(GBAudioState, nr50) == 0x94);
static_assert(offsetof(GBAudioState, nr51) == 0x95);
static_assert(offsetof(GBAudioState, nr52) == 0x96);
static_assert(offsetof(GBAudioState, reserved_98) == 0x98);
static_assert(offsetof(GBAudioState, frame_seq_step) == 0x9C);
static_assert(offsetof(GBAudioState, cycle_count) == 0xA0);
static_assert(offsetof(GBAudioState, reserved_a4) == 0xA4);
static_assert(offsetof(GBAudioState, sample_accum) == 0xA8);
static_assert(offsetof(GBAudioState, hp_in_left) == 0xAC);
static_assert(offsetof(GBAudioState, hp_in_right) == 0xB0);
static_assert(offsetof(GBAudioState, hp_out_left) == 0xB4);
static_assert(offsetof(GBAudioState, hp_out_right) == 0xB8);
static_assert(offsetof(GBAudioState, last_left) == 0xBC);
static_assert(offsetof(GBAudioState, last_right) == 0xBE);

// Per-channel view for the host's audio lab; four in a row.
struct GBAudioChannelInfo {
  uint8_t on;              // 0 for every channel while powered off
  int32_t volume;          // envelope volume; channel 3: output level code 0-3
  uint16_t frequency;      // 11-bit frequency; channel 4: NR43
  uint8_t routing;         // bit 1 left, bit 0 right
  uint32_t trigger_count;
};
static_assert(sizeof(GBAudioChannelInfo) == 16);

// Gate modes (per channel, keyed on a cartridge-RAM byte).
enum : uint32_t {
  GB_AUDIO_GATE_ALWAYS = 0,
  GB_AUDIO_GATE_MUTE = 1,
  GB_AUDIO_GATE_WHILE_NONZERO = 2,
};

extern "C" {

// Life cycle.
GBAudioState* gb_audio_create(void);
void gb_audio_destroy(GBAudioState* state);
void gb_audio_reset(GBAudioState* state);

// Registers FF10-FF3F as the game sees them; -1 where nothing answers.
int gb_audio_read(GBContext* ctx, uint16_t address);
void gb_audio_write(GBContext* ctx, uint16_t address, uint8_t value);
int gb_audio_read_pcm12(const GBAudioState* state);
int gb_audio_read_pcm34(const GBAudioState* state);

// Stepping. `div` is the 16-bit internal divider at the first cycle.
void gb_audio_step_timed(GBContext* ctx, uint16_t div, uint32_t cycles, bool double_speed,
                         uint32_t phase);
void gb_audio_step(GBContext* ctx, int cycles);
void gb_audio_div_reset(GBAudioState* state, uint16_t div_before, bool double_speed);
void gb_audio_div_tick(GBAudioState* state, uint16_t old_div, uint16_t new_div, bool double_speed);
int gb_audio_cycles_until_sample(const GBAudioState* state);

// Save states: the raw 192-byte record.
size_t gb_audio_state_size(void);
int gb_audio_save_state(const GBAudioState* state, void* buffer, size_t size);
int gb_audio_load_state(GBAudioState* state, const void* buffer, size_t size);

// Process-wide mixer controls; safe to read from another thread.
void gb_audio_set_channel_mute_mask(uint32_t mask);
uint32_t gb_audio_get_channel_mute_mask(void);
void gb_audio_set_gate_enabled(bool enabled);
bool gb_audio_get_gate_enabled(void);
void gb_audio_set_channel_gate(int index, uint32_t mode, uint16_t address);
void gb_audio_get_channel_gate(int index, uint32_t* mode, uint16_t* address);
uint32_t gb_audio_get_gate_open_mask(void);

// Queries.
GBAudioChannelInfo* gb_audio_get_channel_info(const GBAudioState* state, GBAudioChannelInfo info[4]);
void gb_audio_get_samples(const GBAudioState* state, int16_t* left, int16_t* right);

// Diagnostics (nothing in the program switches them on).
void gb_audio_set_debug_trace(bool enabled);
void gb_audio_set_debug(bool enabled);
void gb_audio_set_debug_capture_seconds(uint32_t seconds);

}  // extern "C"
