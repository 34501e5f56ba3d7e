// Stand-in for battery RAM and clock persistence until its own module lands:
// battery RAM is fetched under the save name, nothing else is stored.
// Delete this file when the real definitions arrive.
#include "runtime/gbrt.h"

__attribute__((weak)) void gb_context_try_load_battery_ram(GBContext* ctx) {
  if (!ctx || !ctx->rom || ctx->rom_size < 330 || !ctx->eram || !ctx->eram_size) return;
  if (!ctx->callbacks.load_battery_ram) return;
  char name[64];
  gb_context_get_save_id(ctx, name);
  ctx->callbacks.load_battery_ram(ctx, name, ctx->eram, ctx->eram_size);
}
__attribute__((weak)) void gb_context_try_load_rtc(GBContext*) {}
__attribute__((weak)) bool gb_context_save_ram(GBContext*) { return false; }
__attribute__((weak)) bool gb_context_save_battery_snapshot(GBContext*, const uint8_t*, size_t) { return false; }
