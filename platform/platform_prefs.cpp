// The preferences file: key=value lines for every setting the player
// changes, read once at start-up and rewritten whole, through a staged and
// atomically committed write, whenever a setting changes.
#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "mods/music_replace.h"
#include "platform/host_calls_out.h"
#include "platform/host_internal.h"
#include "platform/middle_frames.h"
#include "platform/platform_audio.h"
#include "platform/platform_shortcuts.h"
#include "platform/touch_controls.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt_file.h"

namespace fs = std::filesystem;

namespace {

enum class Rule {
  Boolean,       // false exactly for "0"
  PositiveU32,   // 1..4294967295, else ignored
  NonNegativeCapped,  // negative ignored, above hi stored as hi
  Range,         // lo..hi, else ignored
  Clamp,         // clamped to lo..hi
  OneElseZero,   // 1 when the integer is 1, else 0
  Text,          // any text
};

struct Key {
  const char* name;
  Rule rule;
  long lo, hi;
  // Applies an accepted value. Null while the setting's owner is not built:
  // the value is then kept as read and written back as it came, so a save
  // never overwrites the player's choice with a stand-in's fixed value.
  void (*apply)(long number, const std::string& text);
  // The value written; null exactly when apply is.
  std::string (*current)();
};

std::string bool_text(bool on) { return on ? "1" : "0"; }

// The setting table, in the order the file is written.
const Key kKeys[] = {
    {"audio.enabled", Rule::Boolean, 0, 0, [](long v, const std::string&) { g_audio_output_enabled = v != 0; },
     [] { return bool_text(g_audio_output_enabled); }},
    {"audio.muted", Rule::Boolean, 0, 0, [](long v, const std::string&) { g_audio_muted.store(v != 0); },
     [] { return bool_text(g_audio_muted.load()); }},
    {"audio.latency_ms", Rule::PositiveU32, 1, 0xFFFFFFFFL,
     [](long v, const std::string&) { g_audio_latency_ms = static_cast<uint32_t>(v); },
     [] { return std::to_string(g_audio_latency_ms); }},
    {"audio.volume_percent", Rule::NonNegativeCapped, 0, 200,
     [](long v, const std::string&) { g_audio_volume_percent.store(static_cast<int>(v)); },
     [] { return std::to_string(g_audio_volume_percent.load()); }},
    {"audio.gb_volume_percent", Rule::Range, 0, 200,
     [](long v, const std::string&) { g_audio_gb_volume_percent.store(static_cast<int>(v)); },
     [] { return std::to_string(g_audio_gb_volume_percent.load()); }},
    {"audio.device_name", Rule::Text, 0, 0, [](long, const std::string& text) { g_audio_target_device_name = text; },
     [] { return g_audio_target_device_name; }},
    {"savestate.slot", Rule::Range, 0, 9, [](long v, const std::string&) { g_savestate_slot = static_cast<int>(v); },
     [] { return std::to_string(g_savestate_slot); }},
    {"display.fullscreen", Rule::Boolean, 0, 0, [](long v, const std::string&) { g_fullscreen = v != 0; },
     [] { return bool_text(g_fullscreen); }},
    {"display.widescreen_v2", Rule::Boolean, 0, 0, [](long v, const std::string&) { g_widescreen_mode = v != 0; },
     [] { return bool_text(g_widescreen_mode); }},
    {"display.widescreen_fade_enabled", Rule::Boolean, 0, 0,
     [](long v, const std::string&) { g_widescreen_fade_enabled = v != 0; },
     [] { return bool_text(g_widescreen_fade_enabled); }},
    {"display.widescreen_fill_mode", Rule::Range, 0, 2,
     [](long v, const std::string&) { g_ws_fill_mode = static_cast<int>(v); },
     [] { return std::to_string(g_ws_fill_mode); }},
    {"display.widescreen_fill_dim", Rule::Range, 0, 90,
     [](long v, const std::string&) { g_ws_fill_dim_percent = static_cast<int>(v); },
     [] { return std::to_string(g_ws_fill_dim_percent); }},
    {"display.widescreen_fade_percent", Rule::Clamp, 0, 100,
     [](long v, const std::string&) { g_widescreen_fade_percent = static_cast<int>(v); },
     [] { return std::to_string(g_widescreen_fade_percent); }},
    {"display.internal_scale", Rule::Range, 1, 4,
     [](long v, const std::string&) { g_internal_res_scale = static_cast<int>(v); },
     [] { return std::to_string(g_internal_res_scale); }},
    {"display.scale_filter", Rule::Range, 0, 1,
     [](long v, const std::string&) { g_render_filter_mode = static_cast<int>(v); },
     [] { return std::to_string(g_render_filter_mode); }},
    {"display.post_filter", Rule::Range, 0, 7,
     [](long v, const std::string&) { g_post_filter_mode = static_cast<int>(v); },
     [] { return std::to_string(g_post_filter_mode); }},
    {"display.renderer", Rule::Range, 0, 2, [](long v, const std::string&) { ppu_native_set_mode(static_cast<int>(v)); },
     [] { return std::to_string(ppu_native_get_mode()); }},
    {"display.fps_mode", Rule::OneElseZero, 0, 0, [](long v, const std::string&) { g_fps_mode = static_cast<int>(v); },
     [] { return std::to_string(g_fps_mode == 1 ? 1 : 0); }},
    {"display.hd_tiles", Rule::Boolean, 0, 0,
     [](long v, const std::string&) { ppu_native_hd_set_tiles_enabled(v != 0); },
     [] { return bool_text(ppu_native_hd_get_tiles_enabled()); }},
    {"input.touch_controls", Rule::Boolean, 0, 0,
     [](long v, const std::string&) { touch_controls::set_enabled(v != 0); },
     [] { return bool_text(touch_controls::enabled()); }},
    {"mods.disabled", Rule::Text, 0, 0, nullptr, nullptr},
    {"music.enabled", Rule::Boolean, 0, 0, [](long v, const std::string&) { music_replace_set_enabled(v != 0); },
     [] { return bool_text(music_replace_get_enabled() != 0); }},
    // A float division: below 100 % an integer one would be silence.
    {"music.volume_percent", Rule::Range, 0, 200,
     [](long v, const std::string&) { music_replace_set_volume(static_cast<float>(v) / 100.0f); },
     [] { return std::to_string(std::lround(music_replace_get_volume() * 100.0f)); }},
    {"music.log", Rule::Boolean, 0, 0,
     [](long v, const std::string&) {
       g_music_log = v != 0;
       music_replace_set_log(v != 0);
     },
     [] { return bool_text(g_music_log); }},
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];
// One line per switched-off mod source, kept by the mods' own list.
constexpr const char* kListKey = "mods.disabled";

// Values of the keys whose owner is not built, as read (one per line for the list key).
std::vector<std::string> s_kept[kKeyCount];

// Lines longer than this are read to their end and ignored: no setting is
// anywhere near it, and memory stays bounded on a damaged file.
constexpr size_t kMaxLineBytes = 64 * 1024;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// An integer as the file holds it: leading digits read in base 10 (none
// reads as 0), refused when the long cannot hold it. Ranges are checked on
// the long, before any narrowing.
bool read_integer(const std::string& text, long* out) {
  errno = 0;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

// Applies a key's rule. True with the number (and its text form) to use.
bool accept_value(const Key& key, const std::string& value, long* number, std::string* text) {
  if (key.rule == Rule::Text) {
    *number = 0;
    *text = value;
    return true;
  }
  if (key.rule == Rule::Boolean) {
    *number = value == "0" ? 0 : 1;
    *text = bool_text(*number != 0);
    return true;
  }
  long v = 0;
  if (!read_integer(value, &v)) return false;
  switch (key.rule) {
    case Rule::PositiveU32:
    case Rule::Range:
      if (v < key.lo || v > key.hi) return false;
      break;
    case Rule::NonNegativeCapped:
      if (v < 0) return false;
      if (v > key.hi) v = key.hi;
      break;
    case Rule::Clamp:
      v = v < key.lo ? key.lo : (v > key.hi ? key.hi : v);
      break;
    case Rule::OneElseZero:
      v = v == 1 ? 1 : 0;
      break;
    default:
      break;
  }
  *number = v;
  *text = std::to_string(v);
  return true;
}

int action_by_config_name(const std::string& name) {
  for (int a = 0; a < GB_INPUT_ACTION_COUNT; ++a) {
    if (name == input_action_config_name(static_cast<GBInputAction>(a))) return a;
  }
  return -1;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

enum class LineResult { Applied, NotABinding, Ignored };

// A "keyboard." or "controller." line. port_ui_controller is set when a
// controller line for the game panel changed a slot.
LineResult apply_binding_line(const std::string& key, const std::string& value, bool* port_ui_controller) {
  const bool keyboard = starts_with(key, "keyboard.");
  const bool controller = starts_with(key, "controller.");
  if (!keyboard && !controller) return LineResult::NotABinding;
  const std::string rest = key.substr(keyboard ? 9 : 11);
  const size_t dot = rest.rfind('.');
  if (dot == std::string::npos) return LineResult::Ignored;
  const int action = action_by_config_name(rest.substr(0, dot));
  long slot = -1;
  if (action < 0 || !read_integer(rest.substr(dot + 1), &slot) || (slot != 0 && slot != 1)) {
    return LineResult::Ignored;
  }
  GBInputBinding binding = {GB_BINDING_NONE, 0};
  long n = 0;
  if (value == "none") {
    // cleared slot
  } else if (keyboard) {
    if (!starts_with(value, "key:") || !read_integer(value.substr(4), &n) || n < 1 || n > 511) {
      return LineResult::Ignored;
    }
    binding = {GB_BINDING_KEY, static_cast<int16_t>(n)};
  } else if (starts_with(value, "button:")) {
    if (!read_integer(value.substr(7), &n) || n < 0 || n > 20) return LineResult::Ignored;
    binding = {GB_BINDING_BUTTON, static_cast<int16_t>(n)};
  } else if (starts_with(value, "axis:")) {
    const std::string axis = value.substr(5);
    const size_t colon = axis.find(':');
    const std::string number = colon == std::string::npos ? axis : axis.substr(0, colon);
    const std::string sign = colon == std::string::npos ? std::string() : axis.substr(colon + 1);
    if (!number.empty() && !sign.empty()) {
      if (!read_integer(number, &n) || n < 0 || n > 5) return LineResult::Ignored;
      binding = {sign == "+" ? GB_BINDING_AXIS_POSITIVE : GB_BINDING_AXIS_NEGATIVE, static_cast<int16_t>(n)};
    }
  } else {
    return LineResult::Ignored;
  }
  (keyboard ? g_keyboard_bindings : g_controller_bindings)[action][slot] = binding;
  if (controller && action == GB_INPUT_TOGGLE_PORT_UI) *port_ui_controller = true;
  return LineResult::Applied;
}

// One line of the file. Blank lines and comments are neither applied nor ignored.
LineResult apply_line(const std::string& raw, bool* port_ui_controller) {
  const std::string line = trimmed(raw);
  if (line.empty() || line[0] == '#') return LineResult::Applied;
  if (line.find('\0') != std::string::npos) return LineResult::Ignored;
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return LineResult::Ignored;
  const std::string key = trimmed(line.substr(0, eq));
  const std::string value = trimmed(line.substr(eq + 1));
  if (key.empty()) return LineResult::Ignored;
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (key != kKeys[i].name) continue;
    long number = 0;
    std::string text;
    if (!accept_value(kKeys[i], value, &number, &text)) return LineResult::Ignored;
    if (kKeys[i].apply) {
      kKeys[i].apply(number, text);
    } else if (key == kListKey) {
      hd_pack_io_add_disabled_name(text.c_str());
    } else {
      s_kept[i].assign(1, text);
    }
    return LineResult::Applied;
  }
  const LineResult binding = apply_binding_line(key, value, port_ui_controller);
  return binding == LineResult::NotABinding ? LineResult::Ignored : binding;
}

// The line as it can be shown in a message: control bytes and bytes that are
// not UTF-8 escaped, cut short.
std::string printable(const std::string& text) { return gbrt_printable(text, 80); }

// Reads one line of any length (without its line feed). False at the end.
bool next_line(FILE* file, std::string& line, bool& overlong) {
  line.clear();
  overlong = false;
  bool any = false;
  for (int c; (c = std::getc(file)) != EOF;) {
    any = true;
    if (c == '\n') return true;
    if (line.size() < kMaxLineBytes) {
      line.push_back(static_cast<char>(c));
    } else {
      overlong = true;
    }
  }
  return any;
}

void reset_before_reading() {
  g_audio_output_enabled = true;
  g_audio_muted.store(false);
  g_audio_latency_ms = 80;
  g_audio_volume_percent.store(100);
  g_audio_gb_volume_percent.store(100);
  g_audio_target_device_name.clear();
  g_savestate_slot = 0;
  g_savestate_status.clear();
  set_default_input_bindings();
  g_max_speed_mode = false;
  touch_controls::set_enabled(touch_controls::enabled_by_default());
  for (std::vector<std::string>& kept : s_kept) kept.clear();
  hd_pack_io_clear_disabled_names();
}

// Files written before the game panel had its own binding gave the right
// stick click to the menu as its second binding; it now belongs to the panel.
void migrate_controller_bindings(bool port_ui_controller_line) {
  GBInputBinding& menu = g_controller_bindings[GB_INPUT_TOGGLE_MENU][1];
  if (!port_ui_controller_line && menu.type == GB_BINDING_BUTTON && menu.code == 8) {
    menu = {GB_BINDING_NONE, 0};
  }
}

std::string preferences_text() {
  std::string out;
  const auto line = [&](const std::string& key, const std::string& value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  };
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (kKeys[i].current) {
      line(kKeys[i].name, kKeys[i].current());
    } else if (kKeys[i].name == std::string(kListKey)) {
      for (int n = 0; n < hd_pack_io_disabled_count(); ++n) line(kListKey, hd_pack_io_disabled_name(n));
    } else {
      for (const std::string& value : s_kept[i]) line(kKeys[i].name, value);
    }
  }
  char value[64];
  for (const char* device : {"keyboard", "controller"}) {
    const bool keyboard = device[0] == 'k';
    for (int a = 0; a < GB_INPUT_ACTION_COUNT; ++a) {
      for (int slot = 0; slot < 2; ++slot) {
        binding_to_config_value((keyboard ? g_keyboard_bindings : g_controller_bindings)[a][slot], value,
                                sizeof value);
        line(std::string(device) + "." + input_action_config_name(static_cast<GBInputAction>(a)) + "." +
                 std::to_string(slot),
             value);
      }
    }
  }
  return out;
}

}  // namespace

