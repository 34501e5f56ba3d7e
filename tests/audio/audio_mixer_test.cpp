/*
 * Drives a sound unit through its registers and compares the samples it emits with sums worked out
 * by hand. A test sets up an AudioRig, starts channels with the play helpers, steps to a sample
 * point and reads the captured left and right values. Some tests then overwrite unit state
 * directly, which has to follow the trigger because a trigger reloads it. The mute mask and the
 * gates are process-wide rather than part of a rig, so the fixture restores them around each test.
 */
#include <functional>

#include "audio_rig.h"

namespace {

// The first sample after a reset passes the high-pass filter unchanged
// (no previous input or output), so it shows the mixer's sum directly.
int16_t first_left(AudioRig& rig) {
  // A freshly reset unit reaches its first sample after 96 cycles, so the rig must not have been
  // stepped before.
  gb_audio_step(rig.ctx(), 96);
  EXPECT_EQ(rig.left.size(), 1u);
  // EXPECT_EQ does not stop the test, so an empty vector must not be indexed here.
  return rig.left.empty() ? 0 : rig.left[0];
}

// The top two bits of nr11 pick the duty: 0x80 starts high, 0xC0 starts low. The top nibble of
// nr12 is the starting volume, and it goes in before the trigger because a trigger with the DAC
// off leaves the channel off.
void play_ch1(AudioRig& rig, uint8_t nr11, uint8_t nr12) {
  rig.write(0xFF11, nr11);
  rig.write(0xFF12, nr12);
  rig.write(0xFF13, 0x00);
  rig.write(0xFF14, 0x80);  // frequency 0: the position holds for 8,192 cycles
}
void play_ch2(AudioRig& rig, uint8_t nr21, uint8_t nr22) {
  rig.write(0xFF16, nr21);
  rig.write(0xFF17, nr22);
  rig.write(0xFF19, 0x80);
}
// The top nibble of the wave byte is played, shifted right by 0, 1 or 2 for nr32 0x20, 0x40 or
// 0x60, then centred by subtracting 8. For example, nibble C with 0x60 gives 3 - 8 = -5.
void play_ch3(AudioRig& rig, uint8_t first_wave_byte, uint8_t nr32) {
  rig.write(0xFF30, first_wave_byte);
  rig.write(0xFF1A, 0x80);
  rig.write(0xFF1C, nr32);
  rig.write(0xFF1E, 0x80);
  // A trigger fetches nothing: the channel plays the byte it last fetched.
  rig.s().wave_buffer = first_wave_byte;
}
void play_ch4(AudioRig& rig, uint8_t nr42) {
  rig.write(0xFF21, nr42);
  rig.write(0xFF22, 0xF7);  // slowest clock: the LFSR holds
  rig.write(0xFF23, 0x80);  // LFSR 0x7FFF: bit 0 set, negative
}

// Every channel at its highest positive level, routed to both sides.
constexpr int kAllHigh = 15 + 15 + 7 + 15;
void play_all_high(AudioRig& rig) {
  rig.write(0xFF25, 0xFF);
  play_ch1(rig, 0x80, 0xF0);
  play_ch2(rig, 0x80, 0xF0);
  play_ch3(rig, 0xF0, 0x20);
  play_ch4(rig, 0xF0);
  // The trigger has just loaded 0x7FFF; clearing bit 0 afterwards turns channel 4 positive.
  rig.s().lfsr = 0x7FFE;
}

// At master volume 7 a level is scaled by (7 + 1) * 64 = 512, at volume 0 by 64. Channel 1 cases
// can leave 0xFF25 alone, since its reset value 0xF3 already routes that channel to both sides.
TEST_F(AudioTest, MixerSumsRoutedAmplitudesTimesMasterVolume) {
  struct Case {
    const char* name;
    std::function<void(AudioRig&)> setup;
    int16_t left;
    int16_t right;
  };
  const Case cases[] = {
      {"ch1 high", [](AudioRig& r) { play_ch1(r, 0x80, 0xF0); }, 15 * 512, 15 * 512},
      {"ch1 low", [](AudioRig& r) { play_ch1(r, 0xC0, 0xA0); }, -10 * 512, -10 * 512},
      {"ch1 right only", [](AudioRig& r) { r.write(0xFF25, 0x01); play_ch1(r, 0x80, 0xF0); }, 0, 15 * 512},
      {"ch1 quiet left", [](AudioRig& r) { r.write(0xFF24, 0x07); play_ch1(r, 0x80, 0xF0); }, 15 * 64, 15 * 512},
      {"ch1 silent DAC, volume raised by envelope",
       [](AudioRig& r) {
         play_ch1(r, 0x80, 0x08 | 0x01);
         // The envelope is clocked once in eight sequencer steps, so 24 steps raise the volume
         // from 0 to 3, yet the expected sample stays 0.
         r.sequencer_steps(8 * 3);
         EXPECT_EQ(r.s().ch1_volume, 3);
       },
       0, 0},
      {"ch2", [](AudioRig& r) { r.write(0xFF25, 0x22); play_ch2(r, 0x80, 0x70); }, 7 * 512, 7 * 512},
      {"ch3 code 1 nibble F", [](AudioRig& r) { r.write(0xFF25, 0x44); play_ch3(r, 0xF0, 0x20); }, 7 * 512, 7 * 512},
      {"ch3 code 2 nibble 0", [](AudioRig& r) { r.write(0xFF25, 0x44); play_ch3(r, 0x0F, 0x40); }, -8 * 512, -8 * 512},
      {"ch3 code 3 nibble C", [](AudioRig& r) { r.write(0xFF25, 0x44); play_ch3(r, 0xC0, 0x60); }, -5 * 512, -5 * 512},
      {"ch3 code 0", [](AudioRig& r) { r.write(0xFF25, 0x44); play_ch3(r, 0xF0, 0x00); }, 0, 0},
      {"ch4", [](AudioRig& r) { r.write(0xFF25, 0x88); play_ch4(r, 0x90); }, -9 * 512, -9 * 512},
      {"ch4 silent DAC", [](AudioRig& r) { r.write(0xFF25, 0x88); play_ch4(r, 0x08); }, 0, 0},
      {"all four", play_all_high, kAllHigh * 512, kAllHigh * 512},
  };
  for (const Case& c : cases) {
    AudioRig rig;
    c.setup(rig);
    const int16_t left = first_left(rig);
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(rig.right.empty() ? 0 : rig.right[0], c.right) << c.name;
    // Starting from 1 shows that a silent case really writes 0.
    int16_t l = 1, r = 1;
    gb_audio_get_samples(&rig.s(), &l, &r);
    EXPECT_EQ(l, left) << c.name;
  }
  int16_t l = 1;
  gb_audio_get_samples(nullptr, &l, nullptr);
  EXPECT_EQ(l, 0);
}

TEST_F(AudioTest, MuteMaskSilencesChannelsAndKeepsFourBits) {
  gb_audio_set_channel_mute_mask(0xFF);
  EXPECT_EQ(gb_audio_get_channel_mute_mask(), 0x0Fu);
  struct Case {
    uint32_t mask;
    int16_t left;
  };
  // Mask 0xC mutes only channels 3 and 4, which are not playing, so the full (15 + 7) * 512
  // remains.
  const Case cases[] = {{0x0, (15 + 7) * 512}, {0x1, 7 * 512}, {0x2, 15 * 512}, {0x3, 0}, {0xC, (15 + 7) * 512}};
  for (const Case& c : cases) {
    gb_audio_set_channel_mute_mask(c.mask);
    AudioRig rig;
    play_ch1(rig, 0x80, 0xF0);
    play_ch2(rig, 0x80, 0x70);
    EXPECT_EQ(first_left(rig), c.left) << c.mask;
  }
}

// A constant input decays through the high-pass filter by 1/256 per sample.
// (The arithmetic shift rounds down, so a held negative level settles at
// -255 rather than 0.)
TEST_F(AudioTest, HighPassFilterLetsAConstantInputDecay) {
  AudioRig rig;
  rig.write(0xFF25, 0x88);
  play_ch4(rig, 0xF0);
  rig.s().lfsr = 0x7FFE;  // positive level, held
  while (rig.left.size() < 3000) gb_audio_step(rig.ctx(), 1);
  EXPECT_EQ(rig.left[0], 15 * 512);
  for (size_t i = 1; i < rig.left.size(); ++i) {
    // With a constant input only the decayed previous output is left: 7680 is followed by 7680 *
    // 255 >> 8 = 7650.
    ASSERT_EQ(rig.left[i], (rig.left[i - 1] * 255) >> 8) << i;
  }
  EXPECT_EQ(rig.left.back(), 0);
  // Silencing the channel then: a step down by the level, decaying the same way.
  gb_audio_set_channel_mute_mask(0x8);
  while (rig.left.size() < 3002) gb_audio_step(rig.ctx(), 1);
  // The output had settled at 0, so the input's fall from 7680 to 0 appears whole as -7680.
  EXPECT_EQ(rig.left[3000], -15 * 512);
  EXPECT_EQ(rig.left[3001], (-15 * 512 * 255) >> 8);
}

TEST_F(AudioTest, OutputIsClampedWhileTheFilterKeepsTheFullValue) {
  AudioRig rig;
  play_all_high(rig);
  const int32_t x = kAllHigh * 512;
  // As after a long-held negative extreme: previous input -x, output near 0.
  rig.s().hp_in_left = rig.s().hp_in_right = -x;
  rig.s().hp_out_left = rig.s().hp_out_right = 0;
  gb_audio_step(rig.ctx(), 96);
  ASSERT_EQ(rig.left.size(), 1u);
  EXPECT_EQ(rig.left[0], 32767);
  EXPECT_EQ(rig.s().last_left, 32767);
  // The filter output is 0 + x - (-x) = 53248, beyond 16 bits. Only the emitted sample is clamped;
  // the stored value stays whole so that later decay starts from it.
  EXPECT_EQ(rig.s().hp_out_left, 2 * x);
  EXPECT_EQ(rig.s().hp_in_left, x);
  // Mirror: the negative clamp.
  rig.s().hp_in_left = x;
  rig.s().hp_out_left = 0;
  rig.s().lfsr = 0x7FFF;
  rig.s().nr11 = rig.s().nr21 = 0xC0;  // duty code 3, position 0: low
  rig.s().wave_buffer = 0x00;
  gb_audio_step(rig.ctx(), 96);
  EXPECT_EQ(rig.left[1], -32768);
  // Channel 3 reaches -8 but only +7, so the low sum is -53 * 512 = -27136; less x = 26624 that
  // makes -53760.
  EXPECT_EQ(rig.s().hp_out_left, -(15 + 15 + 8 + 15) * 512 - x);
}

// Relies on the gates set by the fixture: channels 1 and 4 open on a nonzero byte at 0xA601 and
// 0xA616, offsets 0x601 and 0x616 in cartridge RAM, while channels 2 and 3 stay shut. Both bytes
// set therefore give mask 0x9.
TEST_F(AudioTest, GatesKeyedOnCartridgeRamBytes) {
  struct Case {
    const char* name;
    size_t eram_size;  // 0: no cartridge RAM
    uint8_t byte_601;
    uint8_t byte_616;
    uint32_t open_mask;
  };
  const Case cases[] = {
      {"no cartridge RAM", 0, 0, 0, 0x0},
      {"both bytes zero", 0x2000, 0, 0, 0x0},
      {"effect byte set", 0x2000, 1, 0, 0x1},
      {"both set", 0x2000, 1, 1, 0x9},
      {"RAM too small for 0x616", 0x610, 1, 1, 0x1},
  };
  for (const Case& c : cases) {
    AudioRig rig;
    std::vector<uint8_t> eram(c.eram_size);
    if (c.eram_size > 0x601) eram[0x601] = c.byte_601;
    if (c.eram_size > 0x616) eram[0x616] = c.byte_616;
    rig.ctx()->eram = c.eram_size ? eram.data() : nullptr;
    rig.ctx()->eram_size = c.eram_size;
    gb_audio_set_gate_enabled(true);
    EXPECT_TRUE(gb_audio_get_gate_enabled());
    rig.write(0xFF25, 0x11);
    play_ch1(rig, 0x80, 0xF0);
    const int16_t left = first_left(rig);
    EXPECT_EQ(gb_audio_get_gate_open_mask(), c.open_mask) << c.name;
    EXPECT_EQ(left, (c.open_mask & 1) ? 15 * 512 : 0) << c.name;
    gb_audio_set_gate_enabled(false);
    // With gating disabled all four channels report open, whatever the RAM holds.
    EXPECT_EQ(gb_audio_get_gate_open_mask(), 15u) << c.name;
    // The vector is destroyed before the rig, so the context must not keep pointing at it.
    rig.ctx()->eram = nullptr;
  }
}

// Mode 0 is open, mode 1 shut, and mode 2 open only if the addressed byte is nonzero. Addresses
// outside 0xA000-0xBFFF count as shut in mode 2.
TEST_F(AudioTest, GateModesAndAddresses) {
  struct Case {
    uint32_t mode;
    uint16_t address;
    bool open;
  };
  std::vector<uint8_t> eram(0x2000, 0);
  eram[0x000] = 1;
  eram[0x1FFF] = 1;
  const Case cases[] = {
      {0, 0x0000, true},  {1, 0xA000, false}, {2, 0xA000, true}, {2, 0xBFFF, true},
      {2, 0xA001, false}, {2, 0x9FFF, false}, {2, 0xC000, false}, {7, 0x0000, true},  // stored as 0
  };
  for (const Case& c : cases) {
    AudioRig rig;
    rig.ctx()->eram = eram.data();
    rig.ctx()->eram_size = eram.size();
    gb_audio_set_channel_gate(1, c.mode, c.address);
    gb_audio_set_gate_enabled(true);
    gb_audio_step(rig.ctx(), 96);
    EXPECT_EQ((gb_audio_get_gate_open_mask() & 0x2) != 0, c.open) << c.mode << " " << std::hex << c.address;
    gb_audio_set_gate_enabled(false);
  }
  uint32_t mode = 9;
  uint16_t address = 9;
  gb_audio_set_channel_gate(1, 5, 0xA000);
  gb_audio_get_channel_gate(1, &mode, &address);
  EXPECT_EQ(mode, 0u);
  EXPECT_EQ(address, 0xA000);
  // Channels outside 0-3 are ignored both ways: the getter leaves its outputs untouched, so the 9
  // survives.
  for (int bad : {4, -1}) {
    gb_audio_set_channel_gate(bad, 1, 0x1234);
    mode = 9;
    gb_audio_get_channel_gate(bad, &mode, &address);
    EXPECT_EQ(mode, 9u);
  }
  gb_audio_get_channel_gate(0, nullptr, nullptr);
  gb_audio_get_channel_gate(3, &mode, nullptr);
  // Channel 3 still has the mode the fixture gave it, which also shows that the bad indices
  // changed nothing there.
  EXPECT_EQ(mode, 2u);
}

}  // namespace
