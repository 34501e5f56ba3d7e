// The runtime's public header: the machine context, its configuration, the
// platform callbacks and every operation of the runtime core.
//
// GBContext is a plain record that generated code, the host and the tool
// interfaces read and write directly, so its fields are a shared contract.
// Field order and widths are fixed; records marked as formats are stored byte
// for byte in save-state files and carry static_asserts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "extensions/gbrt_host_configuration.h"
#include "runtime/gbrt_exact.h"

struct GBContext;
struct PPUState;
struct GBAudioState;
struct GBDataMod;
struct GBPortState;
struct PPUNativeContext;
struct PPUWidescreenContext;

// ---------------------------------------------------------------------------
// Configuration (256 bytes, little-endian, saved in save states)

struct GBConfig {
  uint32_t model;                  // 0 DMG, 1 CGB
  uint8_t cgb_compatibility_mode;  // CGB running a DMG cartridge (model 1 only)
  uint8_t preferred_model;         // host copies it into model before creation
  uint8_t reserved_6;              // module default 1; nothing reads it
  uint8_t pad_7;
  uint8_t audio_enabled;           // create the sound unit
  uint8_t serial_enabled;          // internal-clock transfers complete alone
  uint8_t pad_10[2];
  uint32_t reserved_12;            // module default 100; nothing reads it
  uint8_t rtc_fixed_time;          // use rtc_fixed_seconds instead of the wall clock
  uint8_t pad_17[7];
  uint64_t rtc_fixed_seconds;
  uint8_t rtc_ignore_load;         // never load a stored clock record
  uint8_t reserved_33;             // host sets 0; nothing reads it
  uint8_t pad_34[2];
  GBHostConfiguration host_configuration;  // the applied record
};

static_assert(sizeof(GBConfig) == 256, "GBConfig is a save-state format");
static_assert(offsetof(GBConfig, cgb_compatibility_mode) == 4);
static_assert(offsetof(GBConfig, preferred_model) == 5);
static_assert(offsetof(GBConfig, reserved_6) == 6);
static_assert(offsetof(GBConfig, audio_enabled) == 8);
static_assert(offsetof(GBConfig, serial_enabled) == 9);
static_assert(offsetof(GBConfig, reserved_12) == 12);
static_assert(offsetof(GBConfig, rtc_fixed_time) == 16);
static_assert(offsetof(GBConfig, rtc_fixed_seconds) == 24);
static_assert(offsetof(GBConfig, rtc_ignore_load) == 32);
static_assert(offsetof(GBConfig, reserved_33) == 33);
static_assert(offsetof(GBConfig, host_configuration) == 36);

// ---------------------------------------------------------------------------
// Platform callbacks: eight slots through which the core reaches the host.
// A null slot means the service is not available.

struct GBPlatformCallbacks {
  void (*reserved0)(void);
  void (*audio_sample)(GBContext* ctx, int16_t left, int16_t right);
  void (*reserved2)(void);
  void (*serial_byte_sent)(GBContext* ctx, uint8_t value);
  bool (*load_battery_ram)(GBContext* ctx, const char* save_id, uint8_t* data, size_t size);
  bool (*save_battery_ram)(GBContext* ctx, const char* save_id, const uint8_t* data, size_t size);
  bool (*load_rtc)(GBContext* ctx, const char* save_id, uint8_t* data, size_t size);
  bool (*save_rtc)(GBContext* ctx, const char* save_id, const uint8_t* data, size_t size);
};

static_assert(sizeof(GBPlatformCallbacks) == 8 * sizeof(void*));

// ---------------------------------------------------------------------------
// Parts of the context

struct GBDmaState {
  uint8_t active;
  uint8_t start_pending;       // an FF46 write is waiting out its start delay
  uint8_t source_high;         // page of the pending transfer
  uint8_t active_source_high;  // page of the running transfer
  uint8_t progress;            // next OAM index 0-160
  uint8_t reserved_5;
  uint16_t cycles_remaining;   // 640 at start
  uint8_t start_delay;         // 5 at the write
  uint8_t reserved_9;
};
static_assert(sizeof(GBDmaState) == 10);
static_assert(offsetof(GBDmaState, cycles_remaining) == 6);
static_assert(offsetof(GBDmaState, start_delay) == 8);

struct GBHdmaState {
  uint16_t source;
  uint16_t dest;               // bit 15 set once a transfer was programmed
  uint8_t blocks_remaining;
  uint8_t active;              // a general transfer runs or an HBlank block is copied
  uint8_t hblank_mode;
};
static_assert(offsetof(GBHdmaState, blocks_remaining) == 4);

struct GBRtcState {
  uint8_t s, m, h, dl, dh;     // live registers
  uint8_t latched_s, latched_m, latched_h, latched_dl, latched_dh;
  uint8_t latch_state;         // 1 after a 00 write to the latch register
  uint8_t reserved[5];
  uint64_t last_time;          // cycles toward the next clock second (< 0x400000)
  uint8_t active;              // the clock runs (DH bit 6 clear)
};
static_assert(offsetof(GBRtcState, latch_state) == 10);
static_assert(offsetof(GBRtcState, last_time) == 16);
static_assert(offsetof(GBRtcState, active) == 24);

