// Exact paths. Each shortcut of the core, the LCD controller and the sound
// unit has a plain path that does the same work step by step; a switch sends
// the whole process down it, so that a test can hold the shortcut's results
// against it. All of them are declared, named and parsed here.
#pragma once
#include <cstddef>
#include <string>

struct GBExactPaths {
  // Sound: the unit stepped on every cycle commit instead of in batches
  // caught up at its register accesses.
  bool eager_audio;
  // Samples made one at a time, with every channel moved to each sample
  // point, instead of in runs between events.
  bool stepped_samples;
  // LCD controller caught up on every cycle commit instead of at the
  // moments something can tell.
  bool eager_ppu;
  // HALT and STOP idle in the short ticks of the plain run loop instead of
  // jumping to the next moment anything could wake the processor.
  bool short_halt;
  // Every memory access inside an instruction at its exact cycle, with the
  // commit split around it, even where the result cannot depend on that
  // cycle; generated code also commits every instruction on its own instead
  // of one commit per quiet straight-line run, and every commit goes through
  // gb_tick instead of the inline counters-only commit.
  bool split_ticks;
  // LCD controller steps and draws every dot on its own.
  bool dot_ppu;
  // LCD controller looks for each next event on its own instead of running
  // whole modes and lines at once.
  bool event_ppu;
  // LCD controller runs each line without sprites or window on its own
  // instead of a run of such lines, alike but for LY, in one step.
  bool line_by_line;
  // LCD catch-ups short of a line always take the general loop, not the
  // event steps and the step inside a transfer of their own.
  bool general_catch_up;
  // The timer counts one increment at a time instead of whole runs of them.
  bool scalar_timer;
  // Every timer input edge inside the quiet budget takes the full commit.
  bool edge_ticks;
  // Every cycle commit takes the full path.
  bool full_tick;
  // OAM DMA advances one 4-cycle step at a time instead of copying each
  // commit's bytes in one run.
  bool stepped_dma;
  // Interpreter sessions resolve their code banks afresh and search the
  // session and fallback tables from the start instead of using remembered
  // results.
  bool uncached_sessions;
  // Every line drawn and every frame converted to ARGB in full, instead of
  // reusing lines whose inputs have not changed.
  bool uncached_lines;
  // LCD register reads always catch the controller up first, even inside
  // the lag it is allowed, where nothing they show can differ; so do LCD
  // register writes made short of the controller's next event.
  bool synced_lcd_reads;
  // The LCD controller's catch-up horizon also ends at every STAT mode and
  // LY change, not only where something outside it but those registers
  // could tell.
  bool stat_horizon;
  // The catch-up horizon also ends at every transfer start (each reads the
  // camera from cartridge RAM), instead of the camera writes catching the
  // controller up.
  bool transfer_horizon;
  // Every catch-up works the horizon out afresh, instead of keeping the end
  // the last one found while nothing has moved it; so do writes of scroll X,
  // the window position and LCDC outside a transfer.
  bool fresh_horizon;
  // An I/O write leaves the catch-up horizon it dropped and the inline
  // commits' span to the next cycle commit, instead of working them out at
  // once.
  bool late_write_horizon;
  // Generated polling loops read the LCD register on every turn, instead of
  // committing the turns that can only read the same byte at once.
  bool polled_reads;
};

// The process's switches, all off by default.
extern GBExactPaths gbrt_exact;

struct GBExactSwitch {
  const char* name;  // as given to gbrun --exact-paths
  bool GBExactPaths::*on;
};
extern const GBExactSwitch gbrt_force_switches[];
extern const size_t gbrt_force_switch_count;

// Turns on in `paths` the switches named in `list` (names joined by commas,
// or "all"). An unknown or empty name changes nothing and is described in
// `error`.
bool gbrt_exact_enable(const char* list, GBExactPaths* paths, std::string* error);
// Every name, joined by commas.
std::string gbrt_exact_names();
