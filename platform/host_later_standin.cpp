// Stand-ins for host pieces that are built later: the settings menu and the
// overlay. Each keeps today's behaviour (nothing drawn). Delete each with its
// real code.
#include "platform/host_calls_out.h"
#include "platform/host_internal.h"

#define STANDIN __attribute__((weak))

STANDIN void render_settings_menu() {}
STANDIN void render_overlay() {}
