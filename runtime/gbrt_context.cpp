// Machine context: creation, destruction, post-boot reset, cartridge loading,
// save id and platform callbacks.
#include <cstdlib>
#include <cstring>

#include "audio/audio.h"
#include "audio/audio_stats.h"
#include "ppu/ppu.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt_commit.h"
#include "runtime/gbrt_internal.h"

// The logo every valid cartridge holds at 0x104-0x133; an MBC1 multicart
// repeats it in its second 256 KiB game.
static const uint8_t kHeaderLogo[48] = {
    0xCE, 0xED, 0x66, 0x66, 0xCC, 0x0D, 0x00, 0x0B, 0x03, 0x73, 0x00, 0x83, 0x00, 0x0C, 0x00, 0x0D,
    0x00, 0x08, 0x11, 0x1F, 0x88, 0x89, 0x00, 0x0E, 0xDC, 0xCC, 0x6E, 0xE6, 0xDD, 0xDD, 0xD9, 0x99,
    0xBB, 0xBB, 0x67, 0x63, 0x6E, 0x0E, 0xEC, 0xCC, 0xDD, 0xDC, 0x99, 0x9F, 0xBB, 0xB9, 0x33, 0x3E,
};

// Allocator that gb_context_load_rom uses for the cartridge image and external RAM. Both are
// released with free, so a replacement must return memory that free accepts, and null to signal
// failure.
void* (*g_gbrt_calloc)(size_t count, size_t size) = calloc;

// ---------------------------------------------------------------------------
// Creation and destruction

static void default_config(GBConfig* config) {
  // Used when gb_context_create gets no config; fields not set below stay zero.
  memset(config, 0, sizeof(*config));
  config->model = 0;
  config->audio_enabled = 1;
  config->serial_enabled = 1;
  config->reserved_12 = 100;
}

// Runs on creation and on a cartridge load but not from gb_context_reset, so the clock's registers
// carry on through a machine reset.
static void clear_clock(GBContext* ctx) {
  memset(&ctx->rtc, 0, sizeof(ctx->rtc));
  ctx->rtc.active = 1;
  gbrt_quiet_reset(ctx);  // the clock's cycle count restarts
}

// The config struct is copied, so the caller's need not outlive the call. No cartridge is present
// when the reset below runs, and gb_context_load_rom does not reset, so start values taken from
// the header (F, or B and HL in compatibility mode) follow a new image only after another
// gb_context_reset.
GBContext* gb_context_create(const GBConfig* config) {
  gbrt_read_trace_configuration();

  GBContext* ctx = static_cast<GBContext*>(calloc(1, sizeof(GBContext)));
  if (!ctx) return nullptr;
  if (config) {
    memcpy(&ctx->config, config, sizeof(GBConfig));
  } else {
    default_config(&ctx->config);
  }
  if (ctx->config.model != 1) ctx->config.cgb_compatibility_mode = 0;

  // Sized for the colour model whichever model is chosen: eight 4 KiB work RAM banks and two 8 KiB
  // video RAM banks. High RAM is FF80-FFFE, and io holds the 128 bytes of FF00-FF7F plus IE.
  ctx->wram = static_cast<uint8_t*>(calloc(1, 0x8000));
  ctx->vram = static_cast<uint8_t*>(calloc(1, 0x4000));
  ctx->oam = static_cast<uint8_t*>(calloc(1, 160));
  ctx->hram = static_cast<uint8_t*>(calloc(1, 127));
  ctx->io = static_cast<uint8_t*>(calloc(1, 129));
  if (!ctx->wram || !ctx->vram || !ctx->oam || !ctx->hram || !ctx->io) {
    // calloc zeroed the context, so pointers not filled yet are null and a half-built context can
    // be destroyed; with eram null, no save is attempted.
    gb_context_destroy(ctx);
    return nullptr;
  }

  ctx->ppu = static_cast<PPUState*>(calloc(1, sizeof(PPUState)));
  // A failed PPU allocation does not fail creation: ctx->ppu stays null, which is why its users in
  // this file test it first.
  if (ctx->ppu) ppu_init(ctx->ppu);
  if (ctx->config.audio_enabled) {
    ctx->apu = gb_audio_create();
    audio_stats_init();
  }
  clear_clock(ctx);
  gb_context_reset(ctx, true);

  gbrt_open_trace_files(ctx);
  return ctx;
}

