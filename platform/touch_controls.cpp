// The on-screen touch gamepad: a d-pad at the lower left, A and B at the
// lower right, Select and Start at the bottom centre and a menu button at the
// upper right, tracking up to ten fingers.
#include "platform/touch_controls.h"

#include <cfloat>
#include <cmath>

#include "platform/imgui_compat.h"

namespace touch_controls {
namespace {

// Turns SDL finger events into eight button states and a menu request, and draws the matching
// gamepad. handle_event scales an event to window pixels and updates that finger's slot, then
// recompute_pressed rebuilds the button states from the active slots; pressed and the drawing only
// read the result. Hit tests and drawing both take their geometry from layout_for, so they line up
// only when given the same size. The shared state has no locking, so calls must not overlap
// between threads.
enum Role : int { kRoleNone = 0, kRoleDpad = 1, kRoleButtons = 2 };

struct Finger {
  bool active;
  int64_t id;
  int role;
  float x, y;
};

constexpr int kFingers = 10;
constexpr uint32_t kRecentMs = 8000;
// tan(67.5 degrees): each diagonal presses both directions over 45 degrees.
constexpr float kDiagonal = 2.414f;

bool g_enabled = false;
Finger g_fingers[kFingers];
bool g_pressed[8];
bool g_menu_request = false;
uint32_t g_last_touch_ms = 0;  // 0: never

void release_all() {
  for (Finger& f : g_fingers) f = Finger{};
  for (bool& p : g_pressed) p = false;
}

float distance(float x0, float y0, float x1, float y1) { return std::hypot(x1 - x0, y1 - y0); }

// The pill sizes are full extents, so 0.7 of them each way makes a touch box 1.4 times the drawn
// pill. The Select and Start boxes overlap by 0.017 of the scale, so a touch midway presses both.
bool hits_pill(const Layout& l, float cx, float cy, float x, float y) {
  return std::fabs(x - cx) <= 0.7f * l.pill_width && std::fabs(y - cy) <= 0.7f * l.pill_height;
}

bool hits_any_button(const Layout& l, float x, float y) {
  return hits_a(l, x, y) || hits_b(l, x, y) || hits_select(l, x, y) || hits_start(l, x, y);
}

Finger* find_finger(int64_t id) {
  for (Finger& f : g_fingers) {
    // The active check matters because a cleared slot has id 0, which a real finger may also have.
    if (f.active && f.id == id) return &f;
  }
  return nullptr;
}

// Rebuilds from nothing each time, so lifting one finger keeps a button pressed while another
// finger is still on it.
void recompute_pressed(const Layout& l) {
  for (bool& p : g_pressed) p = false;
  for (const Finger& f : g_fingers) {
    if (!f.active) continue;
    if (f.role == kRoleDpad) {
      const float ox = f.x - l.dpad_x;
      const float oy = f.y - l.dpad_y;
      if (std::hypot(ox, oy) < 0.18f * l.dpad_radius) continue;  // dead zone
      // With ox = 100 and oy = -50, 241 > 50 presses right and 100 < 120.7 presses up as well.
      // With oy = -30, 100 < 72.4 fails and only right is pressed.
      if (std::fabs(ox) * kDiagonal > std::fabs(oy)) g_pressed[ox > 0 ? 0 : 1] = true;
      // Window y grows downwards, so a positive oy means down.
      if (std::fabs(ox) < std::fabs(oy) * kDiagonal) g_pressed[oy > 0 ? 3 : 2] = true;
    } else if (f.role == kRoleButtons) {
      // Each button finger is tested against all four buttons, so it can slide from A to B. Their
      // centres lie 2.6 radii apart and each reaches 1.35, so a thumb between them can press both.
      g_pressed[4] = g_pressed[4] || hits_a(l, f.x, f.y);
      g_pressed[5] = g_pressed[5] || hits_b(l, f.x, f.y);
      g_pressed[6] = g_pressed[6] || hits_select(l, f.x, f.y);
      g_pressed[7] = g_pressed[7] || hits_start(l, f.x, f.y);
    }
  }
}

}  // namespace

bool enabled_by_default() { return false; }

void set_enabled(bool on) {
  g_enabled = on;
  // Finger events are ignored while disabled, so a lift would go unseen and its button would stay
  // pressed without this.
  if (!on) release_all();
}

bool enabled() { return g_enabled; }

void reset() { release_all(); }

bool pressed(int action) { return action >= 0 && action < 8 && g_pressed[action]; }

// Reading clears the request, so one tap on the menu button is reported once.
bool take_menu_request() {
  const bool request = g_menu_request;
  g_menu_request = false;
  return request;
}

// For 800 x 480, s is 480 and m is 24: the d-pad has radius 96 and its centre at (120, 360), and
// the menu button sits at (761.6, 38.4).
Layout layout_for(float w, float h) {
  Layout l{};
  const float s = std::fmin(w, h);
  const float m = 0.05f * s;
  l.scale = s;
  l.dpad_radius = 0.2f * s;
  l.dpad_x = 0.2f * s + m;
  l.dpad_y = h - m - 0.2f * s;
  l.button_radius = 0.085f * s;
  const float R = l.dpad_radius;
  const float r = l.button_radius;
  l.a_x = w - m - r;
  l.a_y = h - m - R - 0.6f * r;
  l.b_x = w - m - 3.4f * r;
  l.b_y = h - m - R + 0.4f * r;
  l.pill_width = 0.17f * s;
  l.pill_height = 0.065f * s;
  l.select_x = w / 2 - 0.1105f * s;
  l.select_y = h - 0.6f * m - 0.0325f * s;
  l.start_x = w / 2 + 0.1105f * s;
  l.start_y = l.select_y;
  l.menu_x = w - 1.6f * m;
  l.menu_y = 1.6f * m;
  l.menu_radius = m;
  return l;
}

bool hits_a(const Layout& l, float x, float y) {
  return distance(x, y, l.a_x, l.a_y) <= 1.35f * l.button_radius;
}
bool hits_b(const Layout& l, float x, float y) {
  return distance(x, y, l.b_x, l.b_y) <= 1.35f * l.button_radius;
}
bool hits_select(const Layout& l, float x, float y) { return hits_pill(l, l.select_x, l.select_y, x, y); }
bool hits_start(const Layout& l, float x, float y) { return hits_pill(l, l.start_x, l.start_y, x, y); }

bool handle_event(const SDL_Event& e, SDL_Window* window, bool menu_open) {
  if (e.type != SDL_FINGERDOWN && e.type != SDL_FINGERUP && e.type != SDL_FINGERMOTION) return false;
  if (!g_enabled) return false;
  // 0 means never touched, so a touch in the very first tick counts as 1.
  const uint32_t now = SDL_GetTicks();
  g_last_touch_ms = now ? now : 1;

  // The first finger event after the menu opens drops the held fingers and is taken, so no button
  // stays pressed behind the menu. Later ones return false.
  if (menu_open) {
    bool any = false;
    for (const Finger& f : g_fingers) any = any || f.active;
    if (!any) return false;
    release_all();
    return true;
  }

  int w = 0, h = 0;
  if (window) SDL_GetWindowSize(window, &w, &h);
  if (w <= 0 || h <= 0) return false;
  const Layout l = layout_for(static_cast<float>(w), static_cast<float>(h));
  // SDL gives finger positions as fractions of the window, so 0.5 in an 800 pixel width becomes
  // 400.
  const float x = e.tfinger.x * static_cast<float>(w);
  const float y = e.tfinger.y * static_cast<float>(h);
  const int64_t id = static_cast<int64_t>(e.tfinger.fingerId);

  if (e.type == SDL_FINGERUP) {
    Finger* f = find_finger(id);
    // A finger without a slot, such as one that tapped the menu button or was cleared by a reset,
    // is not taken.
    if (!f) return false;
    *f = Finger{};
  } else if (e.type == SDL_FINGERMOTION) {
    Finger* f = find_finger(id);
    if (!f) return false;
    f->x = x;
    f->y = y;
    // Only a finger without a role can gain one here. A d-pad finger keeps steering even when
    // dragged across the buttons.
    if (f->role == kRoleNone && hits_any_button(l, x, y)) f->role = kRoleButtons;
  } else {
    // Tested before a slot is claimed, so this finger presses nothing and its later motion and
    // lift are not taken.
    if (distance(x, y, l.menu_x, l.menu_y) <= 1.5f * l.menu_radius) {
      g_menu_request = true;
      return true;
    }
    Finger* slot = nullptr;
    for (Finger& f : g_fingers) {
      if (!f.active) {
        slot = &f;
        break;
      }
    }
    if (!slot) return false;
    slot->active = true;
    slot->id = id;
    slot->x = x;
    slot->y = y;
    if (distance(x, y, l.dpad_x, l.dpad_y) <= 1.5f * l.dpad_radius) {
      slot->role = kRoleDpad;
    } else if (hits_any_button(l, x, y)) {
      slot->role = kRoleButtons;
    } else {
      // The finger still holds its slot, so that it can slide onto a button later.
      slot->role = kRoleNone;
    }
  }
  recompute_pressed(l);
  return true;
}

void draw(ImDrawList* list, float width, float height, bool only_recent) {
  draw_at(list, width, height, only_recent, SDL_GetTicks());
}

void draw_at(ImDrawList* list, float width, float height, bool only_recent, uint32_t now_ms) {
  if (!g_enabled || !list || width <= 0 || height <= 0) return;
  // Unsigned subtraction stays right when the tick counter wraps: a last touch at 4294967000 and a
  // now of 704 give 1000 ms.
  if (only_recent && (g_last_touch_ms == 0 || now_ms - g_last_touch_ms > kRecentMs)) return;

  constexpr ImU32 kIdle = 0x37FFFFFFu;
  constexpr ImU32 kPressed = 0x8CFFFFFFu;
  constexpr ImU32 kOutline = 0x5AFFFFFFu;
  constexpr ImU32 kLabel = 0xBEFFFFFFu;
  constexpr ImU32 kRing = 0x19FFFFFFu;
  const Layout lay = layout_for(width, height);
  const auto fill = [](int i) { return g_pressed[i] ? kPressed : kIdle; };
  ImFont* font = ImGui::GetFont();
  const auto label = [&](const char* text, float size, float cx, float cy) {
    if (!font) return;
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
    list->AddText(font, size, ImVec2(cx - extent.x / 2, cy - extent.y / 2), kLabel, text);
  };

  const float R = lay.dpad_radius;
  const float l = 0.36f * R;
  const float round = 0.35f * l;
  const ImVec2 c(lay.dpad_x, lay.dpad_y);
  list->AddCircle(c, 1.08f * R, kRing, 48, 2.0f);
  // The arms start at the edges of this square, because overlapping translucent fills would show
  // as brighter patches.
  list->AddRectFilled(ImVec2(c.x - l, c.y - l), ImVec2(c.x + l, c.y + l), kIdle, 0.0f);
  list->AddRectFilled(ImVec2(c.x + l, c.y - l), ImVec2(c.x + R, c.y + l), fill(0), round);
  list->AddRectFilled(ImVec2(c.x - R, c.y - l), ImVec2(c.x - l, c.y + l), fill(1), round);
  list->AddRectFilled(ImVec2(c.x - l, c.y - R), ImVec2(c.x + l, c.y - l), fill(2), round);
  list->AddRectFilled(ImVec2(c.x - l, c.y + l), ImVec2(c.x + l, c.y + R), fill(3), round);
  list->AddRect(ImVec2(c.x - l, c.y - R), ImVec2(c.x + l, c.y + R), kOutline, round, 0, 1.5f);
  list->AddRect(ImVec2(c.x - R, c.y - l), ImVec2(c.x + R, c.y + l), kOutline, round, 0, 1.5f);

  const float r = lay.button_radius;
  const struct {
    float x, y;
    int index;
    const char* text;
  } round_buttons[] = {{lay.a_x, lay.a_y, 4, "A"}, {lay.b_x, lay.b_y, 5, "B"}};
  for (const auto& b : round_buttons) {
    list->AddCircleFilled(ImVec2(b.x, b.y), r, fill(b.index), 40);
    list->AddCircle(ImVec2(b.x, b.y), r, kOutline, 40, 1.5f);
    label(b.text, 0.9f * r, b.x, b.y);
  }

  const float pw = lay.pill_width / 2;
  const float ph = lay.pill_height / 2;
  const struct {
    float x, y;
    int index;
    const char* text;
  } pills[] = {{lay.select_x, lay.select_y, 6, "SELECT"}, {lay.start_x, lay.start_y, 7, "START"}};
  for (const auto& p : pills) {
    const ImVec2 a(p.x - pw, p.y - ph), b(p.x + pw, p.y + ph);
    // Rounding by half the height gives the pill semicircular ends.
    list->AddRectFilled(a, b, fill(p.index), ph);
    list->AddRect(a, b, kOutline, ph, 0, 1.5f);
    label(p.text, 0.55f * lay.pill_height, p.x, p.y);
  }

  const float m = lay.menu_radius;
  list->AddCircleFilled(ImVec2(lay.menu_x, lay.menu_y), m, kIdle, 32);
  for (int i = -1; i <= 1; ++i) {
    const float y = lay.menu_y + 0.35f * static_cast<float>(i) * m;
    list->AddLine(ImVec2(lay.menu_x - 0.45f * m, y), ImVec2(lay.menu_x + 0.45f * m, y), kLabel, 2.0f);
  }
}

}  // namespace touch_controls
