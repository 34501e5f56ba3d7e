/*
 * Runs one program on two machine contexts in lockstep, one instruction at a time, and stops at
 * the first difference in processor, picture, sound or, on request, memory state. Text input
 * scripts are parsed into tables of timed button presses, which the run loop feeds to both
 * machines before every step so that they see identical input. The same scripts can be created,
 * applied and queried separately from a differential run. After each step the comparison first
 * brings the lazily updated units of both machines up to date, then reports the first field that
 * disagrees. The run borrows process-wide instruction counters and each context's joypad override,
 * and puts them back before it returns.
 */
#include "extensions/differential.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/audio.h"
#include "ppu/ppu.h"
#include "runtime/gbrt.h"

namespace {
// Fixed capacity of a script. The entries sit inline in the script record, so one allocation and
// one free cover the whole script.
constexpr unsigned kMaxInputEntries = 2048;
}  // namespace

// A parsed script together with its frame clock. Entries keep the order of the text but need not
// be sorted by time, because a lookup scans all of them.
struct GBDiffInputScript {
  // Only the first `count` entries are meaningful.
  GBDiffInputEntry entries[kMaxInputEntries];
  uint64_t count;
  // Advanced by the differential loop at each frame end, or overwritten by the caller's number in
  // gb_diff_input_script_apply.
  uint64_t frame;  // frames completed since the start of the run
};

namespace {

// Text made up only of blanks gives an empty string, since both indexes meet. The casts to
// unsigned char matter because isspace is undefined for negative char values.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace((unsigned char)s[a])) ++a;
  while (b > a && std::isspace((unsigned char)s[b - 1])) --b;
  return s.substr(a, b - a);
}

// A decimal number with nothing but blanks around it.
bool parse_decimal(const std::string& text, uint64_t& out) {
  std::string s = trim(text);
  // Empty text is an error, not zero, so a token with a missing start or length is rejected.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    // Signs and inner blanks fail here: " 12 " gives 12, while "1 2" and "-1" are refused. `out`
    // keeps its old value on failure.
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  out = v;
  return true;
}

// Reads one "start:letters:length" token. A start prefixed with C counts cycles; a prefix of F, or
// none, counts frames. For example, "F10:RA:5" holds right and A for frames 10 to 14, giving dpad
// 0xFE and buttons 0xFE.
bool parse_token(const std::string& token, GBDiffInputEntry& e) {
  size_t c1 = token.find(':');
  if (c1 == std::string::npos) return false;
  size_t c2 = token.find(':', c1 + 1);
  if (c2 == std::string::npos) return false;
  std::string start = trim(token.substr(0, c1));
  std::string letters = token.substr(c1 + 1, c2 - c1 - 1);
  // Everything after the second colon belongs to the length, so a third colon makes the number
  // invalid and the token fails.
  std::string length = token.substr(c2 + 1);
  e = GBDiffInputEntry{};
  e.kind = 0;
  if (!start.empty() && (start[0] == 'C' || start[0] == 'c')) {
    e.kind = 1;
    start = start.substr(1);
  } else if (!start.empty() && (start[0] == 'F' || start[0] == 'f')) {
    start = start.substr(1);
  }
  if (!parse_decimal(start, e.start)) return false;
  // A zero length would never be active, so it is treated as a mistake in the script.
  if (!parse_decimal(length, e.length) || e.length == 0) return false;
  // Button bits are active low, as in the joypad register: 0xFF means nothing held, and each
  // letter clears one bit.
  e.dpad = 0xFF;
  e.buttons = 0xFF;
  // Only the first 31 letters are looked at; any after them are ignored without an error.
  size_t n = letters.size() < 31 ? letters.size() : 31;
  for (size_t i = 0; i < n; ++i) {
    switch (letters[i]) {
      case 'R': e.dpad &= uint8_t(~0x01); break;
      case 'L': e.dpad &= uint8_t(~0x02); break;
      case 'U': e.dpad &= uint8_t(~0x04); break;
      case 'D': e.dpad &= uint8_t(~0x08); break;
      case 'A': e.buttons &= uint8_t(~0x01); break;
      case 'B': e.buttons &= uint8_t(~0x02); break;
      case 'T': e.buttons &= uint8_t(~0x04); break;
      case 'S': e.buttons &= uint8_t(~0x08); break;
      // Unknown letters, lower case included, press nothing and do not fail the token. An empty
      // letter field is accepted too and holds no button.
      default: break;
    }
  }
  return true;
}

