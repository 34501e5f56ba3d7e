// Stand-ins for host pieces that are built later: middle frames, post
// filters, the settings menu and the overlay. Each keeps today's behaviour
// (defaults, nothing drawn). Delete each with its real code.
#include "platform/host_calls_out.h"
#include "platform/host_internal.h"

#define STANDIN __attribute__((weak))

STANDIN int g_fps_mode = 0;
STANDIN bool g_ip_pending_main = false;
STANDIN uint64_t g_ip_last_present = 0;
STANDIN void ip_release_layers() {}
STANDIN void ip_reset_captures() {}

STANDIN void post_processing_apply(int, uint32_t*, int, int, int) {}

STANDIN void render_settings_menu() {}
STANDIN void render_overlay() {}
