// Stand-in for the diagnostic traces and debug switches until their own
// module lands: the switches exist with their defaults and every trace line
// is dropped. Delete this file when the real definitions arrive.
#include <cstdlib>
#include <cstring>

#include "runtime/gbrt.h"

// Supplies link-time defaults for the runtime's debug switches and logging hooks. Each symbol is
// weak, so a strong definition elsewhere in the link replaces it without affecting the others. The
// interpreter tests several of these globals as it runs, so a changed value counts from the next
// test. The logging hooks leave the context untouched.
__attribute__((weak)) bool gbrt_trace_enabled = false;
// Zero means no limit, and nothing is counted then. With 3, three instructions pass the check and
// the fourth check exits the process before its instruction runs.
__attribute__((weak)) uint64_t gbrt_instruction_limit = 0;
__attribute__((weak)) uint64_t gbrt_instruction_count = 0;
// Called just before std::exit(0) when the limit is reached; null skips the call.
__attribute__((weak)) void (*gbrt_instruction_limit_callback)(void) = nullptr;
__attribute__((weak)) bool gbrt_test_breakpoint_enabled = false;
__attribute__((weak)) bool gbrt_force_eager_audio = false;
__attribute__((weak)) bool gbrt_force_scalar_timer = false;
__attribute__((weak)) bool gbrt_benchmark_fast_tick_enabled = false;
// While false, a dispatch fallback goes straight to gb_interpret and leaves the fallback counters
// and table alone.
__attribute__((weak)) bool gbrt_dispatch_fallback_tracking_enabled = false;
__attribute__((weak)) bool gbrt_log_lcd_transitions = false;
__attribute__((weak)) bool gbrt_visibility_estimator_enabled = false;
__attribute__((weak)) bool gbrt_rgb_framebuffer_enabled = true;

__attribute__((weak)) char* gbrt_ppu_trace_filename = nullptr;
__attribute__((weak)) uint64_t gbrt_ppu_trace_start_frame = 0;
__attribute__((weak)) uint64_t gbrt_ppu_trace_end_frame = 0;
// Must be null or a malloc-family pointer, because gbrt_set_trace_file frees it.
__attribute__((weak)) char* gbrt_trace_filename = nullptr;

// Keeps its own copy, so the caller's string need not outlive the call; null clears the name.
__attribute__((weak)) void gbrt_set_trace_file(const char* path) {
  free(gbrt_trace_filename);
  gbrt_trace_filename = path ? strdup(path) : nullptr;
}
__attribute__((weak)) void gbrt_log_trace(GBContext*, uint16_t, uint16_t) {}
__attribute__((weak)) void gbrt_log_ppu_scanline(GBContext*, uint8_t, int, uint8_t, uint8_t, uint8_t, uint8_t,
                                                 uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
__attribute__((weak)) void gbrt_log_ppu_register_write(GBContext*, uint16_t, uint8_t, uint8_t, uint8_t, int) {}
__attribute__((weak)) void gbrt_log_oam_snapshot(GBContext*, const char*) {}
__attribute__((weak)) void gbrt_log_stat_irq_check(GBContext*, const char*, uint8_t, int, uint8_t, uint8_t, uint8_t,
                                                   uint8_t, uint8_t, uint8_t) {}
__attribute__((weak)) void gbrt_log_stat_irq_request(GBContext*, const char*, uint8_t, int, uint8_t, uint8_t,
                                                     uint8_t, uint8_t) {}
__attribute__((weak)) void gbrt_log_interrupt_service(GBContext*, const char*, uint16_t, uint8_t, uint8_t, uint8_t,
                                                      uint16_t, uint16_t) {}
__attribute__((weak)) void gbrt_log_vram_write(GBContext*, uint16_t, uint8_t, bool, const char*) {}
__attribute__((weak)) void gbrt_log_oam_write(GBContext*, uint16_t, uint8_t, bool, const char*) {}
__attribute__((weak)) bool gbrt_performance_counters_available(void) { return false; }
__attribute__((weak)) void gbrt_reset_performance_counters(GBContext*) {}
__attribute__((weak)) void gbrt_report_performance_counters(GBContext*) {}
