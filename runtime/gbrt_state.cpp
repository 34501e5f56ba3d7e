// Save-state files ("GBSV" version 9): the whole machine in one file.
//
// Saving writes a temporary file beside the target, commits it to disk and
// only then replaces the old state in one step, so a failed save never costs
// the player the previous one. Loading reads and checks everything into
// scratch buffers first; a refused file leaves the context byte for byte as
// it was.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "audio/audio.h"
#include "ppu/ppu.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_file.h"
#include "runtime/gbrt_hash.h"

// The header goes to disk as the raw bytes of the struct and is read back the same way, so its
// memory layout is the file layout. These asserts stop the build when a field moves.
static_assert(sizeof(GBSaveStateHeader) == 56, "the save-state header is a file format");
static_assert(offsetof(GBSaveStateHeader, version) == 4);
static_assert(offsetof(GBSaveStateHeader, rom_hash) == 8);
static_assert(offsetof(GBSaveStateHeader, rom_size) == 16);
static_assert(offsetof(GBSaveStateHeader, eram_size) == 20);
static_assert(offsetof(GBSaveStateHeader, io_size) == 40);
static_assert(offsetof(GBSaveStateHeader, ppu_size) == 44);
static_assert(offsetof(GBSaveStateHeader, apu_size) == 48);
static_assert(offsetof(GBSaveStateHeader, reserved) == 52);

// The core block is also written raw. Its last field, completed_frames, starts at 1248 and ends
// the block at 1256, so a field added or widened anywhere shifts an asserted offset or the size. A
// deliberate layout change needs a new kVersion, because loading compares that number and nothing
// else about the layout of this block.
static_assert(sizeof(GBSaveStateCore) == 1256, "the save-state core block is a file format");
static_assert(offsetof(GBSaveStateCore, sp) == 8);
static_assert(offsetof(GBSaveStateCore, pc) == 10);
static_assert(offsetof(GBSaveStateCore, flag_z) == 12);
static_assert(offsetof(GBSaveStateCore, ime) == 16);
static_assert(offsetof(GBSaveStateCore, cgb_double_speed) == 23);
static_assert(offsetof(GBSaveStateCore, cgb_system_cycle_remainder) == 24);
static_assert(offsetof(GBSaveStateCore, config) == 32);
// The 288 here and the 352 of rom_bank leave 64 bytes for the id, the size of the char[64] buffers
// used for ids further down.
static_assert(offsetof(GBSaveStateCore, save_id) == 288);
static_assert(offsetof(GBSaveStateCore, rom_bank) == 352);
static_assert(offsetof(GBSaveStateCore, ram_bank) == 354);
static_assert(offsetof(GBSaveStateCore, rom_bank_upper) == 361);
static_assert(offsetof(GBSaveStateCore, mbc1_multicart) == 362);
static_assert(offsetof(GBSaveStateCore, last_joypad) == 365);
static_assert(offsetof(GBSaveStateCore, fallback_this_step) == 366);
static_assert(offsetof(GBSaveStateCore, last_fallback_bank) == 368);
static_assert(offsetof(GBSaveStateCore, coverage_gap_seen) == 370);
static_assert(offsetof(GBSaveStateCore, coverage_gap_bank) == 372);
static_assert(offsetof(GBSaveStateCore, frame_first_fallback_bank) == 374);
static_assert(offsetof(GBSaveStateCore, frame_last_fallback_bank) == 376);
static_assert(offsetof(GBSaveStateCore, last_fallback_pc) == 378);
static_assert(offsetof(GBSaveStateCore, frame_first_fallback_pc) == 380);
static_assert(offsetof(GBSaveStateCore, frame_last_fallback_pc) == 382);
static_assert(offsetof(GBSaveStateCore, div_counter) == 384);
static_assert(offsetof(GBSaveStateCore, tima_reload) == 386);
static_assert(offsetof(GBSaveStateCore, dma_active) == 388);
static_assert(offsetof(GBSaveStateCore, dma_cycles_remaining) == 394);
static_assert(offsetof(GBSaveStateCore, dma_start_delay) == 396);
static_assert(offsetof(GBSaveStateCore, hdma_source) == 398);
static_assert(offsetof(GBSaveStateCore, hdma_blocks_remaining) == 402);
static_assert(offsetof(GBSaveStateCore, hdma_stall_cycles) == 406);
static_assert(offsetof(GBSaveStateCore, stall_in_progress) == 408);
static_assert(offsetof(GBSaveStateCore, serial_active) == 412);
static_assert(offsetof(GBSaveStateCore, serial_cycles_remaining) == 416);
static_assert(offsetof(GBSaveStateCore, rtc_s) == 424);
static_assert(offsetof(GBSaveStateCore, rtc_latch_state) == 434);
static_assert(offsetof(GBSaveStateCore, rtc_last_time) == 440);
static_assert(offsetof(GBSaveStateCore, rtc_active) == 448);
static_assert(offsetof(GBSaveStateCore, cycles) == 456);
static_assert(offsetof(GBSaveStateCore, total_cycles) == 464);
static_assert(offsetof(GBSaveStateCore, frame_cycles) == 472);
static_assert(offsetof(GBSaveStateCore, run_budget_start) == 484);
static_assert(offsetof(GBSaveStateCore, frame_done) == 488);
static_assert(offsetof(GBSaveStateCore, lcd_off_span_start_cycles) == 492);
static_assert(offsetof(GBSaveStateCore, last_span_cycles) == 512);
static_assert(offsetof(GBSaveStateCore, total_lcd_off_cycles) == 520);
static_assert(offsetof(GBSaveStateCore, span_index) == 536);
static_assert(offsetof(GBSaveStateCore, frame_fallbacks) == 544);
static_assert(offsetof(GBSaveStateCore, dispatch_fallbacks) == 552);
static_assert(offsetof(GBSaveStateCore, interpreter_sessions) == 560);
static_assert(offsetof(GBSaveStateCore, frame_interpreter_cycles) == 592);
static_assert(offsetof(GBSaveStateCore, coverage_gap_pc) == 600);
static_assert(offsetof(GBSaveStateCore, session_top) == 608);
static_assert(offsetof(GBSaveStateCore, completed_frames) == 1248);