struct GBSemanticDirtyRange {
  uint8_t space;
  uint16_t bank;
  uint16_t address;
  uint32_t width;
};

struct GBCoverageGap {
  uint8_t seen;
  uint8_t opcode;
  uint16_t bank;
  uint16_t pc;
};

// One interpreter-session record (saved byte for byte in save states).
struct GBInterpreterSessionRecord {
  uint8_t used;
  uint8_t reserved_1;
  uint16_t bank;
  uint16_t pc;
  uint8_t reserved_6[2];
  uint64_t sessions;
  uint64_t instructions;
  uint64_t cycles;
  uint64_t last_frame;
};
static_assert(sizeof(GBInterpreterSessionRecord) == 40, "session record is a save-state format");
static_assert(offsetof(GBInterpreterSessionRecord, bank) == 2);
static_assert(offsetof(GBInterpreterSessionRecord, pc) == 4);
static_assert(offsetof(GBInterpreterSessionRecord, sessions) == 8);
static_assert(offsetof(GBInterpreterSessionRecord, last_frame) == 32);

struct GBDispatchFallbackRecord {
  uint8_t used;
  uint32_t reason;  // GBDispatchFallbackReason
  uint16_t bank;
  uint16_t pc;
  uint16_t candidates;
  uint64_t calls;
  uint64_t instructions;
  uint64_t cycles;
  uint64_t first_frame;
  uint64_t last_frame;
};

enum GBDispatchFallbackReason : uint32_t {
  GB_FALLBACK_ADDRESS_NOT_COMPILED = 1,
  GB_FALLBACK_BANK_NOT_COMPILED = 2,
  GB_FALLBACK_PAGE_NOT_COMPILED = 3,
  GB_FALLBACK_WRITABLE_HRAM = 4,
};

// ---------------------------------------------------------------------------
// The machine context

struct GBContext {
  // Processor. The byte order lets BC, DE and HL be read as little-endian
  // pairs; `f` only stages the flags for PUSH AF / POP AF.
  union { struct { uint8_t f, a; }; uint16_t af; };
  union { struct { uint8_t c, b; }; uint16_t bc; };
  union { struct { uint8_t e, d; }; uint16_t de; };
  union { struct { uint8_t l, h; }; uint16_t hl; };
  uint16_t sp, pc;
  uint8_t flag_z, flag_n, flag_h, flag_c;
  uint8_t ime, ime_pending;    // adjacent: DI clears both with one store
  uint8_t halted, stopped;     // adjacent: cleared together
  uint8_t stop_mode_active;
  uint8_t halt_bug;
  uint8_t single_step;
  uint8_t cgb_double_speed;
  uint8_t cgb_system_cycle_remainder;

  GBDmaState dma;
  GBHdmaState hdma;
  uint16_t hdma_stall_cycles;  // cycles HBlank DMA still charges to the CPU
  uint8_t stall_in_progress;

  // Banks
  uint16_t rom_bank;
  uint8_t ram_bank;
  uint8_t wram_bank;           // 1-7
  uint8_t vram_bank;           // 0-1

  // Configuration and identity
  GBConfig config;
  char save_id[64];
  uint8_t persistence_rejected;

  // Framework interface fields
  uint64_t semantic_sequence;
  uint32_t semantic_outcome;
  uint8_t semantic_dirty_count;
  GBSemanticDirtyRange semantic_dirty_ranges[16];
  GBPortState* port_state;
  GBHostConfigurationService host_configuration_service;
  const char* host_configuration_path;

  // Mapper
  uint8_t mbc_type;            // header byte 0x147
  uint8_t ram_enabled;
  uint8_t mbc_mode;
  uint8_t rom_bank_lower;
  uint8_t rom_bank_upper;
  uint8_t mbc1_multicart;
  uint8_t rtc_mode;
  uint8_t rtc_reg;

