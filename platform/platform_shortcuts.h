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
// The selected slot's file: saved from the machine, loaded into it (the
// audio ring restarts and the kept frame is dropped), removed. Each leaves
// its line in g_savestate_status; a slot path too long is never used.
void save_state_to_slot(GBContext* ctx);
void load_state_from_slot(GBContext* ctx);
void delete_state_slot(GBContext* ctx);
// "<action> slot <n> succeeded|failed[: detail]".
void set_savestate_status(const char* action, int slot, bool ok, const char* detail);