std::string runtime_preferences_path() {
  char* folder = SDL_GetPrefPath("hexweave", "runtime");
  std::string path = "runtime_prefs.ini";
  if (folder && *folder) {
    const fs::path dir(reinterpret_cast<const char8_t*>(folder));
    std::error_code ec;
    fs::create_directories(dir, ec);
    path = android_bridge::path_to_utf8((dir / "runtime_prefs.ini").lexically_normal());
  }
  SDL_free(folder);
  return path;
}

void load_runtime_preferences() {
  reset_before_reading();
  bool port_ui_controller = false;
  const std::string path = runtime_preferences_path();
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    int ignored = 0;
    long first_number = 0;
    std::string first_text;
    std::string line;
    bool overlong = false;
    for (long number = 1; next_line(file, line, overlong); ++number) {
      const bool bad = overlong || apply_line(line, &port_ui_controller) == LineResult::Ignored;
      if (!bad) continue;
      if (ignored++ == 0) {
        first_number = number;
        first_text = printable(trimmed(line));
      }
    }
    const bool read_failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (read_failed) {
      std::fprintf(stderr, "[SDL] Could not read runtime prefs %s: %s\n", path.c_str(), std::strerror(error));
    }
    if (ignored > 0) {
      std::fprintf(stderr, "[SDL] Ignored %d line(s) of runtime prefs %s; the first is line %ld: %s\n", ignored,
                   path.c_str(), first_number, first_text.c_str());
    }
  } else if (errno != ENOENT) {
    std::fprintf(stderr, "[SDL] Could not read runtime prefs %s: %s\n", path.c_str(), std::strerror(errno));
  }
  migrate_controller_bindings(port_ui_controller);
  update_effective_joypad_state();
}

void save_runtime_preferences() {
  const std::string path = runtime_preferences_path();
  if (path.empty()) return;
  const std::string text = preferences_text();
  if (!write_persistence_transaction(path.c_str(), text.data(), text.size(), GB_PERSISTENCE_TARGET_RUNTIME_PREFS)) {
    std::fprintf(stderr, "[SDL] Failed to save runtime prefs to %s\n", path.c_str());
  }
}
