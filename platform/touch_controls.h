// The on-screen touch gamepad: layout from the window size, finger tracking,
// the eight button states and the menu button, and its drawing. The switch
// itself (enabled, set_enabled, enabled_by_default) is in platform_sdl.h.
#pragma once
#include <SDL.h>

#include <cstdint>

#include "platform/platform_sdl.h"

struct ImDrawList;

namespace touch_controls {

// Geometry for a window of w x h pixels: s = min(w, h), m = 0.05 s.
struct Layout {
  float scale;
  float dpad_x, dpad_y;
  float dpad_radius;
  float a_x, a_y;
  float b_x, b_y;
  float button_radius;
  float select_x, select_y;
  float start_x, start_y;
  float pill_width, pill_height;
  float menu_x, menu_y;
  float menu_radius;
};

Layout layout_for(float width, float height);

// Whether a point hits A, B, Select or Start (several may hit at once).
bool hits_a(const Layout& l, float x, float y);
bool hits_b(const Layout& l, float x, float y);
bool hits_select(const Layout& l, float x, float y);
bool hits_start(const Layout& l, float x, float y);

// True when the gamepad took a finger event; the caller then recomputes the joypad.
bool handle_event(const SDL_Event& event, SDL_Window* window, bool menu_open);
bool take_menu_request();
// Releases every finger and button (the menu request and last-touch time stay).
void reset();
// Button i in the order right, left, up, down, A, B, Select, Start.
bool pressed(int action);

// Draws over the game; with only_recent, only within 8 s of the last touch.
void draw(ImDrawList* list, float width, float height, bool only_recent);
// The same with the time given, in SDL ticks.
void draw_at(ImDrawList* list, float width, float height, bool only_recent, uint32_t now_ms);

}  // namespace touch_controls