namespace {

// Four characters without a terminator, so it is copied and compared with memcpy and memcmp over
// exactly 4 bytes, not as a string.
constexpr char kMagic[4] = {'G', 'B', 'S', 'V'};
// Loading accepts exactly this number and converts nothing, so raising it makes existing state
// files unloadable.
constexpr uint32_t kVersion = 9;
// Eight banks of 0x1000 bytes. Bank 7, the highest core_refusal lets through, ends at 0x7FFF, the
// last byte of this block.
constexpr uint32_t kWramSize = 0x8000;
constexpr uint32_t kVramSize = 0x4000;
constexpr uint32_t kOamSize = 160;
constexpr uint32_t kHramSize = 127;
constexpr uint32_t kIoSize = 129;

// Shared by saving and loading, which then use these buffers without further null tests. The LCD
// controller, the sound unit and external RAM are not required here: they may be absent and are
// handled where they are used.
bool state_preconditions(const GBContext* ctx, const char* path) {
  return ctx && path && *path && ctx->rom && ctx->rom_size != 0 && ctx->wram && ctx->vram &&
         ctx->oam && ctx->hram && ctx->io;
}

// A size of 0 stands for a machine without a controller. Loading demands the same size on both
// sides, so a state made with a controller is refused by a context that has none, and the other
// way round.
uint32_t context_ppu_size(const GBContext* ctx) {
  return ctx->ppu ? static_cast<uint32_t>(sizeof(PPUState)) : 0;
}

// Also 0 when the unit is absent, but a difference here does not refuse the file: loading then
// keeps the current sound state.
uint32_t context_apu_size(const GBContext* ctx) {
  return ctx->apu ? static_cast<uint32_t>(gb_audio_state_size()) : 0;
}

// The hash runs over the complete ROM image, which ties a state to that exact image. Value
// initialisation leaves the reserved field zero in the file.
GBSaveStateHeader make_header(const GBContext* ctx) {
  GBSaveStateHeader hdr{};
  std::memcpy(hdr.magic, kMagic, 4);
  hdr.version = kVersion;
  hdr.rom_hash = gbrt_fnv1a64(ctx->rom, static_cast<size_t>(ctx->rom_size));
  hdr.rom_size = static_cast<uint32_t>(ctx->rom_size);
  hdr.eram_size = static_cast<uint32_t>(ctx->eram_size);
  hdr.wram_size = kWramSize;
  hdr.vram_size = kVramSize;
  hdr.oam_size = kOamSize;
  hdr.hram_size = kHramSize;
  hdr.io_size = kIoSize;
  hdr.ppu_size = context_ppu_size(ctx);
  hdr.apu_size = context_apu_size(ctx);
  return hdr;
}

// The core block's fields that have the same names in the context and in the
// block, copied either way (context to block when saving, back when loading).
template <typename Dst, typename Src>
void transfer_core(Dst& d, Src& s) {
  d.f = s.f; d.a = s.a; d.c = s.c; d.b = s.b; d.e = s.e; d.d = s.d; d.l = s.l; d.h = s.h;
  d.sp = s.sp;
  d.pc = s.pc;
  d.flag_z = s.flag_z; d.flag_n = s.flag_n; d.flag_h = s.flag_h; d.flag_c = s.flag_c;
  d.ime = s.ime;
  d.ime_pending = s.ime_pending;
  d.halted = s.halted;
  d.stopped = s.stopped;
  d.stop_mode_active = s.stop_mode_active;
  d.halt_bug = s.halt_bug;
  d.single_step = s.single_step;
  d.cgb_double_speed = s.cgb_double_speed;
  d.cgb_system_cycle_remainder = s.cgb_system_cycle_remainder;
  // The configuration travels whole, host settings included. On loading, the file's copy therefore
  // lands in the context first and keep_host_setup has to put the host's own settings back
  // afterwards.
  std::memcpy(&d.config, &s.config, sizeof(GBConfig));
  std::memcpy(d.save_id, s.save_id, sizeof d.save_id);
  d.rom_bank = s.rom_bank;
  d.ram_bank = s.ram_bank;
  d.wram_bank = s.wram_bank;
  d.vram_bank = s.vram_bank;
  d.mbc_type = s.mbc_type;
  d.ram_enabled = s.ram_enabled;
  d.mbc_mode = s.mbc_mode;
  d.rom_bank_lower = s.rom_bank_lower;
  d.rom_bank_upper = s.rom_bank_upper;
  d.mbc1_multicart = s.mbc1_multicart;
  d.rtc_mode = s.rtc_mode;
  d.rtc_reg = s.rtc_reg;
  d.last_joypad = s.last_joypad;
  d.fallback_this_step = s.fallback_this_step;
  d.last_fallback_bank = s.last_fallback_bank;
  d.frame_first_fallback_bank = s.frame_first_fallback_bank;
  d.frame_last_fallback_bank = s.frame_last_fallback_bank;
  d.last_fallback_pc = s.last_fallback_pc;
  d.frame_first_fallback_pc = s.frame_first_fallback_pc;
  d.frame_last_fallback_pc = s.frame_last_fallback_pc;
  d.div_counter = s.div_counter;
  d.tima_reload = s.tima_reload;
  d.hdma_stall_cycles = s.hdma_stall_cycles;
  d.stall_in_progress = s.stall_in_progress;
  d.serial_active = s.serial_active;
  d.serial_fast = s.serial_fast;
  d.serial_cycles_remaining = s.serial_cycles_remaining;
  // The clock and last_sync_cycles belong together: their difference is how far the LCD controller
  // trails, and core_refusal checks that difference before a stored pair gets here.
  d.cycles = s.cycles;
  d.total_cycles = s.total_cycles;
  d.frame_cycles = s.frame_cycles;
  d.last_sync_cycles = s.last_sync_cycles;
  d.run_budget = s.run_budget;
  d.run_budget_start = s.run_budget_start;
  d.frame_done = s.frame_done;
  d.lcd_off = s.lcd_off;
  d.lcd_off_span_start_cycles = s.lcd_off_span_start_cycles;
  d.lcd_off_span_start_frame_cycles = s.lcd_off_span_start_frame_cycles;
  d.frame_lcd_off_cycles = s.frame_lcd_off_cycles;
  d.frame_lcd_transitions = s.frame_lcd_transitions;
  d.frame_lcd_spans_ended = s.frame_lcd_spans_ended;
  d.last_span_cycles = s.last_span_cycles;
  d.total_lcd_off_cycles = s.total_lcd_off_cycles;
  d.lcd_transitions = s.lcd_transitions;
  d.span_index = s.span_index;
  d.frame_fallbacks = s.frame_fallbacks;
  d.dispatch_fallbacks = s.dispatch_fallbacks;
  d.interpreter_sessions = s.interpreter_sessions;
  d.interpreter_instructions = s.interpreter_instructions;
  d.interpreter_cycles = s.interpreter_cycles;
  d.frame_interpreter_instructions = s.frame_interpreter_instructions;
  d.frame_interpreter_cycles = s.frame_interpreter_cycles;
  std::memcpy(d.session_top, s.session_top, sizeof d.session_top);
  d.completed_frames = s.completed_frames;
}

// Fields that sit in nested structs of the context (coverage gap, OAM DMA, HDMA, clock) are
// flattened by hand here and unflattened in apply_core. A field added to one of the two functions
// must be added to the other, or it is lost on a round trip.
GBSaveStateCore make_core(const GBContext* ctx) {
  GBSaveStateCore core;
  // Clears the padding between fields as well. The block is written raw, so stray stack bytes
  // would otherwise reach the file and make equal machines give different files.
  std::memset(&core, 0, sizeof core);
  transfer_core(core, *ctx);
  core.coverage_gap_seen = ctx->coverage_gap.seen;
  core.coverage_gap_opcode = ctx->coverage_gap.opcode;
  core.coverage_gap_bank = ctx->coverage_gap.bank;
  core.coverage_gap_pc = ctx->coverage_gap.pc;
  core.dma_active = ctx->dma.active;
  core.dma_start_pending = ctx->dma.start_pending;
  core.dma_source_high = ctx->dma.source_high;
  core.dma_active_source_high = ctx->dma.active_source_high;
  core.dma_progress = ctx->dma.progress;
  core.dma_cycles_remaining = ctx->dma.cycles_remaining;
  core.dma_start_delay = ctx->dma.start_delay;
  core.hdma_source = ctx->hdma.source;
  core.hdma_dest = ctx->hdma.dest;
  core.hdma_blocks_remaining = ctx->hdma.blocks_remaining;
  core.hdma_active = ctx->hdma.active;
  core.hdma_hblank_mode = ctx->hdma.hblank_mode;
  const GBRtcState& r = ctx->rtc;
  core.rtc_s = r.s; core.rtc_m = r.m; core.rtc_h = r.h; core.rtc_dl = r.dl; core.rtc_dh = r.dh;
  core.rtc_latched_s = r.latched_s;
  core.rtc_latched_m = r.latched_m;
  core.rtc_latched_h = r.latched_h;
  core.rtc_latched_dl = r.latched_dl;
  core.rtc_latched_dh = r.latched_dh;
  core.rtc_latch_state = r.latch_state;
  core.rtc_last_time = r.last_time;
  core.rtc_active = r.active;
  return core;
}

// The mirror of make_core. It checks nothing itself, so core_refusal must have passed the block
// first, and it overwrites save_id and config, so the caller must have copied the live ones
// beforehand.
void apply_core(GBContext* ctx, const GBSaveStateCore& core) {
  transfer_core(*ctx, core);
  ctx->coverage_gap.seen = core.coverage_gap_seen;
  ctx->coverage_gap.opcode = core.coverage_gap_opcode;
  ctx->coverage_gap.bank = core.coverage_gap_bank;
  ctx->coverage_gap.pc = core.coverage_gap_pc;
  ctx->dma.active = core.dma_active;
  ctx->dma.start_pending = core.dma_start_pending;
  ctx->dma.source_high = core.dma_source_high;
  ctx->dma.active_source_high = core.dma_active_source_high;
  ctx->dma.progress = core.dma_progress;
  ctx->dma.cycles_remaining = core.dma_cycles_remaining;
  ctx->dma.start_delay = core.dma_start_delay;
  ctx->hdma.source = core.hdma_source;
  ctx->hdma.dest = core.hdma_dest;
  ctx->hdma.blocks_remaining = core.hdma_blocks_remaining;
  ctx->hdma.active = core.hdma_active;
  ctx->hdma.hblank_mode = core.hdma_hblank_mode;
  GBRtcState& r = ctx->rtc;
  r.s = core.rtc_s; r.m = core.rtc_m; r.h = core.rtc_h; r.dl = core.rtc_dl; r.dh = core.rtc_dh;
  r.latched_s = core.rtc_latched_s;
  r.latched_m = core.rtc_latched_m;
  r.latched_h = core.rtc_latched_h;
  r.latched_dl = core.rtc_latched_dl;
  r.latched_dh = core.rtc_latched_dh;
  r.latch_state = core.rtc_latch_state;
  // Kept below one clock second, as from the clock file: the clock catches up
  // one second per loop turn, so a stored 2^64 would never finish.
  r.last_time = core.rtc_last_time & 0x3FFFFF;
  r.active = core.rtc_active;
}

// The longest the LCD controller may trail the clock: what it covers at most
// between two catch-ups. A stored pair further apart (or the wrong way round,
// which wraps to about 4.29e9) would be worked off in the first frame after
// loading, some 61,000 frames of drawing while the player waits.
constexpr uint32_t kMaxLcdLag = 70224;

// Why the core block cannot replace the live one, or "" when it can: fields
// that index memory or drive loops must be in range, flag bytes 0 or 1, and
// the image is the same, so is its mapper.
std::string core_refusal(const GBContext* ctx, const GBSaveStateCore& core) {
  // Returning this buffer builds a std::string from it, so the text outlives the local array.
  char why[160];
  // Must hold before the id is treated as text: foreign_save_id runs strcmp on it and the load
  // message prints it.
  if (std::memchr(core.save_id, '\0', sizeof core.save_id) == nullptr) return "save id without terminator";
  // The bank is multiplied by 0x1000 to index work RAM. Bank 8 would start at 0x8000, just past
  // the end, and bank 0 would make D000-DFFF show the same bytes as C000-CFFF.
  if (core.wram_bank < 1 || core.wram_bank > 7) {
    std::snprintf(why, sizeof why, "work RAM bank %u, expected 1 to 7", core.wram_bank);
    return why;
  }
  if (core.vram_bank > 1) {
    std::snprintf(why, sizeof why, "VRAM bank %u, expected 0 or 1", core.vram_bank);
    return why;
  }
  // The bound is inclusive, as 160 means that the whole OAM has been copied. 161 is refused.
  if (core.dma_progress > kOamSize) {
    std::snprintf(why, sizeof why, "OAM DMA at byte %u of a 160-byte OAM", core.dma_progress);
    return why;
  }
  if (core.mbc_type != ctx->mbc_type) {
    std::snprintf(why, sizeof why, "made with mapper type 0x%02X, this cartridge has 0x%02X", core.mbc_type,
                  ctx->mbc_type);
    return why;
  }
  // The names exist for the message, which reports the first bad flag in table order. A new 0-or-1
  // field of the core block needs a row here to be checked at all.
  const struct {
    const char* name;
    uint8_t value;
  } flags[] = {
      {"flag_z", core.flag_z}, {"flag_n", core.flag_n}, {"flag_h", core.flag_h}, {"flag_c", core.flag_c},
      {"ime", core.ime}, {"ime_pending", core.ime_pending}, {"halted", core.halted}, {"stopped", core.stopped},
      {"stop_mode_active", core.stop_mode_active}, {"halt_bug", core.halt_bug}, {"single_step", core.single_step},
      {"cgb_double_speed", core.cgb_double_speed}, {"cgb_system_cycle_remainder", core.cgb_system_cycle_remainder},
      {"ram_enabled", core.ram_enabled}, {"mbc_mode", core.mbc_mode}, {"mbc1_multicart", core.mbc1_multicart},
      {"rtc_mode", core.rtc_mode}, {"fallback_this_step", core.fallback_this_step},
      {"coverage_gap_seen", core.coverage_gap_seen}, {"dma_active", core.dma_active},
      {"dma_start_pending", core.dma_start_pending}, {"hdma_active", core.hdma_active},
      {"hdma_hblank_mode", core.hdma_hblank_mode}, {"stall_in_progress", core.stall_in_progress},
      {"serial_active", core.serial_active}, {"serial_fast", core.serial_fast},
      {"rtc_latch_state", core.rtc_latch_state}, {"rtc_active", core.rtc_active},
      {"frame_done", core.frame_done}, {"lcd_off", core.lcd_off},
  };
  for (const auto& flag : flags) {
    if (flag.value > 1) {
      std::snprintf(why, sizeof why, "%s holds %u, expected 0 or 1", flag.name, flag.value);
      return why;
    }
  }
  const GBConfig& cfg = core.config;
  // Compatibility mode exists only on model 1, so the accepted pairs of model and mode are 0/0,
  // 1/0 and 1/1. Model 0 with mode 1 is refused although each value is in range by itself.
  if (cfg.model > 1 || cfg.cgb_compatibility_mode > 1 || (cfg.cgb_compatibility_mode && cfg.model != 1)) {
    std::snprintf(why, sizeof why, "machine model %u with compatibility mode %u", cfg.model,
                  cfg.cgb_compatibility_mode);
    return why;
  }
  // Unsigned subtraction stays right when the 32-bit clock has wrapped: cycles 100 with
  // last_sync_cycles 0xFFFFFFF0 gives a lag of 116 and passes.
  const uint32_t lag = core.cycles - core.last_sync_cycles;
  if (lag > kMaxLcdLag) {
    std::snprintf(why, sizeof why, "LCD controller %u cycles behind the clock, more than a frame", lag);
    return why;
  }
  return "";
}

// The sound unit's positions, volumes, timers and steps stay in these ranges
// while it runs, and it computes with them without further checks (volumes
// are negated and summed in plain ints); a stored blob must hold them too.
const char* sound_block_refusal(const uint8_t* blob) {
  // Copied into a typed struct instead of casting the byte pointer, which avoids alignment and
  // aliasing trouble. The blob has no length parameter: the caller passes one only after its size
  // has matched gb_audio_state_size().
  GBAudioState s;
  std::memcpy(&s, blob, sizeof s);
  // Both ends are included, and the comparison is signed, so a negative stored value fails the
  // lower bound.
  auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
  if (!in(s.ch1_volume, 0, 15)) return "sound channel 1 volume out of range";
  if (!in(s.ch2_volume, 0, 15)) return "sound channel 2 volume out of range";
  if (!in(s.ch4_volume, 0, 15)) return "sound channel 4 volume out of range";
  if (!in(s.ch1_duty_pos, 0, 7)) return "sound channel 1 duty position out of range";
  if (!in(s.ch2_duty_pos, 0, 7)) return "sound channel 2 duty position out of range";
  if (!in(s.ch3_position, 0, 31)) return "sound channel 3 sample position out of range";
  if (!in(s.sweep_timer, 0, 8)) return "sound sweep timer out of range";
  if (!in(s.frame_seq_step, 0, 7)) return "sound frame sequencer step out of range";
  // One unsigned comparison is enough, since there is no lower bound to break. The largest value
  // accepted is 4194303.
  if (s.sample_accum >= 4194304u) return "sound sample accumulator out of range";
  // Null means acceptable here, whereas core_refusal says the same with an empty string.
  return nullptr;
}

// Writes the sections in the order that the table in gb_context_load_state_file lists them. The
// file holds no section markers, so the two orders must be changed together. The first failed
// write ends the function, and the caller's staged write then reports failure.
bool write_body(FILE* f, GBContext* ctx, const GBSaveStateHeader& hdr, const uint8_t* apu_blob) {
  GBSaveStateCore core = make_core(ctx);
  if (!gbrt_write_exact(f, &hdr, sizeof hdr) || !gbrt_write_exact(f, &core, sizeof core)) return false;
  // A context that claims external RAM but has no buffer for it fails the save. Skipping the
  // section would leave a file shorter than its header promises.
  if (hdr.eram_size != 0 && (!ctx->eram || !gbrt_write_exact(f, ctx->eram, hdr.eram_size))) return false;
  if (!gbrt_write_exact(f, ctx->wram, kWramSize) || !gbrt_write_exact(f, ctx->vram, kVramSize) ||
      !gbrt_write_exact(f, ctx->oam, kOamSize) || !gbrt_write_exact(f, ctx->hram, kHramSize) ||
      !gbrt_write_exact(f, ctx->io, kIoSize)) {
    return false;
  }
  if (ctx->ppu) {
    // The widescreen buffer pointer means nothing outside this process; the
    // file carries 0 there so that equal machines give equal files.
    std::unique_ptr<PPUState> copy(new (std::nothrow) PPUState);
    // The allocation does not throw, so running out of memory becomes an ordinary failed save.
    if (!copy) return false;
    // The pointer is cleared in a copy because the live controller goes on using its buffer after
    // the save.
    std::memcpy(copy.get(), ctx->ppu, sizeof(PPUState));
    copy->ws_buffer = nullptr;
    if (!gbrt_write_exact(f, copy.get(), sizeof(PPUState))) return false;
  }
  // With a size of 0 the blob is not written, and the file ends after the controller block.
  return hdr.apu_size == 0 || gbrt_write_exact(f, apu_blob, hdr.apu_size);
}

// The sections after the header, in file order, with the names refusals
// use; sizes come from the checked header.
struct Section {
  const char* name;
  // 64 bits wide, so that adding up sizes that came from 32-bit header fields cannot wrap.
  uint64_t size;
};

// Scratch copy of a file section; null for size 0. A short read names the
// section the file ends in.
std::unique_ptr<uint8_t[]> read_section(FILE* f, const Section& section, std::string* refusal) {
  // Once a refusal is set, later calls do nothing. The caller can therefore read the sections in a
  // row without testing each one, and the message still names the first section that failed.
  if (!refusal->empty() || section.size == 0) return nullptr;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[section.size]);
  if (!buffer) {
    *refusal = "out of memory";
  } else if (!gbrt_read_exact(f, buffer.get(), static_cast<size_t>(section.size))) {
    *refusal = std::string("file ends inside ") + section.name;
  }
  // After a short read the buffer is returned partly filled, so the caller must look at the
  // refusal text before it uses the contents.
  return buffer;
}

