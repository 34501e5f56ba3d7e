// Real programs idle in HALT most of the time. Jumping over the idle time must
// give what 4-cycle idle steps give: the same frames, cycles, interrupt
// timing, memories, sound samples and serial output, frame by frame, with
// input pressed at fixed frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio.h"
#include "support/frame_record.h"
#include "support/shared_files.h"

namespace {

// The shared record plus what only idling can disturb: sample and serial
// streams, STOP, the TIMA reload machine and the sound unit's whole state.
struct Frame {
  GBFrameRecord record;
  uint64_t samples = 0, sample_hash = 0, serial_hash = 0, apu = 0;
  uint8_t stop_mode = 0, tima_reload = 0;

  bool operator==(const Frame&) const = default;
};

uint64_t s_samples, s_sample_hash, s_serial_hash;

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull; }

void on_sample(GBContext*, int16_t left, int16_t right) {
  s_samples++;
  s_sample_hash = mix(s_sample_hash, static_cast<uint16_t>(left) | static_cast<uint32_t>(static_cast<uint16_t>(right)) << 16);
}

void on_serial(GBContext*, uint8_t value) { s_serial_hash = mix(s_serial_hash, value); }

struct Case {
  const char* file;
  int model;  // -1: from the header
  int frames;
  bool audio;
  bool input;  // Start, then A, held for a few frames each
};

// Buttons held in frame n: Start around frame 120, A around 240, Start again around 360.
uint8_t buttons_at(int n) {
  if (n >= 120 && n < 126) return 0xF7;
  if (n >= 240 && n < 246) return 0xFE;
  if (n >= 360 && n < 366) return 0xF7;
  return 0xFF;
}

std::vector<Frame> run(const std::vector<uint8_t>& rom, const Case& c, int model, bool short_halt) {
  std::vector<Frame> out;
  gbrt_exact.short_halt = short_halt;
  s_samples = 0;
  s_sample_hash = s_serial_hash = 0xCBF29CE484222325ull;
  GBConfig config{};
  config.model = static_cast<uint8_t>(model);
  config.audio_enabled = c.audio ? 1 : 0;
  config.serial_enabled = 1;
  GBContext* ctx = gb_context_create(&config);
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return out;
  EXPECT_EQ(gb_context_load_rom(ctx, rom.data(), rom.size()), 1);
  gb_context_reset(ctx, true);
  GBPlatformCallbacks callbacks{};
  callbacks.audio_sample = on_sample;
  callbacks.serial_byte_sent = on_serial;
  gb_set_platform_callbacks(ctx, &callbacks);
  std::vector<uint8_t> apu(gb_audio_state_size());
  for (int n = 0; n < c.frames; ++n) {
    if (c.input) {
      // As the host does between frames: a new press requests the joypad interrupt.
      uint8_t old = g_joypad_buttons;
      g_joypad_buttons = buttons_at(n);
      if ((old & ~g_joypad_buttons & 0x0F) && !(ctx->io[0x00] & 0x20)) {
        ctx->io[0x0F] |= 0x10;
        ctx->halted = 0;
      }
    }
    gb_reset_frame(ctx);
    ctx->stopped = 0;
    // As the host loop: frames of one budget each until the frame is done,
    // so an LCD-off frame ends by its budget.
    Frame f{};
    f.record = gb_frame_record(ctx, gb_run_cycles(ctx, 70224));
    f.samples = s_samples;
    f.sample_hash = s_sample_hash;
    f.serial_hash = s_serial_hash;
    f.stop_mode = ctx->stop_mode_active;
    f.tima_reload = ctx->tima_reload;
    if (ctx->apu && gb_audio_save_state(ctx->apu, apu.data(), apu.size())) f.apu = gb_test_hash(apu.data(), apu.size());
    out.push_back(f);
  }
  g_joypad_buttons = 0xFF;
  gb_context_destroy(ctx);
  gbrt_exact.short_halt = false;
  return out;
}

class HaltIdleRom : public testing::TestWithParam<Case> {};

TEST_P(HaltIdleRom, MatchesFourCycleIdleSteps) {
  const Case& c = GetParam();
  GB_REQUIRE_SHARED(path, c.file);
  std::vector<uint8_t> rom = gb_read_file(path);
  ASSERT_GT(rom.size(), 0x150u);
  int model = c.model >= 0 ? c.model : ((rom[0x143] & 0x80) ? 1 : 0);
  std::vector<Frame> jumped = run(rom, c, model, false);
  std::vector<Frame> stepped = run(rom, c, model, true);
  ASSERT_EQ(jumped.size(), static_cast<size_t>(c.frames));
  ASSERT_EQ(jumped.size(), stepped.size());
  for (size_t n = 0; n < jumped.size(); ++n) {
    ASSERT_TRUE(jumped[n] == stepped[n]) << "frame " << n << ": cycles " << jumped[n].record.cycles << " vs "
                                         << stepped[n].record.cycles << ", pc " << jumped[n].record.pc << " vs "
                                         << stepped[n].record.pc << ", samples " << jumped[n].samples << " vs "
                                         << stepped[n].samples;
  }
  // The run must have drawn or computed something (and sounded, when
  // emulated), or the records say little.
  EXPECT_TRUE(jumped.front().record.screen != jumped.back().record.screen ||
              jumped.front().record.wram != jumped.back().record.wram);
  if (c.audio) {
    EXPECT_GT(jumped.back().samples, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roms, HaltIdleRom,
    testing::Values(Case{"games/tobudx.gb", -1, 420, false, true}, Case{"games/tobudx.gb", -1, 300, true, true},
                    Case{"games/aevilia.gbc", -1, 420, false, true}, Case{"games/aevilia.gbc", -1, 300, true, true},
                    Case{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 0, 300, false, false},
                    Case{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 1, 300, false, false},
                    Case{"testroms/blargg/halt_bug.gb", 0, 200, false, false},
                    Case{"testroms/blargg/halt_bug.gb", 1, 200, false, false},
                    Case{"testroms/blargg/instr_timing/instr_timing.gb", 0, 120, false, false},
                    Case{"testroms/blargg/instr_timing/instr_timing.gb", 1, 120, false, false},
                    Case{"testroms/blargg/interrupt_time/interrupt_time.gb", 1, 200, false, false},
                    Case{"testroms/blargg/oam_bug/oam_bug.gb", 0, 600, false, false},
                    Case{"testroms/blargg/oam_bug/oam_bug.gb", 1, 300, false, false}),
    [](const testing::TestParamInfo<Case>& info) {
      std::string name = gb_shared_case_name(info.param.file);
      name += info.param.model == 1 ? "_cgb" : info.param.model == 0 ? "_dmg" : "";
      return name + (info.param.audio ? "_sound" : "");
    });

}  // namespace