  // Time
  uint32_t cycles;             // single-speed T-cycles since creation (wraps)
  uint64_t total_cycles;
  uint32_t frame_cycles;
  uint32_t last_sync_cycles;   // `cycles` value the LCD controller has reached
  uint32_t ppu_horizon;        // cycles past last_sync_cycles the controller may lag (not saved; 0 forces a catch-up)
  // Cycles past last_sync_cycles LCD register reads still show what a catch-up
  // would (ppu_dots_until_register_change, kept for the reads; not saved).
  // Whatever changes the controller's state zeroes it; 0 looks again.
  uint32_t lcd_read_room;
  // Cycles past last_sync_cycles the controller only waits, with no event
  // (ppu_cycles_until_next_event, kept for the LCD register writes; not saved).
  // Catch-ups, LCD switches, resets and loaded states zero it; 0 looks again.
  uint32_t lcd_wait_room;
  // How far past quiet_start the quiet budget could reach but for the timer's
  // next input edge (not saved; 0 when that edge is not what ends it, and in
  // double speed): a commit reaching an edge inside it only counts TIMA up
  // and moves the budget on to the edge after; no overflow lies inside.
  uint32_t quiet_edge_room;
  // The counters-only commit's whole test in one compare (not saved): a commit
  // bringing `cycles` to a value less than fast_span past fast_base passes it
  // (inside quiet_fast and ppu_horizon, no interrupt due), and while fast_span
  // is not 0 nothing is stopped, single-stepped or held by OAM DMA. 0 forces
  // the full test. Whatever may lower quiet_fast or ppu_horizon, move
  // last_sync_cycles, set IF, IE, IME or EI's pending flag, stop the run or
  // start a transfer zeroes fast_span (gbrt_quiet_reset, I/O and IE writes,
  // EI, RETI, ...).
  uint32_t fast_base;
  uint32_t fast_span;
  // The picture's caches (not saved). ppu_vram_epoch names the VRAM contents
  // for the line cache: any changed VRAM or palette byte zeroes it, and 0
  // lets nothing cached be reused. ppu_drawn_lines marks lines drawn into frame_rgb555
  // since the last conversion to frame_argb; with ppu_argb_current 0 the
  // next conversion takes every line. ppu_palette_id names the palette
  // memory contents the same way (a stored byte that changes zeroes it), and
  // ppu_tile_data_name and ppu_map_row_names the parts of VRAM a line reads:
  // the tile data of both banks, and each map row of 32 cells with its
  // attributes (the 9800 map's rows, then the 9C00 map's).
  // ppu_rows_held marks the lines whose frame-buffer row still holds what the
  // line cache named by ppu_line_cache_id drew; any other writer of a row
  // clears its bit.
  uint64_t ppu_vram_epoch;
  uint64_t ppu_palette_id;
  uint64_t ppu_tile_data_name;
  uint64_t ppu_map_row_names[64];
  uint64_t ppu_line_cache_id;
  uint64_t ppu_rows_held[3];
  uint64_t ppu_drawn_lines[3];
  // Advanced at every write to the tile maps and whenever decoded tiles are
  // dropped, in every renderer mode (ppu_native_vram_map_generation_of).
  uint32_t ppu_map_generation;
  // The name of the record of what frame_argb was converted from that the
  // last conversion kept (0: none); see convert_drawn_lines.
  uint64_t ppu_argb_name;
  uint8_t ppu_argb_current;
  // Counters-only cycle commits (not saved). A commit that keeps `cycles` -
  // quiet_start below quiet_budget (and inside ppu_horizon, with no EI, due
  // interrupt, finished frame or spent run budget) moves only the counters,
  // the divider and the extras in quiet_extras. 0 forces the full commit;
  // whatever changes the state the budget was worked out from zeroes it.
  uint32_t quiet_start;
  uint32_t quiet_budget;
  // The inline commits of generated code (not saved): one that keeps
  // `cycles` - quiet_start below quiet_fast, inside ppu_horizon and finds no
  // interrupt due moves only the counters, the divider and the extras. At
  // most quiet_budget and the run budget; 0 (the slow commit) with EI
  // waiting, a stopped or single-stepped run, a finished frame, DMA or debug
  // switches.
  uint32_t quiet_fast;
  uint32_t run_budget;
  uint32_t run_budget_start;
  uint8_t frame_done;
  uint8_t lcd_off;
  uint8_t quiet_extras;        // what else a counters-only commit moves: LCD-off counters, clock, double speed
  uint32_t lcd_off_span_start_cycles;
  uint32_t lcd_off_span_start_frame_cycles;
  uint32_t frame_lcd_off_cycles;
  uint32_t frame_lcd_transitions;
  uint32_t frame_lcd_spans_ended;
  uint32_t last_span_cycles;
  uint32_t reserved_lcd;
  uint64_t total_lcd_off_cycles;
  uint64_t lcd_transitions;
  uint64_t span_index;
  uint16_t div_counter;        // 16-bit divider; DIV is its high byte
  uint8_t tima_reload;         // TIMA overflow/reload state machine
  // The sound unit's pending batch (not saved): total_cycles, the divider,
  // the half-cycle carry and the speed where it began (gbrt_audio_sync).
  uint64_t apu_batch_start;
  uint16_t apu_pending_div;
  uint8_t apu_pending_phase;
  uint8_t apu_pending_double_speed;
  uint8_t serial_active;
  uint8_t serial_fast;
  uint32_t serial_cycles_remaining;

  // Memories (owned)
  uint8_t* rom;
  uint64_t rom_size;
  GBDataMod* data_mod;
  uint8_t* eram;
  uint64_t eram_size;
  uint8_t* wram;               // 32 KiB
  uint8_t* vram;               // 16 KiB
  uint8_t* oam;                // 160
  uint8_t* hram;               // 127
  uint8_t* io;                 // 129: FF00-FF7F, then IE

