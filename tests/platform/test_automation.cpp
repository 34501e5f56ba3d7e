// Automation: which input scripts are accepted, when their entries press
// buttons, the joypad interrupt of scripted presses, recordings of the live
// joypad and their replay, and the dump lists and dump files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "input_events.h"
#include "platform/host_internal.h"
#include "runtime/gbrt.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they were written, so a test can compare the whole file exactly.
// A file that cannot be opened reads as an empty string, which then fails the caller's comparison.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds one-frame presses of A on consecutive frames: a count of 3 gives "0:A:1,1:A:1,2:A:1". The
// comma goes in front of each entry but the first, because a trailing comma would itself be
// refused as an empty token.
std::string repeated_tokens(int count) {
  std::string script;
  for (int i = 0; i < count; ++i) script += (i ? "," : "") + std::to_string(i) + ":A:1";
  return script;
}

// The script, the recorder, the key bindings and the frame counter are process-wide globals, so
// the fixture resets them around each test and gives each test its own scratch folder.
class AutomationTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/gbhost_auto_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    set_default_input_bindings();
    g_show_menu = false;
    g_frame_count = 0;
    gb_platform_set_input_script(nullptr);
  }
  void TearDown() override {
    gb_platform_set_input_script(nullptr);
    // The recorder is detached before the folder that may hold its file is deleted.
    gb_platform_set_input_record_file(nullptr);
    reset_presentation_state();
    // With an error code, a folder that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Installs the script and returns what was printed on standard error.
  static std::string install(const std::string& script, int* result) {
    // googletest allows one capture per stream at a time, so a caller must not be capturing either
    // stream when it calls this. Standard output is captured just to keep it out of the test log.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    *result = gb_platform_set_input_script(script.c_str());
    testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
  }
};

}  // namespace

