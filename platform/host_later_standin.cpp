// Stand-ins for host pieces that are built later: audio output, shortcut
// actions, middle frames, post filters, the settings menu and the overlay.
// Each keeps today's behaviour (defaults, no sound device, nothing drawn).
// Delete each with its real code.
#include "platform/host_calls_out.h"
#include "platform/host_internal.h"
#include "platform/platform_audio.h"
#include "platform/platform_shortcuts.h"

#define STANDIN __attribute__((weak))

STANDIN void on_audio_sample(GBContext*, int16_t, int16_t) {}
STANDIN void refresh_audio_output_devices() {}
STANDIN void reopen_audio_output_device(bool) {}
STANDIN void refresh_audio_device_pause_state() {}
STANDIN void close_audio_output_device() {}
STANDIN bool audio_output_running() { return false; }
STANDIN uint32_t audio_ring_fill() { return 0; }
STANDIN void update_audio_stats_from_ring() {}

STANDIN void update_runtime_action_state(GBContext*) {}
STANDIN void reset_runtime_action_state() {}

STANDIN int g_fps_mode = 0;
STANDIN bool g_ip_pending_main = false;
STANDIN uint64_t g_ip_last_present = 0;
STANDIN void ip_release_layers() {}
STANDIN void ip_reset_captures() {}

STANDIN void post_processing_apply(int, uint32_t*, int, int, int) {}

STANDIN void render_settings_menu() {}
STANDIN void render_overlay() {}
