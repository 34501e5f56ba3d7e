// A port module built as its own shared object: it takes the input while
// attached, counts the events it gets, and draws a panel and a text naming
// the count and the last event. The image it is built for comes from the
// generated header.
#include <cstdio>

#include "extensions/gbrt_port.h"
#include "port_module_image.h"
#include "port_module_layout.h"

namespace {

struct Counter {
  unsigned long long events = 0;
  uint32_t last = 0;
};
Counter s_counter;

const char* event_name(uint32_t type) {
  switch (type) {
    case GB_PORT_INPUT_TOGGLE_UI: return "toggle";
    case GB_PORT_INPUT_UP: return "up";
    case GB_PORT_INPUT_DOWN: return "down";
    case GB_PORT_INPUT_LEFT: return "left";
    case GB_PORT_INPUT_RIGHT: return "right";
    case GB_PORT_INPUT_A: return "a";
    case GB_PORT_INPUT_B: return "b";
    case GB_PORT_INPUT_F3: return "f3";
    default: return "other";
  }
}

bool activate(void*, const GBPortHostApi* api) {
  s_counter = Counter{};
  api->set_capture(api->capture_context, true);
  return true;
}

void input(void*, const GBPortHostApi*, const GBPortInputEvent* event) {
  s_counter.events += 1;
  s_counter.last = event->type;
}

void render(void*, const GBPortHostApi*, GBPortFrame* frame) {
  gbrt_port_frame_panel(frame, kPortModulePanelX, kPortModulePanelY, kPortModulePanelW, kPortModulePanelH,
                        kPortModulePanelColor);
  char text[64];
  if (s_counter.events == 0) {
    std::snprintf(text, sizeof text, "no events");
  } else {
    std::snprintf(text, sizeof text, "%llu events, last %s", s_counter.events, event_name(s_counter.last));
  }
  gbrt_port_frame_text(frame, kPortModuleTextX, kPortModuleTextY, kPortModuleTextColor, text);
}

const GBPortModuleDescriptor kDescriptor = {
    GB_PORT_ABI, "event-counter", 2, 0, PORT_MODULE_IMAGE_SHA256, PORT_MODULE_IMAGE_SIZE, nullptr,
    activate,    nullptr,         input, nullptr, render,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const GBPortModuleDescriptor* gb_port_module_descriptor() {
  return &kDescriptor;
}