TEST_F(AutomationTest, ScriptsAcceptedAndRejected) {
  struct Case {
    // The script and message are owned strings because many messages, and the two long scripts,
    // are built at run time.
    std::string script;
    int entries;  // -1: rejected
    std::string message;
  };
  // An empty piece between commas has its own message, while a piece of blanks is trimmed first
  // and then reported as the quoted token ''.
  const std::string empty = "[AUTO] Invalid input script: empty token\n";
  const auto token = [](const std::string& t) { return "[AUTO] Invalid input token '" + t + "'\n"; };
  // The limits are tested from both sides. Start 18446744073709551614 with length 1 ends at 2^64 -
  // 1 and fits, while one later would end at 2^64. A pulse of 99 in a period of 100 leaves a gap
  // of 1, while a pulse of 100 leaves none. In a list, the message names the entry that failed,
  // not the whole script.
  const Case cases[] = {
      {"120:A:2", 1, ""},
      {"F120:A:2,f120:A:2,C1000:R:70224,c5:UDLRABST:1", 4, ""},
      {" F 120 : A : 2 ", 1, ""},
      {"P0-1000/100:B:10", 1, ""},
      {"p 0 - 1000 / 100 :B:99", 1, ""},
      {"1:AAAAAAAAAAAAAAA:1", 1, ""},  // 15 letters, repeats allowed
      {"18446744073709551614:A:1", 1, ""},
      {"", -1, empty},
      {",120:A:2", -1, empty},
      {"120:A:2,", -1, empty},
      {"120:A:2,,130:B:2", -1, empty},
      {"120:a:2", -1, token("120:a:2")},
      {"1:AAAAAAAAAAAAAAAA:1", -1, token("1:AAAAAAAAAAAAAAAA:1")},
      {"120:A:0", -1, token("120:A:0")},
      {"120:A", -1, token("120:A")},
      {"120", -1, token("120")},
      {"   ", -1, token("")},
      {"120::2", -1, token("120::2")},
      {":A:2", -1, token(":A:2")},
      {"F:A:2", -1, token("F:A:2")},
      {"X120:A:2", -1, token("X120:A:2")},
      {"+120:A:2", -1, token("+120:A:2")},
      {"-1:A:2", -1, token("-1:A:2")},
      {"0x10:A:2", -1, token("0x10:A:2")},
      {"1 2:A:2", -1, token("1 2:A:2")},
      {"120:A:+2", -1, token("120:A:+2")},
      {"120:A:2:3", -1, token("120:A:2:3")},
      {"18446744073709551616:A:1", -1, token("18446744073709551616:A:1")},
      {"18446744073709551615:A:1", -1, token("18446744073709551615:A:1")},  // the window would pass 2^64
      {"P0-1000/100:B:100", -1, token("P0-1000/100:B:100")},                // the pulse fills the period
      {"P10-5/100:B:1", -1, token("P10-5/100:B:1")},                        // ends before it starts
      {"P0-1000:B:1", -1, token("P0-1000:B:1")},
      {"P0/100-1000:B:1", -1, token("P0/100-1000:B:1")},
      {"P0-10-20/100:B:1", -1, token("P0-10-20/100:B:1")},
      {"P0-10/20/30:B:1", -1, token("P0-10/20/30:B:1")},
      {"P-10/100:B:1", -1, token("P-10/100:B:1")},
      {"P0-18446744073709551615/100:B:1", -1, token("P0-18446744073709551615/100:B:1")},
      {"1:A:1,2:a:1", -1, token("2:a:1")},
      {repeated_tokens(2048), 2048, ""},
      {repeated_tokens(2049), -1, "[AUTO] Invalid input script: exceeds 2048 entries\n"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 60 characters because the scripts with 2048 and 2049 entries would swamp
    // a failure message.
    SCOPED_TRACE(c.script.substr(0, 60));
    // A rejected script also drops the one installed before it.
    gb_platform_set_input_script("1:A:1");
    // Starts at a value that means neither accepted (1) nor refused (0).
    int result = -1;
    const std::string err = install(c.script, &result);
    EXPECT_EQ(result, c.entries >= 0 ? 1 : 0);
    // After a refusal the count must be 0 and not 1, which shows that "1:A:1" did not survive.
    EXPECT_EQ(g_script_count, c.entries >= 0 ? c.entries : 0);
    EXPECT_EQ(err, c.message);
  }
}

// Windows include their start and exclude their end: "120:A:2" holds frames 120 and 121, and
// "C1000:A:70224" holds cycles 1000 to 71223. Plain and F entries follow the frame counter, C and
// P entries the cycle counter. In "P0-1000/100:A:10" the end value still starts a pulse, so the
// last one covers cycles 1000 to 1009.
TEST_F(AutomationTest, EntriesPressDuringTheirWindows) {
  struct Case {
    const char* script;
    uint32_t frame;
    uint64_t cycle;
    bool pressed;
  };
  const Case cases[] = {
      {"120:A:2", 119, 0, false},
      {"120:A:2", 120, 0, true},
      {"F120:A:2", 121, 0, true},
      {"120:A:2", 122, 0, false},
      {"C1000:A:70224", 0, 999, false},
      {"C1000:A:70224", 0, 1000, true},
      {"C1000:A:70224", 0, 71223, true},
      {"C1000:A:70224", 0, 71224, false},
      {"P0-1000/100:A:10", 0, 0, true},
      {"P0-1000/100:A:10", 0, 9, true},
      {"P0-1000/100:A:10", 0, 10, false},
      {"P0-1000/100:A:10", 0, 105, true},
      {"P0-1000/100:A:10", 0, 1009, true},
      {"P0-1000/100:A:10", 0, 1010, false},
      {"P0-1000/100:A:10", 0, 1100, false},  // no pulse starts after the end
      {"P50-1000/100:A:10", 0, 20, false},
  };
  FakeMachine m;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.script << " frame " << c.frame << " cycle " << c.cycle);
    int result = 0;
    install(c.script, &result);
    ASSERT_EQ(result, 1);
    // Both clocks are set for each case, so a value left by the case before cannot decide the
    // outcome.
    g_frame_count = c.frame;
    m.ctx.total_cycles = c.cycle;
    apply_input_script(&m.ctx);
    // The joypad bytes are active low: a pressed button clears its bit. A is bit 0, so A alone
    // gives 0xFE and no press gives 0xFF.
    EXPECT_EQ(g_joypad_buttons, c.pressed ? 0xFE : 0xFF);
  }
}

