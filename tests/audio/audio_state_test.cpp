/*
 * Checks saving, loading and resetting the whole unit state, with start_tune supplying a unit in
 * which all four channels are busy. The saved form is as large as GBAudioState, 192 bytes, and is
 * compared with the live state byte by byte. Divider and speed phase belong to the rig, not to the
 * state, so a continued run needs them carried over separately.
 */
#include <cstring>

#include "audio_rig.h"

namespace {

// A busy tune: sweep on channel 1, both pulses, the wave channel and noise,
// with lengths and envelopes running.
void start_tune(AudioRig& rig) {
  rig.write(0xFF25, 0xFF);
  rig.write(0xFF24, 0x75);
  // Must come before channel 3 is triggered, because wave RAM cannot be filled freely while it
  // plays.
  for (int i = 0; i < 16; ++i) rig.write(static_cast<uint16_t>(0xFF30 + i), static_cast<uint8_t>(i * 37 + 11));
  rig.write(0xFF10, 0x23);
  rig.write(0xFF11, 0x90);
  rig.write(0xFF12, 0xF3);
  rig.write(0xFF13, 0x20);
  rig.write(0xFF14, 0x85);
  rig.write(0xFF16, 0x41);
  rig.write(0xFF17, 0x6A);
  rig.write(0xFF18, 0x90);
  rig.write(0xFF19, 0xC6);
  rig.write(0xFF1A, 0x80);
  rig.write(0xFF1B, 0x10);
  rig.write(0xFF1C, 0x20);
  rig.write(0xFF1D, 0x40);
  rig.write(0xFF1E, 0xC6);
  rig.write(0xFF21, 0xC2);
  rig.write(0xFF22, 0x35);
  rig.write(0xFF23, 0x80);
}

TEST_F(AudioTest, SavedStateContinuesBitIdenticallyInAFreshUnit) {
  for (bool double_speed : {false, true}) {
    AudioRig a;
    start_tune(a);
    a.run(123457, double_speed);
    uint8_t blob[192];
    ASSERT_EQ(gb_audio_save_state(&a.s(), blob, sizeof blob), 1);

    AudioRig b;
    ASSERT_EQ(gb_audio_load_state(&b.s(), blob, sizeof blob), 1);
    EXPECT_EQ(std::memcmp(&a.s(), &b.s(), sizeof blob), 0);
    // Without the same divider and phase, the sequencer edges and half cycles would fall elsewhere
    // and the two outputs would drift apart.
    b.div = a.div;
    b.phase = a.phase;
    const size_t already = a.left.size();
    a.run(300001, double_speed);
    b.run(300001, double_speed);
    ASSERT_GT(b.left.size(), 1500u);
    // The first rig also holds samples from before the save, so only its later part can match the
    // second rig's output.
    std::vector<int16_t> a_tail(a.left.begin() + static_cast<long>(already), a.left.end());
    std::vector<int16_t> a_tail_r(a.right.begin() + static_cast<long>(already), a.right.end());
    EXPECT_EQ(a_tail, b.left) << double_speed;
    EXPECT_EQ(a_tail_r, b.right) << double_speed;
    EXPECT_EQ(std::memcmp(&a.s(), &b.s(), sizeof blob), 0);
  }
}

TEST_F(AudioTest, SaveAndLoadRefuseWrongSizesAndMissingBuffers) {
  EXPECT_EQ(gb_audio_state_size(), 192u);
  AudioRig rig;
  // Larger than the state, so the 193-byte request still names real memory. The fill pattern shows
  // that a refused save writes nothing.
  uint8_t blob[200];
  std::memset(blob, 0xEE, sizeof blob);
  EXPECT_EQ(gb_audio_save_state(&rig.s(), blob, 191), 0);
  EXPECT_EQ(gb_audio_save_state(&rig.s(), blob, 193), 0);
  EXPECT_EQ(gb_audio_save_state(&rig.s(), nullptr, 192), 0);
  EXPECT_EQ(gb_audio_save_state(nullptr, blob, 192), 0);
  for (uint8_t b : blob) ASSERT_EQ(b, 0xEE);

  const GBAudioState before = rig.s();
  EXPECT_EQ(gb_audio_load_state(&rig.s(), blob, 191), 0);
  EXPECT_EQ(gb_audio_load_state(&rig.s(), nullptr, 192), 0);
  EXPECT_EQ(gb_audio_load_state(nullptr, blob, 192), 0);
  EXPECT_EQ(std::memcmp(&before, &rig.s(), sizeof before), 0);
}

// A damaged state's table indexes are out of range; they are masked where
// they are used (the sanitizers would catch a stray read), so running,
// mixing and reading the registers stay inside the tables.
TEST_F(AudioTest, DamagedStatePositionsStayInsideTheTables) {
  AudioRig source;
  start_tune(source);
  source.run(5000);
  GBAudioState damaged = source.s();
  damaged.ch1_duty_pos = 0x7FFFFFF0;
  damaged.ch2_duty_pos = -3;
  damaged.ch3_position = 1000;
  damaged.frame_seq_step = -50;
  damaged.sample_accum = 0xFFFFFFF0u;

  AudioRig rig;
  ASSERT_EQ(gb_audio_load_state(&rig.s(), &damaged, sizeof damaged), 1);
  for (uint16_t a = 0xFF30; a <= 0xFF3F; ++a) EXPECT_GE(rig.read(a), 0);
  gb_audio_read_pcm12(&rig.s());
  gb_audio_read_pcm34(&rig.s());
  rig.s().ch3_position = -7;
  rig.read(0xFF30);
  gb_audio_read_pcm34(&rig.s());
  rig.run(200000);
  EXPECT_GE(rig.s().ch3_position, 0);
  EXPECT_LE(rig.s().ch3_position, 31);
  EXPECT_GE(rig.s().frame_seq_step, 0);
  EXPECT_LE(rig.s().frame_seq_step, 7);
  // The damaged accumulator started near the top of its 32-bit range; running must bring it back
  // below one sample's worth.
  EXPECT_LT(rig.s().sample_accum, 4194304u);
  EXPECT_GT(rig.left.size(), 2000u);
}

TEST_F(AudioTest, ResetRestoresPostBootRegistersWithoutTouchingTheGateTable) {
  AudioRig rig;
  start_tune(rig);
  rig.run(50000);
  gb_audio_set_channel_gate(0, 0, 0xB000);
  gb_audio_reset(&rig.s());
  AudioRig fresh;
  // A full match also covers the filter values, which a power-off would have kept.
  EXPECT_EQ(std::memcmp(&rig.s(), &fresh.s(), sizeof(GBAudioState)), 0);
  EXPECT_EQ(rig.s().nr52, 0xF1);
  EXPECT_EQ(rig.s().hp_out_left, 0);
  // Starts at a value the test never sets, so a getter that failed to write it would be noticed.
  uint32_t mode = 9;
  gb_audio_get_channel_gate(0, &mode, nullptr);
  EXPECT_EQ(mode, 0u);
}

}  // namespace