// The id a state carries: its text up to the terminator, which the core check
// has made sure of.
bool foreign_save_id(GBContext* ctx, const GBSaveStateCore& core, char own[64]) {
  if (core.save_id[0] == '\0') return false;  // made without an id: nothing to compare
  // Fills own, which the caller prints in its message. On the early return above own stays unset,
  // so it may be read only when the result is true.
  gb_context_get_save_id(ctx, own);
  return std::strcmp(core.save_id, own) != 0;
}

// What stays the running machine's own whatever the file says: where its
// battery, clock and states are saved, and how the host set it up (clock
// source, sound unit, partnerless serial). A state from elsewhere must not
// redirect the player's saves or pin the clock.
void keep_host_setup(GBContext* ctx, const char (&save_id)[64], const GBConfig& config) {
  // Must run after apply_core, which has just put the file's id and configuration into the
  // context. Run earlier, these copies would be overwritten again.
  std::memcpy(ctx->save_id, save_id, sizeof ctx->save_id);
  ctx->config.audio_enabled = config.audio_enabled;
  ctx->config.serial_enabled = config.serial_enabled;
  ctx->config.rtc_fixed_time = config.rtc_fixed_time;
  ctx->config.rtc_fixed_seconds = config.rtc_fixed_seconds;
  ctx->config.rtc_ignore_load = config.rtc_ignore_load;
}

}  // namespace

