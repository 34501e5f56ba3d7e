// Shortcut actions and the save-state slots.
#include "platform/platform_shortcuts.h"

bool g_runtime_action_pressed[GB_INPUT_ACTION_COUNT] = {};
int g_savestate_slot = 0;
std::string g_savestate_status;