  GBRtcState rtc;

  // Owned units
  PPUState* ppu;               // null if its allocation failed
  GBAudioState* apu;           // null unless sound is enabled
  PPUNativeContext* ppu_native; // the native renderer's drawing state, made on first use (not saved)
  PPUWidescreenContext* ppu_ws; // what the widescreen renderer learned of the level (not saved)
  void* reserved_ptr[2];
  uint8_t* joypad_override;    // {d-pad, buttons}, active low; null: host bytes
  uint8_t last_joypad;

  // Dispatch-fallback and interpreter statistics
  uint8_t fallback_this_step;
  uint16_t last_fallback_bank;
  uint16_t last_fallback_pc;
  uint32_t frame_fallbacks;
  uint64_t dispatch_fallbacks;
  uint16_t frame_first_fallback_bank;
  uint16_t frame_first_fallback_pc;
  uint16_t frame_last_fallback_bank;
  uint16_t frame_last_fallback_pc;
  uint64_t interpreter_sessions;
  uint64_t interpreter_instructions;
  uint64_t interpreter_cycles;
  uint64_t frame_interpreter_instructions;
  uint64_t frame_interpreter_cycles;
  GBCoverageGap coverage_gap;
  GBInterpreterSessionRecord session_top[16];
  GBDispatchFallbackRecord fallback_table[256];
  uint16_t fallback_table_count;
  uint64_t fallback_table_overflow;
  uint64_t completed_frames;

  // Performance counters (nothing increments them in this build)
  uint64_t tick_commits;
  uint64_t tick_cycles;
  uint64_t generated_safepoints;
  uint64_t direct_transitions;
  uint64_t indirect_dispatches;
  uint64_t generic_reads;
  uint64_t specialized_reads;
  uint64_t generic_writes;
  uint64_t specialized_writes;
  uint64_t interpreter_fallbacks;
  uint64_t ppu_tick_calls;
  uint64_t ppu_dots;
  uint64_t ppu_draw_dots;
  uint64_t ppu_rendered_pixels;
  uint64_t ppu_stable_spans;
  uint64_t ppu_stable_span_dots;
  uint64_t audio_samples;
  uint64_t reserved_perf;

  // Platform and traces
  GBPlatformCallbacks callbacks;
  FILE* entry_trace_file;
  uint8_t entry_trace_enabled;
  FILE* ppu_trace_file;
};

// Save-state core block fields stored straight from the processor block.
static_assert(offsetof(GBContext, f) == 0 && offsetof(GBContext, h) == 7);
static_assert(offsetof(GBContext, sp) == 8 && offsetof(GBContext, pc) == 10);
static_assert(offsetof(GBContext, flag_z) == 12 && offsetof(GBContext, ime) == 16);
static_assert(offsetof(GBContext, cgb_double_speed) == 23);
static_assert(offsetof(GBContext, cgb_system_cycle_remainder) == 24);
static_assert(offsetof(GBContext, ime_pending) == offsetof(GBContext, ime) + 1);
static_assert(offsetof(GBContext, stopped) == offsetof(GBContext, halted) + 1);
static_assert(offsetof(GBContext, halted) % 2 == 0 && offsetof(GBContext, ime) % 2 == 0);

// I/O array index of IE (FFFF).
enum { GB_IO_IE = 128 };

