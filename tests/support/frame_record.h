// One frame's observable machine state, for tests that compare a shortcut
// with the slow path it replaces frame by frame.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ppu/ppu.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_hash.h"
#include "support/shared_files.h"

struct GBFrameRecord {
  uint32_t cycles_run, cycles, frame_cycles;
  uint64_t total_cycles;
  uint16_t pc, sp, bc, de, hl, div;
  uint8_t a, f, if_reg, ie, ime, halted, halt_bug, double_speed;
  uint64_t sessions, instructions, interpreter_cycles;
  uint64_t screen, ppu, io, wram, vram, oam, hram, eram, session_top;
  uint64_t samples;  // filled in by tests that collect sound

  bool operator==(const GBFrameRecord&) const = default;
};

inline uint64_t gb_test_hash(const void* data, size_t size) { return data ? gbrt_fnv1a64(data, size) : 0; }

// The state after a run of `cycles_run` cycles. The LCD controller and the
// sound unit are brought up to now first, as the bus would before reading them.
inline GBFrameRecord gb_frame_record(GBContext* ctx, uint32_t cycles_run) {
  gb_sync(ctx);
  gbrt_audio_sync(ctx);
  GBFrameRecord r{};
  r.cycles_run = cycles_run;
  r.cycles = ctx->cycles;
  r.frame_cycles = ctx->frame_cycles;
  r.total_cycles = ctx->total_cycles;
  r.pc = ctx->pc;
  r.sp = ctx->sp;
  r.bc = ctx->bc;
  r.de = ctx->de;
  r.hl = ctx->hl;
  r.div = ctx->div_counter;
  r.a = ctx->a;
  r.f = static_cast<uint8_t>(ctx->flag_z << 3 | ctx->flag_n << 2 | ctx->flag_h << 1 | ctx->flag_c);
  r.if_reg = ctx->io[0x0F];
  r.ie = ctx->io[GB_IO_IE];
  r.ime = ctx->ime;
  r.halted = ctx->halted;
  r.halt_bug = ctx->halt_bug;
  r.double_speed = ctx->cgb_double_speed;
  r.sessions = ctx->interpreter_sessions;
  r.instructions = ctx->interpreter_instructions;
  r.interpreter_cycles = ctx->interpreter_cycles;
  r.screen = gb_test_hash(ctx->ppu->frame_rgb555, sizeof(ctx->ppu->frame_rgb555));
  r.ppu = gb_test_hash(ctx->ppu, sizeof(PPUState));
  r.io = gb_test_hash(ctx->io, 0x80);
  r.wram = gb_test_hash(ctx->wram, 0x8000);
  r.vram = gb_test_hash(ctx->vram, 0x4000);
  r.oam = gb_test_hash(ctx->oam, 0xA0);
  r.hram = gb_test_hash(ctx->hram, 0x7F);
  r.eram = gb_test_hash(ctx->eram, ctx->eram_size);
  r.session_top = gb_test_hash(ctx->session_top, sizeof(ctx->session_top));
  return r;
}

// Frame by frame equality, naming the first frame that differs.
inline testing::AssertionResult gb_same_frames(const std::vector<GBFrameRecord>& x,
                                               const std::vector<GBFrameRecord>& y) {
  if (x.size() != y.size()) return testing::AssertionFailure() << x.size() << " frames vs " << y.size();
  for (size_t n = 0; n < x.size(); ++n) {
    if (!(x[n] == y[n])) {
      return testing::AssertionFailure() << "frame " << n << ": cycles " << x[n].cycles << " vs " << y[n].cycles
                                         << ", pc " << x[n].pc << " vs " << y[n].pc;
    }
  }
  return testing::AssertionSuccess();
}

// Buttons held in frame n (active low): Start and A now and then, so games
// leave their title screens.
inline uint8_t gb_frame_buttons(int n) {
  if (n % 100 >= 60 && n % 100 < 64) return 0xF7;  // Start
  if (n % 100 >= 80 && n % 100 < 84) return 0xFE;  // A
  return 0xFF;
}

// A real program run for a number of frames on a model (-1: the header's).
struct GBRomCase {
  const char* file;
  int model;
  int frames;
};

inline void PrintTo(const GBRomCase& c, std::ostream* os) { *os << c.file << " model " << c.model; }

inline int gb_rom_case_model(const GBRomCase& c, const std::vector<uint8_t>& rom) {
  return c.model >= 0 ? c.model : ((rom[0x143] & 0x80) ? 1 : 0);
}

// Test name: the file's base name and the model.
inline std::string gb_rom_case_name(const testing::TestParamInfo<GBRomCase>& info) {
  const char* model = info.param.model == 1 ? "_cgb" : info.param.model == 0 ? "_dmg" : "";
  return gb_shared_case_name(info.param.file) + model;
}
