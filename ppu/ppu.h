// LCD controller and dot renderer.
//
// PPUState is stored byte for byte in save-state files, so its layout is a
// file format: every offset below is asserted.
#pragma once

#include <cstddef>
#include <cstdint>

struct GBContext;

struct PPUState {
    uint8_t lcdc;                 // 0x00 FF40
    uint8_t stat;                 // 0x01 FF41: bits 0-1 shown mode, bit 2 LY=LYC, bits 3-6 enables
    uint8_t scy;                  // 0x02
    uint8_t scx;                  // 0x03
    uint8_t ly;                   // 0x04 LY as the program reads it
    uint8_t line;                 // 0x05 internal line counter 0-153
    uint8_t lyc;                  // 0x06
    uint8_t dma;                  // 0x07 last FF46 value
    uint8_t bgp;                  // 0x08
    uint8_t obp0;                 // 0x09
    uint8_t obp1;                 // 0x0A
    uint8_t wy;                   // 0x0B
    uint8_t wx;                   // 0x0C
    uint8_t bcps;                 // 0x0D bit 6 always stored clear
    uint8_t ocps;                 // 0x0E
    uint8_t opri;                 // 0x0F 1 coordinate priority, 0 OAM order
    uint8_t line_snapshot[8];     // 0x10 LCDC SCY SCX BGP OBP0 OBP1 WY WX at transfer start
    uint8_t stat_line;            // 0x18 STAT interrupt line level
    uint8_t reserved_19[3];       // 0x19
    uint32_t mode;                // 0x1C 0 HBlank, 1 VBlank, 2 OAM scan, 3 transfer
    uint8_t stat_mode;            // 0x20 mode shown in STAT
    uint8_t irq_mode;             // 0x21 STAT source evaluated: 0,1,2, 3 none
    uint8_t vblank_oam_pending;   // 0x22
    uint8_t startup_phase;        // 0x23 0 none, 1 first 79 dots, 2 transfer, 3 HBlank
    uint32_t dot;                 // 0x24
    uint16_t transfer_length;     // 0x28
    uint16_t hblank_length;       // 0x2A
    uint16_t pixel_x;             // 0x2C 0-160
    uint8_t fetch_delay;          // 0x2E
    uint8_t stall;                // 0x2F
    uint8_t sprite_count;         // 0x30 0-40
    uint8_t sprite_oam_index[40]; // 0x31
    uint8_t sprite_x[40];         // 0x59
    uint8_t sprite_y[40];         // 0x81
    uint8_t sprite_height;        // 0xA9 8 or 16
    uint8_t reserved_aa[6];       // 0xAA
    uint64_t sprites_fetched;     // 0xB0
    uint64_t penalty_columns;     // 0xB8 bits 0-31 BG tile columns, 32-63 window tile columns
    uint8_t window_line;          // 0xC0
    uint8_t window_triggered;     // 0xC1
    uint8_t wy_matched;           // 0xC2
    uint8_t window_active;        // 0xC3
    uint8_t window_used;          // 0xC4
    uint8_t window_x;             // 0xC5
    uint8_t color_plane[160 * 144];      // 0xC6
    uint16_t frame_rgb555[160 * 144];    // 0x5AC6
    uint8_t reserved_10ec6[2];           // 0x10EC6
    uint32_t frame_argb[160 * 144];      // 0x10EC8
    uint8_t bg_palette_ram[64];          // 0x276C8
    uint8_t obj_palette_ram[64];         // 0x27708
    uint8_t frame_ready;                 // 0x27748
    uint8_t ws_enabled;                  // 0x27749
    uint8_t ws_fade_enabled;             // 0x2774A
    uint8_t reserved_2774b;              // 0x2774B
    float ws_fade_amount;                // 0x2774C
    uint16_t camera_x;                   // 0x27750
    uint16_t camera_y;                   // 0x27752
    uint8_t corner_known[512];           // 0x27754
    uint8_t corner_attr[512];            // 0x27954
    uint8_t tile_known[256];             // 0x27B54
    uint8_t tile_attr[256];              // 0x27C54
    uint8_t ws_last_game_state;          // 0x27D54
    uint8_t reserved_27d55[3];           // 0x27D55
    uint32_t* ws_buffer;                 // 0x27D58 256x144 ARGB; meaningless in a file
    uint8_t native_flag;                 // 0x27D60
    uint8_t fetch_latch[16];             // 0x27D61 tiles fetched before a write in the transfer (ppu_internal.h)
    uint8_t reserved_a[62960];           // 0x27D71
    uint8_t reserved_b[1584];            // 0x37361
    uint8_t reserved_37991[7];           // 0x37991
};

