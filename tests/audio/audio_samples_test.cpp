/*
 * Checks the timing of the sample output and the pitch of the generated sound. Each channel cycle
 * adds 44,100 to an accumulator, and a sample goes to the rig's vectors whenever 4,194,304 is
 * reached, with the remainder carried over. Pitch is measured on those samples, while noise is
 * followed through PCM34 and the LFSR itself.
 */
#include <cstdlib>
#include <random>

#include "audio_rig.h"

namespace {

TEST_F(AudioTest, OneSampleNeedsNinetySixCyclesFromAnEmptyAccumulator) {
  AudioRig rig;
  ASSERT_EQ(rig.s().sample_accum, 0u);
  // 96 x 44,100 = 4,233,600 is the first multiple to reach 4,194,304.
  EXPECT_EQ(gb_audio_cycles_until_sample(&rig.s()), 96);
  gb_audio_step(rig.ctx(), 95);  // 95 x 44,100 is below 4,194,304
  EXPECT_EQ(rig.left.size(), 0u);
  gb_audio_step(rig.ctx(), 1);
  EXPECT_EQ(rig.left.size(), 1u);
}

TEST_F(AudioTest, OneEmulatedSecondGivesExactly44100Samples) {
  struct Case {
    bool double_speed;
    uint32_t cpu_cycles;
    uint32_t slice;  // 0: one call
  };
  const Case cases[] = {
      {false, 4194304, 0}, {false, 4194304, 4}, {false, 4194304, 97},
      {true, 8388608, 0},  {true, 8388608, 7},
  };
  for (const Case& c : cases) {
    AudioRig rig;
    if (c.slice == 0) {
      rig.run(c.cpu_cycles, c.double_speed);
    } else {
      for (uint32_t done = 0; done < c.cpu_cycles; done += c.slice) {
        // Slices of 97 or 7 do not divide the total, so the last one is trimmed. Any remainder
        // lost between calls would change the sample count or leave the accumulator non-zero.
        rig.run(std::min(c.slice, c.cpu_cycles - done), c.double_speed);
      }
    }
    EXPECT_EQ(rig.left.size(), 44100u) << c.double_speed << " slice " << c.slice;
    EXPECT_EQ(rig.s().sample_accum, 0u);
    EXPECT_EQ(rig.s().cycle_count, 4194304u);
  }
}

// The scheduler's prediction and the stepping agree: the predicted cycle
// count emits exactly one sample, one cycle less emits none.
TEST_F(AudioTest, PredictedCyclesUntilSampleMatchTheStepping) {
  AudioRig rig;
  std::mt19937 rng(6);
  for (int i = 0; i < 2000; ++i) {
    const int n = gb_audio_cycles_until_sample(&rig.s());
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 96);
    const size_t before = rig.left.size();
    if (n > 1) gb_audio_step(rig.ctx(), n - 1);
    ASSERT_EQ(rig.left.size(), before) << "accumulator " << rig.s().sample_accum;
    gb_audio_step(rig.ctx(), 1);
    ASSERT_EQ(rig.left.size(), before + 1) << "accumulator " << rig.s().sample_accum;
    // Adds 0 to 94 cycles so that each round starts from a different accumulator value. This may
    // emit a sample itself, which is harmless because the count is taken afresh each round.
    gb_audio_step(rig.ctx(), static_cast<int>(rng() % 95));
  }
}

// Counts rising zero crossings of the left output over one second.
int measured_hz(const std::vector<int16_t>& samples) {
  int rises = 0;
  for (size_t i = 1; i < samples.size(); ++i) rises += (samples[i - 1] <= 0 && samples[i] > 0);
  return rises;
}