extern "C" {

// Joypad bytes published by the host (active low: d-pad bit 0 right, 1 left,
// 2 up, 3 down; buttons bit 0 A, 1 B, 2 Select, 3 Start). Initially 0xFF.
extern uint8_t g_joypad_dpad;
extern uint8_t g_joypad_buttons;

// ---------------------------------------------------------------------------
// Context, configuration, reset, cartridge

GBContext* gb_context_create(const GBConfig* config);
void gb_context_destroy(GBContext* ctx);
void gb_context_reset(GBContext* ctx, bool post_boot);
// 1 on success; 0 when the image copy could not be allocated (the previous
// image is then kept) or when the cartridge's external RAM could not be.
int gb_context_load_rom(GBContext* ctx, const uint8_t* data, size_t size);
void gb_context_set_save_id(GBContext* ctx, const char* id);
void gb_context_get_save_id(GBContext* ctx, char out[64]);
void gb_set_platform_callbacks(GBContext* ctx, const GBPlatformCallbacks* callbacks);
void gb_context_set_host_configuration_service(GBContext* ctx,
                                               const GBHostConfigurationService* service,
                                               const char* path);
void gb_audio_callback(GBContext* ctx, int16_t left, int16_t right);
uint32_t* gb_get_framebuffer(GBContext* ctx);
bool gb_frame_complete(GBContext* ctx);

// ---------------------------------------------------------------------------
// Memory bus and mappers

int gbrt_read8_impl(GBContext* ctx, uint16_t address, bool oam_bug_check);
void gbrt_write8_impl(GBContext* ctx, uint16_t address, uint8_t value, bool oam_bug_check);
uint8_t gb_read8(GBContext* ctx, uint16_t address);
void gb_write8(GBContext* ctx, uint16_t address, uint8_t value);
uint16_t gb_read16(GBContext* ctx, uint16_t address);
void gb_write16(GBContext* ctx, uint16_t address, uint16_t value);
uint16_t gb_resolve_rom_bank(GBContext* ctx, uint16_t address);
int gb_direct_read_dma_source(GBContext* ctx, uint16_t address);
// gb_read8 of an LCD register (FF40-FF4B), without the memory map's tests.
uint8_t gbrt_lcd_read8(GBContext* ctx, uint16_t address);

// DMG OAM corruption for an access to FE00-FEFF.
void gbrt_trigger_oam_bug_read(GBContext* ctx, uint16_t address);
void gbrt_trigger_oam_bug_write(GBContext* ctx, uint16_t address);

// ---------------------------------------------------------------------------
// Cycle commit, timers, DMA, serial, clock (gb_tick and the inline commits:
// runtime/gbrt_commit.h)

// Catches the LCD controller up to now.
void gb_sync(GBContext* ctx);
// Looks for the LCD controller's next event again (after its state was replaced).
void gbrt_ppu_lag_refresh(GBContext* ctx);
uint32_t gb_add_cycles(GBContext* ctx, uint32_t cycles);
void gb_timer_tick(GBContext* ctx, int cycles);
// Lazy sound stepping: the sound unit catches up with every cycle since the
// last catch-up (before every sound register access, DIV write, speed switch,
// state save and write of a gate byte, at the end of each frame and of each
// run) and a new batch begins.
void gbrt_audio_sync(GBContext* ctx);
// A new batch from now, the cycles before it left out.
void gbrt_audio_restart(GBContext* ctx);
// Processor cycles the sound unit has not been stepped through yet.
uint64_t gbrt_audio_pending_cycles(const GBContext* ctx);
// An HBlank: the next block of an HBlank HDMA. Most HBlanks have none to
// copy, so that test is made inline.
void gbrt_hdma_hblank_block(GBContext* ctx);
inline void gbrt_hdma_hblank(GBContext* ctx) {
  if (ctx->hdma.hblank_mode) gbrt_hdma_hblank_block(ctx);
}
void gbrt_note_lcd_transition(GBContext* ctx, bool lcd_on, uint8_t old_lcdc, uint8_t new_lcdc,
                              uint8_t ly, int mode);
uint32_t gbrt_cycles_until_next_event(GBContext* ctx);
bool gbrt_fast_forward_visible_ly_wait(GBContext* ctx, uint8_t target_ly, uint32_t loop_cycles,
                                       uint32_t extra_cycles);

// ---------------------------------------------------------------------------
// Extension hooks the core calls (data-mod overlay, port modules)

int gbrt_data_mod_read_rom(GBContext* ctx, uint64_t offset, bool original);
void gbrt_data_mod_unload(GBContext* ctx);
// Whether the overlay replaces any image byte in [offset, offset + length):
// generated code compiled from those bytes must not run while it does.
bool gbrt_data_mod_overlaps(const GBContext* ctx, uint64_t offset, uint64_t length);
extern "C" void gbrt_port_detach(GBContext* ctx);

// ---------------------------------------------------------------------------
// Battery RAM and clock persistence

void gb_context_try_load_battery_ram(GBContext* ctx);
void gb_context_try_load_rtc(GBContext* ctx);
bool gb_context_save_ram(GBContext* ctx);
bool gb_context_save_battery_snapshot(GBContext* ctx, const uint8_t* data, size_t size);

// ---------------------------------------------------------------------------
// Diagnostic traces and debug switches (process-wide)

extern bool gbrt_trace_enabled;
extern uint64_t gbrt_instruction_limit;
extern uint64_t gbrt_instruction_count;
extern void (*gbrt_instruction_limit_callback)(void);
extern bool gbrt_test_breakpoint_enabled;
extern bool gbrt_benchmark_fast_tick_enabled;
extern bool gbrt_dispatch_fallback_tracking_enabled;
extern bool gbrt_log_lcd_transitions;
extern bool gbrt_visibility_estimator_enabled;
extern bool gbrt_rgb_framebuffer_enabled;

// Trace configuration, read once per process at the first context creation.
extern char* gbrt_ppu_trace_filename;
extern uint64_t gbrt_ppu_trace_start_frame;
extern uint64_t gbrt_ppu_trace_end_frame;
extern char* gbrt_trace_filename;

void gbrt_set_trace_file(const char* path);
void gbrt_log_trace(GBContext* ctx, uint16_t bank, uint16_t pc);
void gbrt_log_ppu_scanline(GBContext* ctx, uint8_t ly, int mode, uint8_t lcdc, uint8_t stat,
                           uint8_t scx, uint8_t scy, uint8_t wx, uint8_t wy, uint8_t bgp,
                           uint8_t obp0, uint8_t obp1, uint8_t window_line,
                           uint8_t window_triggered);
void gbrt_log_ppu_register_write(GBContext* ctx, uint16_t address, uint8_t old_value,
                                 uint8_t new_value, uint8_t ly, int mode);
void gbrt_log_oam_snapshot(GBContext* ctx, const char* reason);
void gbrt_log_stat_irq_check(GBContext* ctx, const char* reason, uint8_t ly, int mode,
                             uint8_t stat, uint8_t state, uint8_t enable, uint8_t active,
                             uint8_t previous, uint8_t line);
void gbrt_log_stat_irq_request(GBContext* ctx, const char* reason, uint8_t ly, int mode,
                               uint8_t stat, uint8_t active, uint8_t if_before, uint8_t if_after);
void gbrt_log_interrupt_service(GBContext* ctx, const char* name, uint16_t vector,
                                uint8_t if_before, uint8_t ie, uint8_t bit, uint16_t pc,
                                uint16_t sp);
void gbrt_log_vram_write(GBContext* ctx, uint16_t address, uint8_t value, bool accepted,
                         const char* reason);
void gbrt_log_oam_write(GBContext* ctx, uint16_t address, uint8_t value, bool accepted,
                        const char* reason);
bool gbrt_performance_counters_available(void);
void gbrt_reset_performance_counters(GBContext* ctx);
void gbrt_report_performance_counters(GBContext* ctx);

}  // extern "C"