// Size 0 succeeds before the pointers are looked at, so an absent section may come with a null
// buffer.
bool gbrt_write_exact(FILE* file, const void* data, size_t size) {
  if (size == 0) return true;
  if (!file || !data) return false;
  // With an element size of 1 the return value is a byte count, so a partial write shows. Success
  // may still mean that the data sits in the stdio buffer, and a disk error can then surface at a
  // later flush or close.
  return std::fwrite(data, 1, size, file) == size;
}

// A false result covers both end of file and a read error, and the buffer may already hold part of
// the data, so the caller has to discard it.
bool gbrt_read_exact(FILE* file, void* buffer, size_t size) {
  if (size == 0) return true;
  if (!file || !buffer) return false;
  return std::fread(buffer, 1, size, file) == size;
}

bool gb_context_save_state_file(GBContext* ctx, const char* path) {
  if (!state_preconditions(ctx, path)) return false;
  // Both catch-ups come before the staged write, because the header, the core block and the sound
  // blob are taken from the context inside the write callback.
  gbrt_audio_sync(ctx);
  gb_sync(ctx);  // the saved controller must stand at `cycles`
  // The callback captures nothing. It gets the context and the path through its user pointer,
  // which refers to this local object.
  struct Body {
    GBContext* ctx;
    const char* path;
  } body{ctx, path};
  auto write = [](FILE* f, void* user) {
    const Body* b = static_cast<const Body*>(user);
    GBSaveStateHeader hdr = make_header(b->ctx);
    uint8_t apu_blob[256] = {};
    // The size is tested before the unit serializes itself, so a record over 256 bytes fails the
    // save instead of overrunning the buffer. Without a sound unit the test is skipped and
    // apu_size is 0.
    if (b->ctx->apu && (hdr.apu_size > sizeof apu_blob ||
                        !gb_audio_save_state(b->ctx->apu, apu_blob, hdr.apu_size))) {
      std::fprintf(stderr, "[GBRT] Failed to serialize APU state for savestate: %s\n", b->path);
      return false;
    }
    return write_body(f, b->ctx, hdr, apu_blob);
  };
  const GBStagedWriteStatus written = gbrt_write_file_staged(path, ".tmp", write, &body);
  if (written == GB_STAGED_CANNOT_OPEN) {
    std::fprintf(stderr, "[GBRT] Failed to open savestate for writing: %s\n", path);
    return false;
  }
  // Covers any other outcome, including a false result from the callback. A sound failure
  // therefore prints two messages, its own and this one.
  if (written != GB_STAGED_WRITTEN) {
    std::fprintf(stderr, "[GBRT] Failed to write savestate: %s\n", path);
    return false;
  }
  std::printf("[GBRT] Saved state to %s\n", path);
  return true;
}

