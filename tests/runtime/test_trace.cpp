// Diagnostic traces: the frame window of the PPU trace, the line formats, the
// entry trace and the instruction limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

#include "persist_fixtures.h"
#include "runtime/gbrt_commit.h"

namespace {

// The flush puts buffered output into the file before it is read back, and the rewind starts the
// read at byte 0. Reading to the end leaves the stream positioned there, so a caller that reuses
// the file must empty it and rewind it first.
std::string file_text(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// Restores the process-wide trace window after a test changes it.
struct TraceWindow {
  // The member initialisers copy both limits when the object is built, so it must be declared
  // before the test changes them. The destructor puts them back even when a failed ASSERT leaves
  // the test early.
  uint64_t start = gbrt_ppu_trace_start_frame, end = gbrt_ppu_trace_end_frame;
  ~TraceWindow() {
    gbrt_ppu_trace_start_frame = start;
    gbrt_ppu_trace_end_frame = end;
  }
};

// The text is split at its first dash. Without a dash, one number serves as both limits. A side
// that is empty, not wholly digits or too large for 64 bits becomes 0: "1-2-3" gives start 1 and
// end 0, because "2-3" is no number, and 18446744073709551616 (2^64) gives 0 while one less is
// still accepted.
TEST(TraceConfiguration, FrameRangeText) {
  struct Case {
    const char* text;
    uint64_t start, end;
  };
  const Case cases[] = {
      {"3-5", 3, 5},  {"3", 3, 3},   {"3-", 3, 0},   {"-2", 0, 2},   {"0-2", 0, 2},
      {"", 0, 0},     {"abc", 0, 0}, {"4-x", 4, 0},  {"x-7", 0, 7},  {"12a", 0, 0},
      {"+3", 0, 0},   {"1-2-3", 1, 0}, {"18446744073709551616", 0, 0},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from 99 makes a parse that leaves an output untouched fail, even where the expected
    // value is 0.
    uint64_t start = 99, end = 99;
    gbrt_parse_trace_frames(c.text, &start, &end);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
  }
  uint64_t start = 99, end = 99;
  gbrt_parse_trace_frames(nullptr, &start, &end);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 0u);
}

// A line carries the number of completed frames plus one, so the six passes log as frames 1 to 6.
// With both limits 0 each of them is written. With "3-" the limits are 3 and 0, and nothing is: an
// end of 0 means no limit only while the start is 0 too.
TEST(TraceConfiguration, FrameWindowSelectsFrames) {
  TraceWindow keep;
  struct Case {
    const char* text;  // null: variable unset
    std::vector<uint64_t> frames;
  };
  const Case cases[] = {
      {"3", {3}}, {"3-5", {3, 4, 5}}, {"3-", {}}, {"-2", {1, 2}}, {"0-2", {1, 2}},
      {nullptr, {1, 2, 3, 4, 5, 6}},
  };
  GBConfig cfg{};
  GBContext* ctx = gb_context_create(&cfg);
  ASSERT_NE(ctx, nullptr);
  FILE* trace = std::tmpfile();
  ASSERT_NE(trace, nullptr);
  ctx->ppu_trace_file = trace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    // Clearing both limits keeps the window of the case before from leaking into the unset case,
    // which parses nothing.
    gbrt_ppu_trace_start_frame = gbrt_ppu_trace_end_frame = 0;
    if (c.text) gbrt_parse_trace_frames(c.text, &gbrt_ppu_trace_start_frame, &gbrt_ppu_trace_end_frame);
    // Truncating does not move the stream's position. Without the rewind the next write would land
    // at the old offset and leave a gap of zero bytes in front of it.
    ASSERT_EQ(ftruncate(fileno(trace), 0), 0);
    std::rewind(trace);
    for (uint64_t completed = 0; completed < 6; ++completed) {
      ctx->completed_frames = completed;
      gbrt_log_ppu_register_write(ctx, 0xFF42, 1, 2, 0, 0);
    }
    std::string text = file_text(trace);
    std::string expected;
    for (uint64_t f : c.frames) {
      expected += "[PPU-WRITE] frame=" + std::to_string(f) +
                  " cyc=" + std::to_string(ctx->frame_cycles) + " ly=0 mode=0 addr=FF42 old=01 new=02\n";
    }
    EXPECT_EQ(text, expected);
    std::fseek(trace, 0, SEEK_END);
  }
  // The stream belongs to the test. Detaching it first means gb_context_destroy cannot reach a
  // stream that is already closed.
  ctx->ppu_trace_file = nullptr;
  std::fclose(trace);
  gb_context_destroy(ctx);
}