static_assert(sizeof(PPUState) == 227736, "PPUState is a save-state format");
static_assert(offsetof(PPUState, lcdc) == 0x00);
static_assert(offsetof(PPUState, stat) == 0x01);
static_assert(offsetof(PPUState, ly) == 0x04);
static_assert(offsetof(PPUState, line) == 0x05);
static_assert(offsetof(PPUState, wx) == 0x0C);
static_assert(offsetof(PPUState, opri) == 0x0F);
static_assert(offsetof(PPUState, line_snapshot) == 0x10);
static_assert(offsetof(PPUState, stat_line) == 0x18);
static_assert(offsetof(PPUState, mode) == 0x1C);
static_assert(offsetof(PPUState, stat_mode) == 0x20);
static_assert(offsetof(PPUState, irq_mode) == 0x21);
static_assert(offsetof(PPUState, vblank_oam_pending) == 0x22);
static_assert(offsetof(PPUState, startup_phase) == 0x23);
static_assert(offsetof(PPUState, dot) == 0x24);
static_assert(offsetof(PPUState, transfer_length) == 0x28);
static_assert(offsetof(PPUState, hblank_length) == 0x2A);
static_assert(offsetof(PPUState, pixel_x) == 0x2C);
static_assert(offsetof(PPUState, fetch_delay) == 0x2E);
static_assert(offsetof(PPUState, stall) == 0x2F);
static_assert(offsetof(PPUState, sprite_count) == 0x30);
static_assert(offsetof(PPUState, sprite_oam_index) == 0x31);
static_assert(offsetof(PPUState, sprite_x) == 0x59);
static_assert(offsetof(PPUState, sprite_y) == 0x81);
static_assert(offsetof(PPUState, sprite_height) == 0xA9);
static_assert(offsetof(PPUState, sprites_fetched) == 0xB0);
static_assert(offsetof(PPUState, penalty_columns) == 0xB8);
static_assert(offsetof(PPUState, window_line) == 0xC0);
static_assert(offsetof(PPUState, window_x) == 0xC5);
static_assert(offsetof(PPUState, color_plane) == 0xC6);
static_assert(offsetof(PPUState, frame_rgb555) == 0x5AC6);
static_assert(offsetof(PPUState, frame_argb) == 0x10EC8);
static_assert(offsetof(PPUState, bg_palette_ram) == 0x276C8);
static_assert(offsetof(PPUState, obj_palette_ram) == 0x27708);
static_assert(offsetof(PPUState, frame_ready) == 0x27748);
static_assert(offsetof(PPUState, ws_enabled) == 0x27749);
static_assert(offsetof(PPUState, ws_fade_enabled) == 0x2774A);
static_assert(offsetof(PPUState, ws_fade_amount) == 0x2774C);
static_assert(offsetof(PPUState, camera_x) == 0x27750);
static_assert(offsetof(PPUState, camera_y) == 0x27752);
static_assert(offsetof(PPUState, corner_known) == 0x27754);
static_assert(offsetof(PPUState, corner_attr) == 0x27954);
static_assert(offsetof(PPUState, tile_known) == 0x27B54);
static_assert(offsetof(PPUState, tile_attr) == 0x27C54);
static_assert(offsetof(PPUState, ws_last_game_state) == 0x27D54);
static_assert(offsetof(PPUState, ws_buffer) == 0x27D58);
static_assert(offsetof(PPUState, native_flag) == 0x27D60);
static_assert(offsetof(PPUState, fetch_latch) == 0x27D61);
static_assert(offsetof(PPUState, reserved_a) == 0x27D71);
static_assert(offsetof(PPUState, reserved_b) == 0x37361);
static_assert(offsetof(PPUState, reserved_37991) == 0x37991);

