// Shared between the LCD controller and the dot renderer; not a public interface.
#pragma once

#include <cstdint>

#include "ppu/ppu.h"
#include "runtime/gbrt.h"

// How the picture is formed, from the context's configuration.
enum PPUPictureMode : uint8_t {
    PPU_PICTURE_MONO = 0,    // model 0, or no context
    PPU_PICTURE_COMPAT = 1,  // model 1 running a monochrome cartridge
    PPU_PICTURE_COLOUR = 2,  // model 1 with colour attributes and palettes
};

inline PPUPictureMode ppu_picture_mode(const GBContext* ctx) {
    if (!ctx || ctx->config.model != 1) return PPU_PICTURE_MONO;
    return ctx->config.cgb_compatibility_mode ? PPU_PICTURE_COMPAT : PPU_PICTURE_COLOUR;
}

extern const uint16_t dmg_palette_rgb555[4];

// RGB555 (red in bits 0-4) to ARGB8888, each channel c * 255 / 31.
constexpr uint32_t ppu_rgb555_to_argb(uint32_t c) {
    return 0xFF000000u | (c & 31) * 255 / 31 << 16 | ((c >> 5) & 31) * 255 / 31 << 8 | ((c >> 10) & 31) * 255 / 31;
}

// The side columns' fade: a channel keeps `factor` (0..1) of itself,
// truncated. The widescreen rows and the HD margins' tables both fade
// through it, so that the two agree to the bit.
inline uint32_t ppu_ws_fade_channel(uint32_t c, double factor) { return static_cast<uint32_t>(c * factor); }
inline uint32_t ppu_ws_fade_argb(uint32_t argb, double factor) {
    return 0xFF000000u | ppu_ws_fade_channel((argb >> 16) & 0xFF, factor) << 16 |
           ppu_ws_fade_channel((argb >> 8) & 0xFF, factor) << 8 | ppu_ws_fade_channel(argb & 0xFF, factor);
}

// Converts `count` RGB555 pixels (bit 15 ignored) to ARGB8888 as
// ppu_rgb555_to_argb does.
void ppu_convert_frame(const uint16_t* rgb555, uint32_t* argb, int count);

// Notes that line `ly` of frame_rgb555 was drawn, for the next conversion.
inline void ppu_mark_line_drawn(GBContext* ctx, int ly) {
    if (ctx && ly >= 0 && ly < PPU_SCREEN_HEIGHT) ctx->ppu_drawn_lines[ly >> 6] |= uint64_t(1) << (ly & 63);
}

// Notes that line `ly` of the frame buffers was written other than through
// the line cache, which then no longer knows what the row holds.
inline void ppu_note_row_written(GBContext* ctx, int ly) {
    if (ctx && ly >= 0 && ly < PPU_SCREEN_HEIGHT) ctx->ppu_rows_held[ly >> 6] &= ~(uint64_t(1) << (ly & 63));
}

// The same for every line (a renderer that may write anywhere).
inline void ppu_note_rows_written(GBContext* ctx) {
    if (ctx) ctx->ppu_rows_held[0] = ctx->ppu_rows_held[1] = ctx->ppu_rows_held[2] = 0;
}

// Notes a changed palette memory byte: the line cache looks the contents up
// again, and its fast check, which takes an unchanged VRAM name for
// unchanged palettes too, fails.
inline void ppu_note_palette_changed(GBContext* ctx) {
    if (ctx) ctx->ppu_palette_id = ctx->ppu_vram_epoch = 0;
}

// One background or window tile row, X flip already applied.
struct PPUTileRow {
    uint8_t lo, hi;
    uint8_t attr;  // colour-mode map attribute, 0 otherwise
};

// The last tile row fetched within one ppu_tick call. Registers and VRAM
// cannot change inside a call, so a row fetched for the same map cell and
// pixel row is still exact.
struct PPUTileCache {
    uint32_t key = 0xFFFFFFFFu;
    PPUTileRow row{};
};

// Bit i set for every OAM entry i of `oam` that covers line `ly` with
// sprites `height` (8 or 16) lines tall.
uint64_t ppu_sprites_on_line(const uint8_t* oam, int ly, int height);