// Works in stages: header checks, total size, sections into scratch buffers, checks of their
// contents, the save id, and only then the copy into the context. A new check belongs before the
// copying starts, because nothing after that point can be undone.
bool gb_context_load_state_file(GBContext* ctx, const char* path) {
  if (!state_preconditions(ctx, path)) return false;
  uint64_t file_size = 0;
  GBFileOpenStatus open_status;
  FILE* f = gbrt_open_regular_file(path, &file_size, &open_status);
  if (!f) {
    std::fprintf(stderr, "[GBRT] Failed to open savestate for reading: %s%s\n", path,
                 open_status == GB_FILE_NOT_REGULAR ? " (not a regular file)" : "");
    return false;
  }
  GBSaveStateHeader hdr;
  if (!gbrt_read_exact(f, &hdr, sizeof hdr)) {
    std::fprintf(stderr, "[GBRT] Failed to read savestate header: %s\n", path);
    std::fclose(f);
    return false;
  }
  // The format must hold exactly one %s, which receives the path. It closes the file and returns
  // false, so callers can return its result directly.
  auto refuse = [&](const char* format) {
    std::fprintf(stderr, format, path);
    std::fclose(f);
    return false;
  };
  // Also used after the file has been closed. It captures f by reference and so sees the null set
  // at that point, which prevents a second fclose.
  auto refuse_data = [&](const std::string& why) {
    std::fprintf(stderr, "[GBRT] Failed to load savestate data: %s (%s)\n", path, why.c_str());
    if (f) std::fclose(f);
    return false;
  };
  // The magic comes first, so that a file of some other kind is not reported as a state with the
  // wrong version.
  if (std::memcmp(hdr.magic, kMagic, 4) != 0) return refuse("[GBRT] Savestate has invalid magic: %s\n");
  if (hdr.version != kVersion) {
    std::fprintf(stderr, "[GBRT] Savestate version mismatch for %s (got %u, expected %u)\n", path,
                 hdr.version, kVersion);
    std::fclose(f);
    return false;
  }
  // The size is compared first, which spares hashing the whole ROM when the sizes already differ.
  if (hdr.rom_size != ctx->rom_size ||
      hdr.rom_hash != gbrt_fnv1a64(ctx->rom, static_cast<size_t>(ctx->rom_size))) {
    return refuse("[GBRT] Savestate ROM mismatch for %s\n");
  }
  // Also refuses when the context has an external RAM size but no buffer, so the later copy into
  // eram has a destination whenever the size is not 0.
  if (hdr.eram_size != ctx->eram_size || (hdr.eram_size != 0 && !ctx->eram) ||
      hdr.wram_size != kWramSize || hdr.vram_size != kVramSize || hdr.oam_size != kOamSize ||
      hdr.hram_size != kHramSize || hdr.io_size != kIoSize) {
    return refuse("[GBRT] Savestate memory layout mismatch for %s\n");
  }
  // Equal sizes also mean that a controller block is present exactly when the context has a
  // controller. The copy into ctx->ppu relies on that and tests only one side.
  if (hdr.ppu_size != context_ppu_size(ctx)) return refuse("[GBRT] Savestate PPU layout mismatch for %s\n");
  // A sound blob is either absent or the unit's own record; any other size is
  // not something this format writes, and is never allocated as stored.
  const uint32_t apu_record_size = static_cast<uint32_t>(gb_audio_state_size());
  if (hdr.apu_size != 0 && hdr.apu_size != apu_record_size) {
    return refuse_data("sound block of " + std::to_string(hdr.apu_size) + " bytes, expected " +
                       std::to_string(apu_record_size));
  }

  // The header fixes the file's size: a shorter file is cut inside a section,
  // a longer one holds something this format never writes. Either is told
  // before anything is read.
  const Section sections[] = {
      {"the core block", sizeof(GBSaveStateCore)}, {"external RAM", hdr.eram_size}, {"work RAM", kWramSize},
      {"VRAM", kVramSize}, {"OAM", kOamSize}, {"high RAM", kHramSize}, {"the I/O registers", kIoSize},
      {"the LCD controller block", hdr.ppu_size}, {"the sound block", hdr.apu_size},
  };
  // Runs through the offsets of the section ends. Without external RAM, controller and sound
  // blocks the sum is 56 + 1256 + 32768 + 16384 + 160 + 127 + 129 = 50880. A file of 50000 bytes
  // passes the end of work RAM at 34080 but not that of VRAM at 50464, so VRAM is named.
  uint64_t expected_size = sizeof hdr;
  const char* cut_in = nullptr;
  for (const Section& section : sections) {
    // The first section that does not fit keeps its name, and sections of size 0 are passed over
    // so that an absent block is not blamed.
    if (!cut_in && section.size && file_size < expected_size + section.size) cut_in = section.name;
    expected_size += section.size;
  }
  if (cut_in) return refuse_data(std::string("file ends inside ") + cut_in);
  if (file_size > expected_size) {
    const uint64_t extra = file_size - expected_size;
    return refuse_data(std::to_string(extra) + (extra == 1 ? " byte" : " bytes") + " after the last section");
  }

  // False when just one of the two sides has a sound block. The rest of the state still loads in
  // that case. It is true when both are absent, so later uses must also test the pointers.
  bool apu_matches = hdr.apu_size == context_apu_size(ctx);
  if (!apu_matches) {
    std::fprintf(stderr, "[GBRT] Savestate APU layout differs for %s; keeping current audio state\n",
                 path);
  }

  // Holds the first problem found, and empty means none so far. Each later step runs only while it
  // is empty, so contents that were not fully read are not examined.
  std::string refusal;
  GBSaveStateCore core;
  if (!gbrt_read_exact(f, &core, sizeof core)) refusal = "file ends inside the core block";
  // The indexes follow the table above, where entry 0 is the core block just read. Reading in
  // another order would put bytes into the wrong buffers, as the file carries no markers.
  auto eram = read_section(f, sections[1], &refusal);
  auto wram = read_section(f, sections[2], &refusal);
  auto vram = read_section(f, sections[3], &refusal);
  auto oam = read_section(f, sections[4], &refusal);
  auto hram = read_section(f, sections[5], &refusal);
  auto io = read_section(f, sections[6], &refusal);
  auto ppu = read_section(f, sections[7], &refusal);
  auto apu = read_section(f, sections[8], &refusal);
  // The earlier test used the size found at opening. This one looks at the stream itself and so
  // also notices a file that has grown since.
  if (refusal.empty() && std::fgetc(f) != EOF) refusal = "data after the last section";
  std::fclose(f);
  // Tells refuse_data that there is nothing left to close.
  f = nullptr;
  if (refusal.empty()) refusal = core_refusal(ctx, core);
  // A block that will not be applied is not checked, so its contents cannot refuse an otherwise
  // good state.
  if (refusal.empty() && apu_matches && apu) {
    if (const char* why = sound_block_refusal(apu.get())) refusal = why;
  }
  if (refusal.empty() && ppu) {
    const char* why = nullptr;
    // The validator supplies the reason through its second argument. The fixed text stands in when
    // it gives none.
    if (!ppu_validate_state(reinterpret_cast<const PPUState*>(ppu.get()), &why)) refusal = why ? why : "LCD block";
  }
  if (!refusal.empty()) return refuse_data(refusal);
  // Filled by foreign_save_id, and read only inside the branch where that call returned true.
  char own_id[64];
  if (foreign_save_id(ctx, core, own_id)) {
    // Both ids pass through gbrt_printable because the one from the file is known only to end
    // within its field, not to hold plain characters.
    std::fprintf(stderr, "[GBRT] Savestate %s belongs to another game: it was saved as '%s', this game is '%s'\n",
                 path, gbrt_printable(core.save_id).c_str(), gbrt_printable(own_id).c_str());
    return false;
  }

  // The live id and configuration are set aside now, since apply_core replaces both and
  // keep_host_setup needs the old values.
  char live_save_id[64];
  std::memcpy(live_save_id, ctx->save_id, sizeof live_save_id);
  const GBConfig live_config = ctx->config;

  // The first write to the live machine. Everything that can refuse the file has been passed, and
  // no path below returns false.
  if (hdr.eram_size) std::memcpy(ctx->eram, eram.get(), hdr.eram_size);
  std::memcpy(ctx->wram, wram.get(), kWramSize);
  std::memcpy(ctx->vram, vram.get(), kVramSize);
  // Decoded tiles must not survive a VRAM replacement, nor what the
  // widescreen learned of the level before.
  ppu_native_invalidate_all(ctx);
  ppu_widescreen_forget(ctx);
  std::memcpy(ctx->oam, oam.get(), kOamSize);
  std::memcpy(ctx->hram, hram.get(), kHramSize);
  std::memcpy(ctx->io, io.get(), kIoSize);
  if (ctx->ppu) {
    // The file's pointer field is of no use here, so the live buffer is held across the copy.
    // Losing it would leak the buffer and leave the controller without one.
    uint32_t* live_buffer = ctx->ppu->ws_buffer;
    std::memcpy(ctx->ppu, ppu.get(), sizeof(PPUState));
    ctx->ppu->ws_buffer = live_buffer;
    // The controller's state has just been replaced underneath it, so lines cached from the
    // previous state must not be used.
    ppu_invalidate_line_cache(ctx);
    if (ctx->ppu->ws_enabled && !live_buffer) {
      // Switched on through the renderer so that it makes its buffer.
      ctx->ppu->ws_enabled = 0;
      ppu_set_widescreen_enabled(ctx->ppu, true);
    }
  }
  // When the layouts differ, the unit keeps the state it had before the load. Testing ctx->apu
  // covers the case where both sides have no sound.
  if (apu_matches && ctx->apu) gb_audio_load_state(ctx->apu, apu.get(), hdr.apu_size);
  // Order matters from here on: the file's core goes in first, then the host's own settings go
  // back over it, and the refresh after that sees the restored clock fields.
  apply_core(ctx, core);
  keep_host_setup(ctx, live_save_id, live_config);
  gbrt_ppu_lag_refresh(ctx);

  gbrt_audio_restart(ctx);
  std::printf("[GBRT] Loaded state from %s\n", path);
  return true;
}

