// Samples made in runs between events (only the audible channels moved to
// each sample point, the rest once per run) must be the samples and the state
// of moving every channel to every sample point.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "audio/audio.h"
#include "audio_rig.h"

namespace {

struct Event {
  uint32_t cycles;  // run before the write
  uint16_t address;
  uint8_t value;
};

// Register writes of a game that plays all four channels: frequencies,
// volumes, triggers (most writes to NRx4 trigger), routing and master
// volume, wave RAM, both noise widths, the occasional power switch; spans
// from one cycle to past several sequencer steps.
std::vector<Event> random_program(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  static const uint16_t kRegisters[] = {0xFF10, 0xFF11, 0xFF12, 0xFF13, 0xFF14, 0xFF16, 0xFF17, 0xFF18,
                                        0xFF19, 0xFF1A, 0xFF1B, 0xFF1C, 0xFF1D, 0xFF1E, 0xFF20, 0xFF21,
                                        0xFF22, 0xFF23, 0xFF24, 0xFF25, 0xFF26, 0xFF30, 0xFF37};
  std::vector<Event> events = {{0, 0xFF26, 0x80}, {0, 0xFF25, 0xFF}, {0, 0xFF24, 0x77}};
  for (int i = 0; i < 1500; ++i) {
    Event e{};
    const uint32_t shape = pick(8);
    e.cycles = shape == 0 ? 1 + pick(4) : shape < 6 ? pick(400) : pick(40000);
    e.address = kRegisters[pick(sizeof kRegisters / sizeof kRegisters[0])];
    e.value = static_cast<uint8_t>(rng());
    switch (e.address) {
      case 0xFF14: case 0xFF19: case 0xFF1E: case 0xFF23:
        if (pick(4)) e.value |= 0x80;
        break;
      case 0xFF12: case 0xFF17: case 0xFF21:
        if (pick(4)) e.value |= 0x80;  // the output on, mostly
        break;
      case 0xFF1A:
        if (pick(4)) e.value |= 0x80;
        break;
      case 0xFF26:
        if (pick(8)) e.value |= 0x80;  // switched off now and then
        break;
      default:
        break;
    }
    events.push_back(e);
  }
  return events;
}

struct Played {
  std::vector<int16_t> left, right;
  uint8_t state[sizeof(GBAudioState)];
};

Played play(const std::vector<Event>& events, uint32_t model, bool double_speed, bool stepped) {
  gbrt_exact.stepped_samples = stepped;
  AudioRig rig(model);
  for (const Event& e : events) {
    rig.run(e.cycles, double_speed);
    rig.write(e.address, e.value);
  }
  rig.run(20000, double_speed);
  gbrt_exact.stepped_samples = false;
  Played r;
  r.left = rig.left;
  r.right = rig.right;
  std::memcpy(r.state, &rig.s(), sizeof r.state);
  return r;
}

class AudioRuns : public AudioTest {};

TEST_F(AudioRuns, RandomProgramsGiveTheSamplesOfSteppingEveryChannel) {
  struct Case {
    const char* name;
    uint32_t mute_mask;
    bool gates;  // channels 2 and 4 gated shut, 1 and 3 open
  };
  const Case cases[] = {{"all heard", 0, false}, {"channels 1 and 3 muted", 0x5, false}, {"gates", 0, true}};
  for (const Case& c : cases) {
    gb_audio_set_channel_mute_mask(c.mute_mask);
    gb_audio_set_gate_enabled(c.gates);
    for (int i = 0; i < 4; ++i) {
      gb_audio_set_channel_gate(i, (i & 1) ? GB_AUDIO_GATE_MUTE : GB_AUDIO_GATE_ALWAYS, 0xA000);
    }
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      const std::vector<Event> program = random_program(seed);
      for (uint32_t model : {0u, 1u}) {
        for (bool double_speed : {false, true}) {
          SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed << ", model " << model
                                          << (double_speed ? ", double speed" : ""));
          const Played runs = play(program, model, double_speed, false);
          const Played stepped = play(program, model, double_speed, true);
          ASSERT_GT(stepped.left.size(), 20000u);
          ASSERT_EQ(runs.left.size(), stepped.left.size());
          size_t heard = 0;
          for (size_t i = 0; i < runs.left.size(); ++i) {
            heard += stepped.left[i] != 0;
            ASSERT_EQ(runs.left[i], stepped.left[i]) << "left sample " << i;
            ASSERT_EQ(runs.right[i], stepped.right[i]) << "right sample " << i;
          }
          EXPECT_GT(heard, stepped.left.size() / 4) << "the program should make sound";
          EXPECT_EQ(std::memcmp(runs.state, stepped.state, sizeof runs.state), 0) << "the unit's state";
        }
      }
    }
  }
}

// Long spans of noise in both widths: the noise register moves many clocks at
// once in the runs.
TEST_F(AudioRuns, NoiseInBothWidthsMatchesClockByClock) {
  for (uint8_t nr43 : {0x00, 0x08, 0x01, 0x19, 0x37, 0x70}) {
    for (uint8_t nr51 : {0x88, 0x77}) {  // heard on both sides, or not at all
      SCOPED_TRACE(testing::Message() << "NR43 " << int(nr43) << ", NR51 " << int(nr51));
      const std::vector<Event> program = {{0, 0xFF26, 0x80}, {0, 0xFF25, nr51}, {0, 0xFF21, 0xF0},
                                          {0, 0xFF22, nr43}, {0, 0xFF23, 0x80}, {50000, 0xFF22, nr43},
                                          {70000, 0xFF12, 0x00}};
      const Played runs = play(program, 0, false, false);
      const Played stepped = play(program, 0, false, true);
      ASSERT_EQ(runs.left, stepped.left);
      ASSERT_EQ(runs.right, stepped.right);
      EXPECT_EQ(std::memcmp(runs.state, stepped.state, sizeof runs.state), 0) << "the unit's state";
    }
  }
}

// A loaded state may hold any envelope volume; the mixer's sums then leave
// 16 bits, and the runs must wrap them as the stepped path does.
TEST_F(AudioRuns, DamagedVolumesGiveTheSamplesOfStepping) {
  const std::vector<Event> tune = {{0, 0xFF26, 0x80}, {0, 0xFF25, 0xFF}, {0, 0xFF24, 0x77},
                                   {0, 0xFF12, 0xF0}, {0, 0xFF14, 0x87}, {0, 0xFF17, 0xF0},
                                   {0, 0xFF19, 0x86}, {0, 0xFF21, 0xF0}, {0, 0xFF23, 0x80}};
  for (int32_t volume : {16, 20000, -20000, 40000}) {
    SCOPED_TRACE(testing::Message() << "volume " << volume);
    Played results[2];
    for (bool stepped : {false, true}) {
      gbrt_exact.stepped_samples = stepped;
      AudioRig rig(1);
      for (const Event& e : tune) rig.write(e.address, e.value);
      rig.s().ch1_volume = volume;
      rig.s().ch2_volume = volume;
      rig.s().ch4_volume = 15;
      rig.run(4000);  // no sequencer step: the volumes stay
      gbrt_exact.stepped_samples = false;
      results[stepped].left = rig.left;
      results[stepped].right = rig.right;
      std::memcpy(results[stepped].state, &rig.s(), sizeof results[stepped].state);
    }
    ASSERT_GT(results[1].left.size(), 30u);
    EXPECT_EQ(results[0].left, results[1].left);
    EXPECT_EQ(results[0].right, results[1].right);
    EXPECT_EQ(std::memcmp(results[0].state, results[1].state, sizeof results[0].state), 0);
  }
}

}  // namespace