constexpr int PPU_SCREEN_WIDTH = 160;
constexpr int PPU_SCREEN_HEIGHT = 144;
constexpr int PPU_WIDESCREEN_WIDTH = 256;

extern "C" {

// ---- LCD controller --------------------------------------------------------
void ppu_init(PPUState* ppu);
void ppu_reset(PPUState* ppu, GBContext* ctx);
// Advances by `dots` dots (T-cycles, halved in CGB double speed). No-op with the LCD off.
void ppu_tick(PPUState* ppu, GBContext* ctx, uint32_t dots);
int ppu_read_register(const PPUState* ppu, uint16_t addr);
void ppu_write_register(PPUState* ppu, GBContext* ctx, uint16_t addr, uint8_t value);
// Dots until the next point at which the controller may change visible state.
uint32_t ppu_cycles_until_next_event(const PPUState* ppu, const GBContext* ctx);
// Dots the controller can be left behind without any effect showing outside
// it but through STAT and LY (read with a catch-up): no interrupt request,
// transfer start, HBlank DMA block or finished frame before then. At least 1
// while the LCD is on.
uint32_t ppu_dots_until_visible_change(const PPUState* ppu, const GBContext* ctx);
// Dots before STAT, LY or the palette data ports could read differently
// (no longer than ppu_dots_until_visible_change). At least 1 while the LCD is on.
uint32_t ppu_dots_until_register_change(const PPUState* ppu, const GBContext* ctx);
bool ppu_frame_ready(const PPUState* ppu);
void ppu_clear_frame_ready(PPUState* ppu);
uint32_t* ppu_get_framebuffer(PPUState* ppu);
uint32_t ppu_get_dmg_shade_rgb(int shade);
void ppu_set_native_render_enabled(PPUState* ppu, bool on);
bool ppu_get_native_render_enabled(const PPUState* ppu);
// One STAT-line evaluation; requests the STAT interrupt on a rising edge only.
void check_stat_interrupt(PPUState* ppu, GBContext* ctx, const char* label);

// Checks a block that comes from outside (a save state) before it replaces the
// live one: every field used as an index or loop bound must be in range.
// Returns true when acceptable; otherwise false and, when `reason` is given,
// a short static description of the first field out of range.
bool ppu_validate_state(const PPUState* ppu, const char** reason);

// Forgets what the picture's caches know about VRAM, palette memory and the
// frame buffers: for code that writes VRAM, bg_palette_ram, obj_palette_ram,
// color_plane, frame_rgb555 or frame_argb other than through the bus, the
// DMA units and the renderer (state load, tests).
void ppu_invalidate_line_cache(GBContext* ctx);

// ---- Dot renderer ----------------------------------------------------------
void ppu_begin_dot_transfer(PPUState* ppu, GBContext* ctx);
uint16_t resolve_bg_color(const PPUState* ppu, const GBContext* ctx, int palette, int color_number,
                          uint8_t bgp);
uint16_t resolve_obj_color(const PPUState* ppu, const GBContext* ctx, int palette, int color_number,
                           uint8_t obp);
void ppu_render_scanline(PPUState* ppu, GBContext* ctx);

// ---- Widescreen line renderer ----------------------------------------------
void ppu_set_widescreen_enabled(PPUState* ppu, bool on);
bool ppu_get_widescreen_enabled(const PPUState* ppu);
uint32_t* ppu_get_widescreen_framebuffer(PPUState* ppu);
void ppu_set_widescreen_fade_enabled(PPUState* ppu, bool on);
bool ppu_get_widescreen_fade_enabled(const PPUState* ppu);
void ppu_set_widescreen_fade_amount(PPUState* ppu, float amount);
float ppu_get_widescreen_fade_amount(const PPUState* ppu);
void ppu_set_widescreen_attr_debug(bool on);
bool ppu_get_widescreen_attr_debug();
int ppu_get_vq_page();
// `row` is the line's 256 pixels of the widescreen buffer.
void ppu_render_widescreen_scanline_fast(PPUState* ppu, GBContext* ctx, uint32_t* row, bool skip_centre);
// Drops what the renderer learned of the context's level (reset, state
// load, destruction).
void ppu_widescreen_forget(GBContext* ctx);

}  // extern "C"