namespace {

// Writes the JSON summary; any failed write makes the result false.
class JsonWriter {
 public:
  // The file is borrowed: the writer neither flushes nor closes it, which is left to the caller.
  explicit JsonWriter(FILE* f) : f_(f) {}
  bool ok() const { return ok_; }

  // Once a write has failed, ok_ stays false and the short circuit skips later output, so callers
  // can write the whole document and test ok() once at the end.
  void text(const char* s) { ok_ = ok_ && std::fputs(s, f_) >= 0; }
  // The cast is there because uint64_t is not unsigned long long on every platform, while %llu
  // requires exactly that type.
  void number(uint64_t v) { ok_ = ok_ && std::fprintf(f_, "%llu", static_cast<unsigned long long>(v)) >= 0; }
  // The separator goes before a key, so no trailing comma can arise and fields may be added
  // anywhere. It serves the outermost object only: nested objects are written as text with their
  // own commas. Names are not escaped and must be plain.
  void key(const char* name) {
    text(first_ ? "\n  \"" : ",\n  \"");
    first_ = false;
    text(name);
    text("\": ");
  }
  void field(const char* name, uint64_t v) { key(name); number(v); }
  // A null pointer gives n zeros instead of a shorter array, so the length a reader sees depends
  // on n alone.
  void bytes(const char* name, const uint8_t* data, size_t n) {
    key(name);
    text("[");
    for (size_t i = 0; i < n; ++i) {
      if (i) text(", ");
      number(data ? data[i] : 0);
    }
    text("]");
  }
  // A string value; identifiers and digests only hold plain characters, but
  // anything else is escaped so that the file stays valid JSON.
  void string(const char* s, size_t max) {
    text("\"");
    // Stops at the terminator or at max, whichever comes first, so a fixed-size field filled to
    // its last byte is not read past its end.
    for (size_t i = 0; i < max && s[i]; ++i) {
      // Without the cast a byte of 0x80 or more could be negative where char is signed, and would
      // then be taken for a control character below.
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        char esc[3] = {'\\', static_cast<char>(c), 0};
        text(esc);
      } else if (c < 0x20) {
        ok_ = ok_ && std::fprintf(f_, "\\u%04x", c) >= 0;
      } else {
        char one[2] = {static_cast<char>(c), 0};
        text(one);
      }
    }
    text("\"");
  }

