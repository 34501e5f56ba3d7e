// Automation: input scripts of timed presses anchored on presented frames or
// machine cycles, and the recording of the live joypad into the same syntax
// so that a run can be replayed.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/host_internal.h"
#include "runtime/gbrt.h"

// Turns a comma-separated script into a table of timed key masks, and turns live input back into
// such a script. gb_platform_set_input_script parses and installs the table; apply_input_script
// then evaluates it against the current frame and cycle and publishes the combined masks.
// Recording works in segments: extend_input_recording lengthens a segment while the live joypad is
// unchanged, and flush_input_record_segment writes it out on a change or on close. Masks are
// active low throughout, so 0xFF means nothing is pressed and masks combine with AND.
GBInputScriptEntry g_input_script[kInputScriptCapacity];
int g_script_count = 0;

static_assert(sizeof(GBInputScriptEntry) == 48);

namespace {

FILE* g_input_record_file = nullptr;
// False until extend_input_recording has taken a first joypad state; the cycles and masks below
// mean something only while it is true.
bool g_input_record_has_segment = false;
uint64_t g_input_record_start_cycle = 0;
uint64_t g_input_record_end_cycle = 0;
uint8_t g_input_record_dpad = 0xFF;
uint8_t g_input_record_buttons = 0xFF;
// Decides whether the next entry needs a comma in front.
bool g_input_record_wrote_entry = false;
bool g_input_record_exit_handler_registered = false;
std::string s_record_path;

constexpr uint32_t kFrameWindow = 0;
constexpr uint32_t kCycleWindow = 1;
constexpr size_t kMaxKeys = 15;

// The cast is needed because isspace is undefined for negative char values.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Clears the key's bit in the entry's masks; false for any other letter.
bool press_key(char key, GBInputScriptEntry& e) {
  switch (key) {
    case 'R': e.dpad_mask &= 0xFE; return true;
    case 'L': e.dpad_mask &= 0xFD; return true;
    case 'U': e.dpad_mask &= 0xFB; return true;
    case 'D': e.dpad_mask &= 0xF7; return true;
    case 'A': e.button_mask &= 0xFE; return true;
    case 'B': e.button_mask &= 0xFD; return true;
    case 'T': e.button_mask &= 0xFB; return true;  // Select
    case 'S': e.button_mask &= 0xF7; return true;  // Start
    default: return false;
  }
}

// Tests by subtraction, so the check itself cannot wrap.
bool add_overflows(uint64_t a, uint64_t b) { return a > UINT64_MAX - b; }

// start '-' end '/' period, each number possibly surrounded by blanks.
bool parse_periodic(char* body, GBInputScriptEntry& e, uint64_t duration) {
  char* dash = std::strchr(body, '-');
  if (!dash || std::strchr(dash + 1, '-')) return false;
  char* slash = std::strchr(dash + 1, '/');
  // Exactly one dash followed by exactly one slash is accepted; a slash before the dash fails the
  // comparison.
  if (!slash || std::strchr(body, '/') != slash || std::strchr(slash + 1, '/')) return false;
  *dash = '\0';
  *slash = '\0';
  uint64_t start = 0, end = 0, period = 0;
  if (!parse_script_u64(trim_ascii(body), &start) || !parse_script_u64(trim_ascii(dash + 1), &end) ||
      !parse_script_u64(trim_ascii(slash + 1), &period)) {
    return false;
  }
  // A duration shorter than the period guarantees a release between presses and also rules out
  // period 0, as durations are at least 1. The overflow test protects the sum in entry_active.
  if (end < start || duration >= period || add_overflows(end, duration)) return false;
  e.kind = kCycleWindow;
  e.start = start;
  e.end = end;
  e.period = period;
  return true;
}

// One token "time:keys:duration"; the text is cut up in place.
bool parse_token(char* token, GBInputScriptEntry& e) {
  e = GBInputScriptEntry{};
  // Starts with all keys released; press_key clears bits, so "AR" ends with 0xFE in both masks and
  // a repeated letter changes nothing.
  e.dpad_mask = e.button_mask = 0xFF;
  char* text = trim_ascii(token);
  if (!*text) return false;
  // The text is split at the first two colons; a third ends up in the duration, where the digit
  // check rejects it.
  char* first = std::strchr(text, ':');
  char* second = first ? std::strchr(first + 1, ':') : nullptr;
  if (!second) return false;
  *first = '\0';
  *second = '\0';
  char* time = trim_ascii(text);
  char* keys = trim_ascii(first + 1);
  char* length = trim_ascii(second + 1);
  if (!*time || !*keys || !*length) return false;

  uint64_t duration = 0;
  if (!parse_script_u64(length, &duration) || duration == 0) return false;

  const size_t key_count = std::strlen(keys);
  if (key_count > kMaxKeys) return false;
  for (size_t i = 0; i < key_count; ++i) {
    if (!press_key(keys[i], e)) return false;
  }

  e.duration = duration;
  const char prefix = time[0];
  if (prefix == 'P' || prefix == 'p') {
    char* body = trim_ascii(time + 1);
    return *body && parse_periodic(body, e, duration);
  }
  // A bare number counts frames, as with F; C switches the window to machine cycles.
  char* number = time;
  e.kind = kFrameWindow;
  if (prefix == 'F' || prefix == 'f' || prefix == 'C' || prefix == 'c') {
    number = trim_ascii(time + 1);
    if (prefix == 'C' || prefix == 'c') e.kind = kCycleWindow;
  }
  if (!parse_script_u64(number, &e.start) || add_overflows(e.start, duration)) return false;
  // The period stays 0, which marks a single press for entry_active.
  e.end = e.start;
  return true;
}

bool entry_active(const GBInputScriptEntry& e, uint64_t cycle, uint64_t frame) {
  // Windows are half open: start 120 with duration 5 covers frames 120 to 124.
  if (e.kind == kFrameWindow) return e.start <= frame && frame < e.start + e.duration;
  if (e.period == 0) return e.start <= cycle && cycle < e.start + e.duration;
  // With start 100, end 500, period 50 and duration 10, cycle 155 is active (55 % 50 = 5) and 165
  // is not. The end is the latest start of a press, so the last one runs through cycle 509.
  // Checking the start first keeps the subtraction from wrapping.
  return e.start <= cycle && cycle < e.end + e.duration && (cycle - e.start) % e.period < e.duration;
}

void clear_record_segment() {
  g_input_record_has_segment = false;
  g_input_record_start_cycle = g_input_record_end_cycle = 0;
  g_input_record_dpad = g_input_record_buttons = 0xFF;
}

// A write that failed ends the recording: what follows would replay wrongly.
void record_write_failed() {
  // The message comes before fclose, which could change errno.
  std::fprintf(stderr, "[AUTO] Failed to write input record file '%s': %s\n", s_record_path.c_str(),
               std::strerror(errno));
  std::fclose(g_input_record_file);
  g_input_record_file = nullptr;
}

void start_record_segment(uint64_t cycle) {
  g_input_record_has_segment = true;
  g_input_record_start_cycle = g_input_record_end_cycle = cycle;
  // Takes the live joypad alone, so presses made by a script are not recorded.
  g_input_record_dpad = g_manual_joypad_dpad;
  g_input_record_buttons = g_manual_joypad_buttons;
}

}  // namespace

