// Diagnostic traces and debug switches: the process-wide switches, the PPU
// trace file with its frame window, the entry-point trace, the instruction
// limit and the performance counters.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "ppu/ppu.h"
#include "runtime/gbrt.h"

// Holds the process-wide debug switches and writes the diagnostic output that they and the
// per-context trace files control. Configuration comes first: the environment or a setter stores
// file names in globals, opening turns those names into FILE handles on the context, and closing
// drops the handles again. The PPU, memory, STAT and interrupt loggers first ask
// gbrt_ppu_trace_frame_selected and then append lines to the one PPU trace file, while the
// entry-point trace has its own file and enable flag. The performance counters live in the context
// and are printed to stderr on request.
bool gbrt_trace_enabled = false;
// 0 means no limit. The interpreter compares before it counts, so with a limit of 3 three
// instructions run and the check ahead of the fourth ends the process.
uint64_t gbrt_instruction_limit = 0;
// The interpreter advances this only while a limit is set, so it is no general instruction
// counter.
uint64_t gbrt_instruction_count = 0;
// Runs just before the interpreter calls std::exit(0) at the limit, which makes it the last chance
// to save results; null skips it.
void (*gbrt_instruction_limit_callback)(void) = nullptr;
// When set, opcode 0x40 (LD B,B) asks the run to stop; otherwise that opcode is a plain 4-cycle
// instruction.
bool gbrt_test_breakpoint_enabled = false;
bool gbrt_benchmark_fast_tick_enabled = false;
// When off, a dispatch fallback goes straight to the interpreter and leaves the fallback counters
// and the fallback table untouched.
bool gbrt_dispatch_fallback_tracking_enabled = false;
bool gbrt_log_lcd_transitions = false;
bool gbrt_visibility_estimator_enabled = false;
bool gbrt_rgb_framebuffer_enabled = true;

// Null or a malloc'd string owned by this global. It is released with std::free, so never point it
// at a literal or at getenv's result.
char* gbrt_ppu_trace_filename = nullptr;
uint64_t gbrt_ppu_trace_start_frame = 0;
uint64_t gbrt_ppu_trace_end_frame = 0;
// Owned in the same way as the PPU trace name; gbrt_set_trace_file frees the old string when it
// stores a new one.
char* gbrt_trace_filename = nullptr;