 private:
  FILE* f_;
  bool ok_ = true;
  bool first_ = true;
};

// Zero and unknown numbers both give "none". The results are plain literals, so the caller writes
// them between quotes without escaping.
const char* outcome_name(uint32_t outcome) {
  switch (outcome) {
    case 1: return "committed";
    case 2: return "aborted";
    case 3: return "validation_failed";
    case 4: return "commit_failed";
    default: return "none";
  }
}

}  // namespace

// Asks for less than saving a state does: missing memory blocks or a missing controller are
// written as zeros or as an empty array. It writes straight to the path, so an existing file is
// truncated as soon as it is opened.
bool gb_context_write_state_json(GBContext* ctx, const char* path) {
  if (!ctx || !path || !*path) return false;
  // Brings the controller up to the clock first, so that ly and ppu_mode belong to the cycle count
  // written beside them.
  gb_sync(ctx);
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  JsonWriter w(f);
  const PPUState* ppu = ctx->ppu;
  // Built from the four separate flag fields and not from ctx->f. With flag_z and flag_c set the
  // result is 0x80 | 0x10 = 0x90, written as 144.
  uint64_t packed_f = (ctx->flag_z ? 0x80u : 0) | (ctx->flag_n ? 0x40u : 0) |
                      (ctx->flag_h ? 0x20u : 0) | (ctx->flag_c ? 0x10u : 0);
  w.text("{");
  w.field("a", ctx->a);
  w.field("f", packed_f);
  w.field("b", ctx->b);
  w.field("c", ctx->c);
  w.field("d", ctx->d);
  w.field("e", ctx->e);
  w.field("h", ctx->h);
  w.field("l", ctx->l);
  w.field("sp", ctx->sp);
  w.field("pc", ctx->pc);
  w.field("cycles", ctx->cycles);
  w.field("total_cycles", ctx->total_cycles);
  w.field("completed_frames", ctx->completed_frames);
  w.field("ly", ppu ? ppu->ly : 0);
  w.field("ppu_mode", ppu ? ppu->mode : 0);

  const GBRtcState& r = ctx->rtc;
  w.key("rtc");
  w.text("{\"seconds\": "); w.number(r.s);
  w.text(", \"minutes\": "); w.number(r.m);
  w.text(", \"hours\": "); w.number(r.h);
  w.text(", \"day_low\": "); w.number(r.dl);
  w.text(", \"day_high\": "); w.number(r.dh);
  w.text(", \"cycle_remainder\": "); w.number(r.last_time);
  w.text(", \"active\": "); w.text(r.active ? "true" : "false");
  w.text("}");

  // FF80 to FF90 with both ends included makes 17 bytes. They appear again at the start of the
  // next array.
  w.bytes("hram_ff80_ff90", ctx->hram, 17);
  w.bytes("hram_ff80_fffe", ctx->hram, 127);
  w.bytes("wram_bank_0_c000_cfff", ctx->wram, 4096);
  // This is bank 1 whatever wram_bank selects at the moment, so it can differ from what the
  // program sees at D000. The null test comes first because adding an offset to a null pointer is
  // not allowed.
  w.bytes("wram_bank_1_d000_dfff", ctx->wram ? ctx->wram + 4096 : nullptr, 4096);
  // At most 256 bytes and fewer when the cartridge has less: a size of 128 gives 128 entries.
  // Without a buffer the count is 0, which gives an empty array where the fields above would show
  // zeros.
  w.bytes("eram_a000_a0ff", ctx->eram, ctx->eram ? static_cast<size_t>(ctx->eram_size < 256 ? ctx->eram_size : 256) : 0);

  const GBHostConfiguration& hc = ctx->config.host_configuration;
  w.key("host_configuration");
  w.text("{\"present\": "); w.text(hc.present ? "true" : "false");
  w.text(", \"applied\": "); w.text(hc.applied ? "true" : "false");
  w.text(", \"enabled\": "); w.text(hc.enabled ? "true" : "false");
  w.text(", \"policy_id\": "); w.string(hc.present ? hc.policy_id : "", sizeof hc.policy_id);
  w.text(", \"sha256\": "); w.string(hc.present ? hc.sha256 : "", sizeof hc.sha256);
  w.text("}");

  w.key("semantic_transaction");
  w.text("{\"sequence\": "); w.number(ctx->semantic_sequence);
  w.text(", \"outcome\": \""); w.text(outcome_name(ctx->semantic_outcome));
  w.text("\", \"dirty_ranges\": [");
  // The counter may run beyond the 16 entries listed here: a count of 20 writes the first 16, and
  // the output does not say that more were counted.
  unsigned count = ctx->semantic_dirty_count < 16 ? ctx->semantic_dirty_count : 16;
  for (unsigned i = 0; i < count; ++i) {
    const GBSemanticDirtyRange& d = ctx->semantic_dirty_ranges[i];
    w.text(i ? ", {\"space\": " : "{\"space\": "); w.number(d.space);
    w.text(", \"bank\": "); w.number(d.bank);
    w.text(", \"address\": "); w.number(d.address);
    w.text(", \"width\": "); w.number(d.width);
    w.text("}");
  }
  w.text("]}");
  w.field("dispatch_fallbacks", ctx->dispatch_fallbacks);
  w.text("\n}\n");

  // The explicit flush pushes buffered output to the system, so that an error such as a full disk
  // is noticed here, while the file is still open.
  if (!w.ok() || std::fflush(f) != 0 || std::ferror(f)) {
    if (std::fclose(f) == 0) std::remove(path);
    return false;
  }
  // Closing can fail as well, so its result decides the return value.
  return std::fclose(f) == 0;
}
