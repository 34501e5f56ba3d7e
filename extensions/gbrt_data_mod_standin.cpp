// Stand-in for the data-mod ROM overlay until its own module lands: no
// overlay is ever installed, so every cartridge byte is the image's.
// Delete this file when the real definitions arrive.
#include "runtime/gbrt.h"

__attribute__((weak)) int gbrt_data_mod_read_rom(GBContext* ctx, uint64_t offset, bool) {
  if (!ctx || !ctx->rom || offset >= ctx->rom_size) return -1;
  return ctx->rom[offset];
}
__attribute__((weak)) void gbrt_data_mod_unload(GBContext* ctx) {
  if (ctx) ctx->data_mod = nullptr;
}
