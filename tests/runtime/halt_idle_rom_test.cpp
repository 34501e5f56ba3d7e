// Real programs idle in HALT most of the time. Jumping over the idle time must
// give what 4-cycle idle steps give: the same frames, cycles, interrupt
// timing, memories, sound samples and serial output, frame by frame, with
// input pressed at fixed frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio.h"
#include "ppu/ppu.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_hash.h"
#include "support/shared_files.h"

namespace {

struct FrameRecord {
  uint32_t cycles_run, cycles, frame_cycles;
  uint64_t total_cycles, samples, sample_hash, serial_hash;
  uint16_t pc, sp, div;
  uint8_t a, f, b, c, d, e, h, l, if_reg, ie, ime, halted, stop_mode, double_speed, tima_reload;
  uint64_t screen, ppu, io, wram, vram, oam, hram, eram, apu;

  bool operator==(const FrameRecord&) const = default;
};

uint64_t s_samples, s_sample_hash, s_serial_hash;

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull; }

void on_sample(GBContext*, int16_t left, int16_t right) {
  s_samples++;
  s_sample_hash = mix(s_sample_hash, static_cast<uint16_t>(left) | static_cast<uint32_t>(static_cast<uint16_t>(right)) << 16);
}

void on_serial(GBContext*, uint8_t value) { s_serial_hash = mix(s_serial_hash, value); }

uint64_t hash(const void* data, size_t size) { return data && size ? gbrt_fnv1a64(data, size) : 0; }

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

std::vector<FrameRecord> run(const std::vector<uint8_t>& rom, const Case& c, int model, bool short_halt) {
  std::vector<FrameRecord> out;
  gbrt_force_short_halt = short_halt;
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
    FrameRecord r{};
    gb_reset_frame(ctx);
    ctx->stopped = 0;
    // As the host loop: frames of one budget each until the frame is done,
    // so an LCD-off frame ends by its budget.
    r.cycles_run = gb_run_cycles(ctx, 70224);
    gb_sync(ctx);
    gbrt_audio_sync(ctx);
    r.cycles = ctx->cycles;
    r.frame_cycles = ctx->frame_cycles;
    r.total_cycles = ctx->total_cycles;
    r.samples = s_samples;
    r.sample_hash = s_sample_hash;
    r.serial_hash = s_serial_hash;
    r.pc = ctx->pc;
    r.sp = ctx->sp;
    r.div = ctx->div_counter;
    r.a = ctx->a;
    r.f = static_cast<uint8_t>(ctx->flag_z << 3 | ctx->flag_n << 2 | ctx->flag_h << 1 | ctx->flag_c);
    r.b = ctx->b;
    r.c = ctx->c;
    r.d = ctx->d;
    r.e = ctx->e;
    r.h = ctx->h;
    r.l = ctx->l;
    r.if_reg = ctx->io[0x0F];
    r.ie = ctx->io[GB_IO_IE];
    r.ime = ctx->ime;
    r.halted = ctx->halted;
    r.stop_mode = ctx->stop_mode_active;
    r.double_speed = ctx->cgb_double_speed;
    r.tima_reload = ctx->tima_reload;
    r.screen = hash(ctx->ppu->frame_rgb555, sizeof(ctx->ppu->frame_rgb555));
    r.ppu = hash(ctx->ppu, sizeof(PPUState));
    r.io = hash(ctx->io, 0x80);
    r.wram = hash(ctx->wram, 0x8000);
    r.vram = hash(ctx->vram, 0x4000);
    r.oam = hash(ctx->oam, 0xA0);
    r.hram = hash(ctx->hram, 0x7F);
    r.eram = hash(ctx->eram, ctx->eram_size);
    if (ctx->apu && gb_audio_save_state(ctx->apu, apu.data(), apu.size())) r.apu = hash(apu.data(), apu.size());
    out.push_back(r);
  }
  g_joypad_buttons = 0xFF;
  gb_context_destroy(ctx);
  gbrt_force_short_halt = false;
  return out;
}

class HaltIdleRom : public testing::TestWithParam<Case> {};

TEST_P(HaltIdleRom, MatchesFourCycleIdleSteps) {
  const Case& c = GetParam();
  GB_REQUIRE_SHARED(path, c.file);
  std::vector<uint8_t> rom = gb_read_file(path);
  ASSERT_GT(rom.size(), 0x150u);
  int model = c.model >= 0 ? c.model : ((rom[0x143] & 0x80) ? 1 : 0);
  std::vector<FrameRecord> jumped = run(rom, c, model, false);
  std::vector<FrameRecord> stepped = run(rom, c, model, true);
  ASSERT_EQ(jumped.size(), static_cast<size_t>(c.frames));
  ASSERT_EQ(jumped.size(), stepped.size());
  for (size_t n = 0; n < jumped.size(); ++n) {
    ASSERT_TRUE(jumped[n] == stepped[n]) << "frame " << n << ": cycles " << jumped[n].cycles << " vs "
                                         << stepped[n].cycles << ", pc " << jumped[n].pc << " vs " << stepped[n].pc
                                         << ", samples " << jumped[n].samples << " vs " << stepped[n].samples;
  }
  // The run must have drawn or computed something (and sounded, when
  // emulated), or the records say little.
  EXPECT_TRUE(jumped.front().screen != jumped.back().screen || jumped.front().wram != jumped.back().wram);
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
