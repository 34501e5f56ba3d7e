// Differential runner: steps one context through the generated code and a
// second, identically prepared one through the interpreter, and compares
// their whole observable state after every step. Nothing in the program
// calls it; tools and tests do.
#pragma once
#include <cstddef>
#include <cstdint>

struct GBContext;

struct GBDiffOptions {
  uint64_t max_steps;
  uint64_t max_frames;
  uint64_t progress_every;
  bool compare_memory;
  bool log_fallback;
  bool fallback_is_mismatch;
  uint64_t inject_step;       // non-zero: flip bit 0 of the interpreter's A at that step
  const char* input_script;   // see gb_run_differential
  // With compare_memory off: compare the memories at every frame end instead
  // (long runs; a difference is then found up to a frame late).
  bool memory_at_frame_end;
};

struct GBDiffResult {
  bool matched;
  uint64_t steps;
  uint64_t frames;
  uint64_t mismatch_step;
  uint16_t pc;
  uint16_t bank;
  char message[256];
};
static_assert(sizeof(GBDiffResult) == 296);

struct GBDiffInputEntry {
  uint32_t kind;   // 1 cycle window, 0 frame window
  uint64_t start;
  uint64_t length;
  uint8_t dpad;    // active low
  uint8_t buttons; // active low
};
static_assert(sizeof(GBDiffInputEntry) == 32);

// Input script: comma-separated tokens start:letters:length, start optionally
// prefixed by C (cycles) or F (frames, the default); letters U D L R A B T
// (Select) S (Start). Returns true when both machines matched to the end.
bool gb_run_differential(GBContext* generated, GBContext* interpreter, const GBDiffOptions* options,
                         GBDiffResult* result);

// Input scripts for runs outside the differential runner (gbrun's own runs).
struct GBDiffInputScript;
// Null, with the reason in `message`, when the script does not parse.
GBDiffInputScript* gb_diff_input_script_create(const char* text, char* message, size_t size);
void gb_diff_input_script_destroy(GBDiffInputScript* script);
// Applies the joypad state the script gives after `frame` whole frames (and at
// the context's cycle count) through `state`, the context's joypad_override,
// as the differential runner does before each step.
void gb_diff_input_script_apply(GBDiffInputScript* script, uint64_t frame, GBContext* ctx, uint8_t state[2]);
// The joypad state {d-pad, buttons} the script gives after `frame` whole
// frames and at `total_cycles`, touching no machine.
void gb_diff_input_script_state(const GBDiffInputScript* script, uint64_t frame, uint64_t total_cycles,
                                uint8_t state[2]);
