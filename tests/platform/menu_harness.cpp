/*
 * Runs the host's real menu code inside a private Dear ImGui context and plays the user by setting
 * mouse and key state between frames. Each action is a run of frame() calls, and each call ends by
 * refreshing the item list, text and foreground vertices that the next lookup reads. A control
 * must therefore have been drawn in the previous frame before it can be clicked.
 */
#include "menu_harness.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>

MenuHarness::MenuHarness(float width, float height) {
  previous_ = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // Without an ini file, window positions from one run cannot leak into the next.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  io.DeltaTime = 1.0f / 60.0f;
  // Nothing is rendered: tall windows may hold more vertices than one 16-bit
  // index list.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Fetching the pixels builds the font atlas, which NewFrame requires and a rendering back-end
  // would normally do.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  io.ClipboardUserData = &text_;
  io.SetClipboardTextFn = [](void* user, const char* text) { *static_cast<std::string*>(user) = text; };
  // The map holds SDL scancodes, so press_key can index KeysDown with the same numbers.
  io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
  io.KeyMap[ImGuiKey_A] = SDL_SCANCODE_A;
  io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
  io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
  previous_log_ = g_menu_item_log;
  g_menu_item_log = &drawn_;
}

MenuHarness::~MenuHarness() {
  g_menu_item_log = previous_log_;
  ImGui::DestroyContext(context_);
  // Comes after DestroyContext, which leaves no context current when it destroys the current one.
  ImGui::SetCurrentContext(previous_);
}

void MenuHarness::frame() {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = mouse_;
  io.MouseDown[0] = mouse_down_;
  drawn_.clear();
  ImGui::NewFrame();
  // The log goes to the clipboard function, which keeps it here.
  text_.clear();
  ImGui::LogToClipboard();
  draw_menu_and_overlay();
  ImGui::LogFinish();
  const ImDrawList* fg = ImGui::GetForegroundDrawList();
  foreground_.assign(fg->VtxBuffer.Data, fg->VtxBuffer.Data + fg->VtxBuffer.Size);
  ImGui::Render();
  // Copied so that lookups keep a complete list while the next frame refills drawn_; pointers from
  // find() last only until then.
  items_ = drawn_;
}

void MenuHarness::frames(int n) {
  for (int i = 0; i < n; ++i) frame();
}

const GBMenuItem* MenuHarness::find(const std::string& label, int nth) const {
  for (const GBMenuItem& item : items_) {
    // nth drops only on a label match: with nth 1 the first match lowers it to 0 and the second is
    // returned.
    if (item.label == label && nth-- == 0) return &item;
  }
  return nullptr;
}

float MenuHarness::foreground_min_x(unsigned colour) const {
  float x = 1e9f;
  for (const ImDrawVert& v : foreground_) {
    if (v.col == colour) x = std::min(x, v.pos.x);
  }
  // Stays 1e9 when no vertex has the colour.
  return x;
}

ImVec2 MenuHarness::centre(const std::string& label, int nth) const {
  const GBMenuItem* item = find(label, nth);
  EXPECT_NE(item, nullptr) << "no item \"" << label << "\" in the last frame";
  // EXPECT does not end the test, so a missing item sends the mouse off screen.
  if (!item) return ImVec2(-1.0f, -1.0f);
  return ImVec2((item->min.x + item->max.x) / 2.0f, (item->min.y + item->max.y) / 2.0f);
}

void MenuHarness::click(const std::string& label, int nth) {
  mouse_ = centre(label, nth);
  frame();
  mouse_down_ = true;
  frame();
  mouse_down_ = false;
  frame();
}

void MenuHarness::click_at_left(const std::string& label, float dx, int nth) {
  const ImVec2 c = centre(label, nth);
  const GBMenuItem* item = find(label, nth);
  mouse_ = ImVec2(item ? item->min.x + dx : c.x, c.y);
  frame();
  mouse_down_ = true;
  frame();
  mouse_down_ = false;
  frame();
}

void MenuHarness::choose(const std::string& combo, const std::string& item, int nth) {
  click(combo, nth);
  frame();
  // Entries are noted as "combo/entry"; nth picks the combo only.
  click(combo + "/" + item);
}

void MenuHarness::drag_to_end(const std::string& label, bool to_max, bool release) {
  const GBMenuItem* item = find(label);
  EXPECT_NE(item, nullptr) << "no slider \"" << label << "\"";
  if (!item) return;
  mouse_ = ImVec2(item->min.x + 4.0f, (item->min.y + item->max.y) / 2.0f);
  frame();
  mouse_down_ = true;
  frame();
  for (int step = 1; step <= 4; ++step) {
    // The first step already passes the slider's end, where its value clamps. Without release the
    // button stays down, so later frames continue the drag.
    mouse_.x = to_max ? mouse_.x + 5000.0f : mouse_.x - 5000.0f;
    frame();
  }
  if (release) release_mouse();
}

void MenuHarness::release_mouse() {
  mouse_down_ = false;
  frame();
}

void MenuHarness::press_key(int scancode) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[scancode] = true;
  frame();
  // The key needs a frame up, or pressing it again would count as holding it.
  io.KeysDown[scancode] = false;
  frame();
}

void MenuHarness::type_into(const std::string& label, const std::string& typed, float dx, int nth) {
  click_at_left(label, dx, nth);
  ImGuiIO& io = ImGui::GetIO();
  io.KeyCtrl = true;
  // Selecting everything makes the first typed character replace the old text; if typed is empty,
  // the old text stays and Enter confirms it.
  press_key(SDL_SCANCODE_A);
  io.KeyCtrl = false;
  for (char c : typed) {
    io.AddInputCharacter(static_cast<unsigned char>(c));
    frame();
  }
  press_key(SDL_SCANCODE_RETURN);
}