// The variables are read once per process, at the first context creation,
// so this runs in a fresh process of its own.
TEST(TraceConfigurationDeathTest, EnvironmentOpensTheTraceWithItsWindow) {
  // The threadsafe style runs the test binary again for the child, which gives the fresh process
  // this test needs. The child repeats the body up to the death statement, so it also makes a
  // temporary folder of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder dir;
  std::string path = dir.file("ppu.log");
  EXPECT_EXIT(
      {
        setenv("GBRT_PPU_TRACE", path.c_str(), 1);
        setenv("GBRT_PPU_TRACE_FRAMES", "2-3", 1);
        GBContext* ctx = gb_context_create(nullptr);
        for (uint64_t completed = 0; completed < 5; ++completed) {
          // Completed counts 0 to 4 log as frames 1 to 5, and the window 2-3 lets exactly two
          // lines through.
          ctx->completed_frames = completed;
          gbrt_log_ppu_register_write(ctx, 0xFF40, 0x91, 0x11, 0, 1);
        }
        gb_context_destroy(ctx);
        auto bytes = persist_read_file(path);
        std::string text(bytes.begin(), bytes.end());
        bool frames_2_and_3 = text.find("frame=2 ") != std::string::npos &&
                              text.find("frame=3 ") != std::string::npos &&
                              std::count(text.begin(), text.end(), '\n') == 2;
        dir.~TempFolder();  // exit() skips the destructor
        std::exit(frames_2_and_3 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "\\[GBRT\\] Tracing PPU state to .*ppu.log \\(frames 2-3\\)");
}

TEST(TraceLines, PpuTraceFormats) {
  TraceWindow keep;
  // With both limits 0 there is no window, so frame 42 is logged.
  gbrt_ppu_trace_start_frame = gbrt_ppu_trace_end_frame = 0;
  GBConfig cfg{};
  GBContext* ctx = gb_context_create(&cfg);
  ASSERT_NE(ctx, nullptr);
  FILE* trace = std::tmpfile();
  ctx->ppu_trace_file = trace;
  // 41 completed frames make the current one frame=42 in each line.
  ctx->completed_frames = 41;
  ctx->frame_cycles = 1234;
  ctx->pc = 0xC123;  // outside ROM: bank 0
  // Trace calls that are not passed a line or mode take them from these registers: 0x45 prints as
  // ly=69, and the low two bits of 0x87 as mode=3. The calls that are passed a line print ly=7
  // instead, which tells the two sources apart.
  ctx->io[0x44] = 0x45;
  ctx->io[0x41] = 0x87;
  ctx->io[0x0F] = 0xE2;
  ctx->io[GB_IO_IE] = 0x1F;
  ctx->ppu->stat_mode = 3;
  ctx->ppu->irq_mode = 2;
  ctx->ppu->transfer_length = 174;
  ctx->ppu->hblank_length = 202;
  ctx->ppu->sprite_count = 10;
  // Each OAM byte holds its own index, so a sprite's fields show where they were read: sprite 39
  // starts at byte 156, which prints as y=9C.
  for (int i = 0; i < 160; ++i) ctx->oam[i] = static_cast<uint8_t>(i);

  gbrt_log_ppu_scanline(ctx, 7, 3, 0x91, 0x83, 1, 2, 3, 4, 0xE4, 0xD2, 0x1B, 5, 1);
  gbrt_log_stat_irq_check(ctx, "draw->hblank", 7, 0, 0xC8, 1, 8, 1, 0, 1);
  gbrt_log_stat_irq_request(ctx, "draw->hblank", 7, 0, 0xC8, 1, 0xE0, 0xE2);
  // The pc and sp printed here are the ones passed in, C200 and DFF0, not the context's pc of
  // C123.
  gbrt_log_interrupt_service(ctx, "vblank", 0x40, 0xE1, 0x01, 0x01, 0xC200, 0xDFF0);
  gbrt_log_vram_write(ctx, 0x9800, 0x7F, false, "mode-blocked");
  gbrt_log_oam_write(ctx, 0xFE00, 0x10, true, "cpu");
  // A null reason prints as a dash.
  gbrt_log_oam_snapshot(ctx, nullptr);
  std::string text = file_text(trace);
  const char* expected_head =
      "[PPU-LINE] frame=42 cyc=1234 ly=7 mode=3 visible_mode=3 irq_mode=2 mode3_dots=174 "
      "hblank_dots=202 sprites=10 lcdc=91 stat=83 scx=1 scy=2 wx=3 wy=4 bgp=E4 obp0=D2 obp1=1B "
      "window_line=5 window_triggered=1\n"
      "[STAT-CHECK] frame=42 cyc=1234 pc=C123 bank=0 ly=7 mode=0 stat=C8 if=E2 ie=1F "
      "reason=draw->hblank state=1 enable=8 active=1 prev=0 line=1\n"
      "[STAT-REQ] frame=42 cyc=1234 pc=C123 bank=0 ly=7 mode=0 stat=C8 reason=draw->hblank active=1 "
      "if_before=E0 if_after=E2\n"
      "[IRQ-SVC] frame=42 cyc=1234 pc=C200 bank=0 sp=DFF0 vec=0040 name=vblank bit=01 if_before=E1 "
      "ie=01\n"
      "[VRAM-WRITE] frame=42 cyc=1234 pc=C123 bank=0 ly=69 mode=3 addr=9800 val=7F accepted=0 "
      "reason=mode-blocked\n"
      "[OAM-WRITE] frame=42 cyc=1234 pc=C123 bank=0 ly=69 mode=3 addr=FE00 val=10 accepted=1 reason=cpu\n"
      "[OAM-SNAPSHOT] frame=42 cyc=1234 pc=C123 bank=0 ly=69 mode=3 reason=-\n"
      "[OAM] frame=42 idx=00 y=00 x=01 tile=02 flags=03\n";
  ASSERT_GE(text.size(), std::strlen(expected_head));
  EXPECT_EQ(text.substr(0, std::strlen(expected_head)), expected_head);
  EXPECT_NE(text.find("[OAM] frame=42 idx=39 y=9C x=9D tile=9E flags=9F\n"), std::string::npos);
  // Seven calls write one line each, and the snapshot adds one line for each of the 40 sprites.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7 + 40);

  // Without a PPUState the line repeats the passed mode and shows zeros.
  std::rewind(trace);
  ASSERT_EQ(ftruncate(fileno(trace), 0), 0);
  PPUState* ppu = ctx->ppu;
  // The pointer is taken away for this one call and put back straight after, so that the context
  // is destroyed with its PPUState in place.
  ctx->ppu = nullptr;
  gbrt_log_ppu_scanline(ctx, 7, 2, 0x91, 0x83, 1, 2, 3, 4, 0xE4, 0xD2, 0x1B, 5, 1);
  ctx->ppu = ppu;
  EXPECT_NE(file_text(trace).find("mode=2 visible_mode=2 irq_mode=2 mode3_dots=0 hblank_dots=0 sprites=0 "),
            std::string::npos);

  ctx->ppu_trace_file = nullptr;
  std::fclose(trace);
  gb_context_destroy(ctx);
}

// A line is the bank in decimal, a colon and the address as four lower-case hex digits. Bank 257
// shows that the bank is not cut to a byte.
TEST(TraceLines, EntryTraceLine) {
  GBConfig cfg{};
  GBContext* ctx = gb_context_create(&cfg);
  ASSERT_NE(ctx, nullptr);
  FILE* trace = std::tmpfile();
  ctx->entry_trace_file = trace;
  gbrt_log_trace(ctx, 3, 0x4ABC);  // switched off: nothing
  ctx->entry_trace_enabled = 1;
  gbrt_log_trace(ctx, 3, 0x4ABC);
  gbrt_log_trace(ctx, 0, 0x0150);
  gbrt_log_trace(ctx, 257, 0xFF80);
  EXPECT_EQ(file_text(trace), "3:4abc\n0:0150\n257:ff80\n");
  ctx->entry_trace_file = nullptr;
  ctx->entry_trace_enabled = 0;
  std::fclose(trace);
  gb_context_destroy(ctx);
}

// The path is a process-wide setting that is read when a context is created. Clearing it right
// after the creation keeps later tests from opening the file, while this context goes on writing
// to the one it has. No enable flag is set here: opening the file switches the trace on.
TEST(TraceLines, EntryTraceFileIsOpenedForLaterContexts) {
  TempFolder dir;
  std::string path = dir.file("entry.log");
  gbrt_set_trace_file(path.c_str());
  GBConfig cfg{};
  testing::internal::CaptureStderr();
  GBContext* ctx = gb_context_create(&cfg);
  std::string err = testing::internal::GetCapturedStderr();
  gbrt_set_trace_file(nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(err.find("[GBRT] Tracing entry points to " + path + "\n"), std::string::npos) << err;
  gbrt_log_trace(ctx, 1, 0x4000);
  // The context is destroyed before the file is read, so that the buffered line has reached it.
  gb_context_destroy(ctx);
  auto bytes = persist_read_file(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "1:4000\n");
}

TEST(PerformanceCounters, ReportShowsZerosAfterReset) {
  GBConfig cfg{};
  GBContext* ctx = gb_context_create(&cfg);
  ASSERT_NE(ctx, nullptr);
  // Non-zero values make sure that the zeros in the report come from the reset. The expected text
  // starts with available=0, so the test fits only a build that reports the counters as
  // unavailable.
  ctx->tick_commits = 5;
  ctx->audio_samples = 9;
  gbrt_reset_performance_counters(ctx);
  testing::internal::CaptureStderr();
  gbrt_report_performance_counters(ctx);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[PERF-COUNTERS] available=0 tick_commits=0 tick_cycles=0 generated_safepoints=0 "
            "direct_transitions=0 indirect_dispatches=0 generic_reads=0 specialized_reads=0 "
            "generic_writes=0 specialized_writes=0 interpreter_fallbacks=0 ppu_tick_calls=0 "
            "ppu_dots=0 ppu_draw_dots=0 ppu_rendered_pixels=0 ppu_stable_spans=0 "
            "ppu_stable_span_dots=0 audio_samples=0\n");
  EXPECT_FALSE(gbrt_performance_counters_available());
  gb_context_destroy(ctx);
}

// The callback returns, so the exit with code 0 has to come from the runtime itself.
void report_count_and_continue() {
  std::fprintf(stderr, "callback at %llu\n", static_cast<unsigned long long>(gbrt_instruction_count));
}

TEST(InstructionLimitDeathTest, TickEndsTheProcessAtTheLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 5000 ticks go well past the limit of 1000. If the limit were missed, the child would leave
  // with code 3 and the match would fail.
  EXPECT_EXIT(
      {
        GBConfig cfg{};
        GBContext* ctx = gb_context_create(&cfg);
        gbrt_instruction_count = 0;
        gbrt_instruction_limit = 1000;
        gbrt_instruction_limit_callback = report_count_and_continue;
        for (int i = 0; i < 5000; ++i) gb_tick(ctx, 4);
        std::fprintf(stderr, "still running\n");
        std::exit(3);
      },
      testing::ExitedWithCode(0), "callback at 1000\n");
}

}  // namespace

namespace {

// The interpreter checks before it counts: a limit already reached ends the
// process before the next instruction runs.
TEST(InstructionLimitDeathTest, InterpreterEndsTheProcessOnceTheLimitIsReached) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The count already equals the limit on entry. The pattern is anchored at both ends, so the
  // limit message and the callback's line must be the whole error output, in that order, and the
  // count of 100 shows that no instruction was counted.
  EXPECT_EXIT(
      {
        GBContext* ctx = gb_context_create(nullptr);
        auto rom = persist_make_rom(0x00, 0, "LIMIT");
        gb_context_load_rom(ctx, rom.data(), rom.size());
        gb_context_reset(ctx, true);
        gbrt_instruction_count = 100;
        gbrt_instruction_limit = 100;
        gbrt_instruction_limit_callback = report_count_and_continue;
        gb_interpret(ctx, 0x0100);
        std::fprintf(stderr, "still running\n");
        std::exit(3);
      },
      testing::ExitedWithCode(0), "^\\[LIMIT\\] Reached instruction limit 100\ncallback at 100\n$");
}

}  // namespace
