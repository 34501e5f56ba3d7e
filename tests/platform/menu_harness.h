// Drives the host's menu and overlay like a user: a Dear ImGui context of the
// test's own (fonts built, no back-ends, 1/60 s a frame) whose mouse and keys
// are set frame by frame, the host's real drawing between NewFrame and
// Render, controls found by the label the menu noted for them, and the text
// each frame drew read back through Dear ImGui's log.
#pragma once
#include <string>
#include <vector>

#include "platform/settings_menu.h"

class MenuHarness {
 public:
  MenuHarness(float width, float height);
  ~MenuHarness();
  MenuHarness(const MenuHarness&) = delete;
  MenuHarness& operator=(const MenuHarness&) = delete;

  // One frame of the host's layer with the current mouse and keys.
  void frame();
  void frames(int n);
  // What the last frame drew: its text, and where its items are.
  const std::string& text() const { return text_; }
  bool shows(const std::string& part) const { return text_.find(part) != std::string::npos; }
  const GBMenuItem* find(const std::string& label, int nth = 0) const;
  bool has(const std::string& label, int nth = 0) const { return find(label, nth) != nullptr; }
  // Foreground lines of one colour: the smallest x of their vertices.
  float foreground_min_x(unsigned colour) const;

  // A click on the item's centre (or `dx` from its left edge): hover, press,
  // release, one frame each.
  void click(const std::string& label, int nth = 0);
  void click_at_left(const std::string& label, float dx, int nth = 0);
  // Opens a combo and picks an entry.
  void choose(const std::string& combo, const std::string& item, int nth = 0);
  // Presses a slider and moves far to one end; `release` lets go.
  void drag_to_end(const std::string& label, bool to_max, bool release = true);
  void release_mouse();
  // Clicks a text field, selects what it holds, types and presses Enter.
  void type_into(const std::string& label, const std::string& typed, float dx = 8.0f, int nth = 0);

 private:
  void press_key(int scancode);
  ImVec2 centre(const std::string& label, int nth) const;

  ImGuiContext* previous_ = nullptr;
  ImGuiContext* context_ = nullptr;
  std::vector<GBMenuItem> items_;
  std::vector<GBMenuItem> drawn_;
  std::vector<GBMenuItem>* previous_log_ = nullptr;
  std::string text_;
  std::vector<ImDrawVert> foreground_;
  ImVec2 mouse_{-1.0f, -1.0f};
  bool mouse_down_ = false;
};
