#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "audio_rig.h"

namespace {

// Counts sequencer steps through the stored step (reset leaves it at 7).
int steps_taken(const GBAudioState& s, int start = 7) { return (s.frame_seq_step - start + 8) & 7; }

TEST_F(AudioTest, TimedStepsFallOnTheWatchedDividerBit) {
  struct Case {
    uint16_t div;
    uint32_t cycles;
    bool double_speed;
    uint32_t phase;
    int steps;              // modulo 8
    uint32_t unit_cycles;   // channel cycles advanced
  };
  // Edges lie at multiples of 0x2000, or 0x4000 at double speed. From 0x1FFF, 8193 cycles cross
  // 0x2000 and 0x4000, hence two steps. At double speed the channels advance by (cycles + phase) /
  // 2, rounded down, so one cycle counts only when the phase is 1.
  const Case cases[] = {
      {0x0FFF, 1, false, 0, 0, 1},        // bit 12 rises: no step
      {0x1FFF, 1, false, 0, 1, 1},        // bit 12 falls: one step, then one cycle
      {0x0000, 8191, false, 0, 0, 8191},
      {0x0000, 8192, false, 0, 1, 8192},
      {0x0000, 8192 * 5, false, 0, 5, 8192 * 5},
      {0x1FFF, 8193, false, 0, 2, 8193},
      {0x1FFF, 1, true, 0, 0, 0},         // double speed watches bit 13
      {0x3FFF, 1, true, 0, 1, 0},
      {0x3FFF, 1, true, 1, 1, 1},
      {0x0000, 16384, true, 0, 1, 8192},
      {0x0000, 3, true, 0, 0, 1},
  };
  for (const Case& c : cases) {
    AudioRig rig;
    gb_audio_step_timed(rig.ctx(), c.div, c.cycles, c.double_speed, c.phase);
    EXPECT_EQ(steps_taken(rig.s()), c.steps) << std::hex << c.div << " " << std::dec << c.cycles;
    EXPECT_EQ(rig.s().cycle_count, c.unit_cycles) << std::hex << c.div << " " << std::dec << c.cycles;
  }
}

TEST_F(AudioTest, DoubleSpeedCarriesTheOddCycleInThePhase) {
  AudioRig rig;
  gb_audio_step_timed(rig.ctx(), 0, 3, true, 0);
  EXPECT_EQ(rig.s().cycle_count, 1u);
  // The caller hands back the half cycle left from the first call: 3 gives 1 with one over, and
  // that one plus 1 makes the second.
  gb_audio_step_timed(rig.ctx(), 3, 1, true, 1);
  EXPECT_EQ(rig.s().cycle_count, 2u);
}

TEST_F(AudioTest, ZeroCyclesMakeNothing) {
  AudioRig rig;
  gb_audio_step_timed(rig.ctx(), 0x1FFF, 0, false, 0);
  gb_audio_step(rig.ctx(), 0);
  EXPECT_EQ(rig.s().frame_seq_step, 7);
  EXPECT_EQ(rig.s().cycle_count, 0u);
  EXPECT_TRUE(rig.left.empty());
}

// Powered off, the channels and the sequencer stand still, but the sample
// clock runs on: one silent sample per 1/44,100 s, so that sound keeps time
// with the picture.
TEST_F(AudioTest, PoweredOffOnlyTheSampleClockRuns) {
  struct Case {
    bool double_speed;
    uint32_t cpu_cycles;   // for each of the two stepping calls
    uint32_t unit_cycles;  // in all
  };
  const Case cases[] = {{false, 100000, 200000}, {true, 100000, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.double_speed ? "double speed" : "single speed");
    AudioRig rig;
    rig.write(0xFF26, 0x00);
    rig.write(0xFF30, 0x5A);  // wave RAM takes writes while off
    const GBAudioState before = rig.s();
    gb_audio_step_timed(rig.ctx(), 0x1FFF, c.cpu_cycles, c.double_speed, 0);
    if (c.double_speed) {
      gb_audio_step_timed(rig.ctx(), 0x1FFF, c.cpu_cycles, true, 0);
    } else {
      gb_audio_step(rig.ctx(), static_cast<int>(c.cpu_cycles));
    }
    gb_audio_div_reset(&rig.s(), 0x1000, c.double_speed);
    gb_audio_div_tick(&rig.s(), 0, 0x8000, c.double_speed);
    // Everything up to the sample accumulator is as it was.
    EXPECT_EQ(std::memcmp(&before, &rig.s(), offsetof(GBAudioState, sample_accum)), 0);
    EXPECT_EQ(rig.s().frame_seq_step, 7);
    EXPECT_EQ(rig.s().cycle_count, 0u);
    // Whole samples in unit cycles x 44,100 / 4,194,304, and the remainder.
    const uint64_t scaled = uint64_t{c.unit_cycles} * 44100;
    EXPECT_EQ(rig.left.size(), scaled / 4194304);
    EXPECT_EQ(rig.s().sample_accum, scaled % 4194304);
    for (size_t i = 0; i < rig.left.size(); ++i) {
      ASSERT_EQ(rig.left[i], 0) << i;
      ASSERT_EQ(rig.right[i], 0) << i;
    }
  }
}

TEST_F(AudioTest, ToneSwitchedOffFadesToSilence) {
  AudioRig rig;
  rig.write(0xFF24, 0x77);
  rig.write(0xFF25, 0x22);
  rig.write(0xFF16, 0x80);
  rig.write(0xFF17, 0xF0);
  rig.write(0xFF18, 0x7D);
  rig.write(0xFF19, 0x87);
  rig.run(70224);
  ASSERT_GT(rig.left.size(), 700u);
  rig.write(0xFF26, 0x00);
  const size_t off = rig.left.size();
  rig.run(70224 * 4);
  // Four frames of samples after the switch; the high-pass filter's tail (a
  // time constant of 256 samples) is over within the first 50 ms: what
  // follows is one constant level, at most 255 from zero (the filter's
  // rounding stops there), so nothing is heard.
  ASSERT_EQ(rig.left.size() - off, 2953u);
  const int16_t rest = rig.left.back();
  EXPECT_LE(std::abs(rest), 255);
  for (size_t i = off + 2205; i < rig.left.size(); ++i) {
    ASSERT_EQ(rig.left[i], rest) << i - off;
    ASSERT_EQ(rig.right[i], rest) << i - off;
  }
}

TEST_F(AudioTest, DividerResetStepsWhenTheWatchedBitWasSet) {
  struct Case {
    uint16_t div_before;
    bool double_speed;
    int steps;
  };
  // A divider reset forces the bit to 0, so it is a falling edge exactly when the bit was set.
  // 0x0FFF has every lower bit set and still gives no step.
  const Case cases[] = {
      {0x1000, false, 1}, {0x0FFF, false, 0}, {0xF000, false, 1}, {0x2000, false, 0},
      {0x2000, true, 1},  {0x1000, true, 0},  {0x3FFF, true, 1},
  };
  for (const Case& c : cases) {
    AudioRig rig;
    gb_audio_div_reset(&rig.s(), c.div_before, c.double_speed);
    EXPECT_EQ(steps_taken(rig.s()), c.steps) << std::hex << c.div_before << " " << c.double_speed;
  }
}

TEST_F(AudioTest, DividerTickStepsOncePerFallingEdge) {
  struct Case {
    uint16_t old_div, new_div;
    bool double_speed;
    int steps;
  };
  // Counts the multiples of 0x2000 (0x4000 at double speed) passed on the way from old to new,
  // modulo 0x10000. From 0x3FFF to 0x0001 at double speed these are 0x4000, 0x8000, 0xC000 and
  // 0x0000, so four steps.
  const Case cases[] = {
      {0x0000, 0x1FFF, false, 0}, {0x0000, 0x2000, false, 1}, {0x1FFF, 0x2000, false, 1},
      {0xE000, 0x0000, false, 1},  // wraps through 0
      {0x0000, 0xFFFF, false, 7}, {0x1234, 0x1234, false, 0}, {0x0000, 0x2000, true, 0},
      {0x0000, 0x4000, true, 1},  {0x3FFF, 0x0001, true, 4},
  };
  for (const Case& c : cases) {
    AudioRig rig;
    gb_audio_div_tick(&rig.s(), c.old_div, c.new_div, c.double_speed);
    EXPECT_EQ(steps_taken(rig.s()), c.steps) << std::hex << c.old_div << "->" << c.new_div;
    // A tick moves the sequencer only; channel time comes from the step calls.
    EXPECT_EQ(rig.s().cycle_count, 0u);
  }
}

// The wave channel's longest length (256 clocks at 256 Hz) ends on the
// 511th sequencer edge, in both speeds.
TEST_F(AudioTest, LengthCountersRunAt256HzInBothSpeeds) {
  for (bool double_speed : {false, true}) {
    const uint32_t edge = double_speed ? 16384 : 8192;
    AudioRig rig;
    rig.write(0xFF1A, 0x80);
    // The counter becomes 256 - 0 = 256. Length clocks come on every second edge starting with the
    // first, so clock n falls on edge 2n - 1.
    rig.write(0xFF1B, 0x00);
    rig.write(0xFF1E, 0xC0);
    rig.run(511 * edge - 1, double_speed);
    EXPECT_EQ(rig.read(0xFF26) & 0x04, 0x04) << double_speed;
    rig.run(1, double_speed);
    EXPECT_EQ(rig.read(0xFF26) & 0x04, 0x00) << double_speed;
  }
}

TEST_F(AudioTest, LengthCountersSwitchTheirChannelOffOnlyWhenEnabled) {
  struct Case {
    const char* name;
    uint16_t dac_reg, length_reg, trigger_reg;
    uint8_t dac, length_value;
    int length_clocks;
    int status_bit;
  };
  // The counters load 64 minus the low six bits, or 256 minus the byte for channel 3: 0x3E gives 2
  // clocks and 0xFD gives 3.
  const Case cases[] = {
      {"ch1", 0xFF12, 0xFF11, 0xFF14, 0xF0, 0x3E, 2, 0x01},
      {"ch2", 0xFF17, 0xFF16, 0xFF19, 0xF0, 0x3F, 1, 0x02},
      {"ch3", 0xFF1A, 0xFF1B, 0xFF1E, 0x80, 0xFD, 3, 0x04},
      {"ch4", 0xFF21, 0xFF20, 0xFF23, 0xF0, 0x3C, 4, 0x08},
  };
  for (const Case& c : cases) {
    // The run without the enable bit is the control: the same number of clocks must leave the
    // channel on.
    for (bool enabled : {false, true}) {
      AudioRig rig;
      rig.write(c.dac_reg, c.dac);
      rig.write(c.length_reg, c.length_value);
      rig.write(c.trigger_reg, enabled ? 0xC0 : 0x80);
      // Length clocks come on even steps; from step 7 the first is the next one.
      rig.sequencer_steps(2 * c.length_clocks - 2);
      EXPECT_EQ(rig.read(0xFF26) & c.status_bit, c.status_bit) << c.name << enabled;
      rig.sequencer_steps(1);
      EXPECT_EQ(rig.read(0xFF26) & c.status_bit, enabled ? 0 : c.status_bit) << c.name << enabled;
    }
  }
}

TEST_F(AudioTest, EnvelopeStepsTheVolumeEveryPeriodAt64Hz) {
  struct Case {
    uint8_t nr12;
    int clocks;
    int volume;
  };
  const Case cases[] = {
      {0xF1, 1, 14}, {0xF1, 15, 0},  {0xF1, 20, 0},  // down, stops at 0
      {0x09, 15, 15}, {0x09, 20, 15}, {0x19, 3, 4},  // up, stops at 15
      {0xF2, 3, 14}, {0xF2, 4, 13},                 // period 2
      {0xF0, 10, 15}, {0x38, 10, 3},                // period 0: unchanged
  };
  for (const Case& c : cases) {
    AudioRig rig;
    rig.write(0xFF12, c.nr12);
    rig.write(0xFF14, 0x80);
    // Any eight steps in a row hold exactly one envelope clock. With period 2, three clocks change
    // the volume once and four change it twice, from 15 to 14 and then 13.
    rig.sequencer_steps(8 * c.clocks);
    EXPECT_EQ(rig.s().ch1_volume, c.volume) << std::hex << int(c.nr12) << std::dec << " x" << c.clocks;
  }
}

TEST_F(AudioTest, EnvelopesOfChannelsTwoAndFourStepToo) {
  AudioRig rig;
  rig.write(0xFF17, 0x71);
  rig.write(0xFF19, 0x80);
  rig.write(0xFF21, 0x29);
  rig.write(0xFF23, 0x80);
  rig.sequencer_steps(8 * 3);
  // Channel 2 falls from 7 and channel 4 rises from 2, each by three clocks at period 1.
  EXPECT_EQ(rig.s().ch2_volume, 4);
  EXPECT_EQ(rig.s().ch4_volume, 5);
}

TEST_F(AudioTest, SweepMovesTheFrequencyAndSwitchesOffOnOverflow) {
  struct Case {
    uint8_t nr10;
    uint16_t freq;
    int sweep_clocks;
    uint16_t freq_after;
    bool on_after;
    uint8_t nr10_after_trigger = 0;  // 0: unchanged
  };
  const Case cases[] = {
      {0x11, 0x100, 1, 0x180, true},  {0x11, 0x100, 2, 0x240, true},
      {0x19, 0x100, 1, 0x080, true},  {0x19, 0x100, 3, 0x020, true},
      {0x21, 0x100, 1, 0x100, true},  {0x21, 0x100, 2, 0x180, true},  // period 2
      {0x11, 0x500, 1, 0x780, false},  // stored, then the second check overflows
      {0x17, 0x700, 1, 0x700, false, 0x11},  // 0x700 + 0x380 overflows: nothing stored
      {0x01, 0x100, 3, 0x100, true},   // period 0: timer reloads with 8, no change
      {0x10, 0x400, 1, 0x400, false},  // shift 0 still checks: 0x400 + 0x400 overflows
      {0x10, 0x3FF, 2, 0x3FF, true},   // shift 0: 0x7FE fits, nothing stored
  };
  for (const Case& c : cases) {
    AudioRig rig;
    rig.trigger_ch1(c.nr10, c.freq);
    ASSERT_TRUE(rig.s().ch1_on);
    if (c.nr10_after_trigger) rig.write(0xFF10, c.nr10_after_trigger);
    // Sweep clocks come on steps 2 and 6: 3 steps to the first, then every 4.
    rig.sequencer_steps(3 + 4 * (c.sweep_clocks - 1));
    const uint16_t freq = static_cast<uint16_t>(((rig.s().nr14 & 7) << 8) | rig.s().nr13);
    EXPECT_EQ(freq, c.freq_after) << std::hex << int(c.nr10) << " " << c.freq;
    EXPECT_EQ(rig.s().ch1_on != 0, c.on_after) << std::hex << int(c.nr10) << " " << c.freq;
    EXPECT_EQ(rig.s().nr14 & 0xF8, 0x80);
  }
}

// Leaving subtraction (NR10 bit 3) after a subtracting calculation since the
// trigger stops channel 1 at once; without such a calculation it plays on.
TEST_F(AudioTest, LeavingSubtractionAfterASubtractingCalculationStopsChannelOne) {
  struct Case {
    const char* name;
    uint8_t nr10;
    int sequencer_steps;  // before the write
    uint8_t write;
    bool on_after;
  };
  const Case cases[] = {
      {"calculated at the trigger", 0x19, 0, 0x11, false},
      {"calculated at a sweep clock", 0x18, 3, 0x10, false},
      {"no calculation yet", 0x18, 0, 0x10, true},
      {"still subtracting", 0x19, 0, 0x1A, true},
      {"adding all along", 0x11, 3, 0x12, true},
  };
  for (const Case& c : cases) {
    AudioRig rig;
    rig.trigger_ch1(c.nr10, 0x100);
    rig.sequencer_steps(c.sequencer_steps);
    ASSERT_TRUE(rig.s().ch1_on) << c.name;
    rig.write(0xFF10, c.write);
    EXPECT_EQ(rig.s().ch1_on != 0, c.on_after) << c.name;
  }
}

}  // namespace