// Whether a line for the frame in progress belongs in the PPU trace file:
// the frame window of the trace configuration (frames counted from 1).
inline bool gbrt_ppu_trace_frame_selected(const GBContext* ctx) {
  if (!ctx || !ctx->ppu_trace_file) return false;
  uint64_t frame = ctx->completed_frames + 1;
  uint64_t start = gbrt_ppu_trace_start_frame, end = gbrt_ppu_trace_end_frame;
  if (start == 0) return end == 0 || frame <= end;
  return frame >= start && frame <= end;
}

// ---------------------------------------------------------------------------
// Interrupts, run loop, instruction operations, executors, interpreter
// (declarations added by their owner below)

extern "C" {

// Interrupts, HALT/STOP and the run loop.
// Runs until n cycles have passed or the frame completes (n = 0: frame only).
uint32_t gb_run_cycles(GBContext* ctx, uint32_t n);
uint32_t gb_run_frame(GBContext* ctx);
uint32_t gb_step(GBContext* ctx);
// Exactly one instruction or one idle tick; mode 1 forces the interpreter.
uint32_t gb_debug_step(GBContext* ctx, int mode);
void gb_handle_interrupts(GBContext* ctx);
void gb_reset_frame(GBContext* ctx);
void gb_halt(GBContext* ctx);
void gbrt_execute_halt(GBContext* ctx, uint16_t next_pc, uint32_t cycles);
void gb_stop(GBContext* ctx);
// How far one idle HALT tick may go without stepping over an LCD event.
uint32_t gbrt_halt_idle_span(const GBContext* ctx);

// 8-bit ALU on A and the flag-setting helpers.
void gb_add8(GBContext* ctx, uint8_t v);
void gb_adc8(GBContext* ctx, uint8_t v);
void gb_sub8(GBContext* ctx, uint8_t v);
void gb_sbc8(GBContext* ctx, uint8_t v);
void gb_and8(GBContext* ctx, uint8_t v);
void gb_or8(GBContext* ctx, uint8_t v);
void gb_xor8(GBContext* ctx, uint8_t v);
void gb_cp8(GBContext* ctx, uint8_t v);
uint8_t gb_inc8(GBContext* ctx, uint8_t v);
uint8_t gb_dec8(GBContext* ctx, uint8_t v);
void gb_add16(GBContext* ctx, uint16_t v);
uint16_t gb_add_sp(GBContext* ctx, int8_t e);      // returns the old SP
uint16_t gb_ld_hl_sp_n(GBContext* ctx, int8_t e);  // returns SP
void gb_daa(GBContext* ctx);
uint8_t gb_rlc(GBContext* ctx, uint8_t v);
uint8_t gb_rrc(GBContext* ctx, uint8_t v);
uint8_t gb_rl(GBContext* ctx, uint8_t v);
uint8_t gb_rr(GBContext* ctx, uint8_t v);
uint8_t gb_sla(GBContext* ctx, uint8_t v);
uint8_t gb_sra(GBContext* ctx, uint8_t v);
uint8_t gb_srl(GBContext* ctx, uint8_t v);
uint8_t gb_swap(GBContext* ctx, uint8_t v);
void gb_bit(GBContext* ctx, int bit, uint8_t v);
void gb_rlca(GBContext* ctx);
void gb_rrca(GBContext* ctx);
void gb_rla(GBContext* ctx);
void gb_rra(GBContext* ctx);

// Timed operations: every bus access lands on the cycle the processor makes it.
void gbrt_timed_jump(GBContext* ctx, uint16_t target, uint32_t cycles);
void gbrt_timed_inc16(GBContext* ctx, uint16_t* reg);
void gbrt_timed_dec16(GBContext* ctx, uint16_t* reg);
uint16_t gbrt_timed_stack_read16(GBContext* ctx, uint32_t pre, bool set_pc);
uint16_t gbrt_timed_pop16(GBContext* ctx);
void gbrt_timed_ret(GBContext* ctx);
void gbrt_timed_ret_cc(GBContext* ctx);
void gbrt_timed_reti(GBContext* ctx);
void gbrt_timed_stack_write16(GBContext* ctx, uint16_t value, uint32_t pre, bool set_pc,
                              uint16_t new_pc);
void gbrt_timed_push16(GBContext* ctx, uint16_t value);
void gbrt_timed_call(GBContext* ctx, uint16_t target, uint16_t return_address);
void gbrt_timed_call_after_imm16(GBContext* ctx, uint16_t target, uint16_t return_address);
void gbrt_timed_rst(GBContext* ctx, uint16_t vector, uint16_t return_address);
uint8_t gbrt_timed_hl_read_auto(GBContext* ctx, int delta);
void gbrt_timed_hl_write_auto(GBContext* ctx, uint8_t value, int delta);
uint16_t gbrt_timed_add_sp(GBContext* ctx, uint16_t operand_address);
uint16_t gbrt_timed_ld_hl_sp_n(GBContext* ctx, uint16_t operand_address);
// RETI's interrupt-enable half: ime on at once, stop when one is already due.
void gbrt_set_ime_after_reti(GBContext* ctx);

// Untimed forms (no caller in the program).
uint16_t gb_pop16(GBContext* ctx);
void gb_ret(GBContext* ctx);
void gb_push16(GBContext* ctx, uint16_t value);
void gb_rst(GBContext* ctx, uint16_t vector);
void gbrt_jump_hl(GBContext* ctx);

// Executors for code in RAM, high RAM and the I/O page. Each returns true when
// it executed something (pc advanced, cycles committed).
bool gbrt_try_execute_hram_stub(GBContext* ctx, uint16_t pc);
bool gbrt_execute_oam_dma_wait_loop(GBContext* ctx, uint16_t pc, bool with_ldh, bool with_load);
bool gbrt_try_execute_ram_stub(GBContext* ctx, uint16_t pc);
bool gbrt_try_execute_highmem_stub(GBContext* ctx, uint16_t pc);

// Dispatch and the interpreter fallback. gb_dispatch and gb_dispatch_call
// have weak defaults in the runtime that the generated module replaces.
void gb_dispatch(GBContext* ctx, uint16_t pc);
void gb_dispatch_call(GBContext* ctx, uint16_t pc);
void gb_interpret(GBContext* ctx, uint16_t pc);
void gbrt_execute_dispatch_fallback(GBContext* ctx, uint16_t bank, uint16_t pc, uint32_t reason,
                                    uint16_t candidates);
void gbrt_note_dispatch_fallback(GBContext* ctx, uint16_t bank, uint16_t pc);
void gbrt_note_interpreter_session(GBContext* ctx, uint16_t bank, uint16_t pc,
                                   uint32_t instructions, uint32_t cycles);
void gbrt_note_unimplemented_interpreter_opcode(GBContext* ctx, uint16_t bank, uint16_t pc,
                                                uint8_t opcode);
const char* gbrt_dispatch_fallback_reason_name(uint32_t reason);

}  // extern "C"

