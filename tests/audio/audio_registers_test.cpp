#include <cstring>

#include "audio_rig.h"

namespace {

struct ReadCase {
  uint16_t address;
  // An int rather than a byte, so that -1 (no answer at this address) stays distinct from a
  // register that reads 0xFF.
  int expected;
};

TEST_F(AudioTest, RegistersReadBackWithTheirMasksAfterReset) {
  AudioRig rig;
  const ReadCase cases[] = {
      {0xFF10, 0x80}, {0xFF11, 0xBF}, {0xFF12, 0xF3}, {0xFF13, -1},   {0xFF14, 0xBF}, {0xFF15, -1},
      {0xFF16, 0x3F}, {0xFF17, 0x00}, {0xFF18, -1},   {0xFF19, 0xBF}, {0xFF1A, 0x7F}, {0xFF1B, -1},
      {0xFF1C, 0x9F}, {0xFF1D, -1},   {0xFF1E, 0xBF}, {0xFF1F, -1},   {0xFF20, -1},   {0xFF21, 0x00},
      {0xFF22, 0x00}, {0xFF23, 0xBF}, {0xFF24, 0x77}, {0xFF25, 0xF3},
      // Power set; channel 1 is still on after the boot program's chime.
      {0xFF26, 0xF1}, {0xFF27, -1},   {0xFF2F, -1},   {0xFF30, 0x00}, {0xFF3F, 0x00}, {0xFF0F, -1},
      {0xFF40, -1},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(rig.read(c.address), c.expected) << std::hex << c.address;
}

TEST_F(AudioTest, WrittenZerosAndOnesReadThroughTheMasks) {
  struct MaskCase {
    uint16_t address;
    uint8_t ones;  // bits that always read 1
  };
  const MaskCase cases[] = {
      {0xFF10, 0x80}, {0xFF11, 0x3F}, {0xFF12, 0x00}, {0xFF14, 0xBF}, {0xFF16, 0x3F}, {0xFF17, 0x00},
      {0xFF19, 0xBF}, {0xFF1A, 0x7F}, {0xFF1C, 0x9F}, {0xFF1E, 0xBF}, {0xFF21, 0x00}, {0xFF22, 0x00},
      {0xFF23, 0xBF}, {0xFF24, 0x00}, {0xFF25, 0x00},
  };
  AudioRig rig;
  // Writing 0x00 exposes the bits that always read 1, and writing 0xFF shows that the others are
  // stored. One rig serves all cases: the 0xFF writes also trigger channels, but that alters none
  // of the values compared here. Addresses that read -1 have no mask to check, and 0xFF26 is left
  // out because its low bits report channel status.
  for (const MaskCase& c : cases) {
    rig.write(c.address, 0x00);
    EXPECT_EQ(rig.read(c.address), c.ones) << std::hex << c.address;
    rig.write(c.address, 0xFF);
    EXPECT_EQ(rig.read(c.address), 0xFF) << std::hex << c.address;
  }
}

TEST_F(AudioTest, NoContextOrNoUnitAnswersNothing) {
  EXPECT_EQ(gb_audio_read(nullptr, 0xFF26), -1);
  gb_audio_write(nullptr, 0xFF26, 0x80);
  // Has no sound unit attached, so reads must give -1 while writes and steps must return without
  // touching anything.
  GBContext bare{};
  EXPECT_EQ(gb_audio_read(&bare, 0xFF10), -1);
  gb_audio_write(&bare, 0xFF10, 0x00);
  gb_audio_step_timed(&bare, 0, 100, false, 0);
  gb_audio_step(&bare, 100);
  EXPECT_EQ(gb_audio_cycles_until_sample(nullptr), -1);
  EXPECT_EQ(gb_audio_read_pcm12(nullptr), 0);
  EXPECT_EQ(gb_audio_read_pcm34(nullptr), 0);
  gb_audio_div_reset(nullptr, 0x1000, false);
  gb_audio_div_tick(nullptr, 0, 0x2000, false);
  gb_audio_destroy(nullptr);
}

TEST_F(AudioTest, CreatedUnitIsZeroAndOffUntilReset) {
  GBAudioState* s = gb_audio_create();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->reserved_a4, 95);
  EXPECT_EQ(s->nr52, 0);
  // Off, the sample clock still runs: 96 cycles to the first sample.
  EXPECT_EQ(gb_audio_cycles_until_sample(s), 96);
  gb_audio_destroy(s);
}

TEST_F(AudioTest, WritesWhilePoweredOffAreIgnoredExceptWaveRam) {
  AudioRig rig;
  rig.write(0xFF26, 0x00);
  EXPECT_EQ(rig.read(0xFF26), 0x70);
  for (uint16_t a = 0xFF10; a <= 0xFF25; ++a) rig.write(a, 0xFF);
  // The values equal the bare masks: power-off cleared the registers and the 0xFF writes left no
  // trace. 0xFF11 reads 0x3F here, against 0xBF after a reset.
  const ReadCase cases[] = {{0xFF10, 0x80}, {0xFF11, 0x3F}, {0xFF12, 0x00}, {0xFF14, 0xBF},
                            {0xFF17, 0x00}, {0xFF1A, 0x7F}, {0xFF24, 0x00}, {0xFF25, 0x00}};
  for (const ReadCase& c : cases) EXPECT_EQ(rig.read(c.address), c.expected) << std::hex << c.address;
  EXPECT_EQ(rig.read(0xFF26), 0x70);
  rig.write(0xFF32, 0x5A);
  EXPECT_EQ(rig.read(0xFF32), 0x5A);
}

TEST_F(AudioTest, PowerOffClearsRegistersButNotWaveRamOrTheClocks) {
  AudioRig rig;
  for (uint16_t a = 0xFF30; a <= 0xFF3F; ++a) rig.write(a, 0xA5);
  rig.write(0xFF24, 0x55);
  rig.write(0xFF12, 0xF0);
  rig.write(0xFF14, 0x80);
  rig.run(5000);
  ASSERT_NE(rig.s().hp_in_left, 0);
  const int32_t filter_in = rig.s().hp_in_left;
  // The sample clock keeps its place: samples keep their pace through power switches.
  const uint32_t accum = rig.s().sample_accum;
  const int until_sample = gb_audio_cycles_until_sample(&rig.s());
  rig.write(0xFF26, 0x00);
  const GBAudioState& s = rig.s();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(s.wave_ram[i], 0xA5);
  EXPECT_EQ(s.nr12, 0);
  EXPECT_EQ(s.nr50, 0);
  EXPECT_EQ(s.nr51, 0);
  EXPECT_EQ(s.ch1_on, 0);
  EXPECT_EQ(s.sample_accum, accum);
  EXPECT_EQ(s.cycle_count, 0u);
  EXPECT_EQ(s.frame_seq_step, 7);
  EXPECT_EQ(s.hp_in_left, filter_in);
  EXPECT_EQ(s.reserved_a4, 95);
  EXPECT_EQ(gb_audio_cycles_until_sample(&rig.s()), until_sample);
  rig.write(0xFF26, 0x80);
  EXPECT_EQ(s.sample_accum, accum);
}

TEST_F(AudioTest, PowerOnAfterOffRestartsTheSequencerAtStepZero) {
  AudioRig rig;
  // Moves the step from 7 through 0 and 1 to 2, so the 7 seen after the power cycle must come from
  // the power-off.
  rig.sequencer_steps(3);
  rig.write(0xFF26, 0x00);
  rig.write(0xFF26, 0x80);
  EXPECT_EQ(rig.s().frame_seq_step, 7);
  rig.sequencer_steps(1);
  EXPECT_EQ(rig.s().frame_seq_step, 0);
}

TEST_F(AudioTest, PowerWriteWhileOnChangesOnlyTheStoredBits) {
  AudioRig rig;
  rig.write(0xFF12, 0xF0);
  rig.write(0xFF14, 0x80);
  rig.run(3000);
  GBAudioState before = rig.s();
  rig.write(0xFF26, 0xFF);
  GBAudioState after = rig.s();
  EXPECT_EQ(after.nr52, 0x81);  // power from the value, bits 0-3 kept from 0xF1
  // With the one expected difference evened out, the byte comparison covers the whole state, so a
  // restarted counter, envelope or sequencer would show.
  after.nr52 = before.nr52;
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST_F(AudioTest, StatusBitsFollowTriggersAndDacSwitches) {
  struct Case {
    const char* name;
    uint16_t dac_reg;
    uint8_t dac_on;
    uint8_t dac_off;
    uint16_t trigger_reg;
    int status_bit;
  };
  const Case cases[] = {
      {"ch1", 0xFF12, 0xF0, 0x07, 0xFF14, 0x01},
      {"ch2", 0xFF17, 0x08, 0x00, 0xFF19, 0x02},
      {"ch3", 0xFF1A, 0x80, 0x7F, 0xFF1E, 0x04},
      {"ch4", 0xFF21, 0x10, 0x05, 0xFF23, 0x08},
  };
  for (const Case& c : cases) {
    AudioRig rig;
    rig.write(0xFF12, 0x00);  // channel 1 off, as it is on after reset
    rig.write(c.dac_reg, c.dac_on);
    rig.write(c.trigger_reg, 0x80);
    EXPECT_EQ(rig.read(0xFF26), 0xF0 | c.status_bit) << c.name;
    rig.write(c.dac_reg, c.dac_off);
    EXPECT_EQ(rig.read(0xFF26), 0xF0) << c.name;
    // A trigger with the DAC off leaves the channel off.
    rig.write(c.trigger_reg, 0x80);
    EXPECT_EQ(rig.read(0xFF26), 0xF0) << c.name;
  }
}

TEST_F(AudioTest, TriggerWithSilentRisingEnvelopeTurnsTheChannelOn) {
  AudioRig rig;
  // Start volume 0 with the upward direction bit set: the DAC counts as on although nothing is
  // audible yet.
  rig.write(0xFF12, 0x08);
  rig.write(0xFF14, 0x80);
  EXPECT_EQ(rig.read(0xFF26) & 0x01, 0x01);
  EXPECT_EQ(rig.s().ch1_volume, 0);
}

// Power-off keeps wave RAM on both models; the monochrome model also keeps
// its length counters, which its NRx1 writes still load while powered off
// (the duty bits stay clear).
TEST_F(AudioTest, PowerOffKeepsLengthCountersOnlyOnTheMonochromeModel) {
  for (uint32_t model : {0u, 1u}) {
    SCOPED_TRACE(model);
    const bool mono = model == 0;
    AudioRig rig(model);
    rig.write(0xFF11, 0x30);  // 16
    rig.write(0xFF16, 0x3F);  // 1
    rig.write(0xFF1B, 0xF0);  // 16
    rig.write(0xFF20, 0x20);  // 32
    rig.write(0xFF26, 0x00);
    EXPECT_EQ(rig.s().ch1_length, mono ? 16 : 0);
    EXPECT_EQ(rig.s().ch2_length, mono ? 1 : 0);
    EXPECT_EQ(rig.s().ch3_length, mono ? 16 : 0);
    EXPECT_EQ(rig.s().ch4_length, mono ? 32 : 0);
    rig.write(0xFF11, 0xFE);  // duty 3, length 2
    rig.write(0xFF1B, 0xFF);  // length 1
    rig.write(0xFF20, 0x3D);  // length 3
    EXPECT_EQ(rig.s().ch1_length, mono ? 2 : 0);
    EXPECT_EQ(rig.s().ch3_length, mono ? 1 : 0);
    EXPECT_EQ(rig.s().ch4_length, mono ? 3 : 0);
    EXPECT_EQ(rig.read(0xFF11), 0x3F);
    rig.write(0xFF26, 0x80);
    EXPECT_EQ(rig.read(0xFF11), 0x3F);
  }
}

// While channel 3 plays every wave address reaches the byte it plays: on
// the colour model at any time, on the monochrome model only in the cycle
// the channel fetches it (reads give 0xFF and writes are lost otherwise).
TEST_F(AudioTest, WaveRamWhileChannelThreePlaysReachesThePlayedByte) {
  for (uint32_t model : {0u, 1u}) {
    SCOPED_TRACE(model);
    const bool mono = model == 0;
    AudioRig rig(model);
    for (int i = 0; i < 16; ++i) rig.write(static_cast<uint16_t>(0xFF30 + i), static_cast<uint8_t>(i * 0x11));
    rig.write(0xFF1A, 0x80);
    rig.write(0xFF1D, 0x00);
    rig.write(0xFF1E, 0x87);  // frequency 0x700: one fetch every 512 cycles
    // The first fetch (sample 1, byte 0) comes 6 cycles after one period.
    rig.run(512 + 5);
    EXPECT_EQ(rig.s().ch3_position, 0);
    EXPECT_EQ(rig.read(0xFF3F), mono ? 0xFF : 0x00);
    rig.run(1);
    EXPECT_EQ(rig.s().ch3_position, 1);
    EXPECT_EQ(rig.read(0xFF3F), 0x00);
    rig.run(512 * 8);  // sample 9, byte 4
    for (uint16_t a : {0xFF30, 0xFF37, 0xFF3F}) EXPECT_EQ(rig.read(a), 0x44) << std::hex << a;
    rig.write(0xFF31, 0xEE);
    rig.run(1);
    rig.write(0xFF32, 0xDD);
    EXPECT_EQ(rig.s().wave_ram[4], mono ? 0xEE : 0xDD);
    EXPECT_EQ(rig.read(0xFF30), mono ? 0xFF : 0xDD);
    rig.write(0xFF1A, 0x00);  // channel off: plain access again
    EXPECT_EQ(rig.read(0xFF35), 0x55);
    EXPECT_EQ(rig.read(0xFF31), 0x11);
    rig.write(0xFF35, 0xEE);
    EXPECT_EQ(rig.read(0xFF35), 0xEE);
  }
}

// Channel 3 reloads its period only when it fetches: a frequency written
// between two fetches counts from the next one.
TEST_F(AudioTest, WaveFrequencyWriteTakesEffectAtTheNextFetch) {
  AudioRig rig;
  rig.write(0xFF1A, 0x80);
  rig.write(0xFF1D, 0x00);
  rig.write(0xFF1E, 0x87);  // period 512
  rig.run(512 + 6);
  ASSERT_EQ(rig.s().ch3_position, 1);
  rig.run(100);
  rig.write(0xFF1D, 0xFF);
  rig.write(0xFF1E, 0x07);  // period 2 from the next fetch on
  rig.run(411);
  EXPECT_EQ(rig.s().ch3_position, 1);
  rig.run(1);
  EXPECT_EQ(rig.s().ch3_position, 2);
  rig.run(2 * 5);
  EXPECT_EQ(rig.s().ch3_position, 7);
}

// A monochrome retrigger in the cycles just before a fetch corrupts wave
// RAM: the byte being fetched is copied over byte 0, or, from byte 4 on, its
// aligned group of four over bytes 0-3. The colour model keeps wave RAM.
TEST_F(AudioTest, MonochromeRetriggerAtAFetchCorruptsTheFirstBytes) {
  struct Case {
    const char* name;
    uint32_t model;
    int fetches;           // before the retrigger
    uint32_t before_next;  // cycles left to the next fetch at the retrigger
    uint8_t first_four[4];
  };
  const Case cases[] = {
      {"byte 1", 0, 2, 2, {0x11, 0x11, 0x22, 0x33}},
      {"byte 9", 0, 18, 1, {0x88, 0x99, 0xAA, 0xBB}},
      {"byte 15", 0, 30, 2, {0xCC, 0xDD, 0xEE, 0xFF}},
      {"away from a fetch", 0, 18, 3, {0x00, 0x11, 0x22, 0x33}},
      {"colour model", 1, 18, 1, {0x00, 0x11, 0x22, 0x33}},
  };
  for (const Case& c : cases) {
    AudioRig rig(c.model);
    for (int i = 0; i < 16; ++i) rig.write(static_cast<uint16_t>(0xFF30 + i), static_cast<uint8_t>(i * 0x11));
    rig.write(0xFF1A, 0x80);
    rig.write(0xFF1D, 0x00);
    rig.write(0xFF1E, 0x87);  // period 512
    rig.run(512 + 6 + 512 * static_cast<uint32_t>(c.fetches - 1) + 512 - c.before_next);
    ASSERT_EQ(rig.s().ch3_position, c.fetches) << c.name;
    rig.write(0xFF1E, 0x87);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.s().wave_ram[i], c.first_four[i]) << c.name << " byte " << i;
    for (int i = 4; i < 16; ++i) EXPECT_EQ(rig.s().wave_ram[i], i * 0x11) << c.name << " byte " << i;
  }
}

// Between two length clocks (the sequencer's next step clocks none) enabling
// a length counter clocks it once at once, and a trigger's reload of an
// empty counter with the counter enabled is one short.
TEST_F(AudioTest, LengthEnableBetweenLengthClocksClocksTheCounter) {
  struct Case {
    const char* name;
    bool between_clocks;
    bool was_enabled;
    uint8_t nr14;     // written after the length
    uint8_t nr11;     // length 64 - (nr11 & 0x3F)
    int length_after;
    bool on_after;
  };
  const Case cases[] = {
      {"enable between clocks", true, false, 0x40, 0x3C, 3, true},
      {"enable at the next clock", false, false, 0x40, 0x3C, 4, true},
      {"stays enabled", true, true, 0x40, 0x3C, 4, true},
      {"enable to zero stops", true, false, 0x40, 0x3F, 0, false},
      {"enable to zero with trigger reloads one short", true, false, 0xC0, 0x3F, 63, true},
      {"trigger of an empty counter, enabled", true, true, 0xC0, 0x00, 63, true},
      {"trigger of an empty counter, enabled at the next clock", false, true, 0xC0, 0x00, 64, true},
      {"trigger of an empty counter, disabled", true, false, 0x80, 0x00, 64, true},
  };
  for (const Case& c : cases) {
    AudioRig rig;
    rig.write(0xFF12, 0xF0);
    rig.write(0xFF14, 0x80);
    if (c.was_enabled) rig.write(0xFF14, 0x40);
    // From step 7 the next step (0) clocks lengths; one step further the next does not.
    if (c.between_clocks) rig.sequencer_steps(1);
    rig.write(0xFF11, c.nr11);
    if (c.nr11 == 0x00) rig.s().ch1_length = 0;  // emptied by its clocks
    rig.write(0xFF14, c.nr14);
    EXPECT_EQ(rig.s().ch1_length, c.length_after) << c.name;
    EXPECT_EQ(rig.s().ch1_on != 0, c.on_after) << c.name;
  }
}

TEST_F(AudioTest, TriggerLoadsEmptyLengthCountersWithTheFullLength) {
  AudioRig rig;
  // Zeroed by hand so that the triggers find expired counters.
  rig.s().ch1_length = 0;
  rig.s().ch3_length = 0;
  rig.write(0xFF12, 0xF0);
  rig.write(0xFF14, 0x80);
  rig.write(0xFF1A, 0x80);
  rig.write(0xFF1E, 0x80);
  EXPECT_EQ(rig.s().ch1_length, 64);
  EXPECT_EQ(rig.s().ch3_length, 256);
  // The counter becomes 64 - 0x3E = 2. The next trigger must keep it, because only an empty
  // counter is reloaded.
  rig.write(0xFF11, 0x3E);
  EXPECT_EQ(rig.s().ch1_length, 2);
  rig.write(0xFF14, 0x80);
  EXPECT_EQ(rig.s().ch1_length, 2);
}

TEST_F(AudioTest, TriggerRunsTheSweepOverflowCheck) {
  struct Case {
    uint8_t nr10;
    uint16_t freq;
    bool on_after_trigger;
    bool sweep_enabled;
  };
  // The sweep is enabled when period or shift is non-zero, but the check at trigger time needs a
  // non-zero shift. In the first case 0x7FF + (0x7FF >> 7) = 0x80E exceeds 0x7FF, so the channel
  // goes off while the sweep flag stays set.
  const Case cases[] = {
      {0x07, 0x7FF, false, true},  // period 0, shift 7: still checked
      {0x00, 0x7FF, true, false},  // no shift: no check, sweep off
      {0x11, 0x500, true, true},   // 0x500 + 0x280 fits
      {0x11, 0x700, false, true},  // 0x700 + 0x380 overflows
      {0x19, 0x700, true, true},   // subtracting never overflows
      {0x70, 0x7FF, true, true},   // period without shift: enabled, no check
  };
  for (const Case& c : cases) {
    AudioRig rig;
    rig.trigger_ch1(c.nr10, c.freq);
    EXPECT_EQ(rig.s().ch1_on != 0, c.on_after_trigger) << std::hex << int(c.nr10) << " " << c.freq;
    EXPECT_EQ(rig.s().sweep_enabled != 0, c.sweep_enabled) << std::hex << int(c.nr10) << " " << c.freq;
    EXPECT_EQ(rig.s().sweep_shadow, c.freq);
  }
}

TEST_F(AudioTest, PcmRegistersShowEachChannelsCurrentLevel) {
  AudioRig rig;
  EXPECT_EQ(gb_audio_read_pcm12(&rig.s()), 0);
  EXPECT_EQ(gb_audio_read_pcm34(&rig.s()), 0);
  rig.write(0xFF11, 0x80);  // duty code 2: position 0 is high
  rig.write(0xFF12, 0xC0);
  rig.write(0xFF14, 0x80);
  rig.write(0xFF16, 0xC0);  // duty code 3: position 0 is low
  rig.write(0xFF17, 0x70);
  rig.write(0xFF19, 0x80);
  EXPECT_EQ(gb_audio_read_pcm12(&rig.s()), 0x0C);
  rig.s().ch2_duty_pos = 1;
  EXPECT_EQ(gb_audio_read_pcm12(&rig.s()), 0x7C);

  rig.write(0xFF30, 0xB0);
  rig.write(0xFF1A, 0x80);
  rig.write(0xFF1C, 0x40);  // level code 2: nibble >> 1
  rig.write(0xFF1E, 0x80);
  rig.s().wave_buffer = 0xB0;  // the byte played (a trigger fetches none)
  rig.write(0xFF21, 0x90);
  rig.write(0xFF23, 0x80);  // LFSR 0x7FFF: bit 0 set, channel 4 reads 0
  EXPECT_EQ(gb_audio_read_pcm34(&rig.s()), 0x05);
  rig.s().lfsr = 0x7FFE;
  EXPECT_EQ(gb_audio_read_pcm34(&rig.s()), 0x95);
  rig.write(0xFF1C, 0x00);  // level code 0
  EXPECT_EQ(gb_audio_read_pcm34(&rig.s()), 0x90);

  rig.write(0xFF26, 0x00);
  EXPECT_EQ(gb_audio_read_pcm12(&rig.s()), 0);
  EXPECT_EQ(gb_audio_read_pcm34(&rig.s()), 0);
}

TEST_F(AudioTest, ChannelInfoReportsStateRoutingAndTriggers) {
  GBAudioChannelInfo before[4];
  // Trigger counts outlive a single unit, so the test takes a baseline and compares differences. A
  // null state still fills in the counts.
  gb_audio_get_channel_info(nullptr, before);
  AudioRig rig;
  rig.write(0xFF25, 0x21);  // ch2 left, ch1 right
  rig.write(0xFF12, 0xA0);
  rig.write(0xFF13, 0x34);
  rig.write(0xFF14, 0x82);
  rig.write(0xFF1C, 0x60);
  rig.write(0xFF22, 0x5B);
  GBAudioChannelInfo info[4];
  EXPECT_EQ(gb_audio_get_channel_info(&rig.s(), info), info);
  EXPECT_EQ(info[0].on, 1);
  EXPECT_EQ(info[0].volume, 10);
  EXPECT_EQ(info[0].frequency, 0x234);
  // Bit 0 stands for right and bit 1 for left, gathered from the two nibbles of 0xFF25.
  EXPECT_EQ(info[0].routing, 0x01);
  EXPECT_EQ(info[0].trigger_count, before[0].trigger_count + 1);
  EXPECT_EQ(info[1].routing, 0x02);
  EXPECT_EQ(info[1].trigger_count, before[1].trigger_count);
  // For channel 3 this is the level code from bits 5-6 of 0xFF1C, and channel 4's frequency below
  // is the raw 0xFF22 byte.
  EXPECT_EQ(info[2].volume, 3);
  EXPECT_EQ(info[3].frequency, 0x5B);

  rig.write(0xFF26, 0x00);
  gb_audio_get_channel_info(&rig.s(), info);
  for (const GBAudioChannelInfo& i : info) EXPECT_EQ(i.on, 0);
  EXPECT_EQ(info[0].trigger_count, before[0].trigger_count + 1);

  gb_audio_get_channel_info(nullptr, info);
  EXPECT_EQ(info[0].volume, 0);
  EXPECT_EQ(info[0].frequency, 0);
  EXPECT_EQ(info[0].trigger_count, before[0].trigger_count + 1);
}

}  // namespace