// ppu_begin_dot_transfer for a line no OAM entry covers.
void ppu_begin_transfer_without_sprites(PPUState* ppu, GBContext* ctx);
// A transfer start after another within the same ppu_tick call: the
// register snapshot, camera and sprite height that one took still hold, as
// registers and cartridge RAM cannot change inside a call. With
// `find_sprites` it is ppu_begin_dot_transfer, without it
// ppu_begin_transfer_without_sprites. `listed` names the OAM entries whose
// list the block holds from an earlier start of the same call (~0: none);
// the start keeps it up to date.
void ppu_begin_later_transfer(PPUState* ppu, GBContext* ctx, bool find_sprites, uint64_t* listed);
// Bit l of `lines` (l in lines[l / 64]) set for every line l in 0-191 that
// an entry of `oam` covers with sprites `height` (8 or 16) lines tall: the
// lines where ppu_begin_dot_transfer would find sprites. Bit l of `changes`
// set for every such line l whose covering entries are not those of line
// l - 1: where it may find another list.
void ppu_sprite_line_maps(const uint8_t* oam, int height, uint64_t lines[3], uint64_t changes[3]);

// Produces the pixel at `pixel_x` of line `ly` (background, window, sprites).
void ppu_render_pixel(PPUState* ppu, GBContext* ctx, PPUPictureMode mode, PPUTileCache* cache);
// One stretch of a line's pixels drawn from the same layer: the background,
// or the window with `window_x` its column at `from`.
struct PPULayerPiece {
    int from, to;  // pixel columns [from, to)
    bool window;
    uint8_t window_x;
};

// Produces the pixels of `pieces` on line `ly` (layer and sprites) as
// ppu_render_pixel would one by one, given that nothing it reads changes
// between them: registers, VRAM, OAM, palettes and the line's sprite list.
void ppu_render_segment(PPUState* ppu, GBContext* ctx, PPUPictureMode mode, const PPULayerPiece* pieces,
                        int piece_count);

// ppu_render_segment of `pieces` for lines `first` to `first` + `count` - 1
// in turn, given that only LY differs between them, and the window line,
// which goes up by one a line with `window_step`. LY is left at the last,
// the window line as it was.
void ppu_render_alike_lines(PPUState* ppu, GBContext* ctx, PPUPictureMode mode, const PPULayerPiece* pieces,
                            int piece_count, int first, int count, bool window_step);

// The scroll X of a transfer's background: the fine scroll (bits 0-2) as the
// transfer start took it, the tile column (bits 3-7) as SCX is now.
inline uint8_t ppu_layer_scx(const PPUState* ppu) {
    return static_cast<uint8_t>((ppu->scx & 0xF8) | (ppu->line_snapshot[2] & 7));
}

// The background and window fetcher reads each tile ahead of its pixels: its
// number and attributes from the map, then its low and high plane. A write
// in the transfer of a register those reads take (SCX, SCY, LCDC bits 3, 4
// and 6) reaches only the reads still to come; fetch_latch keeps what the
// reads before it found, for the tiles whose pixels are still to show. Byte
// 0: slots in use (0-2); slot n at 1 + 7n: the layer's tile (bit 7 set for
// the window), reads done (bit 0 map, 1 low plane, 2 high plane), tile
// number, attributes, tile row (0-7, before Y flip), low plane, high plane.
enum : uint8_t { PPU_FETCH_MAP = 1, PPU_FETCH_LOW = 2, PPU_FETCH_HIGH = 4 };
struct PPUFetchSlot {
    uint8_t tile_index, done, tile, attr, row, lo, hi;
};
inline PPUFetchSlot* ppu_fetch_slots(PPUState* ppu) { return reinterpret_cast<PPUFetchSlot*>(ppu->fetch_latch + 1); }
inline const PPUFetchSlot* ppu_fetch_slots(const PPUState* ppu) {
    return reinterpret_cast<const PPUFetchSlot*>(ppu->fetch_latch + 1);
}
static_assert(sizeof(PPUFetchSlot) == 7 && 1 + 2 * sizeof(PPUFetchSlot) <= sizeof(PPUState::fetch_latch));

// Keeps the reads done so far before `ppu`'s registers change (in a transfer).
void ppu_latch_fetches(PPUState* ppu, const GBContext* ctx);

// Loads the boot ROM's compatibility colours for the context's cartridge into
// OBJ palettes 0-1 and BG palette 0.
void ppu_select_compat_palettes(PPUState* ppu, const GBContext* ctx);
