// The launcher window: the player picks the original cartridge image and the
// patch, each checked by its SHA-256 digest, before the game starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

struct SDL_Window;
struct ImDrawList;
struct ImFont;
struct ImVec2;

// Opens the launcher and blocks until LOAD & PLAY (true, both paths set to the
// chosen files in UTF-8) or until the window is closed or SDL fails (false).
bool run_imgui_launcher(std::string& rom_path, std::string& patch_path, const char* argv0);

// Lower-case hex SHA-256 of a file; "" when it is not a regular file or cannot be opened.
std::string calculate_file_sha256(const std::filesystem::path& p);

std::string path_to_utf8(const std::filesystem::path& p);

// Streaming SHA-256 over the runtime's block function (the same digest as gbrt_sha256).
class SHA256_Util {
 public:
  static const uint32_t* const K;
  SHA256_Util();
  void update(const uint8_t* data, size_t size);
  void final(uint8_t out[32]);
  static void transform(uint32_t state[8], const uint8_t block[64]);

 private:
  uint8_t block_[64];
  uint32_t fill_;
  uint64_t bit_count_;
  uint32_t state_[8];
};

namespace launcher {

extern float g_u;

struct CardSpec {
  const char* id;
  const char* title;
  const char* subtitle;
  const char* expected_sha256;
  const char* button_label;
  const char* hint;
  const char* mismatch_text;
};

enum SlotStatus { kPending = 0, kValid = 1, kInvalid = 2, kNotFound = 3 };

struct FileSlot {
  std::filesystem::path path;
  std::string display_name;
  int status = kPending;
  float changed_at = -10.0f;
  int set(const std::filesystem::path& p, const std::string& expected, float now);
};

struct Fonts {
  ImFont* title;
  ImFont* body;
  ImFont* small;
  ImFont* button;
  ImFont* play;
  ImFont* mono;
};

// Title and filter of the file dialog. Only title_w and filter_w (NUL-separated
// name/pattern pairs, ending in a double NUL) are read; the other three hold the
// same texts in the forms other dialogs take.
struct DialogSpec {
  const char16_t* title_w;
  const char16_t* filter_w;
  const char* title;
  const char* filter_arg;
  const char* filter_spec;
};

struct HitResult {
  bool clicked;
  bool hovered;
  bool held;
  float anim;
};

// The message line a card shows under its Browse button, and its kind.
const char* card_message(const CardSpec& spec, const FileSlot& slot);

// Which card a dropped file belongs to: 1 patch, 0 ROM.
int classify_drop(const std::filesystem::path& p, const std::string& rom_sha256,
                  const std::string& patch_sha256);

std::string ellipsize(ImFont* font, float size, const std::string& text, float max_width);
uint32_t col_lerp(uint32_t a, uint32_t b, float t);
ImFont* add_embedded_font(const uint8_t* data, unsigned size, float px);
HitResult hit_button(const char* id, ImVec2 pos, ImVec2 size, bool enabled, bool interactive);
bool blue_button(ImDrawList* dl, const char* id, const char* label, ImVec2 pos, float height,
                 const Fonts& fonts, bool interactive);
bool draw_card(ImDrawList* dl, ImVec2 pos, ImVec2 size, const CardSpec& spec, const FileSlot& slot,
               const Fonts& fonts, bool interactive, float now);

// UI scale for a display size: the design size is never shrunk and grows by at most 35 %.
float ui_scale(float width, float height);

// What a test sees of the launcher after each drawn frame.
struct LauncherView {
  int frame;
  const FileSlot* rom;
  const FileSlot* patch;
  const CardSpec* rom_card;
  const CardSpec* patch_card;
  const std::string* error_text;
  bool ready;
  SDL_Window* window;
};
// Called after every frame when set; tests push events from it.
extern std::function<void(const LauncherView&)> g_frame_hook;

}  // namespace launcher

// Blocking chooser for one existing file; an empty path on cancel or when no
// chooser is available. Never throws and never changes the working directory.
std::filesystem::path open_file_dialog(SDL_Window* window, const launcher::DialogSpec& spec);
