// Host shortcut actions (fast forward, max speed, save-state slots, overlay,
// mute, menu, game panel) and the ten save-state slots.
#pragma once
#include <string>

#include "platform/host_internal.h"

struct GBContext;

extern bool g_runtime_action_pressed[GB_INPUT_ACTION_COUNT];
extern int g_savestate_slot;  // 0..9, shown as 1..10; "savestate.slot"
extern std::string g_savestate_status;

// Runs the shortcuts newly pressed since the last call, in action order.
void update_runtime_action_state(GBContext* ctx);
// Forgets which shortcuts were held.
void reset_runtime_action_state();
// "<action> slot <n> succeeded|failed[: detail]".
void set_savestate_status(const char* action, int slot, bool ok, const char* detail);