void gb_context_destroy(GBContext* ctx) {
  if (!ctx) return;
  gbrt_port_detach(ctx);
  gbrt_data_mod_unload(ctx);
  // The save has to run while eram and the callbacks are still in place. After a rejected load it
  // is skipped, so the stored data is not replaced by RAM that never took it in.
  if (ctx->persistence_rejected) {
    fprintf(stderr, "[GBRT] Automatic persistence save suppressed because persisted data was rejected during load\n");
  } else if (ctx->eram && ctx->eram_size && ctx->callbacks.save_battery_ram) {
    gb_context_save_ram(ctx);
  }
  gbrt_close_trace_files(ctx);
  free(ctx->wram);
  free(ctx->vram);
  free(ctx->oam);
  free(ctx->hram);
  free(ctx->io);
  free(ctx->eram);
  ppu_native_context_destroy(ctx);
  ppu_widescreen_forget(ctx);
  // This buffer is reached only through the PPU state, so it must be freed before it.
  if (ctx->ppu) free(ctx->ppu->ws_buffer);
  free(ctx->ppu);
  gb_audio_destroy(ctx->apu);
  free(ctx->rom);
  free(ctx);
}

// ---------------------------------------------------------------------------
// Cartridge loading


static size_t external_ram_size(uint8_t type, uint8_t code) {
  if (type == 0x05 || type == 0x06) return 512;  // MBC2: 512 nibbles, one per byte
  // The codes are not in order of size: 4 is 128 KiB but 5 is 64 KiB. Code 0 and unknown codes
  // mean no RAM.
  switch (code) {
    case 1: return 2048;
    case 2: return 8192;
    case 3: return 32768;
    case 4: return 131072;
    case 5: return 65536;
    default: return 0;
  }
}