TEST_F(AutomationTest, OverlappingEntriesAndLiveInputAddUp) {
  int result = 0;
  // At frame 13 the first two windows overlap (frames 10 to 14 and 12 to 16), and the third runs
  // on cycles, so all three entries are active together.
  install("10:R:5,12:UA:5,C0:T:1000", &result);
  ASSERT_EQ(result, 1);
  FakeMachine m;
  g_frame_count = 13;
  apply_input_script(&m.ctx);
  // Right is bit 0 and up is bit 2, so 0xFF loses 0x01 and 0x04 and becomes 0xFA. A and Select sit
  // on the same bit positions in the button byte.
  EXPECT_EQ(g_joypad_dpad, 0xFA);     // right and up
  EXPECT_EQ(g_joypad_buttons, 0xFA);  // A and Select
  // A live press adds to the script, and the script never releases it.
  handle_runtime_event(key_event(SDL_SCANCODE_X, true), nullptr);  // B
  // B is bit 1, so 0xFA becomes 0xF8. The key event updates the combined state by itself, without
  // another script step.
  EXPECT_EQ(g_joypad_buttons, 0xF8);
  // Frame 100 and cycle 5000 lie past all three windows, so what stays pressed is the live B:
  // 0xFD.
  g_frame_count = 100;
  m.ctx.total_cycles = 5000;
  apply_input_script(&m.ctx);
  EXPECT_EQ(g_joypad_dpad, 0xFF);
  EXPECT_EQ(g_joypad_buttons, 0xFD);
  // The live key state is global, so the key is released before the next test.
  handle_runtime_event(key_event(SDL_SCANCODE_X, false), nullptr);
}