// Trims in place: returns a pointer into the given text and overwrites trailing blanks with
// terminators, so the buffer must be writable.
char* trim_ascii(char* text) {
  if (!text) return nullptr;
  while (is_space(*text)) ++text;
  size_t n = std::strlen(text);
  while (n > 0 && is_space(text[n - 1])) text[--n] = '\0';
  return text;
}

bool parse_script_u64(const char* text, uint64_t* out) {
  // strtoull alone would take a sign or leading blanks.
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno == ERANGE || !end || *end != '\0') return false;
  *out = v;
  return true;
}

int gb_platform_set_input_script(const char* script) {
  // The old script is removed and its keys released before parsing, so a rejected script leaves
  // none installed. A null script just clears; an empty string is an error.
  g_script_count = 0;
  g_script_joypad_dpad = g_script_joypad_buttons = 0xFF;
  update_effective_joypad_state();
  if (!script) return 1;

  const size_t length = std::strlen(script);
  if (length == 0 || script[0] == ',' || script[length - 1] == ',' || std::strstr(script, ",,")) {
    std::fprintf(stderr, "[AUTO] Invalid input script: empty token\n");
    return 0;
  }
  std::vector<char> copy;
  std::vector<GBInputScriptEntry> entries;
  try {
    copy.assign(script, script + length + 1);
    // Reserving the full capacity here keeps the later push_back calls from allocating outside the
    // try block.
    entries.reserve(kInputScriptCapacity);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "[AUTO] Invalid input script: allocation failed\n");
    return 0;
  }
  for (char* token = copy.data(); token;) {
    char* comma = std::strchr(token, ',');
    if (comma) *comma = '\0';
    if (entries.size() == kInputScriptCapacity) {
      std::fprintf(stderr, "[AUTO] Invalid input script: exceeds %u entries\n",
                   static_cast<unsigned>(kInputScriptCapacity));
      return 0;
    }
    // Copied for the error message before parse_token cuts the token apart.
    const std::string shown = trim_ascii(token);
    GBInputScriptEntry entry;
    if (!parse_token(token, entry)) {
      std::fprintf(stderr, "[AUTO] Invalid input token '%s'\n", shown.c_str());
      return 0;
    }
    entries.push_back(entry);
    token = comma ? comma + 1 : nullptr;
  }
  // Reached only when every token parsed, so a script is installed whole or not at all.
  std::memcpy(g_input_script, entries.data(), entries.size() * sizeof(GBInputScriptEntry));
  g_script_count = static_cast<int>(entries.size());
  std::printf("[AUTO] Installed %d input entries\n", g_script_count);
  return 1;
}

