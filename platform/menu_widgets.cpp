// The menu's widgets (Dear ImGui's, noting where each item lies), the font
// scale, the one pass that draws the menu or the overlay each frame, and the
// slider changes waiting to be written.
#include <algorithm>

#include "platform/host_internal.h"
#include "platform/settings_menu.h"

// Each widget wrapper submits its Dear ImGui item and then reads that item's rectangle, so a new
// item between the two would be logged in its place. Per frame, draw_menu_and_overlay sets the
// font scale and takes one of two paths, menu or overlay. Slider results go through
// save_at_release, which saves on release or leaves the shared unsaved flag set; the overlay path
// saves what is still flagged.
std::vector<GBMenuItem>* g_menu_item_log = nullptr;

namespace {
// True while a slider edit has not yet been passed to save_runtime_preferences.
bool s_unsaved_change = false;

void note_rect(const std::string& label, const ImVec2& min, const ImVec2& max) {
  if (g_menu_item_log) g_menu_item_log->push_back({label, min, max});
}

// Text drawn straight into a draw list is not seen by Dear ImGui's log
// (which tests read); it is logged by hand. Nothing happens unless a log runs.
void log_text(const char* separator, const char* text) { ImGui::LogText("%s%s", separator, text); }
}  // namespace

float menu_font_scale(float display_width, float display_height) {
  const float m = std::min(display_width, display_height);
  // The negated test also catches a NaN in m, which "m <= 0" would let through to the clamp.
  if (!(m > 0.0f)) return 1.0f;
  return std::clamp(m / 720.0f, 0.95f, 1.25f);
}

void draw_menu_and_overlay() {
  ImGuiIO& io = ImGui::GetIO();
  io.FontGlobalScale = menu_font_scale(io.DisplaySize.x, io.DisplaySize.y);
  draw_recorder_marks();
  if (g_show_menu) {
    render_settings_menu();
    return;
  }
  // Reached only with the menu closed, so an edit whose release was never seen, such as a menu
  // closed in mid-drag, is still saved.
  menu_save_unsaved_change();
  if (g_show_overlay) render_overlay();
}

void menu_save_unsaved_change() {
  if (!s_unsaved_change) return;
  s_unsaved_change = false;
  save_runtime_preferences();
}

bool menu_has_unsaved_change() { return s_unsaved_change; }

namespace menu_ui {

// Call it between the window's Begin and End, since position and size are those of the current
// window.
void note_window(const std::string& label) {
  if (!g_menu_item_log) return;
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  note_rect(label, pos, ImVec2(pos.x + size.x, pos.y + size.y));
}

void note_item(const std::string& label) {
  if (g_menu_item_log) note_rect(label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

bool checkbox(const char* label, bool* value) {
  const bool changed = ImGui::Checkbox(label, value);
  note_item(label);
  return changed;
}

// "##on" is only an ID, so the text can show a "##" uncut; two of these in one ID scope need a
// PushID around each.
bool checkbox_text(const char* text, bool* value) {
  bool changed = ImGui::Checkbox("##on", value);
  const ImVec2 min = ImGui::GetItemRectMin();
  ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
  ImGui::TextUnformatted(text);
  // This asks about the text, the last item; a click on the box was already handled by Checkbox,
  // so one click toggles once.
  if (ImGui::IsItemClicked()) {
    *value = !*value;
    changed = true;
  }
  note_rect(text, min, ImGui::GetItemRectMax());
  return changed;
}

bool button(const char* label, const ImVec2& size) {
  const bool pressed = ImGui::Button(label, size);
  note_item(label);
  return pressed;
}

bool header(const char* label, ImGuiTreeNodeFlags flags) {
  const bool open = ImGui::CollapsingHeader(label, flags);
  note_item(label);
  return open;
}

bool tree_node(const char* label) {
  const bool open = ImGui::TreeNode(label);
  note_item(label);
  return open;
}

// Returns true only in the frame an entry is picked. An index out of range shows an empty text
// unless a preview is given.
bool combo(const char* label, int* index, const char* const* items, int count, const char* preview) {
  const char* shown = preview ? preview : ((*index >= 0 && *index < count) ? items[*index] : "");
  // The preview is drawn by hand: Dear ImGui would cut a text at "##".
  ImDrawList* frame_list = ImGui::GetWindowDrawList();
  // Position and width are read before BeginCombo, which moves the cursor and, when open, makes
  // the list the current window.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::CalcItemWidth();
  const float height = ImGui::GetFrameHeight();
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const bool open = ImGui::BeginCombo(label, "", ImGuiComboFlags_HeightLarge);
  // The right edge leaves out a square for the arrow: width 200 and height 20 clip the text at
  // 180.
  const ImVec4 clip(pos.x + pad.x, pos.y, pos.x + width - height, pos.y + height);
  frame_list->AddText(nullptr, 0.0f, ImVec2(pos.x + pad.x, pos.y + pad.y), ImGui::GetColorU32(ImGuiCol_Text), shown,
                      nullptr, 0.0f, &clip);
  log_text(" ", shown);
  note_rect(label, pos, ImVec2(pos.x + width, pos.y + height));
  if (!open) return false;
  bool changed = false;
  const std::string prefix = std::string(label) + "/";
  for (int i = 0; i < count; ++i) {
    // The row number keeps the "##item" IDs apart, even when two entries have the same text.
    ImGui::PushID(i);
    const bool selected = i == *index;
    const ImVec2 item_pos = ImGui::GetCursorScreenPos();
    const ImVec2 size(std::max(ImGui::CalcTextSize(items[i], nullptr, false).x, ImGui::GetContentRegionAvail().x),
                      0.0f);
    if (ImGui::Selectable("##item", selected, 0, size)) {
      *index = i;
      changed = true;
    }
    if (selected) ImGui::SetItemDefaultFocus();
    // Drawn after the Selectable so that the text lies over its highlight; a draw-list call adds
    // no item, so note_item below still gets the row's rectangle.
    ImGui::GetWindowDrawList()->AddText(item_pos, ImGui::GetColorU32(ImGuiCol_Text), items[i]);
    log_text("\n", items[i]);
    note_item(prefix + items[i]);
    ImGui::PopID();
  }
  ImGui::EndCombo();
  return changed;
}

namespace {
// The slider call is evaluated as an argument before this body runs, so the release test and the
// note refer to that slider.
SliderResult slider_result(const char* label, bool changed) {
  SliderResult r;
  r.changed = changed;
  r.released = ImGui::IsItemDeactivatedAfterEdit();
  note_item(label);
  return r;
}
}  // namespace

// AlwaysClamp also holds values typed in with Ctrl+click to lo..hi.
SliderResult slider_int(const char* label, int* value, int lo, int hi, const char* format) {
  return slider_result(label, ImGui::SliderInt(label, value, lo, hi, format, ImGuiSliderFlags_AlwaysClamp));
}

SliderResult slider_int2(const char* label, int value[2], int lo, int hi, const char* format) {
  return slider_result(label, ImGui::SliderInt2(label, value, lo, hi, format, ImGuiSliderFlags_AlwaysClamp));
}

SliderResult slider_float(const char* label, float* value, float lo, float hi, const char* format) {
  return slider_result(label, ImGui::SliderFloat(label, value, lo, hi, format, ImGuiSliderFlags_AlwaysClamp));
}

// A drag reports many changes but saves once. When change and release come in the same frame, the
// release wins and leaves the flag clear.
void save_at_release(const SliderResult& result) {
  if (result.changed) s_unsaved_change = true;
  if (result.released) {
    s_unsaved_change = false;
    save_runtime_preferences();
  }
}

}  // namespace menu_ui
