// The port-module records the host uses (input events, the status snapshot
// and the display list). Taken from the extensions' header once it exists.
#pragma once
#if __has_include("extensions/gbrt_port.h")
#include "extensions/gbrt_port.h"
#else
#include <cstddef>
#include <cstdint>

struct GBContext;

struct GBPortInputEvent {
  uint32_t type;
  bool pressed;
};
static_assert(sizeof(GBPortInputEvent) == 8);

struct GBPortSnapshot {
  bool active;
  bool headless;
  uint64_t input_events;
  uint64_t updates;
  uint64_t renders;
  uint64_t last_command_count;
  uint64_t extension_count;
  bool input_captured;
};

struct GBPortFrameItem {
  int32_t type;
  int32_t x;
  int32_t y;
  int32_t w;
  int32_t h;
  uint32_t color;
  char text[128];
};
static_assert(sizeof(GBPortFrameItem) == 152);

struct GBPortFrame {
  int32_t kind;
  int32_t width;
  int32_t height;
  uint8_t reserved[4];
  uint64_t item_count;
  GBPortFrameItem items[128];
};
static_assert(sizeof(GBPortFrame) == 19480);
static_assert(offsetof(GBPortFrame, items) == 24);

int gbrt_port_input(GBContext* ctx, const GBPortInputEvent* event);
GBPortSnapshot* gbrt_port_snapshot(GBPortSnapshot* out, GBContext* ctx);
#endif