void apply_input_script(GBContext* ctx) {
  const uint64_t cycle = ctx ? ctx->total_cycles : 0;
  const uint64_t frame = g_frame_count;
  // The joypad the game saw before this step: a scripted press of a button
  // already held live is no new press.
  const uint8_t old_dpad = static_cast<uint8_t>(g_manual_joypad_dpad & g_script_joypad_dpad);
  const uint8_t old_buttons = static_cast<uint8_t>(g_manual_joypad_buttons & g_script_joypad_buttons);
  uint8_t dpad = 0xFF, buttons = 0xFF;
  bool any = false;
  for (int i = 0; i < g_script_count; ++i) {
    const GBInputScriptEntry& e = g_input_script[i];
    if (!entry_active(e, cycle, frame)) continue;
    any = true;
    // Overlapping entries add up: a key is down if at least one active entry presses it.
    dpad &= e.dpad_mask;
    buttons &= e.button_mask;
  }
  g_script_joypad_dpad = dpad;
  g_script_joypad_buttons = buttons;
  update_effective_joypad_state();
  if (any && ctx) request_joypad_interrupt_on_new_press(ctx, old_dpad, old_buttons);
}

int gb_platform_set_input_record_file(const char* path) {
  if (!g_input_record_exit_handler_registered) {
    // Registered once, so the last segment and the final newline are also written on a normal
    // exit.
    std::atexit(close_input_record_file);
    g_input_record_exit_handler_registered = true;
  }
  // Closing comes before the reset because it still writes the previous recording's open segment.
  close_input_record_file();
  clear_record_segment();
  g_input_record_wrote_entry = false;
  if (!path || !*path) return 1;
  const std::string resolved = resolve_writable_path(path);
  g_input_record_file = std::fopen(resolved.c_str(), "w");
  if (!g_input_record_file) {
    std::fprintf(stderr, "[AUTO] Failed to open input record file '%s'\n", path);
    return 0;
  }
  s_record_path = resolved;
  std::printf("[AUTO] Recording live input to %s (cycle anchored)\n", resolved.c_str());
  return 1;
}

void extend_input_recording(GBContext* ctx) {
  if (!g_input_record_file) return;
  const uint64_t cycle = ctx ? ctx->total_cycles : 0;
  if (!g_input_record_has_segment) {
    start_record_segment(cycle);
    return;
  }
  g_input_record_end_cycle = cycle;
  if (g_input_record_dpad == g_manual_joypad_dpad && g_input_record_buttons == g_manual_joypad_buttons) return;
  flush_input_record_segment();
  // The flush closes the file when a write fails, hence the second test. The new segment begins at
  // the cycle where the old one ended.
  if (g_input_record_file) start_record_segment(cycle);
}

void flush_input_record_segment() {
  // ANDing the two bytes leaves a zero among the low four bits if a key is down in either. Idle
  // stretches are not written, since entries carry absolute start cycles.
  const bool pressed = ((g_input_record_dpad & g_input_record_buttons) & 0x0F) != 0x0F;
  if (g_input_record_file && g_input_record_has_segment &&
      g_input_record_end_cycle > g_input_record_start_cycle && pressed) {
    // Letters in the order U, D, L, R, A, B, Start, Select.
    static const struct {
      bool dpad;
      uint8_t bit;
      char letter;
    } kLetters[] = {{true, 2, 'U'},  {true, 3, 'D'},  {true, 1, 'L'},  {true, 0, 'R'},
                    {false, 0, 'A'}, {false, 1, 'B'}, {false, 3, 'S'}, {false, 2, 'T'}};
    // Room for all eight letters and the terminator.
    char letters[9];
    size_t n = 0;
    for (const auto& l : kLetters) {
      const uint8_t byte = l.dpad ? g_input_record_dpad : g_input_record_buttons;
      if (!(byte & (1u << l.bit))) letters[n++] = l.letter;
    }
    letters[n] = '\0';
    // Right and A held from cycle 1000 to 1500 give "c1000:RA:500". The comma goes in front
    // because the parser rejects an empty last token.
    const int written = std::fprintf(g_input_record_file, "%sc%llu:%s:%llu", g_input_record_wrote_entry ? "," : "",
                                     static_cast<unsigned long long>(g_input_record_start_cycle), letters,
                                     static_cast<unsigned long long>(g_input_record_end_cycle -
                                                                     g_input_record_start_cycle));
    // Flushing after each entry keeps the finished ones on disk if the program ends abnormally.
    if (written < 0 || std::fflush(g_input_record_file) != 0) {
      record_write_failed();
    } else {
      g_input_record_wrote_entry = true;
    }
  }
  clear_record_segment();
}

void close_input_record_file() {
  if (!g_input_record_file) return;
  flush_input_record_segment();
  // The flush may have closed the file after a failed write.
  if (!g_input_record_file) return;
  const bool wrote = std::fputc('\n', g_input_record_file) != EOF;
  // Closes even if the newline failed, so the handle is released either way.
  const bool closed = std::fclose(g_input_record_file) == 0;
  g_input_record_file = nullptr;
  if (!wrote || !closed) {
    std::fprintf(stderr, "[AUTO] Failed to write input record file '%s': %s\n", s_record_path.c_str(),
                 std::strerror(errno));
  }
}
