// CGB HDMA: general transfers inside the FF55 write, HBlank blocks whose
// cycles the CPU pays at its next cycle commit.
#include "ppu/ppu_native.h"
#include "runtime/gbrt_commit.h"
#include "runtime/gbrt_internal.h"

int gbrt_hdma_status(const GBContext* ctx) {
  const GBHdmaState& h = ctx->hdma;
  if (!h.blocks_remaining && !h.active && !h.hblank_mode) return -1;
  int value = (h.blocks_remaining - 1) & 0x7F;
  if (!h.active && !h.hblank_mode) value |= 0x80;
  return value;
}

static void hdma_refresh_registers(GBContext* ctx) {
  ctx->io[0x51] = static_cast<uint8_t>(ctx->hdma.source >> 8);
  ctx->io[0x52] = ctx->hdma.source & 0xF0;
  ctx->io[0x53] = (ctx->hdma.dest >> 8) & 0x1F;
  ctx->io[0x54] = ctx->hdma.dest & 0xF0;
  int status = gbrt_cgb_only(ctx) ? gbrt_hdma_status(ctx) : -1;
  ctx->io[0x55] = static_cast<uint8_t>(status);
}

static void hdma_end(GBContext* ctx) {
  ctx->hdma.blocks_remaining = 0;
  ctx->hdma.active = 0;
  ctx->hdma.hblank_mode = 0;
}

static void hdma_copy_block(GBContext* ctx) {
  GBHdmaState& h = ctx->hdma;
  if (h.blocks_remaining == 0) {
    hdma_end(ctx);
    hdma_refresh_registers(ctx);
    return;
  }
  for (uint16_t i = 0; i < 16; i++) {
    uint16_t dest = static_cast<uint16_t>(h.dest + i);
    if (dest < 0x8000 || dest > 0x9FFF) continue;
    int value = gb_direct_read_dma_source(ctx, static_cast<uint16_t>(h.source + i));
    uint16_t offset = static_cast<uint16_t>(dest - 0x8000);
    gbrt_store_vram(ctx, ctx->vram_bank * 0x2000u + offset, static_cast<uint8_t>(value));
    ppu_native_on_vram_write(ctx, ctx->vram_bank, offset);
  }
  h.source = static_cast<uint16_t>(h.source + 16);
  h.dest = static_cast<uint16_t>(h.dest + 16);
  h.blocks_remaining--;
  if (h.blocks_remaining == 0 || h.dest > 0x9FFF) {
    hdma_end(ctx);
  } else if (h.hblank_mode) {
    h.active = 0;  // wait for the next HBlank
  }
  hdma_refresh_registers(ctx);
}

void gbrt_hdma_write_control(GBContext* ctx, uint8_t value) {
  GBHdmaState& h = ctx->hdma;
  if ((value & 0x80) || !h.hblank_mode) {
    h.blocks_remaining = static_cast<uint8_t>((value & 0x7F) + 1);
    h.source = static_cast<uint16_t>((ctx->io[0x51] << 8) | (ctx->io[0x52] & 0xF0));
    h.dest = static_cast<uint16_t>(0x8000 | ((ctx->io[0x53] << 8) & 0x1F00) | (ctx->io[0x54] & 0xF0));
    h.hblank_mode = value >> 7;
    if (h.hblank_mode) {
      h.active = 0;
      ctx->ppu_horizon = 0;  // the LCD horizon may reach past the next HBlank
    } else {
      // A general transfer runs inside the write, 16 bytes per 32 cycles.
      h.active = 1;
      while (h.blocks_remaining) {
        gb_sync(ctx);  // the renderer must see VRAM as it was before the block
        hdma_copy_block(ctx);
        gb_tick(ctx, ctx->cgb_double_speed ? 64 : 32);
      }
      hdma_end(ctx);
    }
  } else {
    h.active = 0;
    h.hblank_mode = 0;
  }
  hdma_refresh_registers(ctx);
}

void gbrt_hdma_hblank_block(GBContext* ctx) {
  if (!gbrt_cgb_only(ctx)) return;
  GBHdmaState& h = ctx->hdma;
  if (!h.hblank_mode || h.active || ctx->halted || ctx->stop_mode_active) return;
  h.active = 1;
  if (h.blocks_remaining) hdma_copy_block(ctx);
  // The CPU pays for the block at its next cycle commit.
  ctx->hdma_stall_cycles = static_cast<uint16_t>(ctx->hdma_stall_cycles + (ctx->cgb_double_speed ? 64 : 32));
  ctx->ppu_horizon = 0;
  gbrt_quiet_reset(ctx);
}