// ---------------------------------------------------------------------------
// Save-state files (declarations added by their owner below)

// ---------------------------------------------------------------------------
// Persistence: battery RAM, the clock record, save-state files, traces
// (declarations of their owner)

// The clock file's whole content (40 bytes, little-endian).
struct GBRtcRecord {
  char magic[4];           // "CTRG"
  uint32_t version;        // 2 written; 1 and 2 accepted
  uint64_t saved_seconds;  // wall-clock Unix time at saving
  uint64_t last_time;      // cycles toward the next clock second
  uint8_t s, m, h, dl, dh;
  uint8_t latched_s, latched_m, latched_h;
  uint8_t latched_dl, latched_dh;
  uint8_t latch_state;
  uint8_t reserved[5];
};

// Save-state file: header, core block, then external RAM, WRAM, VRAM, OAM,
// high RAM, I/O, the LCD controller block and the sound blob.
struct GBSaveStateHeader {
  char magic[4];       // "GBSV"
  uint32_t version;    // 9
  uint64_t rom_hash;   // gbrt_fnv1a64 of the whole cartridge image
  uint32_t rom_size;
  uint32_t eram_size;  // 0 when none
  uint32_t wram_size;
  uint32_t vram_size;
  uint32_t oam_size;
  uint32_t hram_size;
  uint32_t io_size;
  uint32_t ppu_size;   // 0 when the context has no PPUState
  uint32_t apu_size;   // 0 without a sound unit
  uint32_t reserved;
};