// Parses the whole script; on failure writes the message.
bool parse_script(const char* text, GBDiffInputScript& script, char* message, size_t size) {
  // Both counters start from zero here, so parsing does not depend on what the record held before.
  script.count = 0;
  script.frame = 0;
  std::string all(text);
  size_t pos = 0;
  for (;;) {
    size_t comma = all.find(',', pos);
    // The last token has no comma after it and runs to the end of the text. Empty text still
    // yields one empty token, which parse_token refuses, so an empty script or a trailing comma is
    // an error.
    std::string token = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // Checked before the entry is written: 2048 tokens fit, and the 2049th fails instead of
    // writing past the array.
    if (script.count >= kMaxInputEntries) {
      std::snprintf(message, size, "input script exceeds %u entries", kMaxInputEntries);
      return false;
    }
    if (!parse_token(token, script.entries[script.count])) {
      std::snprintf(message, size, "invalid input script token: %s", token.c_str());
      return false;
    }
    script.count++;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

// The buttons the script holds after `frame` frames and at `cycles`.
void script_buttons(const GBDiffInputScript* script, uint64_t frame, uint64_t cycles, uint8_t* dpad,
                    uint8_t* buttons) {
  *dpad = 0xFF;
  *buttons = 0xFF;
  // Overlapping entries combine. With active-low bits an AND is the union of the presses: 0xFE
  // (right) and 0xFB (up) give 0xFA, both held.
  for (uint64_t i = 0; i < script->count; ++i) {
    const GBDiffInputEntry& e = script->entries[i];
    uint64_t counter = e.kind == 1 ? cycles : frame;
    // The window is start up to, but not including, start + length. Testing the start first keeps
    // the subtraction from wrapping, and subtracting avoids a sum that could overflow for a very
    // large start.
    if (counter >= e.start && counter - e.start < e.length) {
      *dpad &= e.dpad;
      *buttons &= e.buttons;
    }
  }
}

// Computes the buttons held now and stores them in `state`, which must still contain the previous
// levels on entry, since presses are found by comparing old with new. state[0] is the d-pad and
// state[1] the buttons.
void gb_diff_apply_input_state(const GBDiffInputScript* script, GBContext* ctx, uint8_t state[2]) {
  uint8_t dpad, buttons;
  script_buttons(script, script->frame, ctx ? ctx->total_cycles : 0, &dpad, &buttons);
  // Without a context only the levels are updated: no interrupt is raised, and cycle-based entries
  // are evaluated at cycle 0.
  if (!ctx) {
    state[0] = dpad;
    state[1] = buttons;
    return;
  }
  uint8_t p1 = ctx->io[0x00];
  bool press = false;
  // A press is a bit that was 1 and is now 0. From 0xFF to 0xFE, 0xFF & 0x01 is nonzero, so right
  // was just pressed; a button already held gives 0. It counts only while the game has selected
  // that group, by clearing bit 4 of P1 for the d-pad or bit 5 for the buttons.
  if (!(p1 & 0x10) && (state[0] & ~dpad & 0x0F)) press = true;
  if (!(p1 & 0x20) && (state[1] & ~buttons & 0x0F)) press = true;
  if (press) {
    // Bit 4 of the interrupt flag register requests the joypad interrupt. Halt is ended here as
    // well, without looking at whether that interrupt is enabled.
    ctx->io[0x0F] |= 0x10;
    ctx->halted = 0;
  }
  // Stored only after the comparison above; storing earlier would hide every press.
  state[0] = dpad;
  state[1] = buttons;
  ctx->last_joypad = uint8_t(dpad & buttons);
}

// Writes one machine's registers, banks, transfer state and timing as a single block, so that the
// lines of two machines can be set side by side.
void gb_diff_print_state(FILE* out, const char* label, GBContext* ctx) {
  // The flags are held apart and are packed here into the hardware layout of F: Z in bit 7, N in
  // 6, H in 5, C in 4. Z and C set print as 90.
  unsigned f = unsigned(ctx->flag_z ? 0x80 : 0) | (ctx->flag_n ? 0x40 : 0) | (ctx->flag_h ? 0x20 : 0) |
               (ctx->flag_c ? 0x10 : 0);
  std::fprintf(out,
               "[DIFF] %s PC=%03X:%04X SP=%04X A=%02X B=%02X C=%02X D=%02X E=%02X H=%02X L=%02X "
               "F=%02X IME=%u IME_PENDING=%u HALT=%u STOP=%u STOP_MODE=%u HALT_BUG=%u DS=%u "
               "DS_REM=%u ROM=%03X RAM=%02X WRAM=%u VRAM=%u DMA=%u/%u HDMA=%04X->%04X/%u CYC=%u "
               "FRAME=%u DIV=%04X\n",
               label, gb_resolve_rom_bank(ctx, ctx->pc), ctx->pc, ctx->sp, ctx->a, ctx->b, ctx->c,
               ctx->d, ctx->e, ctx->h, ctx->l, f, ctx->ime, ctx->ime_pending, ctx->halted,
               ctx->stopped, ctx->stop_mode_active, ctx->halt_bug, ctx->cgb_double_speed,
               ctx->cgb_system_cycle_remainder, ctx->rom_bank, ctx->ram_bank, ctx->wram_bank,
               ctx->vram_bank, ctx->dma.progress, ctx->dma.cycles_remaining, ctx->hdma.source,
               ctx->hdma.dest, ctx->hdma.blocks_remaining, ctx->cycles, ctx->frame_cycles,
               ctx->div_counter);
}

// Returns true when the regions agree. `message` must have room for 256 bytes and is written only
// on a difference.
bool gb_diff_compare_region(const char* label, const uint8_t* a, const uint8_t* b, size_t length,
                            char* message) {
  // A region absent on both sides counts as equal; one present on a single side is a difference in
  // itself.
  if (!a && !b) return true;
  if (!a || !b) {
    std::snprintf(message, 256, "%s presence mismatch", label);
    return false;
  }
  if (std::memcmp(a, b, length) == 0) return true;
  // memcmp tells only that the bytes differ, so this scan finds the first offset for the message.
  for (size_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) {
      std::snprintf(message, 256, "%s mismatch at offset 0x%zX: %02X != %02X", label, i, a[i], b[i]);
      return false;
    }
  }
  return true;
}

// First difference between the two machines, or false when they agree.
bool find_difference(GBContext* g, GBContext* i, bool compare_memory, char* msg) {
  // The LCD controller catches up lazily; bring both to the same cycle first.
  gb_sync(g);
  gb_sync(i);
// Compares one field and returns from the whole function on a difference, leaving the message in
// `msg`. Both values pass through unsigned, so a field wider than that needs its own comparison.
#define GB_DIFF_FIELD(label, expr)                                                             \
  do {                                                                                         \
    unsigned va = unsigned(g->expr), vb = unsigned(i->expr);                                   \
    if (va != vb) {                                                                            \
      std::snprintf(msg, 256, "%s mismatch: %u != %u", label, va, vb);                         \
      return true;                                                                             \
    }                                                                                          \
  } while (0)
  // The order decides what is reported: when one fault disturbs several fields, only the first in
  // this list is named. Processor registers come first, then banking, timing, transfers and the
  // clock.
  GB_DIFF_FIELD("a", a); GB_DIFF_FIELD("b", b); GB_DIFF_FIELD("c", c); GB_DIFF_FIELD("d", d);
  GB_DIFF_FIELD("e", e); GB_DIFF_FIELD("h", h); GB_DIFF_FIELD("l", l);
  GB_DIFF_FIELD("sp", sp); GB_DIFF_FIELD("pc", pc);
  GB_DIFF_FIELD("f_z", flag_z); GB_DIFF_FIELD("f_n", flag_n);
  GB_DIFF_FIELD("f_h", flag_h); GB_DIFF_FIELD("f_c", flag_c);
  GB_DIFF_FIELD("ime", ime); GB_DIFF_FIELD("ime_pending", ime_pending);
  GB_DIFF_FIELD("halted", halted); GB_DIFF_FIELD("stopped", stopped);
  GB_DIFF_FIELD("stop_mode_active", stop_mode_active); GB_DIFF_FIELD("halt_bug", halt_bug);
  GB_DIFF_FIELD("cgb_double_speed", cgb_double_speed);
  GB_DIFF_FIELD("cgb_system_cycle_remainder", cgb_system_cycle_remainder);
  GB_DIFF_FIELD("rom_bank", rom_bank); GB_DIFF_FIELD("ram_bank", ram_bank);
  GB_DIFF_FIELD("wram_bank", wram_bank); GB_DIFF_FIELD("vram_bank", vram_bank);
  GB_DIFF_FIELD("config.model", config.model);
  GB_DIFF_FIELD("config.cgb_compatibility_mode", config.cgb_compatibility_mode);
  GB_DIFF_FIELD("mbc_type", mbc_type); GB_DIFF_FIELD("ram_enabled", ram_enabled);
  GB_DIFF_FIELD("mbc_mode", mbc_mode); GB_DIFF_FIELD("rom_bank_upper", rom_bank_upper);
  GB_DIFF_FIELD("rtc_mode", rtc_mode); GB_DIFF_FIELD("rtc_reg", rtc_reg);
  GB_DIFF_FIELD("cycles", cycles); GB_DIFF_FIELD("frame_cycles", frame_cycles);
  GB_DIFF_FIELD("last_sync_cycles", last_sync_cycles); GB_DIFF_FIELD("frame_done", frame_done);
  GB_DIFF_FIELD("div_counter", div_counter); GB_DIFF_FIELD("last_joypad", last_joypad);
  GB_DIFF_FIELD("dma.active", dma.active); GB_DIFF_FIELD("dma.source_high", dma.source_high);
  GB_DIFF_FIELD("dma.active_source_high", dma.active_source_high);
  GB_DIFF_FIELD("dma.progress", dma.progress);
  GB_DIFF_FIELD("dma.cycles_remaining", dma.cycles_remaining);
  GB_DIFF_FIELD("hdma.source", hdma.source); GB_DIFF_FIELD("hdma.dest", hdma.dest);
  GB_DIFF_FIELD("hdma.blocks_remaining", hdma.blocks_remaining);
  GB_DIFF_FIELD("hdma.active", hdma.active); GB_DIFF_FIELD("hdma.hblank_mode", hdma.hblank_mode);
  GB_DIFF_FIELD("rtc.s", rtc.s); GB_DIFF_FIELD("rtc.m", rtc.m); GB_DIFF_FIELD("rtc.h", rtc.h);
  GB_DIFF_FIELD("rtc.dl", rtc.dl); GB_DIFF_FIELD("rtc.dh", rtc.dh);
  GB_DIFF_FIELD("rtc.latched_s", rtc.latched_s); GB_DIFF_FIELD("rtc.latched_m", rtc.latched_m);
  GB_DIFF_FIELD("rtc.latched_h", rtc.latched_h); GB_DIFF_FIELD("rtc.latched_dl", rtc.latched_dl);
  GB_DIFF_FIELD("rtc.latched_dh", rtc.latched_dh);
  GB_DIFF_FIELD("rtc.latch_state", rtc.latch_state);
  // Compared outside the macro, which would keep only the low 32 bits: 0x100000005 and 5 would
  // look equal.
  if (g->rtc.last_time != i->rtc.last_time) {
    std::snprintf(msg, 256, "%s mismatch: %llu != %llu", "rtc.last_time",
                  (unsigned long long)g->rtc.last_time, (unsigned long long)i->rtc.last_time);
    return true;
  }
  GB_DIFF_FIELD("rtc.active", rtc.active);
#undef GB_DIFF_FIELD

  // Each ! turns a pointer into present or absent, so the addresses themselves are not compared.
  // Past this check, a PPU on one side implies one on the other.
  if (!g->ppu != !i->ppu) {
    std::snprintf(msg, 256, "PPU presence mismatch");
    return true;
  }
  if (g->ppu) {
    const PPUState* pa = g->ppu;
    const PPUState* pb = i->ppu;
#define GB_DIFF_PPU(label, field)                                                              \
  do {                                                                                         \
    unsigned va = unsigned(pa->field), vb = unsigned(pb->field);                               \
    if (va != vb) {                                                                            \
      std::snprintf(msg, 256, "PPU field %s mismatch: %u != %u", label, va, vb);               \
      return true;                                                                             \
    }                                                                                          \
  } while (0)
    // These registers and counters are compared after every step, whether or not memory is.
    GB_DIFF_PPU("lcdc", lcdc); GB_DIFF_PPU("stat", stat); GB_DIFF_PPU("scy", scy);
    GB_DIFF_PPU("scx", scx); GB_DIFF_PPU("ly", ly); GB_DIFF_PPU("lyc", lyc);
    GB_DIFF_PPU("dma", dma); GB_DIFF_PPU("bgp", bgp); GB_DIFF_PPU("obp0", obp0);
    GB_DIFF_PPU("obp1", obp1); GB_DIFF_PPU("wy", wy); GB_DIFF_PPU("wx", wx);
    GB_DIFF_PPU("bgpi", bcps); GB_DIFF_PPU("obpi", ocps); GB_DIFF_PPU("opri", opri);
    GB_DIFF_PPU("stat_irq_state", stat_line); GB_DIFF_PPU("mode", mode);
    GB_DIFF_PPU("mode_cycles", dot); GB_DIFF_PPU("window_line", window_line);
    GB_DIFF_PPU("window_triggered", window_triggered); GB_DIFF_PPU("frame_ready", frame_ready);
#undef GB_DIFF_PPU
    // The pixel buffers and palettes are large, so they are left to the memory comparison. The ||
    // chain stops at the first differing region, which keeps its message from being overwritten.
    if (compare_memory) {
      if (!gb_diff_compare_region("PPU framebuffer", pa->color_plane, pb->color_plane,
                                  sizeof pa->color_plane, msg) ||
          !gb_diff_compare_region("PPU color framebuffer", (const uint8_t*)pa->frame_rgb555,
                                  (const uint8_t*)pb->frame_rgb555, sizeof pa->frame_rgb555, msg) ||
          !gb_diff_compare_region("PPU BG palette RAM", pa->bg_palette_ram, pb->bg_palette_ram, 64,
                                  msg) ||
          !gb_diff_compare_region("PPU OBJ palette RAM", pa->obj_palette_ram, pb->obj_palette_ram,
                                  64, msg) ||
          !gb_diff_compare_region("PPU RGB framebuffer", (const uint8_t*)pa->frame_argb,
                                  (const uint8_t*)pb->frame_argb, sizeof pa->frame_argb, msg)) {
        return true;
      }
    }
  }

  if (!g->apu != !i->apu) {
    std::snprintf(msg, 256, "APU presence mismatch");
    return true;
  }
  if (g->apu) {
    // Both sound units caught up: each steps lazily, to moments of its own.
    gbrt_audio_sync(g);
    // This must come before the raw comparison: two units that agree but were last stepped to
    // different moments would differ in their timers and counters.
    gbrt_audio_sync(i);
    if (compare_memory) {
      // Compares the whole 192-byte record, so padding, reserved bytes and internal timers must
      // match too, not just the registers.
      if (!gb_diff_compare_region("APU", reinterpret_cast<const uint8_t*>(g->apu),
                                  reinterpret_cast<const uint8_t*>(i->apu), sizeof(GBAudioState), msg)) {
        return true;
      }
    }
    // The current output pair is compared even when memory is not, which gives a cheap check on
    // sound at each step.
    int16_t gl = 0, gr = 0, il = 0, ir = 0;
    gb_audio_get_samples(g->apu, &gl, &gr);
    gb_audio_get_samples(i->apu, &il, &ir);
    if (gl != il || gr != ir) {
      std::snprintf(msg, 256, "audio sample mismatch: (%d,%d) != (%d,%d)", gl, gr, il, ir);
      return true;
    }
  }

  if (compare_memory) {
    // Sizes come first because the ERAM comparison below uses one length for both buffers.
    if (g->eram_size != i->eram_size) {
      std::snprintf(msg, 256, "eram_size mismatch: %zu != %zu", size_t(g->eram_size),
                    size_t(i->eram_size));
      return true;
    }
    if (!gb_diff_compare_region("WRAM", g->wram, i->wram, 32768, msg) ||
        !gb_diff_compare_region("VRAM", g->vram, i->vram, 16384, msg) ||
        !gb_diff_compare_region("OAM", g->oam, i->oam, 160, msg) ||
        !gb_diff_compare_region("HRAM", g->hram, i->hram, 127, msg) ||
        !gb_diff_compare_region("IO", g->io, i->io, 129, msg)) {
      return true;
    }
    if (g->eram_size != 0 && !gb_diff_compare_region("ERAM", g->eram, i->eram, g->eram_size, msg)) {
      return true;
    }
  }
  return false;
}

// Shows the eight bytes from `at` as the processor would read them, through the current memory
// mapping.
void print_bytes(const char* label, GBContext* ctx, uint16_t at) {
  std::fprintf(stderr, "[DIFF] %s bytes at %03X:%04X:", label, gb_resolve_rom_bank(ctx, ctx->pc), at);
  // The cast wraps the address, so a dump starting at FFFC continues at 0000.
  for (int k = 0; k < 8; ++k) std::fprintf(stderr, " %02X", gb_read8(ctx, uint16_t(at + k)));
  std::fprintf(stderr, "\n");
}

}  // namespace