TEST_F(AutomationTest, ScriptedPressesWakeAHaltedGame) {
  struct Case {
    const char* name;
    // The select bits of P1 are active low: 0x10 leaves bit 5 clear and selects the buttons, 0x20
    // leaves bit 4 clear and selects the d-pad. A press raises the interrupt when its group is
    // selected and it was not already held.
    uint8_t p1;
    const char* script;
    bool held_live;  // A held on the keyboard before the script step
    bool interrupt;
  };
  const Case cases[] = {
      {"A with the buttons selected", 0x10, "C0:A:100", false, true},
      {"A with only the d-pad selected", 0x20, "C0:A:100", false, false},
      {"up with the d-pad selected", 0x20, "C0:U:100", false, true},
      {"A already held live", 0x10, "C0:A:100", true, false},
      {"B while A is held live", 0x10, "C0:B:100", true, true},
      {"no active entry", 0x00, "C500:A:100", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_default_input_bindings();
    update_effective_joypad_state();
    int result = 0;
    install(c.script, &result);
    FakeMachine m;
    // The key event gets no context, so an interrupt found on this machine can come only from the
    // script step.
    if (c.held_live) handle_runtime_event(key_event(SDL_SCANCODE_Z, true), nullptr);
    m.io[0] = c.p1;
    m.ctx.halted = 1;
    apply_input_script(&m.ctx);
    // Bit 4 of the interrupt flag register at 0xFF0F is the joypad request. The halt must end
    // exactly when that request is raised.
    EXPECT_EQ((m.io[0x0F] & 0x10) != 0, c.interrupt);
    EXPECT_EQ(m.ctx.halted == 0, c.interrupt);
    // The same press on the next poll is nothing new.
    m.io[0x0F] = 0;
    // Cycle 10 is still inside the windows that start at 0 and last 100, so the press is held and
    // not new. The flag was cleared first, so a second request would show.
    m.ctx.total_cycles = 10;
    apply_input_script(&m.ctx);
    EXPECT_EQ(m.io[0x0F], 0);
    if (c.held_live) handle_runtime_event(key_event(SDL_SCANCODE_Z, false), nullptr);
  }
}

TEST_F(AutomationTest, RecordingListsPressedSpansAndReplays) {
  const fs::path rec = dir / "rec.txt";
  testing::internal::CaptureStdout();
  ASSERT_EQ(gb_platform_set_input_record_file(rec.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[AUTO] Recording live input to " + rec.string() + " (cycle anchored)\n");
  FakeMachine m;
  // Polls at these cycles, with these keys pressed (+) or released (-) just before.
  struct Poll {
    uint64_t cycle;
    std::vector<int> keys;
  };
  const int right = SDL_SCANCODE_RIGHT, up = SDL_SCANCODE_UP, a = SDL_SCANCODE_Z;
  const int start = SDL_SCANCODE_RETURN, select = SDL_SCANCODE_BACKSPACE;
  const Poll polls[] = {
      {0, {}},
      {1000, {+right}},
      {71224, {-right}},
      {80000, {+start}},
      {90000, {+select, +up}},
      {95000, {+a}},
      {95500, {-start, -select, -up}},
      {96000, {-a}},
      {200000, {}},
  };
  // The joypad the game saw at each poll.
  std::vector<std::pair<uint64_t, int>> seen;
  // The order within a poll matters: key events first, then the clock, the script step and the
  // recorder, so a change is stamped with the cycle of the poll that first sees it.
  for (const Poll& p : polls) {
    for (int key : p.keys) handle_runtime_event(key_event(key > 0 ? key : -key, key > 0), nullptr);
    m.ctx.total_cycles = p.cycle;
    apply_input_script(&m.ctx);
    extend_input_recording(&m.ctx);
    seen.emplace_back(p.cycle, gb_platform_get_joypad());
  }
  // Scripted presses are not recorded.
  int result = 0;
  // The scripted B is active at cycle 300000, yet no B may appear in the file: the recorder
  // follows the live keys, not the combined joypad.
  install("C0:B:1000000", &result);
  m.ctx.total_cycles = 300000;
  apply_input_script(&m.ctx);
  extend_input_recording(&m.ctx);
  gb_platform_set_input_script(nullptr);
  // The file is closed before it is read back, so that buffered entries have reached it.
  close_input_record_file();
  const std::string recorded = read_text(rec);
  // An entry ends whenever the set of pressed keys changes, and idle spans write nothing. Start
  // alone lasts from 80000 to 90000, giving S:10000. Select and Up then join it until 95000,
  // giving UST:5000, and A joins for another 500 cycles.
  EXPECT_EQ(recorded, "c1000:R:70224,c80000:S:10000,c90000:UST:5000,c95000:UAST:500,c95500:A:500\n");

  // Installed as a script, the recording presses what was pressed live.
  install(recorded, &result);
  ASSERT_EQ(result, 1);
  EXPECT_EQ(g_script_count, 5);
  // All live keys are up by now, so the joypad seen here comes from the script alone. Neighbouring
  // windows meet without a gap: at cycle 90000 the S entry has ended and the UST entry begins, so
  // Start stays held.
  for (const auto& [cycle, joypad] : seen) {
    SCOPED_TRACE(cycle);
    m.ctx.total_cycles = cycle;
    apply_input_script(&m.ctx);
    EXPECT_EQ(gb_platform_get_joypad(), joypad);
  }
}

TEST_F(AutomationTest, RecordFilesThatFail) {
  // A folder that does not exist.
  testing::internal::CaptureStderr();
  const std::string missing = (dir / "no" / "rec.txt").string();
  EXPECT_EQ(gb_platform_set_input_record_file(missing.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[AUTO] Failed to open input record file '" + missing + "'\n");

  // A disk that is full: the first entry cannot be written.
  const fs::path full = dir / "full.txt";
  // On Linux /dev/full opens normally but each write to it fails with "no space left", so the
  // failure appears at the first write and not at the open.
  fs::create_symlink("/dev/full", full);
  testing::internal::CaptureStdout();
  ASSERT_EQ(gb_platform_set_input_record_file(full.c_str()), 1);
  testing::internal::GetCapturedStdout();
  FakeMachine m;
  // The first call sees no key pressed. The press at cycle 100 opens a span and the release at
  // cycle 200 ends it.
  extend_input_recording(&m.ctx);
  handle_runtime_event(key_event(SDL_SCANCODE_Z, true), nullptr);
  m.ctx.total_cycles = 100;
  testing::internal::CaptureStderr();
  extend_input_recording(&m.ctx);
  handle_runtime_event(key_event(SDL_SCANCODE_Z, false), nullptr);
  m.ctx.total_cycles = 200;
  extend_input_recording(&m.ctx);
  close_input_record_file();
  const std::string err = testing::internal::GetCapturedStderr();
  // A search limited to position 0 is a "starts with" test. The system's own error text after the
  // colon is left unchecked.
  EXPECT_EQ(err.rfind("[AUTO] Failed to write input record file '" + full.string() + "': ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line, then recording stops: " << err;
}

TEST_F(AutomationTest, DumpListsTakeOnlyFrameNumbers) {
  struct Case {
    const char* list;
    bool accepted;
    std::string message;
  };
  const auto bad = [](const std::string& t) { return "[AUTO] Invalid frame list token '" + t + "'\n"; };
  // The table below stores a raw pointer into this string, so it must be complete before the table
  // is built and must outlive it.
  std::string hundred_and_one;
  for (int i = 1; i <= 101; ++i) hundred_and_one += (i > 1 ? "," : "") + std::to_string(i);
  // Frame numbers are 32 bits wide: 4294967295 is the largest accepted, and 4294967296 would wrap
  // to 0. A list that is too long is still accepted, but with a warning.
  const Case cases[] = {
      {"300,600", true, ""},
      {" 7 , 8 ", true, ""},
      {"4294967295", true, ""},
      // Cast from unsigned long this would dump frame 2.
      {"4294967298", false, bad("4294967298")},
      {"4294967296", false, bad("4294967296")},
      {"-1", false, bad("-1")},
      {"+5", false, bad("+5")},
      {"0x10", false, bad("0x10")},
      {"5frames", false, bad("5frames")},
      {"", false, bad("")},
      {"1,,2", false, bad("")},
      {hundred_and_one.c_str(), true, "[AUTO] Frame list holds 101 frames; only the first 100 are dumped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list).substr(0, 40));
    // Both setters must parse alike, so each list goes through one and then the other.
    for (int present = 0; present < 2; ++present) {
      testing::internal::CaptureStderr();
      const int result = present ? gb_platform_set_dump_present_frames(c.list) : gb_platform_set_dump_frames(c.list);
      EXPECT_EQ(result, c.accepted ? 1 : 0);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
  }
}

TEST_F(AutomationTest, DumpsOfRefusedListsAndFailedFiles) {
  g_benchmark_mode = true;  // dumps are written although nothing is drawn
  const std::vector<uint32_t> frame(160 * 144, 0xFF336699u);
  const std::string prefix = (dir / "shot").string();
  gb_platform_set_screenshot_prefix(prefix.c_str());

  // A refused list leaves no list behind.
  ASSERT_EQ(gb_platform_set_dump_frames("1"), 1);
  testing::internal::CaptureStderr();
  // The first token is valid and the second is not. Neither frame 1 of the old list nor frame 2 of
  // this one may be dumped by the two renders below.
  EXPECT_EQ(gb_platform_set_dump_frames("2,4294967297"), 0);
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStdout();
  render_frame_internal(frame.data(), true, false, false);
  render_frame_internal(frame.data(), true, false, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::is_empty(dir));

  // A file that cannot be opened, and one the disk has no room for.
  reset_presentation_state();
  // The link takes the name the second dump will use, the prefix followed by a five-digit frame
  // number, so the open succeeds and the writing fails.
  fs::create_symlink("/dev/full", dir / "shot_00002.ppm");
  gb_platform_set_screenshot_prefix((dir / "missing" / "shot").c_str());
  ASSERT_EQ(gb_platform_set_dump_frames("1"), 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  render_frame_internal(frame.data(), true, false, false);
  gb_platform_set_screenshot_prefix(prefix.c_str());
  ASSERT_EQ(gb_platform_set_dump_frames("2"), 1);
  render_frame_internal(frame.data(), true, false, false);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  g_benchmark_mode = false;
  gb_platform_set_screenshot_prefix("screenshot");
  EXPECT_EQ(out.find("Saved"), std::string::npos) << out;
  // The hash line does not depend on the picture being saved.
  EXPECT_NE(out.find("[AUTO] Frame 1 hash: "), std::string::npos) << out;
  EXPECT_NE(err.find("[AUTO] Failed to save screenshot " + (dir / "missing" / "shot_00001.ppm").string() + ": "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[AUTO] Failed to save screenshot " + prefix + "_00002.ppm: "), std::string::npos) << err;
  // symlink_status looks at the link itself. Following it would find /dev/full, which exists
  // whether or not the failed picture was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "shot_00002.ppm"))) << "no cut picture is left";
}

TEST(AutomationText, TrimAndNumbers) {
  char text[] = " \t ab c \n";
  EXPECT_STREQ(trim_ascii(text), "ab c");
  EXPECT_EQ(trim_ascii(nullptr), nullptr);
  // The text ends in byte 0xA0, a no-break space in Latin-1, and such bytes are negative where
  // char is signed. The plain space in the middle also stays, as trimming touches just the ends.
  char utf8[] = "\xC3\xA9 \xC2\xA0";  // bytes above 0x7F are not white space
  EXPECT_STREQ(trim_ascii(utf8), "\xC3\xA9 \xC2\xA0");

  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  // One past the maximum must be refused and not wrap to 0. Blanks are refused here too, so the
  // spaces that scripts may contain have to be trimmed before a number is parsed.
  const Case cases[] = {
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {" 1", false, 0},
      {"+1", false, 0},
      {"-1", false, 0},
      {"1 ", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t v = 7;
    EXPECT_EQ(parse_script_u64(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}
