// Most cycle commits move only the counters, inside a budget worked out at the
// last full commit. A run must match one that takes the full commit every
// time: the same cycles, counters, registers, memories, pictures, interrupt
// timing and sound samples, frame by frame, with input, frames run in budgeted
// slices and a save state loaded in the middle.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ppu/ppu.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_hash.h"
#include "support/shared_files.h"

namespace {

struct FrameRecord {
  uint32_t cycles_run, cycles, frame_cycles, frame_lcd_off, apu_pending, apu_div;
  uint64_t total_cycles, total_lcd_off, clock;
  uint16_t pc, sp, div;
  uint8_t a, f, if_reg, ie, ime, halted, stopped, tima_reload, remainder, double_speed;
  uint64_t screen, ppu, io, wram, vram, oam, hram, eram, sound;

  bool operator==(const FrameRecord&) const = default;
};

uint64_t hash(const void* data, size_t size) { return data && size ? gbrt_fnv1a64(data, size) : 0; }

// Samples folded into one running value; the callback has no room for more.
uint64_t g_sound;

struct Case {
  const char* file;
  int model;  // -1: from the header
  int frames;
  bool sound;
  bool input;  // joypad presses, frames in two budgeted slices, a save state reloaded
};

// Joypad bytes (active low) for frame n: a press every 37 frames for 6 frames,
// going round Start, A, right, down, B, left, up.
void joypad_for_frame(int n, uint8_t* dpad, uint8_t* buttons) {
  static const struct { uint8_t dpad, buttons; } kPresses[] = {
      {0xFF, 0xF7}, {0xFF, 0xFE}, {0xFE, 0xFF}, {0xF7, 0xFF}, {0xFF, 0xFD}, {0xFD, 0xFF}, {0xFB, 0xFF},
  };
  *dpad = *buttons = 0xFF;
  if (n % 37 < 6) {
    const auto& p = kPresses[(n / 37) % std::size(kPresses)];
    *dpad = p.dpad;
    *buttons = p.buttons;
  }
}

// The host's joypad hand-off between slices: a new press on a selected line
// requests the joypad interrupt.
void apply_joypad(GBContext* ctx, uint8_t dpad, uint8_t buttons) {
  uint8_t p1 = ctx->io[0x00];
  bool press = (!(p1 & 0x10) && (g_joypad_dpad & ~dpad & 0x0F)) || (!(p1 & 0x20) && (g_joypad_buttons & ~buttons & 0x0F));
  g_joypad_dpad = dpad;
  g_joypad_buttons = buttons;
  if (press) {
    ctx->io[0x0F] |= 0x10;
    ctx->halted = 0;
  }
}

FrameRecord record(GBContext* ctx, uint32_t cycles_run) {
  // Reading the controller's block needs it brought up to now, as the bus would.
  gb_sync(ctx);
  FrameRecord r{};
  r.cycles_run = cycles_run;
  r.cycles = ctx->cycles;
  r.frame_cycles = ctx->frame_cycles;
  r.frame_lcd_off = ctx->frame_lcd_off_cycles;
  r.apu_pending = static_cast<uint32_t>(gbrt_audio_pending_cycles(ctx));
  r.apu_div = ctx->apu_pending_div;
  r.total_cycles = ctx->total_cycles;
  r.total_lcd_off = ctx->total_lcd_off_cycles;
  r.clock = ctx->rtc.last_time;
  r.pc = ctx->pc;
  r.sp = ctx->sp;
  r.div = ctx->div_counter;
  r.a = ctx->a;
  r.f = static_cast<uint8_t>(ctx->flag_z << 3 | ctx->flag_n << 2 | ctx->flag_h << 1 | ctx->flag_c);
  r.if_reg = ctx->io[0x0F];
  r.ie = ctx->io[GB_IO_IE];
  r.ime = ctx->ime;
  r.halted = ctx->halted;
  r.stopped = ctx->stopped;
  r.tima_reload = ctx->tima_reload;
  r.remainder = ctx->cgb_system_cycle_remainder;
  r.double_speed = ctx->cgb_double_speed;
  r.screen = hash(ctx->ppu->frame_rgb555, sizeof(ctx->ppu->frame_rgb555));
  r.ppu = hash(ctx->ppu, sizeof(PPUState));
  r.io = hash(ctx->io, 0x80);
  r.wram = hash(ctx->wram, 0x8000);
  r.vram = hash(ctx->vram, 0x4000);
  r.oam = hash(ctx->oam, 0xA0);
  r.hram = hash(ctx->hram, 0x7F);
  r.eram = hash(ctx->eram, ctx->eram_size);
  r.sound = g_sound;
  return r;
}

std::vector<FrameRecord> run(const std::vector<uint8_t>& rom, int model, const Case& c, bool full) {
  std::vector<FrameRecord> out;
  gbrt_exact.full_tick = full;
  g_sound = 0xCBF29CE484222325ull;
  GBConfig config{};
  config.model = static_cast<uint8_t>(model);
  config.audio_enabled = c.sound;
  config.serial_enabled = 1;
  GBContext* ctx = gb_context_create(&config);
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return out;
  EXPECT_EQ(gb_context_load_rom(ctx, rom.data(), rom.size()), 1);
  gb_context_reset(ctx, true);
  GBPlatformCallbacks callbacks{};
  callbacks.audio_sample = [](GBContext*, int16_t left, int16_t right) {
    uint32_t both = static_cast<uint16_t>(left) | static_cast<uint32_t>(static_cast<uint16_t>(right)) << 16;
    g_sound = (g_sound ^ both) * 0x100000001B3ull;
  };
  gb_set_platform_callbacks(ctx, &callbacks);
  // One file per case and path: the cases run in parallel processes.
  std::string state = testing::TempDir() + "tick_quiet_full_" + gb_shared_case_name(c.file) + "_" +
                      std::to_string(model) + "_" + std::to_string(full) + ".state";
  for (int n = 0; n < c.frames; ++n) {
    uint32_t cycles_run;
    if (c.input) {
      uint8_t dpad, buttons;
      joypad_for_frame(n, &dpad, &buttons);
      // Part of the frame under a run budget, the input, then the rest.
      gb_reset_frame(ctx);
      cycles_run = gb_run_cycles(ctx, 20000 + 97u * (n % 200));
      apply_joypad(ctx, dpad, buttons);
      if (!ctx->frame_done) cycles_run += gb_run_cycles(ctx, 0);
      if (n == c.frames / 2) {
        EXPECT_TRUE(gb_context_save_state_file(ctx, state.c_str()));
        EXPECT_TRUE(gb_context_load_state_file(ctx, state.c_str()));
      }
    } else {
      cycles_run = gb_run_frame(ctx);
    }
    out.push_back(record(ctx, cycles_run));
  }
  std::remove(state.c_str());
  gb_context_destroy(ctx);
  g_joypad_dpad = g_joypad_buttons = 0xFF;
  gbrt_exact.full_tick = false;
  return out;
}

class QuietCommit : public testing::TestWithParam<Case> {};

TEST_P(QuietCommit, MatchesTheFullCommitEveryTime) {
  const Case& c = GetParam();
  GB_REQUIRE_SHARED(path, c.file);
  std::vector<uint8_t> rom = gb_read_file(path);
  ASSERT_GT(rom.size(), 0x150u);
  int model = c.model >= 0 ? c.model : ((rom[0x143] & 0x80) ? 1 : 0);
  std::vector<FrameRecord> quiet = run(rom, model, c, false);
  std::vector<FrameRecord> full = run(rom, model, c, true);
  ASSERT_EQ(quiet.size(), static_cast<size_t>(c.frames));
  ASSERT_EQ(quiet.size(), full.size());
  for (size_t n = 0; n < quiet.size(); ++n) {
    ASSERT_TRUE(quiet[n] == full[n]) << "frame " << n << ": cycles " << quiet[n].cycles << " vs " << full[n].cycles
                                     << ", pc " << quiet[n].pc << " vs " << full[n].pc << ", div " << quiet[n].div
                                     << " vs " << full[n].div;
  }
  // The run must have drawn something, or the screens say nothing.
  EXPECT_NE(quiet.front().screen, quiet.back().screen);
  if (c.sound) {
    EXPECT_NE(quiet.front().sound, quiet.back().sound);
  }
}

INSTANTIATE_TEST_SUITE_P(Roms, QuietCommit,
                         testing::Values(Case{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 0, 300, false, false},
                                         Case{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 1, 300, true, false},
                                         Case{"testroms/blargg/instr_timing/instr_timing.gb", 0, 120, true, false},
                                         Case{"testroms/blargg/instr_timing/instr_timing.gb", 1, 120, false, false},
                                         Case{"testroms/blargg/mem_timing/mem_timing.gb", 1, 150, false, false},
                                         Case{"testroms/blargg/interrupt_time/interrupt_time.gb", 1, 120, true, false},
                                         Case{"testroms/blargg/oam_bug/rom_singles/2-causes.gb", 0, 120, false, false},
                                         Case{"testroms/blargg/cgb_sound/rom_singles/03-trigger.gb", 1, 200, true,
                                              false},
                                         Case{"games/tobudx.gb", -1, 500, true, true},
                                         Case{"games/aevilia.gbc", -1, 500, true, true}),
                         [](const testing::TestParamInfo<Case>& info) {
                           const char* model = info.param.model == 1 ? "_cgb" : info.param.model == 0 ? "_dmg" : "";
                           return gb_shared_case_name(info.param.file) + model;
                         });

}  // namespace