// Returns a script that the caller must release with gb_diff_input_script_destroy, or null with
// the reason in `message`. Null text is treated as empty and therefore fails to parse.
GBDiffInputScript* gb_diff_input_script_create(const char* text, char* message, size_t size) {
  auto* script = static_cast<GBDiffInputScript*>(std::calloc(1, sizeof(GBDiffInputScript)));
  if (!script) {
    std::snprintf(message, size, "failed to allocate input script");
    return nullptr;
  }
  if (!parse_script(text ? text : "", *script, message, size)) {
    std::free(script);
    return nullptr;
  }
  return script;
}

// Matches the calloc in the create function; null is accepted, as free ignores it.
void gb_diff_input_script_destroy(GBDiffInputScript* script) { std::free(script); }

// Here the caller owns the frame clock: its number replaces the stored one before the buttons are
// worked out. Pass the same `state` array on each call so that new presses can be recognized.
void gb_diff_input_script_apply(GBDiffInputScript* script, uint64_t frame, GBContext* ctx, uint8_t state[2]) {
  script->frame = frame;
  gb_diff_apply_input_state(script, ctx, state);
}

// A pure lookup: it uses the frame and cycle numbers given, ignores the script's own frame count,
// and touches no machine.
void gb_diff_input_script_state(const GBDiffInputScript* script, uint64_t frame, uint64_t total_cycles,
                                uint8_t state[2]) {
  script_buttons(script, frame, total_cycles, &state[0], &state[1]);
}