// The context's saved fields, at fixed offsets; every other byte is 0.
struct GBSaveStateCore {
  uint8_t f, a, c, b, e, d, l, h;
  uint16_t sp, pc;
  uint8_t flag_z, flag_n, flag_h, flag_c;
  uint8_t ime, ime_pending, halted, stopped, stop_mode_active, halt_bug, single_step,
      cgb_double_speed;
  uint8_t cgb_system_cycle_remainder;
  uint8_t reserved_25[7];
  GBConfig config;
  char save_id[64];
  uint16_t rom_bank;
  uint8_t ram_bank, wram_bank, vram_bank, mbc_type, ram_enabled, mbc_mode, rom_bank_lower,
      rom_bank_upper;
  uint8_t mbc1_multicart, rtc_mode, rtc_reg, last_joypad;
  uint8_t fallback_this_step;
  uint8_t reserved_367;
  uint16_t last_fallback_bank;
  uint8_t coverage_gap_seen, coverage_gap_opcode;
  uint16_t coverage_gap_bank;
  uint16_t frame_first_fallback_bank;
  uint16_t frame_last_fallback_bank;
  uint16_t last_fallback_pc;
  uint16_t frame_first_fallback_pc;
  uint16_t frame_last_fallback_pc;
  uint16_t div_counter;
  uint8_t tima_reload;
  uint8_t reserved_387;
  uint8_t dma_active, dma_start_pending, dma_source_high, dma_active_source_high, dma_progress,
      reserved_393;
  uint16_t dma_cycles_remaining;
  uint8_t dma_start_delay, reserved_397;
  uint16_t hdma_source, hdma_dest;
  uint8_t hdma_blocks_remaining, hdma_active, hdma_hblank_mode, reserved_405;
  uint16_t hdma_stall_cycles;
  uint8_t stall_in_progress, reserved_409;
  uint8_t reserved_410[2];
  uint8_t serial_active, serial_fast, reserved_414[2];
  uint32_t serial_cycles_remaining;
  uint8_t reserved_420[4];
  uint8_t rtc_s, rtc_m, rtc_h, rtc_dl, rtc_dh;
  uint8_t rtc_latched_s, rtc_latched_m, rtc_latched_h, rtc_latched_dl, rtc_latched_dh;
  uint8_t rtc_latch_state;
  uint8_t reserved_435[5];
  uint64_t rtc_last_time;
  uint8_t rtc_active;
  uint8_t reserved_449[7];
  uint32_t cycles;
  uint8_t reserved_460[4];
  uint64_t total_cycles;
  uint32_t frame_cycles, last_sync_cycles, run_budget, run_budget_start;
  uint8_t frame_done, lcd_off, reserved_490[2];
  uint32_t lcd_off_span_start_cycles, lcd_off_span_start_frame_cycles, frame_lcd_off_cycles,
      frame_lcd_transitions, frame_lcd_spans_ended, last_span_cycles;
  uint8_t reserved_516[4];
  uint64_t total_lcd_off_cycles, lcd_transitions, span_index;
  uint32_t frame_fallbacks;
  uint8_t reserved_548[4];
  uint64_t dispatch_fallbacks;
  uint64_t interpreter_sessions, interpreter_instructions, interpreter_cycles,
      frame_interpreter_instructions, frame_interpreter_cycles;
  uint16_t coverage_gap_pc;
  uint8_t reserved_602[6];
  GBInterpreterSessionRecord session_top[16];
  uint64_t completed_frames;
};

extern "C" {

// Save states. Saving replaces the file only once the new one is complete on
// disk; a refused load leaves the context exactly as it was.
bool gb_context_save_state_file(GBContext* ctx, const char* path);
bool gb_context_load_state_file(GBContext* ctx, const char* path);
// True for size 0; false for a missing file or buffer; otherwise whether
// exactly `size` bytes were transferred.
bool gbrt_write_exact(FILE* file, const void* data, size_t size);
bool gbrt_read_exact(FILE* file, void* buffer, size_t size);
// A JSON summary of the machine for tools.
bool gb_context_write_state_json(GBContext* ctx, const char* path);

// Trace configuration: GBRT_PPU_TRACE and GBRT_PPU_TRACE_FRAMES, read once per
// process (the first call); the trace files are opened at context creation
// and closed at destruction.
void gbrt_read_trace_configuration(void);
// "a-b", "a" (that frame alone); empty or invalid parts read 0.
void gbrt_parse_trace_frames(const char* text, uint64_t* start, uint64_t* end);
void gbrt_open_trace_files(GBContext* ctx);
void gbrt_close_trace_files(GBContext* ctx);
}  // extern "C"