namespace {

// A decimal number that fills the whole of [begin, end); anything else
// (empty, a sign, other characters, overflow) reads 0.
uint64_t parse_frame_number(const char* begin, const char* end) {
  if (begin == end) return 0;
  uint64_t value = 0;
  for (const char* p = begin; p != end; ++p) {
    if (*p < '0' || *p > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // value 1844674407370955161 a next digit of 5 still fits and gives UINT64_MAX, while a 6
    // lowers the bound to 1844674407370955160 and the whole number reads 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The caller owns the copy and frees it with std::free. Returns null when the allocation fails,
// which the open function treats like a name that was not set.
char* copy_text(const char* text) {
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

// LY and the shown mode as the program would read them.
uint8_t io_ly(const GBContext* ctx) { return ctx->io ? ctx->io[0x44] : 0; }
// The low two bits of STAT (FF41) hold the mode; the io array is indexed by the offset from FF00.
unsigned io_mode(const GBContext* ctx) { return ctx->io ? ctx->io[0x41] & 3u : 0u; }
uint8_t io_byte(const GBContext* ctx, int index) { return ctx->io ? ctx->io[index] : 0; }

unsigned long long trace_frame(const GBContext* ctx) {
  // Numbers the frame in progress from 1: with no frame completed yet the lines say frame=1. The
  // interpreter's session and fallback records use the same numbering, so they can be matched with
  // the trace.
  return static_cast<unsigned long long>(ctx->completed_frames + 1);
}

// ROM bank of the code at `pc`; code outside ROM is reported as bank 0.
unsigned trace_bank(GBContext* ctx, uint16_t pc) {
  // Only addresses below 8000 go through the mapper: 7FFF is resolved, while C123 in work RAM
  // prints bank 0.
  return pc >= 0x8000 ? 0u : gb_resolve_rom_bank(ctx, pc);
}

void log_memory_write(GBContext* ctx, const char* tag, uint16_t address, uint8_t value,
                      bool accepted, const char* reason) {
  // This check has to stay first: the lines after it use ctx and its trace file without testing
  // either for null.
  if (!gbrt_ppu_trace_frame_selected(ctx)) return;
  std::fprintf(ctx->ppu_trace_file,
               "[%s] frame=%llu cyc=%u pc=%04X bank=%u ly=%u mode=%u addr=%04X val=%02X "
               "accepted=%u reason=%s\n",
               tag, trace_frame(ctx), ctx->frame_cycles, ctx->pc, trace_bank(ctx, ctx->pc),
               io_ly(ctx), io_mode(ctx), address, value, accepted ? 1u : 0u,
               reason ? reason : "-");
}

}  // namespace

// Accepts one frame or a range split at the first dash: "120" gives 120 and 120, "10-20" gives 10
// and 20, and "-7" gives 0 and 7. In "3-4-5" the second part is "4-5", which is not a number, so
// the end reads 0.
void gbrt_parse_trace_frames(const char* text, uint64_t* start, uint64_t* end) {
  *start = 0;
  *end = 0;
  if (!text || !*text) return;
  const char* dash = std::strchr(text, '-');
  if (!dash) {
    *start = *end = parse_frame_number(text, text + std::strlen(text));
    return;
  }
  *start = parse_frame_number(text, dash);
  *end = parse_frame_number(dash + 1, dash + std::strlen(dash));
}

void gbrt_read_trace_configuration(void) {
  static bool read_once = false;
  if (read_once) return;
  // Set before the work, so the environment is consulted once per process and later changes to it
  // have no effect.
  read_once = true;
  const char* path = std::getenv("GBRT_PPU_TRACE");
  // An unset or empty variable keeps the name already stored; a non-empty one replaces it. The
  // name is only used when the files are opened, so this has to run before that.
  if (path && *path) {
    std::free(gbrt_ppu_trace_filename);
    gbrt_ppu_trace_filename = copy_text(path);
  }
  const char* frames = std::getenv("GBRT_PPU_TRACE_FRAMES");
  if (frames && *frames) {
    gbrt_parse_trace_frames(frames, &gbrt_ppu_trace_start_frame, &gbrt_ppu_trace_end_frame);
  }
}

// Can be called repeatedly: a file that is already open is kept, and one that failed to open
// leaves its handle null, so the next call tries again. Mode "w" empties an existing file.
void gbrt_open_trace_files(GBContext* ctx) {
  if (!ctx) return;
  if (gbrt_trace_filename && *gbrt_trace_filename && !ctx->entry_trace_file) {
    ctx->entry_trace_file = std::fopen(gbrt_trace_filename, "w");
    if (ctx->entry_trace_file) {
      // Enabled only once the file is really open, because the interpreter tests this flag alone
      // before it calls gbrt_log_trace.
      ctx->entry_trace_enabled = 1;
      std::fprintf(stderr, "[GBRT] Tracing entry points to %s\n", gbrt_trace_filename);
    }
  }
  if (gbrt_ppu_trace_filename && *gbrt_ppu_trace_filename && !ctx->ppu_trace_file) {
    ctx->ppu_trace_file = std::fopen(gbrt_ppu_trace_filename, "w");
    if (ctx->ppu_trace_file) {
      std::fprintf(stderr, "[GBRT] Tracing PPU state to %s (frames %llu-%llu)\n",
                   gbrt_ppu_trace_filename,
                   static_cast<unsigned long long>(gbrt_ppu_trace_start_frame),
                   static_cast<unsigned long long>(gbrt_ppu_trace_end_frame));
    }
  }
}

void gbrt_close_trace_files(GBContext* ctx) {
  if (!ctx) return;
  if (ctx->entry_trace_file) std::fclose(ctx->entry_trace_file);
  if (ctx->ppu_trace_file) std::fclose(ctx->ppu_trace_file);
  // Clearing the handles keeps a second close from calling fclose on them again and lets
  // gbrt_open_trace_files open the files anew, which starts them from empty.
  ctx->entry_trace_file = nullptr;
  ctx->ppu_trace_file = nullptr;
  ctx->entry_trace_enabled = 0;
}

// Takes effect at the next open; a trace file already open stays in use. A null path clears the
// name, so no entry trace is opened afterwards.
void gbrt_set_trace_file(const char* path) {
  std::free(gbrt_trace_filename);
  gbrt_trace_filename = path ? copy_text(path) : nullptr;
}

void gbrt_log_trace(GBContext* ctx, uint16_t bank, uint16_t pc) {
  if (!ctx || !ctx->entry_trace_enabled || !ctx->entry_trace_file) return;
  // One line per entry, bank in decimal and address in lowercase hex: bank 3 at 4A2F is written as
  // 3:4a2f.
  std::fprintf(ctx->entry_trace_file, "%d:%04x\n", static_cast<int>(bank), pc);
}

void gbrt_log_ppu_scanline(GBContext* ctx, uint8_t ly, int mode, uint8_t lcdc, uint8_t stat,
                           uint8_t scx, uint8_t scy, uint8_t wx, uint8_t wy, uint8_t bgp,
                           uint8_t obp0, uint8_t obp1, uint8_t window_line,
                           uint8_t window_triggered) {
  if (!gbrt_ppu_trace_frame_selected(ctx)) return;
  const PPUState* ppu = ctx->ppu;
  // The PPU keeps the mode shown in STAT and the mode used for interrupts apart from the mode
  // passed in, so all three are printed. Without a PPU both fall back to the caller's mode and the
  // dot and sprite counts print 0.
  unsigned visible_mode = ppu ? ppu->stat_mode : static_cast<unsigned>(mode);
  unsigned irq_mode = ppu ? ppu->irq_mode : static_cast<unsigned>(mode);
  unsigned mode3_dots = ppu ? ppu->transfer_length : 0u;
  unsigned hblank_dots = ppu ? ppu->hblank_length : 0u;
  unsigned sprites = ppu ? ppu->sprite_count : 0u;
  std::fprintf(ctx->ppu_trace_file,
               "[PPU-LINE] frame=%llu cyc=%u ly=%u mode=%u visible_mode=%u irq_mode=%u "
               "mode3_dots=%u hblank_dots=%u sprites=%u lcdc=%02X stat=%02X scx=%u scy=%u "
               "wx=%u wy=%u bgp=%02X obp0=%02X obp1=%02X window_line=%u window_triggered=%u\n",
               trace_frame(ctx), ctx->frame_cycles, ly, static_cast<unsigned>(mode), visible_mode,
               irq_mode, mode3_dots, hblank_dots, sprites, lcdc, stat, scx, scy, wx, wy, bgp, obp0,
               obp1, window_line, window_triggered);
}

// LY and mode are the caller's values, not read back from the I/O registers as the VRAM and OAM
// write lines do.
void gbrt_log_ppu_register_write(GBContext* ctx, uint16_t address, uint8_t old_value,
                                 uint8_t new_value, uint8_t ly, int mode) {
  if (!gbrt_ppu_trace_frame_selected(ctx)) return;
  std::fprintf(ctx->ppu_trace_file,
               "[PPU-WRITE] frame=%llu cyc=%u ly=%u mode=%u addr=%04X old=%02X new=%02X\n",
               trace_frame(ctx), ctx->frame_cycles, ly, static_cast<unsigned>(mode), address,
               old_value, new_value);
}

void gbrt_log_oam_snapshot(GBContext* ctx, const char* reason) {
  if (!gbrt_ppu_trace_frame_selected(ctx)) return;
  FILE* f = ctx->ppu_trace_file;
  // Taken once so that the header and the 40 entry lines carry the same frame number and can be
  // grouped by it.
  unsigned long long frame = trace_frame(ctx);
  std::fprintf(f, "[OAM-SNAPSHOT] frame=%llu cyc=%u pc=%04X bank=%u ly=%u mode=%u reason=%s\n",
               frame, ctx->frame_cycles, ctx->pc, trace_bank(ctx, ctx->pc), io_ly(ctx),
               io_mode(ctx), reason ? reason : "-");
  for (int i = 0; i < 40; ++i) {
    // Each sprite takes four bytes in the order y, x, tile, flags, so entry 39 starts at byte 156
    // and ends the 160-byte table. Without OAM the entries are still written, as zeros.
    const uint8_t* e = ctx->oam ? ctx->oam + i * 4 : nullptr;
    std::fprintf(f, "[OAM] frame=%llu idx=%02d y=%02X x=%02X tile=%02X flags=%02X\n", frame, i,
                 e ? e[0] : 0, e ? e[1] : 0, e ? e[2] : 0, e ? e[3] : 0);
  }
}

// IF and IE are read from the I/O registers at the time of the call, while LY, mode and STAT are
// the values the caller worked with.
void gbrt_log_stat_irq_check(GBContext* ctx, const char* reason, uint8_t ly, int mode,
                             uint8_t stat, uint8_t state, uint8_t enable, uint8_t active,
                             uint8_t previous, uint8_t line) {
  if (!gbrt_ppu_trace_frame_selected(ctx)) return;
  std::fprintf(ctx->ppu_trace_file,
               "[STAT-CHECK] frame=%llu cyc=%u pc=%04X bank=%u ly=%u mode=%u stat=%02X if=%02X "
               "ie=%02X reason=%s state=%X enable=%X active=%X prev=%u line=%u\n",
               trace_frame(ctx), ctx->frame_cycles, ctx->pc, trace_bank(ctx, ctx->pc), ly,
               static_cast<unsigned>(mode), stat, io_byte(ctx, 0x0F), io_byte(ctx, GB_IO_IE),
               reason ? reason : "-", state, enable, active, previous, line);
}

// The caller passes IF from both sides of the request, since the register itself could only show
// one of them here.
void gbrt_log_stat_irq_request(GBContext* ctx, const char* reason, uint8_t ly, int mode,
                               uint8_t stat, uint8_t active, uint8_t if_before, uint8_t if_after) {
  if (!gbrt_ppu_trace_frame_selected(ctx)) return;
  std::fprintf(ctx->ppu_trace_file,
               "[STAT-REQ] frame=%llu cyc=%u pc=%04X bank=%u ly=%u mode=%u stat=%02X reason=%s "
               "active=%X if_before=%02X if_after=%02X\n",
               trace_frame(ctx), ctx->frame_cycles, ctx->pc, trace_bank(ctx, ctx->pc), ly,
               static_cast<unsigned>(mode), stat, reason ? reason : "-", active, if_before,
               if_after);
}

// Uses the pc passed in for both the address and its bank, not ctx->pc as the other loggers do, so
// the caller decides which address is reported.
void gbrt_log_interrupt_service(GBContext* ctx, const char* name, uint16_t vector,
                                uint8_t if_before, uint8_t ie, uint8_t bit, uint16_t pc,
                                uint16_t sp) {
  if (!gbrt_ppu_trace_frame_selected(ctx)) return;
  std::fprintf(ctx->ppu_trace_file,
               "[IRQ-SVC] frame=%llu cyc=%u pc=%04X bank=%u sp=%04X vec=%04X name=%s bit=%02X "
               "if_before=%02X ie=%02X\n",
               trace_frame(ctx), ctx->frame_cycles, pc, trace_bank(ctx, pc), sp, vector,
               name ? name : "-", bit, if_before, ie);
}

// Refused writes are logged too, with accepted=0 and the reason given, so dropped accesses show up
// in the trace.
void gbrt_log_vram_write(GBContext* ctx, uint16_t address, uint8_t value, bool accepted,
                         const char* reason) {
  log_memory_write(ctx, "VRAM-WRITE", address, value, accepted, reason);
}

void gbrt_log_oam_write(GBContext* ctx, uint16_t address, uint8_t value, bool accepted,
                        const char* reason) {
  log_memory_write(ctx, "OAM-WRITE", address, value, accepted, reason);
}

// The report prints a fixed available=0 to match this; change the two together.
bool gbrt_performance_counters_available(void) { return false; }

// Clears exactly the counters that the report prints. The interpreter's session totals and the
// fallback table are separate and keep their values.
void gbrt_reset_performance_counters(GBContext* ctx) {
  if (!ctx) return;
  ctx->tick_commits = ctx->tick_cycles = ctx->generated_safepoints = 0;
  ctx->direct_transitions = ctx->indirect_dispatches = 0;
  ctx->generic_reads = ctx->specialized_reads = 0;
  ctx->generic_writes = ctx->specialized_writes = 0;
  ctx->interpreter_fallbacks = 0;
  ctx->ppu_tick_calls = ctx->ppu_dots = ctx->ppu_draw_dots = ctx->ppu_rendered_pixels = 0;
  ctx->ppu_stable_spans = ctx->ppu_stable_span_dots = 0;
  ctx->audio_samples = 0;
}

void gbrt_report_performance_counters(GBContext* ctx) {
  if (!ctx) return;
  // Has to come before the counters are read, so that anything the sync adds to them is part of
  // the printed line.
  gbrt_audio_sync(ctx);
  // uint64_t is unsigned long on some platforms, so each value is cast to the type that %llu
  // expects.
  auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::fprintf(stderr,
               "[PERF-COUNTERS] available=0 tick_commits=%llu tick_cycles=%llu "
               "generated_safepoints=%llu direct_transitions=%llu indirect_dispatches=%llu "
               "generic_reads=%llu specialized_reads=%llu generic_writes=%llu "
               "specialized_writes=%llu interpreter_fallbacks=%llu ppu_tick_calls=%llu "
               "ppu_dots=%llu ppu_draw_dots=%llu ppu_rendered_pixels=%llu ppu_stable_spans=%llu "
               "ppu_stable_span_dots=%llu audio_samples=%llu\n",
               n(ctx->tick_commits), n(ctx->tick_cycles), n(ctx->generated_safepoints),
               n(ctx->direct_transitions), n(ctx->indirect_dispatches), n(ctx->generic_reads),
               n(ctx->specialized_reads), n(ctx->generic_writes), n(ctx->specialized_writes),
               n(ctx->interpreter_fallbacks), n(ctx->ppu_tick_calls), n(ctx->ppu_dots),
               n(ctx->ppu_draw_dots), n(ctx->ppu_rendered_pixels), n(ctx->ppu_stable_spans),
               n(ctx->ppu_stable_span_dots), n(ctx->audio_samples));
}
