// The settings menu, the status overlay and the developer panels, all drawn
// inside the host's Dear ImGui frame (main thread only).
#pragma once
#include <string>
#include <vector>

#include "platform/imgui_compat.h"

// The menu's "Scaling Mode" choice; shown in the overlay, the viewport stays
// the aspect fit.
extern int g_render_scaling_mode;
extern const char* const g_render_scaling_mode_names[4];

// Everything the host draws with Dear ImGui over the game but the gamepad and
// the port display: the font scale, the recorder marks, then the menu or the
// overlay. Called between ImGui::NewFrame and ImGui::Render.
void draw_menu_and_overlay();

void render_settings_menu();
void render_overlay();
void render_developer_panels();
void draw_recorder_marks();
// The global font scale for a display of this size.
float menu_font_scale(float display_width, float display_height);

// A slider's change is written to the preferences file when it is let go;
// one still held when the menu closes is written then (or at shutdown).
void menu_save_unsaved_change();
bool menu_has_unsaved_change();

// "Window Size": the scale each entry names, and the entry of a scale (-1
// when no entry names it).
extern const int kWindowSizeScales[11];
int window_size_entry(int scale);

// Where each labelled item the menu and panels drew this frame lies; filled
// only while a log is set (tests drive the menu through it).
struct GBMenuItem {
  std::string label;
  ImVec2 min;
  ImVec2 max;
};
extern std::vector<GBMenuItem>* g_menu_item_log;

// The menu's controls: Dear ImGui's widgets that also note their rectangle
// under their label. Slider results say whether the value moved this frame
// and whether the user let go of it after a change.
namespace menu_ui {
void note_item(const std::string& label);
// The current window's rectangle under a label.
void note_window(const std::string& label);
bool checkbox(const char* label, bool* value);
// A checkbox whose text is outside input: shown as it is, never read as an
// ID; the caller pushes an ID of its own.
bool checkbox_text(const char* text, bool* value);
bool button(const char* label, const ImVec2& size = ImVec2(0, 0));
bool header(const char* label, ImGuiTreeNodeFlags flags = 0);
bool tree_node(const char* label);
// Items are shown as they are; `preview` null shows the chosen item.
bool combo(const char* label, int* index, const char* const* items, int count, const char* preview = nullptr);

struct SliderResult {
  bool changed;
  bool released;
};
SliderResult slider_int(const char* label, int* value, int lo, int hi, const char* format = "%d");
SliderResult slider_int2(const char* label, int value[2], int lo, int hi, const char* format = "%d");
SliderResult slider_float(const char* label, float* value, float lo, float hi, const char* format);
// For sliders whose setting is saved: a change is noted, a release writes it.
void save_at_release(const SliderResult& result);
}  // namespace menu_ui
