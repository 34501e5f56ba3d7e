// Input for host tests: key and axis events, a context with only the I/O page and
// cycle counter the input code reads, finger events placed in window pixels
// as SDL reports them (normalised to the window), and a hidden window under
// SDL's dummy video driver that the host uses as its game window.
#pragma once
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/host_internal.h"
#include "runtime/gbrt.h"

inline SDL_Event key_event(int scancode, bool down, bool repeat = false) {
  SDL_Event e = {};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.keysym.scancode = static_cast<SDL_Scancode>(scancode);
  e.key.repeat = repeat ? 1 : 0;
  return e;
}

inline SDL_Event axis_event(int axis, int value) {
  SDL_Event e = {};
  e.type = SDL_CONTROLLERAXISMOTION;
  e.caxis.axis = static_cast<Uint8>(axis);
  e.caxis.value = static_cast<Sint16>(value);
  return e;
}

struct FakeMachine {
  GBContext ctx = {};
  std::vector<uint8_t> io = std::vector<uint8_t>(129, 0);
  FakeMachine() { ctx.io = io.data(); }
};

// A finger event at (x, y) pixels of a width x height window.
inline SDL_Event finger_event(Uint32 type, SDL_FingerID id, float x, float y, int width, int height) {
  SDL_Event e = {};
  e.type = type;
  e.tfinger.fingerId = id;
  e.tfinger.x = x / static_cast<float>(width);
  e.tfinger.y = y / static_cast<float>(height);
  return e;
}

class TouchWindow {
 public:
  TouchWindow(int width, int height) : width_(width), height_(height) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    EXPECT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("touch", 0, 0, width, height, SDL_WINDOW_HIDDEN);
    EXPECT_NE(window_, nullptr) << SDL_GetError();
    previous_ = g_window;
    g_window = window_;
  }
  ~TouchWindow() {
    g_window = previous_;
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  TouchWindow(const TouchWindow&) = delete;
  TouchWindow& operator=(const TouchWindow&) = delete;

  SDL_Window* window() const { return window_; }

  SDL_Event down(SDL_FingerID id, float x, float y) const {
    return finger_event(SDL_FINGERDOWN, id, x, y, width_, height_);
  }

 private:
  int width_, height_;
  SDL_Window* window_ = nullptr;
  SDL_Window* previous_ = nullptr;
};