// Steps both machines until they differ or a limit is reached, and returns whether they agreed.
// The contexts are advanced in place and are not rewound, and `result` may be null.
bool gb_run_differential(GBContext* generated, GBContext* interpreter, const GBDiffOptions* options,
                         GBDiffResult* result) {
  GBDiffOptions opt{10000, 0, 1000, true, false, false, 0, nullptr, false};
  if (options) {
    opt = *options;
    // With neither limit set the loop would have no end on matching machines, so a step limit is
    // supplied. A frame limit alone leaves the steps unbounded.
    if (opt.max_steps == 0 && opt.max_frames == 0) opt.max_steps = 10000;
  }
  GBDiffResult local{};
  GBDiffResult* res = result ? result : &local;
  // Cleared before any early return, so a failed start reports zero steps and matched as false.
  std::memset(res, 0, sizeof *res);
  if (!generated || !interpreter) {
    std::snprintf(res->message, sizeof res->message, "missing context");
    return false;
  }

  GBDiffInputScript* script = nullptr;
  // The run parses its own copy, with its own frame count. Null or empty text here means no
  // scripted input, not an error.
  if (opt.input_script && *opt.input_script) {
    script = static_cast<GBDiffInputScript*>(std::calloc(1, sizeof(GBDiffInputScript)));
    if (!script) {
      std::snprintf(res->message, sizeof res->message, "failed to allocate input script copy");
      std::fprintf(stderr, "[DIFF] %s\n", res->message);
      return false;
    }
    if (!parse_script(opt.input_script, *script, res->message, sizeof res->message)) {
      std::fprintf(stderr, "[DIFF] %s\n", res->message);
      std::free(script);
      return false;
    }
  }

  // Taken only after the script has been parsed, so the early returns above have nothing to undo.
  // From here on, every exit from the loop must be a break so that the restoring code at the end
  // runs.
  const uint64_t saved_count = gbrt_instruction_count;
  const uint64_t saved_limit = gbrt_instruction_limit;
  gbrt_instruction_count = 0;
  gbrt_instruction_limit = 0;
  uint8_t* saved_override_g = generated->joypad_override;
  uint8_t* saved_override_i = interpreter->joypad_override;
  uint8_t state_g[2] = {0xFF, 0xFF};
  uint8_t state_i[2] = {0xFF, 0xFF};
  if (script) {
    // The overrides point into this function's stack, so they must be put back before it returns.
    generated->joypad_override = state_g;
    interpreter->joypad_override = state_i;
    // The arrays start with nothing held, so a button scripted for frame 0 counts as a fresh press
    // on both machines.
    gb_diff_apply_input_state(script, generated, state_g);
    gb_diff_apply_input_state(script, interpreter, state_i);
  }

  bool matched = true;
  uint64_t frames = 0;
  uint64_t n = 0;
  bool have_reported_fallback = false;
  uint16_t reported_bank = 0, reported_pc = 0;
  for (;;) {
    ++n;
    if (script) {
      // Repeated before every step because cycle-based entries can start or end between any two
      // instructions. Buttons that have not changed raise nothing.
      gb_diff_apply_input_state(script, generated, state_g);
      gb_diff_apply_input_state(script, interpreter, state_i);
    }
    // Captured before stepping, since the instruction moves the program counter and may switch
    // banks or overwrite its own bytes. A report has to name the instruction that caused the
    // difference.
    const uint16_t pc = generated->pc;
    const uint16_t bank = gb_resolve_rom_bank(generated, pc);
    const uint8_t op0 = gb_read8(generated, pc), op1 = gb_read8(generated, uint16_t(pc + 1)),
                  op2 = gb_read8(generated, uint16_t(pc + 2));
    gb_debug_step(generated, 0);
    gb_debug_step(interpreter, 1);
    // Flips bit 0 of A on one side to exercise the mismatch path; the comparison below then sees
    // it in the same step. Steps count from 1, so 0 means no injection.
    if (opt.inject_step != 0 && n == opt.inject_step) {
      interpreter->a ^= 1;
      std::fprintf(stderr, "[DIFF] Injected mismatch at step %llu\n", (unsigned long long)n);
    }
    if (generated->fallback_this_step) {
      uint16_t fb = generated->last_fallback_bank, fp = generated->last_fallback_pc;
      // Only a change of location is logged, so a loop falling back at one address prints once.
      // Two alternating locations print every time.
      if (opt.log_fallback && (!have_reported_fallback || fb != reported_bank || fp != reported_pc)) {
        have_reported_fallback = true;
        reported_bank = fb;
        reported_pc = fp;
        std::fprintf(stderr, "[DIFF] Generated fallback to interpreter at %03X:%04X\n", fb, fp);
        if (fp >= 0x8000) print_bytes("Generated fallback", generated, fp);
      }
      // In this mode the fallback itself ends the run, before the states are compared. The result
      // names the fallback location, not the address where the step began.
      if (opt.fallback_is_mismatch) {
        std::snprintf(res->message, sizeof res->message,
                      "generated fallback to interpreter at %03X:%04X", fb, fp);
        res->matched = false;
        res->steps = n - 1;
        res->frames = frames;
        res->mismatch_step = n;
        res->pc = fp;
        res->bank = fb;
        std::fprintf(stderr, "[DIFF] %s\n", res->message);
        matched = false;
        break;
      }
    }
    // A difference ends the run: both states on standard error, the result.
    auto mismatch = [&](const char* msg) {
      std::fprintf(stderr, "[DIFF] %s\n", msg);
      gb_diff_print_state(stderr, "Generated", generated);
      gb_diff_print_state(stderr, "Interpreter", interpreter);
      // Code at 8000 and above runs from RAM, where the two machines may hold different bytes, so
      // both are dumped.
      if (pc >= 0x8000) {
        print_bytes("Generated", generated, pc);
        print_bytes("Interpreter", interpreter, pc);
      }
      res->matched = false;
      // `steps` counts the steps that agreed, while `mismatch_step` is the 1-based failing one: a
      // difference on the fifth step gives 4 and 5.
      res->steps = n - 1;
      res->frames = frames;
      res->mismatch_step = n;
      res->pc = pc;
      res->bank = bank;
      std::snprintf(res->message, sizeof res->message, "%s", msg);
      matched = false;
    };
    char msg[256];
    if (find_difference(generated, interpreter, opt.compare_memory, msg)) {
      std::fprintf(stderr, "[DIFF] Mismatch at step %llu before %03X:%04X opcode=%02X %02X %02X\n",
                   (unsigned long long)n, bank, pc, op0, op1, op2);
      mismatch(msg);
      break;
    }
    // The comparison above has already shown both frame_done values equal, so the machines end a
    // frame on the same step.
    if (generated->frame_done && interpreter->frame_done) {
      // A middle course between comparing memory at every step and never: one full comparison per
      // frame. It is skipped when each step already includes memory.
      if (!opt.compare_memory && opt.memory_at_frame_end &&
          find_difference(generated, interpreter, true, msg)) {
        std::fprintf(stderr, "[DIFF] Mismatch at the end of frame %llu (step %llu)\n",
                     (unsigned long long)frames + 1, (unsigned long long)n);
        mismatch(msg);
        break;
      }
      // Counted only after the frame's memory check, so a mismatch there reports the frames
      // completed before it; the message adds 1 to name the current one.
      frames++;
      gb_reset_frame(generated);
      gb_reset_frame(interpreter);
      if (script) {
        // Frame-based entries change here, at the frame boundary, for both machines together.
        script->frame++;
        gb_diff_apply_input_state(script, generated, state_g);
        gb_diff_apply_input_state(script, interpreter, state_i);
      }
      if (opt.max_frames != 0 && frames >= opt.max_frames) break;
    }
    if (opt.progress_every != 0 && n % opt.progress_every == 0) {
      uint16_t cb = gb_resolve_rom_bank(generated, generated->pc);
      if (opt.max_steps == 0) {
        std::fprintf(stderr, "[DIFF] Matched %llu steps at %03X:%04X (frames=%llu)\n",
                     (unsigned long long)n, cb, generated->pc, (unsigned long long)frames);
      } else {
        std::fprintf(stderr, "[DIFF] Matched %llu/%llu steps at %03X:%04X (frames=%llu)\n",
                     (unsigned long long)n, (unsigned long long)opt.max_steps, cb, generated->pc,
                     (unsigned long long)frames);
      }
    }
    // Tested after the step has been compared, so `n` is the number of matching steps when the
    // loop ends this way.
    if (opt.max_steps != 0 && n >= opt.max_steps) break;
  }

  if (matched) {
    std::fprintf(stderr,
                 "[DIFF] Matched generated and interpreter execution for %llu steps / %llu frames\n",
                 (unsigned long long)n, (unsigned long long)frames);
    res->matched = true;
    res->steps = n;
    res->frames = frames;
    res->mismatch_step = 0;
    res->pc = generated->pc;
    res->bank = gb_resolve_rom_bank(generated, generated->pc);
    std::snprintf(res->message, sizeof res->message, "matched");
  }
  // Reached after a match and a mismatch alike, so the caller's counters and overrides come back
  // in both cases.
  gbrt_instruction_count = saved_count;
  gbrt_instruction_limit = saved_limit;
  generated->joypad_override = saved_override_g;
  interpreter->joypad_override = saved_override_i;
  std::free(script);
  return matched;
}
