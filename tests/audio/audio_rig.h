// A sound unit on a bare context: no bus, no CPU. Samples land in vectors;
// the divider is kept here so that sequencer edges fall where a running
// machine would put them.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "audio/audio.h"
#include "runtime/gbrt.h"

class AudioRig {
 public:
  // model 0 monochrome, 1 colour.
  explicit AudioRig(uint32_t model = 0) : ctx_(new GBContext{}) {
    ctx_->config.model = model;
    ctx_->apu = gb_audio_create();
    gb_audio_reset(ctx_->apu);
    ctx_->callbacks.audio_sample = &AudioRig::on_sample;
    rigs()[ctx_.get()] = this;
  }
  ~AudioRig() {
    rigs().erase(ctx_.get());
    gb_audio_destroy(ctx_->apu);
  }
  AudioRig(const AudioRig&) = delete;
  AudioRig& operator=(const AudioRig&) = delete;

  GBContext* ctx() { return ctx_.get(); }
  GBAudioState& s() { return *ctx_->apu; }

  void write(uint16_t address, uint8_t value) { gb_audio_write(ctx_.get(), address, value); }
  int read(uint16_t address) { return gb_audio_read(ctx_.get(), address); }

  // Channel 1 at full volume, triggered with a sweep setting and frequency.
  void trigger_ch1(uint8_t nr10, uint16_t freq) {
    write(0xFF10, nr10);
    write(0xFF12, 0xF0);
    write(0xFF13, static_cast<uint8_t>(freq));
    write(0xFF14, static_cast<uint8_t>(0x80 | (freq >> 8)));
  }
  // CPU cycles with the sequencer clocked by the rig's divider.
  void run(uint32_t cycles, bool double_speed = false) {
    gb_audio_step_timed(ctx_.get(), div, cycles, double_speed, phase);
    if (double_speed) phase = (phase + cycles) & 1;
    div = static_cast<uint16_t>(div + cycles);
  }
  // One frame-sequencer step per call, no time passing.
  void sequencer_steps(int n) {
    for (int i = 0; i < n; ++i) gb_audio_div_reset(ctx_->apu, 0x1000, false);
  }

  std::vector<int16_t> left, right;
  uint16_t div = 0;
  uint32_t phase = 0;

 private:
  static std::map<GBContext*, AudioRig*>& rigs() {
    static std::map<GBContext*, AudioRig*> m;
    return m;
  }
  static void on_sample(GBContext* ctx, int16_t l, int16_t r) {
    AudioRig* rig = rigs()[ctx];
    rig->left.push_back(l);
    rig->right.push_back(r);
  }
  std::unique_ptr<GBContext> ctx_;
};

// Restores the process-wide mixer controls around each test.
class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override { restore_controls(); }
  void TearDown() override { restore_controls(); }
  static void restore_controls() {
    gb_audio_set_channel_mute_mask(0);
    gb_audio_set_gate_enabled(false);
    const uint32_t modes[4] = {2, 1, 1, 2};
    const uint16_t addrs[4] = {0xA601, 0xA601, 0xA601, 0xA616};
    for (int i = 0; i < 4; ++i) gb_audio_set_channel_gate(i, modes[i], addrs[i]);
  }
};