TEST_F(AudioTest, SquareChannelPitchFollowsTheFrequencyRegister) {
  struct Case {
    int channel;  // 1 or 2
    uint16_t freq;
    int hz;  // 131072 / (2048 - freq)
  };
  const Case cases[] = {{1, 1750, 440}, {1, 1024, 128}, {1, 1923, 1049}, {2, 1750, 440}, {2, 1899, 880}};
  for (const Case& c : cases) {
    AudioRig rig;
    // Both pulse channels lay out duty, envelope and the two frequency registers at consecutive
    // addresses, so one base serves either.
    const uint16_t base = c.channel == 1 ? 0xFF11 : 0xFF16;
    rig.write(0xFF25, c.channel == 1 ? 0x11 : 0x22);
    rig.write(base, 0x80);  // duty 50 %, length unused
    rig.write(base + 1, 0xF0);
    rig.write(base + 2, static_cast<uint8_t>(c.freq));
    rig.write(base + 3, static_cast<uint8_t>(0x80 | (c.freq >> 8)));
    rig.run(4194304);
    // The tolerance covers the rounded formula (131072 / 298 is 439.8) and a wave cut off at
    // either end.
    EXPECT_NEAR(measured_hz(rig.left), c.hz, 2) << "ch" << c.channel << " freq " << c.freq;
  }
}

// Shortest period of the noise output bit, read through PCM34, after a
// settling stretch.
int noise_period(uint8_t nr43) {
  AudioRig rig;
  rig.write(0xFF21, 0xF0);
  rig.write(0xFF22, nr43);
  rig.write(0xFF23, 0x80);
  std::vector<uint8_t> bits;
  for (int i = 0; i < 70000; ++i) {
    gb_audio_step(rig.ctx(), 8);  // one LFSR clock at divisor code 0, shift 0
    bits.push_back(static_cast<uint8_t>(gb_audio_read_pcm34(&rig.s()) >> 4 != 0));
  }
  // Tries periods upwards, so the first match is the shortest. 70,000 bits hold two full runs of
  // 32,767, so a match at that length is compared over more than one whole period.
  for (size_t p = 1; p < 40000; ++p) {
    bool repeats = true;
    for (size_t i = 100; i + p < bits.size() && repeats; ++i) repeats = bits[i] == bits[i + p];
    if (repeats) return static_cast<int>(p);
  }
  return -1;
}

TEST_F(AudioTest, NoiseRepeatsAfter32767Or127Clocks) {
  EXPECT_EQ(noise_period(0x00), 32767);
  EXPECT_EQ(noise_period(0x08), 127);
}

TEST_F(AudioTest, NoiseClockRateFollowsDivisorAndShift) {
  struct Case {
    uint8_t nr43;
    uint32_t cycles_per_clock;
  };
  // The low three bits give 8 cycles for code 0 and 16 x code otherwise, doubled once per step of
  // the high nibble: 0x27 is 112 << 2 = 448.
  const Case cases[] = {{0x00, 8}, {0x01, 16}, {0x05, 80}, {0x07, 112}, {0x11, 32}, {0x27, 448}, {0x33, 384}};
  AudioRig reference;
  reference.write(0xFF21, 0xF0);
  reference.write(0xFF23, 0x80);
  std::vector<uint16_t> lfsr_after;  // after k clocks
  for (int k = 0; k <= 40; ++k) {
    lfsr_after.push_back(reference.s().lfsr);
    gb_audio_step(reference.ctx(), 8);
  }
  for (const Case& c : cases) {
    AudioRig rig;
    rig.write(0xFF21, 0xF0);
    rig.write(0xFF22, c.nr43);
    rig.write(0xFF23, 0x80);
    // Stopping one cycle before the fifth clock and then adding that cycle pins the rate exactly;
    // a slightly faster or slower clock fails one of the two checks.
    gb_audio_step(rig.ctx(), static_cast<int>(c.cycles_per_clock * 5 - 1));
    EXPECT_EQ(rig.s().lfsr, lfsr_after[4]) << std::hex << int(c.nr43);
    gb_audio_step(rig.ctx(), 1);
    EXPECT_EQ(rig.s().lfsr, lfsr_after[5]) << std::hex << int(c.nr43);
  }
}

}  // namespace