// Null data with size 0 is accepted as an empty image. It still gets a one-byte buffer, so a null
// copy can only mean a failed allocation.
int gb_context_load_rom(GBContext* ctx, const uint8_t* data, size_t size) {
  if (!ctx || (!data && size)) return 0;
  // Allocate before letting go of the old image, so a failure leaves the
  // context with the cartridge it had.
  uint8_t* copy = static_cast<uint8_t*>(g_gbrt_calloc(1, size ? size : 1));
  if (!copy) return 0;
  if (size) memcpy(copy, data, size);
  // A port module and an overlay were made for the image being replaced.
  gbrt_port_detach(ctx);
  gbrt_data_mod_unload(ctx);
  // The copy is complete by now, so data may itself point into the image freed here.
  free(ctx->rom);
  ctx->rom = copy;
  ctx->rom_size = size;

  clear_clock(ctx);
  // The last header byte read below is 0x149 (329), so an image under 330 bytes is accepted with
  // its header unread.
  if (size < 330) return 1;

  ctx->mbc_type = copy[0x147];
  // The second logo starts at 0x40104 (262404) and is 48 bytes long, so the image needs at least
  // 262452 bytes. The size test comes first and keeps memcmp inside the copy.
  ctx->mbc1_multicart = ctx->mbc_type >= 0x01 && ctx->mbc_type <= 0x03 && size > 262451 &&
                        memcmp(copy + 0x40104, kHeaderLogo, sizeof(kHeaderLogo)) == 0;
  bool battery = gbrt_type_has_battery(ctx->mbc_type);

  size_t ram_size = external_ram_size(ctx->mbc_type, copy[0x149]);
  free(ctx->eram);
  // Pointer and size are cleared together, and the size is set again only once the allocation has
  // succeeded, so a non-zero eram_size always comes with a buffer.
  ctx->eram = nullptr;
  ctx->eram_size = 0;
  if (ram_size == 0) return 1;
  ctx->eram = static_cast<uint8_t*>(g_gbrt_calloc(1, ram_size));
  if (!ctx->eram) {
    // Running on without RAM would silently lose every save.
    fprintf(stderr, "[GBRT] Failed to allocate %zu bytes for External RAM\n", ram_size);
    return 0;
  }
  ctx->eram_size = ram_size;
  printf("[GBRT] Allocated %zu bytes for External RAM\n", ram_size);

  // Restoring comes last: the buffer and its size must be in place, and clear_clock above would
  // wipe a clock restored before it.
  if (battery) {
    gb_context_try_load_battery_ram(ctx);
    gb_context_try_load_rtc(ctx);
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Reset

// Sum of the title bytes, used by the colour boot ROM for DMG cartridges of
// the console maker only (licensee 0x01, or 0x33 with "01").
static uint8_t title_checksum(const GBContext* ctx) {
  if (!ctx->rom || ctx->rom_size <= 0x14B) return 0;
  const uint8_t* rom = ctx->rom;
  bool maker = rom[0x14B] == 0x01 || (rom[0x14B] == 0x33 && rom[0x144] == '0' && rom[0x145] == '1');
  if (!maker) return 0;
  uint8_t sum = 0;
  // The sum wraps at 256: sixteen bytes of 0x41 add up to 1040, which gives 0x10.
  for (int i = 0x134; i <= 0x143; i++) sum = static_cast<uint8_t>(sum + rom[i]);
  return sum;
}

// The address is the offset from FF00, used directly as an index into ctx->io.
struct PostBootIo {
  uint8_t address;
  uint8_t value;
};

static const PostBootIo kPostBootIo[] = {
    {0x00, 0xCF}, {0x07, 0xF8}, {0x0F, 0xE1}, {0x10, 0x80}, {0x11, 0xBF}, {0x12, 0xF3}, {0x13, 0xFF},
    {0x14, 0xBF}, {0x16, 0x3F}, {0x18, 0xFF}, {0x19, 0xBF}, {0x1A, 0x7F}, {0x1B, 0xFF}, {0x1C, 0x9F},
    {0x1D, 0xFF}, {0x1E, 0xBF}, {0x20, 0xFF}, {0x23, 0xBF}, {0x24, 0x77}, {0x25, 0xF3}, {0x26, 0xF1},
};

static const PostBootIo kPostBootIoCgb[] = {
    {0x4D, 0x7E}, {0x4F, 0xFE}, {0x51, 0xFF}, {0x52, 0xFF}, {0x53, 0xFF}, {0x54, 0xFF},
    {0x55, 0xFF}, {0x56, 0x3E}, {0x68, 0xC0}, {0x6A, 0xC0}, {0x70, 0xF8},
};

static void load_post_boot_registers(GBContext* ctx) {
  bool cgb = ctx->config.model == 1;
  if (!cgb) {
    ctx->a = 0x01;
    ctx->b = 0x00; ctx->c = 0x13;
    ctx->d = 0x00; ctx->e = 0xD8;
    ctx->h = 0x01; ctx->l = 0x4D;
    // H and C are set unless the header checksum byte is 0.
    const uint8_t hc = !ctx->rom || ctx->rom_size <= 0x14D || ctx->rom[0x14D] != 0;
    // F and the separate flag fields describe the same state and must agree: 0xB0 is Z, H and C
    // (0x80 + 0x20 + 0x10), 0x80 is Z alone. A missing or short image counts as a non-zero
    // checksum.
    ctx->f = hc ? 0xB0 : 0x80;
    ctx->flag_z = 1; ctx->flag_n = 0; ctx->flag_h = hc; ctx->flag_c = hc;
    ctx->div_counter = 0xABCC;
  } else if (!ctx->config.cgb_compatibility_mode) {
    ctx->a = 0x11; ctx->f = 0x80;
    ctx->b = 0x00; ctx->c = 0x00;
    ctx->d = 0xFF; ctx->e = 0x56;
    ctx->h = 0x00; ctx->l = 0x0D;
    ctx->flag_z = 1; ctx->flag_n = 0; ctx->flag_h = 0; ctx->flag_c = 0;
    ctx->div_counter = 0;
  } else {
    // A sum of 0x43 gives B = 0x43 and HL = 0x991A; a cartridge of another maker gives B = 0 and
    // HL = 0x007C.
    uint8_t checksum = title_checksum(ctx);
    ctx->a = 0x11; ctx->f = 0x80;
    ctx->b = checksum; ctx->c = 0x00;
    ctx->d = 0x00; ctx->e = 0x08;
    if (checksum == 0x43 || checksum == 0x58) {
      ctx->h = 0x99; ctx->l = 0x1A;
    } else {
      ctx->h = 0x00; ctx->l = 0x7C;
    }
    ctx->flag_z = 1; ctx->flag_n = 0; ctx->flag_h = 0; ctx->flag_c = 0;
    ctx->div_counter = 0;
  }
  ctx->sp = 0xFFFE;
  ctx->pc = 0x0100;

  for (const PostBootIo& r : kPostBootIo) ctx->io[r.address] = r.value;
  ctx->io[0x02] = cgb ? 0x7F : 0x7E;
  // DIV is the upper byte of the running counter, so 0xABCC shows as 0xAB; div_counter must be set
  // before this line.
  ctx->io[0x04] = static_cast<uint8_t>(ctx->div_counter >> 8);
  ctx->io[0x46] = cgb ? 0x00 : 0xFF;
  if (cgb) {
    for (const PostBootIo& r : kPostBootIoCgb) ctx->io[r.address] = r.value;
  }
  ctx->io[GB_IO_IE] = 0x00;
}

// Work, video and cartridge RAM and the clock are not cleared here. Without post_boot the I/O
// bytes are only zeroed, and the CPU registers, sp, pc and div_counter keep their old values.
void gb_context_reset(GBContext* ctx, bool post_boot) {
  if (!ctx) return;
  if (ctx->apu) gb_audio_reset(ctx->apu);
  if (ctx->config.model != 1) ctx->config.cgb_compatibility_mode = 0;

  ctx->ime = ctx->ime_pending = 0;
  ctx->halted = ctx->stopped = 0;
  ctx->stop_mode_active = ctx->halt_bug = ctx->single_step = ctx->cgb_double_speed = 0;
  ctx->cgb_system_cycle_remainder = 0;
  gbrt_quiet_reset(ctx);
  memset(&ctx->dma, 0, sizeof(ctx->dma));
  memset(&ctx->hdma, 0, sizeof(ctx->hdma));
  ctx->hdma_stall_cycles = 0;
  ctx->stall_in_progress = 0;
  ctx->serial_active = 0;
  ctx->serial_fast = 0;
  ctx->serial_cycles_remaining = 0;
  ctx->lcd_off = 0;
  ctx->lcd_off_span_start_cycles = 0;
  ctx->lcd_off_span_start_frame_cycles = 0;
  ctx->frame_lcd_off_cycles = 0;
  ctx->frame_lcd_transitions = 0;
  ctx->frame_lcd_spans_ended = 0;
  ctx->last_span_cycles = 0;
  ctx->reserved_lcd = 0;
  ctx->total_lcd_off_cycles = 0;
  ctx->lcd_transitions = 0;
  ctx->span_index = 0;

  // Dispatch-fallback and interpreter statistics, frames and counters.
  ctx->fallback_this_step = 0;
  ctx->last_fallback_bank = ctx->last_fallback_pc = 0;
  ctx->frame_fallbacks = 0;
  ctx->dispatch_fallbacks = 0;
  ctx->frame_first_fallback_bank = ctx->frame_first_fallback_pc = 0;
  ctx->frame_last_fallback_bank = ctx->frame_last_fallback_pc = 0;
  ctx->interpreter_sessions = ctx->interpreter_instructions = ctx->interpreter_cycles = 0;
  ctx->frame_interpreter_instructions = ctx->frame_interpreter_cycles = 0;
  memset(&ctx->coverage_gap, 0, sizeof(ctx->coverage_gap));
  memset(ctx->session_top, 0, sizeof(ctx->session_top));
  memset(ctx->fallback_table, 0, sizeof(ctx->fallback_table));
  ctx->fallback_table_count = 0;
  ctx->fallback_table_overflow = 0;
  ctx->completed_frames = 0;
  // Clears every field from tick_commits through reserved_perf in one go. It relies on their order
  // in GBContext: a field placed between the two is reset too, one placed outside is not.
  memset(&ctx->tick_commits, 0,
         offsetof(GBContext, reserved_perf) - offsetof(GBContext, tick_commits) + sizeof(ctx->reserved_perf));
  ctx->last_joypad = 0xFF;

  ctx->ram_enabled = 0;
  ctx->mbc_mode = 0;
  ctx->rom_bank_lower = 1;
  ctx->rom_bank_upper = 0;
  ctx->rtc_mode = 0;
  ctx->rtc_reg = 0;
  ctx->rom_bank = 1;
  ctx->ram_bank = 0;
  ctx->wram_bank = 1;
  ctx->vram_bank = 0;

  // The order matters: zero first, then the post-boot values, and only then the PPU and sound
  // restarts, which are handed the context and must find its registers settled.
  memset(ctx->io, 0, 129);
  if (post_boot) load_post_boot_registers(ctx);
  if (ctx->ppu) ppu_reset(ctx->ppu, ctx);
  gbrt_audio_restart(ctx);  // the sound unit starts from the divider as it now is
}

// ---------------------------------------------------------------------------
// Save id, callbacks, host configuration service, small accessors

void gb_context_set_save_id(GBContext* ctx, const char* id) {
  if (!ctx) return;
  // Clearing first and copying at most one byte less than the field keeps the id terminated. A
  // null or empty id just clears it, which sends gb_context_get_save_id back to the cartridge
  // title.
  memset(ctx->save_id, 0, sizeof(ctx->save_id));
  if (id && *id) strncpy(ctx->save_id, id, sizeof(ctx->save_id) - 1);
}

// Takes the id that was set, else the title from the header, else a fixed name. All 64 bytes of
// out are written, and the last one stays zero.
void gb_context_get_save_id(GBContext* ctx, char out[64]) {
  if (!out) return;
  memset(out, 0, 64);
  if (ctx && ctx->save_id[0]) {
    memcpy(out, ctx->save_id, 63);
    return;
  }
  // The title ends at 0x143, so 324 bytes are enough to read it.
  if (ctx && ctx->rom && ctx->rom_size >= 324) {
    size_t n = 0;
    // Stops at the first byte outside printable ASCII: "GAME" followed by 0x00 gives "GAME". If
    // the first byte already fails, the fixed name is used.
    while (n < 16 && ctx->rom[0x134 + n] >= 0x20 && ctx->rom[0x134 + n] <= 0x7E) {
      out[n] = static_cast<char>(ctx->rom[0x134 + n]);
      n++;
    }
    if (n > 0) return;
  }
  strcpy(out, "UNKNOWN_GAME");
}

void gb_set_platform_callbacks(GBContext* ctx, const GBPlatformCallbacks* callbacks) {
  if (!ctx || !callbacks) return;
  bool had_loader = ctx->callbacks.load_battery_ram != nullptr;
  ctx->callbacks = *callbacks;
  // Covers callbacks installed after the cartridge was loaded. Only the change from no loader to a
  // loader triggers it; swapping one loader for another does not load again over RAM in use.
  if (!had_loader && ctx->callbacks.load_battery_ram) {
    gb_context_try_load_battery_ram(ctx);
    gb_context_try_load_rtc(ctx);
  }
}

void gb_context_set_host_configuration_service(GBContext* ctx, const GBHostConfigurationService* service,
                                               const char* path) {
  if (!ctx) return;
  if (service) {
    ctx->host_configuration_service = *service;
  } else {
    memset(&ctx->host_configuration_service, 0, sizeof(ctx->host_configuration_service));
  }
  // The service struct is copied but the path is kept as a pointer, so the caller's string must
  // stay alive as long as the context uses it.
  ctx->host_configuration_path = (path && *path) ? path : nullptr;
}

void gb_audio_callback(GBContext* ctx, int16_t left, int16_t right) {
  if (ctx && ctx->callbacks.audio_sample) ctx->callbacks.audio_sample(ctx, left, right);
}

uint32_t* gb_get_framebuffer(GBContext* ctx) {
  if (!ctx || !ctx->ppu) return nullptr;
  return ppu_get_framebuffer(ctx->ppu);
}

// Reads the flag without clearing it, so repeated calls give the same answer until something else
// changes it.
bool gb_frame_complete(GBContext* ctx) { return ctx && ctx->frame_done; }
