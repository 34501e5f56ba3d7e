// Dot renderer: one pixel per dot of the pixel transfer, registers read live.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ppu/ppu_internal.h"
#include "ppu/ppu_native.h"

const uint16_t dmg_palette_rgb555[4] = {0x67DC, 0x32EE, 0x2A66, 0x0841};

namespace {

// VRAM offset 0x0000-0x3FFF (bank 1 at 0x2000); a missing VRAM reads 0xFF.
inline uint8_t vram_at(const GBContext* ctx, uint32_t offset) {
    return (ctx && ctx->vram) ? ctx->vram[offset & 0x3FFF] : 0xFF;
}

inline uint16_t palette_word(const uint8_t* ram, int index) {
    index &= 31;
    return static_cast<uint16_t>(ram[index * 2] | (ram[index * 2 + 1] << 8));
}

inline uint8_t reverse_bits(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

using TileRow = PPUTileRow;

// The background or window tile row under layer coordinates (column, row).
// Inlined: returning the small record through the stack stalls on the reload.
__attribute__((always_inline)) inline TileRow fetch_tile_row(const GBContext* ctx, PPUPictureMode mode,
                                                             uint8_t lcdc, uint16_t map, int column, int row) {
    uint32_t map_offset = (map - 0x8000u) + static_cast<uint32_t>((row >> 3) & 31) * 32u +
                          static_cast<uint32_t>((column >> 3) & 31);
    uint8_t tile = vram_at(ctx, map_offset);
    uint8_t attr = mode == PPU_PICTURE_COLOUR ? vram_at(ctx, map_offset + 0x2000) : 0;
    uint32_t tile_addr = (lcdc & 0x10) ? 0x8000u + tile * 16u
                                            : static_cast<uint32_t>(0x9000 + static_cast<int8_t>(tile) * 16);
    int r = row & 7;
    if (attr & 0x40) r = 7 - r;
    uint32_t offset = (tile_addr - 0x8000u) + static_cast<uint32_t>(r) * 2u + ((attr & 0x08) ? 0x2000u : 0u);
    uint8_t lo = vram_at(ctx, offset), hi = vram_at(ctx, offset + 1);
    if (attr & 0x20) {
        lo = reverse_bits(lo);
        hi = reverse_bits(hi);
    }
    return TileRow{lo, hi, attr};
}

// fetch_tile_row through the call's cache.
__attribute__((always_inline)) inline TileRow cached_tile_row(PPUTileCache* cache, const GBContext* ctx, PPUPictureMode mode, uint8_t lcdc,
                               uint16_t map, int column, int row) {
    uint32_t key = static_cast<uint32_t>(map) << 16 | static_cast<uint32_t>((column >> 3) & 31) << 8 |
                   static_cast<uint32_t>(row & 0xFF);
    if (cache->key != key) {
        cache->row = fetch_tile_row(ctx, mode, lcdc, map, column, row);
        cache->key = key;
    }
    return cache->row;
}

// Colour number at a layer column; X flip is already applied to the row.
inline int tile_row_color(const TileRow& t, int column) {
    int bit = 7 - (column & 7);
    return (((t.hi >> bit) & 1) << 1) | ((t.lo >> bit) & 1);
}

// Layer coordinates of the current pixel; false when the background is off
// (monochrome and compatibility modes with LCDC bit 0 clear).
bool layer_position(const PPUState* ppu, PPUPictureMode mode, uint16_t* map, int* column, int* row) {
    if (mode != PPU_PICTURE_COLOUR && !(ppu->lcdc & 0x01)) return false;
    if (ppu->window_active) {
        *map = (ppu->lcdc & 0x40) ? 0x9C00 : 0x9800;
        *column = ppu->window_x;
        *row = ppu->window_line;
    } else {
        *map = (ppu->lcdc & 0x08) ? 0x9C00 : 0x9800;
        *column = (ppu->pixel_x + ppu_layer_scx(ppu)) & 0xFF;
        *row = (ppu->ly + ppu->scy) & 0xFF;
    }
    return true;
}

// ---- Reads kept from before a write in the transfer (fetch_latch) ----------

// The VRAM offset of the map cell of the layer's tile `index` (window tile,
// or background tile counted from the transfer's first, that the fine scroll
// starts in), at the registers as they are now.
inline uint32_t layer_map_offset(const PPUState* ppu, bool window, int index) {
    if (window) {
        const uint32_t map = (ppu->lcdc & 0x40) ? 0x1C00 : 0x1800;
        return map + static_cast<uint32_t>((ppu->window_line >> 3) & 31) * 32u + static_cast<uint32_t>(index & 31);
    }
    const uint32_t map = (ppu->lcdc & 0x08) ? 0x1C00 : 0x1800;
    const uint32_t row = static_cast<uint32_t>(((ppu->ly + ppu->scy) & 0xFF) >> 3);
    return map + row * 32u + static_cast<uint32_t>(((ppu->scx >> 3) + index) & 31);
}

inline uint8_t layer_tile_row(const PPUState* ppu, bool window) {
    return static_cast<uint8_t>(window ? (ppu->window_line & 7) : ((ppu->ly + ppu->scy) & 7));
}

// The VRAM offset of plane `plane` (0 low, 1 high) of tile row `row` (before
// Y flip) of tile number `tile` under map attributes `attr`.
inline uint32_t plane_offset(uint8_t lcdc, uint8_t tile, uint8_t attr, int row, int plane) {
    const uint32_t base = (lcdc & 0x10) ? tile * 16u : static_cast<uint32_t>(0x1000 + static_cast<int8_t>(tile) * 16);
    if (attr & 0x40) row = 7 - row;
    return base + static_cast<uint32_t>(row) * 2u + static_cast<uint32_t>(plane) + ((attr & 0x08) ? 0x2000u : 0u);
}

struct TileReads {
    uint8_t tile, attr, row, lo, hi;
};

// The reads of the layer's tile `index` that `slot` (may be null) does not
// hold, made now. The monochrome model takes SCY again at each plane read,
// the colour model only at the map read.
TileReads read_tile(const PPUState* ppu, const GBContext* ctx, PPUPictureMode mode, bool window, int index,
                    const PPUFetchSlot* slot) {
    TileReads r;
    const uint8_t done = slot ? slot->done : 0;
    if (done & PPU_FETCH_MAP) {
        r.tile = slot->tile;
        r.attr = slot->attr;
        r.row = slot->row;
    } else {
        const uint32_t cell = layer_map_offset(ppu, window, index);
        r.tile = vram_at(ctx, cell);
        r.attr = mode == PPU_PICTURE_COLOUR ? vram_at(ctx, cell + 0x2000) : 0;
        r.row = layer_tile_row(ppu, window);
    }
    const bool mono_model = !ctx || ctx->config.model != 1;
    const int plane_row = mono_model && !window ? layer_tile_row(ppu, false) : r.row;
    r.lo = (done & PPU_FETCH_LOW) ? slot->lo : vram_at(ctx, plane_offset(ppu->lcdc, r.tile, r.attr, plane_row, 0));
    r.hi = (done & PPU_FETCH_HIGH) ? slot->hi : vram_at(ctx, plane_offset(ppu->lcdc, r.tile, r.attr, plane_row, 1));
    return r;
}

inline uint8_t slot_key(bool window, int index) { return static_cast<uint8_t>((window ? 0x80 : 0) | (index & 31)); }

const PPUFetchSlot* find_fetch_slot(const PPUState* ppu, bool window, int index) {
    const PPUFetchSlot* slots = ppu_fetch_slots(ppu);
    const int count = ppu->fetch_latch[0] < 2 ? ppu->fetch_latch[0] : 2;
    for (int i = 0; i < count; ++i)
        if (slots[i].tile_index == slot_key(window, index)) return &slots[i];
    return nullptr;
}

// The layer's tile under column x (window column `window_x` inside the window).
inline int layer_tile_index(const PPUState* ppu, int x, bool window, int window_x) {
    return window ? (window_x >> 3) & 31 : (x + (ppu->line_snapshot[2] & 7)) >> 3;
}

// Whether column x's layer pixel comes from a tile the latch holds reads of.
inline bool latched_column(const PPUState* ppu, int x, bool window, int window_x) {
    return find_fetch_slot(ppu, window, layer_tile_index(ppu, x, window, window_x)) != nullptr;
}

// The layer's colour number and attributes at column x, the latch's reads
// taken where it holds them; false when the background is off (monochrome
// and compatibility modes with LCDC bit 0 clear).
bool latched_layer_pixel(const PPUState* ppu, const GBContext* ctx, PPUPictureMode mode, int x, bool window,
                         int window_x, int* color, uint8_t* attr) {
    if (mode != PPU_PICTURE_COLOUR && !(ppu->lcdc & 0x01)) return false;
    const int index = layer_tile_index(ppu, x, window, window_x);
    const int within = window ? window_x & 7 : (x + (ppu->line_snapshot[2] & 7)) & 7;
    TileReads r = read_tile(ppu, ctx, mode, window, index, find_fetch_slot(ppu, window, index));
    if (r.attr & 0x20) {
        r.lo = reverse_bits(r.lo);
        r.hi = reverse_bits(r.hi);
    }
    const int bit = 7 - within;
    *color = (((r.hi >> bit) & 1) << 1) | ((r.lo >> bit) & 1);
    *attr = r.attr;
    return true;
}

struct SpritePixel {
    int color;  // 0 = none
    int palette;
    bool behind_bg;
};

// VRAM offset of found entry n's tile row on this line (tile and attributes
// read from OAM now), or -1 when the row lies outside the entry. The scan's
// height decided which entries cover the line; the fetch takes the size from
// LCDC bit 2 as it is then: 8x16 ignores the tile's bit 0 and flips over all
// 16 rows, 8x8 uses the row's low three bits.
int64_t sprite_row_offset(const PPUState* ppu, const GBContext* ctx, PPUPictureMode mode, int n, uint8_t* attr) {
    const uint8_t* entry = ctx->oam + (ppu->sprite_oam_index[n] % 40) * 4;
    const int height = (ppu->lcdc & 0x04) ? 16 : 8;
    uint8_t tile = entry[2];
    *attr = entry[3];
    int row = ppu->ly - (ppu->sprite_y[n] - 16);
    if (row < 0 || row >= ppu->sprite_height) return -1;
    row &= height - 1;
    if (height == 16) tile &= 0xFE;
    if (*attr & 0x40) row = height - 1 - row;
    uint32_t offset = tile * 16u + static_cast<uint32_t>(row) * 2u;
    if (mode == PPU_PICTURE_COLOUR && (*attr & 0x08)) offset += 0x2000;
    return offset;
}

SpritePixel fetch_sprite_pixel(const PPUState* ppu, const GBContext* ctx, PPUPictureMode mode, int x) {
    SpritePixel best{0, 0, false};
    if (!(ppu->lcdc & 0x02) || !ctx || !ctx->oam) return best;
    bool by_coordinate = mode != PPU_PICTURE_COLOUR || (ppu->opri & 1);
    int best_x = 0;
    for (int n = 0; n < ppu->sprite_count && n < 40; ++n) {
        int sx = ppu->sprite_x[n] - 8;
        int col = x - sx;
        if (col < 0 || col > 7) continue;
        if (best.color && (!by_coordinate || sx >= best_x)) continue;
        uint8_t attr;
        int64_t row_offset = sprite_row_offset(ppu, ctx, mode, n, &attr);
        if (row_offset < 0) continue;
        uint32_t offset = static_cast<uint32_t>(row_offset);
        int bit = (attr & 0x20) ? col : 7 - col;
        int color = (((vram_at(ctx, offset + 1) >> bit) & 1) << 1) | ((vram_at(ctx, offset) >> bit) & 1);
        if (!color) continue;
        best.color = color;
        best.palette = mode == PPU_PICTURE_COLOUR ? (attr & 7) : ((attr >> 4) & 1);
        best.behind_bg = (attr & 0x80) != 0;
        best_x = sx;
    }
    return best;
}

inline uint16_t bg_rgb555(const PPUState* ppu, PPUPictureMode mode, int palette, int c, uint8_t bgp) {
    c &= 3;
    int s = (bgp >> (2 * c)) & 3;
    switch (mode) {
    case PPU_PICTURE_MONO: return dmg_palette_rgb555[s];
    case PPU_PICTURE_COMPAT: return palette_word(ppu->bg_palette_ram, s);
    default: return palette_word(ppu->bg_palette_ram, (palette & 7) * 4 + c);
    }
}

inline void write_bg(PPUState* ppu, PPUPictureMode mode, int p, int palette, int c) {
    ppu->color_plane[p] = static_cast<uint8_t>(mode == PPU_PICTURE_COLOUR ? c : (ppu->bgp >> (2 * c)) & 3);
    ppu->frame_rgb555[p] = bg_rgb555(ppu, mode, palette, c, ppu->bgp);
}

} // namespace

void ppu_latch_fetches(PPUState* ppu, const GBContext* ctx) {
    if (ppu->mode != 3 || ppu->pixel_x >= PPU_SCREEN_WIDTH) return;
    const PPUPictureMode mode = ppu_picture_mode(ctx);
    // The reads done of a tile whose map read came `dots` dots ago (none
    // yet when negative): map, then each plane two dots after the one before.
    auto done_after = [](int dots) -> uint8_t {
        return static_cast<uint8_t>((dots >= 0 ? PPU_FETCH_MAP : 0) | (dots >= 2 ? PPU_FETCH_LOW : 0) |
                                    (dots >= 4 ? PPU_FETCH_HIGH : 0));
    };
    constexpr uint8_t kAll = PPU_FETCH_MAP | PPU_FETCH_LOW | PPU_FETCH_HIGH;
    struct Due {
        uint8_t key, done;
    } due[2];
    int n = 0;
    const int fine = ppu->line_snapshot[2] & 7;
    if (ppu->window_active) {
        // The tile being shown is read whole; the next one's reads start
        // with the first pixel of this one.
        const int j = ppu->window_x >> 3;
        due[n++] = {slot_key(true, j), kAll};
        due[n++] = {slot_key(true, j + 1), done_after((ppu->window_x & 7) - 1)};
    } else if (ppu->fetch_delay > 0) {
        // Before the first pixel: the first tile is read from dot 7, the
        // second from dot 13, when the fine scroll's pixels start to drop.
        const int d = static_cast<int>(ppu->dot);
        due[n++] = {slot_key(false, 0), done_after(d - 7)};
        due[n++] = {slot_key(false, 1), done_after(d - 13)};
    } else {
        const int c = ppu->pixel_x + fine;
        due[n++] = {slot_key(false, c >> 3), kAll};
        due[n++] = {slot_key(false, (c >> 3) + 1), done_after((c & 7) - 1)};
    }
    PPUFetchSlot kept[2];
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (!due[i].done) continue;
        const bool window = due[i].key & 0x80;
        const int index = due[i].key & 31;
        const PPUFetchSlot* held = find_fetch_slot(ppu, window, index);
        PPUFetchSlot slot = held ? *held : PPUFetchSlot{due[i].key, 0, 0, 0, 0, 0, 0};
        // What the slot does not hold yet is read now, before the write.
        const TileReads r = read_tile(ppu, ctx, mode, window, index, held);
        if (!(slot.done & PPU_FETCH_MAP)) {
            slot.tile = r.tile;
            slot.attr = r.attr;
            slot.row = r.row;
        }
        if ((due[i].done & PPU_FETCH_LOW) && !(slot.done & PPU_FETCH_LOW)) slot.lo = r.lo;
        if ((due[i].done & PPU_FETCH_HIGH) && !(slot.done & PPU_FETCH_HIGH)) slot.hi = r.hi;
        slot.done |= due[i].done;
        kept[count++] = slot;
    }
    std::memcpy(ppu_fetch_slots(ppu), kept, sizeof(PPUFetchSlot) * static_cast<size_t>(count));
    ppu->fetch_latch[0] = static_cast<uint8_t>(count);
}

uint16_t resolve_bg_color(const PPUState* ppu, const GBContext* ctx, int palette, int color_number, uint8_t bgp) {
    return bg_rgb555(ppu, ppu_picture_mode(ctx), palette, color_number, bgp);
}

namespace {

inline uint16_t obj_rgb555(const PPUState* ppu, PPUPictureMode mode, int palette, int color_number, uint8_t obp) {
    int c = color_number & 3;
    int s = (obp >> (2 * c)) & 3;
    switch (mode) {
    case PPU_PICTURE_MONO: return dmg_palette_rgb555[s];
    case PPU_PICTURE_COMPAT: return palette_word(ppu->obj_palette_ram, (palette & 1) * 4 + s);
    default: return palette_word(ppu->obj_palette_ram, (palette & 7) * 4 + c);
    }
}

}  // namespace

uint16_t resolve_obj_color(const PPUState* ppu, const GBContext* ctx, int palette, int color_number, uint8_t obp) {
    return obj_rgb555(ppu, ppu_picture_mode(ctx), palette, color_number, obp);
}

namespace {

#if defined(__SSE2__)
// The Y bytes of OAM entries entry..entry+7 as 16-bit lanes.
inline __m128i entry_ys(const uint8_t* oam, int entry) {
    const __m128i low_byte = _mm_set1_epi32(0xFF);
    __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(oam + entry * 4)), low_byte);
    __m128i b = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(oam + entry * 4 + 16)), low_byte);
    return _mm_packs_epi32(a, b);
}
#endif

// Bit i set for every OAM entry i with Y - 16 <= LY < Y - 16 + height.
// In bytes: (LY + 16 - Y) mod 256 < height; a Y above LY + 16 wraps to at
// least 256 + 16 - 255 = 17, past any height.
uint64_t sprites_on_line(const uint8_t* oam, int ly, int height) {
    const uint8_t line = static_cast<uint8_t>(ly + 16);
    uint64_t found = 0;
    int i = 0;
#if defined(__SSE2__)
    const __m128i lines = _mm_set1_epi8(static_cast<char>(line));
    const __m128i last_row = _mm_set1_epi8(static_cast<char>(height - 1));
    for (; i + 16 <= 40; i += 16) {
        __m128i y = _mm_packus_epi16(entry_ys(oam, i), entry_ys(oam, i + 8));
        __m128i d = _mm_sub_epi8(lines, y);
        __m128i in = _mm_cmpeq_epi8(_mm_min_epu8(d, last_row), d);
        found |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(in))) << i;
    }
    {
        __m128i y = _mm_packus_epi16(entry_ys(oam, i), _mm_setzero_si128());
        __m128i d = _mm_sub_epi8(lines, y);
        __m128i in = _mm_cmpeq_epi8(_mm_min_epu8(d, last_row), d);
        found |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(in)) & 0xFF) << i;
        i += 8;
    }
#else
    for (; i < 40; ++i) {
        if (static_cast<uint8_t>(line - oam[i * 4]) < height) found |= uint64_t(1) << i;
    }
#endif
    return found;
}

}  // namespace

uint64_t ppu_sprites_on_line(const uint8_t* oam, int ly, int height) { return sprites_on_line(oam, ly, height); }

namespace {

// The transfer start's register snapshot and camera.
inline void begin_transfer_snapshot(PPUState* ppu, const GBContext* ctx) {
    // LCDC SCY SCX from the first register word, BGP OBP0 OBP1 WY WX from the
    // second, byte for byte.
    static_assert(offsetof(PPUState, scy) == 2 && offsetof(PPUState, scx) == 3 && offsetof(PPUState, bgp) == 8 &&
                  offsetof(PPUState, wy) == 11 && offsetof(PPUState, wx) == 12);
    uint64_t first, second;
    std::memcpy(&first, &ppu->lcdc, 8);
    std::memcpy(&second, &ppu->bgp, 8);
    uint8_t snapshot[8];
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t v = (first & 0xFF) | ((first >> 8) & 0xFFFF00) | second << 24;
        std::memcpy(snapshot, &v, 8);
    } else {
        const uint8_t bytes[8] = {ppu->lcdc, ppu->scy, ppu->scx, ppu->bgp, ppu->obp0, ppu->obp1, ppu->wy, ppu->wx};
        std::memcpy(snapshot, bytes, 8);
    }
    std::memcpy(ppu->line_snapshot, snapshot, 8);

    // The game keeps its camera in cartridge RAM; the widescreen renderer uses it.
    if (ctx && ctx->eram && ctx->eram_size > 0x903) {
        ppu->camera_x = static_cast<uint16_t>(ctx->eram[0x902] << 8 | ctx->eram[0x903]);
        ppu->camera_y = static_cast<uint16_t>(ctx->eram[0x900] << 8 | ctx->eram[0x901]);
    }
    ppu->sprite_height = (ppu->lcdc & 0x04) ? 16 : 8;
}

// The rest of the transfer start, after the sprite list.
inline void begin_transfer_fields(PPUState* ppu, GBContext* ctx) {
    ppu->transfer_length = 0;
    ppu->dot = 0;
    ppu->pixel_x = 0;
    ppu->fetch_delay = static_cast<uint8_t>(12 + (ppu->scx & 7));
    ppu->stall = 0;
    ppu->window_active = 0;
    ppu->window_used = 0;
    ppu->window_x = 0;
    ppu->sprites_fetched = 0;
    ppu->penalty_columns = 0;
    ppu->fetch_latch[0] = 0;
    if (ppu->wy == ppu->ly) ppu->wy_matched = 1;

    ppu_native_begin_line(ppu, ctx);
    // The other renderer may write the frame buffers on its own.
    if (ctx && ppu_native_get_mode() != 0) {
        ctx->ppu_argb_current = 0;
        ppu_note_rows_written(ctx);
    }
}

}  // namespace

namespace {

// The sprite list of the OAM entries `found`, in OAM order.
inline void list_sprites(PPUState* ppu, const GBContext* ctx, uint64_t found) {
    int n = 0;
    while (found) {
        int i = std::countr_zero(found);
        found &= found - 1;
        ppu->sprite_oam_index[n] = static_cast<uint8_t>(i);
        ppu->sprite_x[n] = ctx->oam[i * 4 + 1];
        ppu->sprite_y[n] = ctx->oam[i * 4];
        ++n;
    }
    ppu->sprite_count = static_cast<uint8_t>(n);
}

// The sprite list of the transfer start.
inline void find_transfer_sprites(PPUState* ppu, GBContext* ctx) {
    // No ten-per-line limit: every entry covering the line is kept.
    ppu->sprite_count = 0;
    if (ctx && ctx->oam) list_sprites(ppu, ctx, sprites_on_line(ctx->oam, ppu->ly, ppu->sprite_height));
}

}  // namespace

void ppu_begin_dot_transfer(PPUState* ppu, GBContext* ctx) {
    begin_transfer_snapshot(ppu, ctx);
    find_transfer_sprites(ppu, ctx);
    begin_transfer_fields(ppu, ctx);
}

void ppu_begin_later_transfer(PPUState* ppu, GBContext* ctx, bool find_sprites, uint64_t* listed) {
    ppu->sprite_count = 0;
    if (find_sprites && ctx && ctx->oam) {
        // OAM stands still inside a call: the same entries make the same list.
        const uint64_t found = sprites_on_line(ctx->oam, ppu->ly, ppu->sprite_height);
        if (found != *listed) {
            list_sprites(ppu, ctx, found);
            *listed = found;
        } else {
            ppu->sprite_count = static_cast<uint8_t>(std::popcount(found));
        }
    }
    begin_transfer_fields(ppu, ctx);
}

void ppu_begin_transfer_without_sprites(PPUState* ppu, GBContext* ctx) {
    begin_transfer_snapshot(ppu, ctx);
    ppu->sprite_count = 0;
    begin_transfer_fields(ppu, ctx);
}

namespace {

// The last maps made on this thread and the Y bytes and height they were
// made from (height 0: none): OAM mostly stands still over a frame's calls.
struct SpriteLineMaps {
    int height = 0;
    uint8_t ys[48];  // the last 8 zero
    uint64_t lines[3], changes[3];
};

constinit thread_local SpriteLineMaps t_line_maps{};

}  // namespace

void ppu_sprite_line_maps(const uint8_t* oam, int height, uint64_t lines[3], uint64_t changes[3]) {
    uint8_t ys[48];
    SpriteLineMaps& memo = t_line_maps;
#if defined(__SSE2__)
    const __m128i y0 = _mm_packus_epi16(entry_ys(oam, 0), entry_ys(oam, 8));
    const __m128i y1 = _mm_packus_epi16(entry_ys(oam, 16), entry_ys(oam, 24));
    const __m128i y2 = _mm_packus_epi16(entry_ys(oam, 32), _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ys), y0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ys + 16), y1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ys + 32), y2);
    auto same = [&](__m128i y, int at) {
        return _mm_cmpeq_epi8(y, _mm_loadu_si128(reinterpret_cast<const __m128i*>(memo.ys + at)));
    };
    const bool same_ys = _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(same(y0, 0), same(y1, 16)), same(y2, 32))) == 0xFFFF;
#else
    for (int i = 0; i < 40; ++i) ys[i] = oam[i * 4];
    std::memset(ys + 40, 0, 8);
    const bool same_ys = std::memcmp(memo.ys, ys, sizeof ys) == 0;
#endif
    if (memo.height != height || !same_ys) {
        // Entry Y covers lines Y - 16 to Y - 17 + height (see
        // sprites_on_line). Bit p of `at` (256 bits) is set for each entry's
        // Y: bit p stands for line p - 16. Spread over the `height` bits from
        // p (doubling, 8 or 16 rows) it marks the lines covered; the list
        // changes at line Y - 16 and at line Y - 16 + height, bit l of `at`
        // shifted down by 16, or by 16 - height.
        uint64_t at[4] = {0, 0, 0, 0};
        for (int i = 0; i < 40; ++i) at[ys[i] >> 6] |= uint64_t(1) << (ys[i] & 63);
        const int down = 16 - height;  // 0 or 8
        for (int w = 0; w < 3; ++w) {
            const uint64_t starts = at[w] >> 16 | at[w + 1] << 48;
            const uint64_t ends = down == 0 ? at[w] : at[w] >> down | at[w + 1] << (64 - down);
            memo.changes[w] = starts | ends;
        }
        for (int k = 1; k < height; k *= 2) {
            for (int w = 3; w > 0; --w) at[w] |= at[w] << k | at[w - 1] >> (64 - k);
            at[0] |= at[0] << k;
        }
        for (int w = 0; w < 3; ++w) memo.lines[w] = at[w] >> 16 | at[w + 1] << 48;
        memo.height = height;
        std::memcpy(memo.ys, ys, sizeof ys);
    }
    for (int w = 0; w < 3; ++w) {
        lines[w] = memo.lines[w];
        changes[w] = memo.changes[w];
    }
}

namespace {
// The pixel at column x of line ly over a layer pixel of colour number
// `bg_color` and attributes `bg_attr`: the winning sprite mixed in, written to
// the picture planes.
void mix_pixel(PPUState* ppu, GBContext* ctx, PPUPictureMode mode, int x, int bg_color, uint8_t bg_attr) {
    const int p = ppu->ly * PPU_SCREEN_WIDTH + x;
    SpritePixel s = fetch_sprite_pixel(ppu, ctx, mode, x);
    bool sprite_wins;
    if (!s.color) {
        sprite_wins = false;
    } else if (bg_color == 0) {
        sprite_wins = true;
    } else if (mode != PPU_PICTURE_COLOUR) {
        sprite_wins = !s.behind_bg;
    } else {
        // Colour mode: LCDC bit 0 clear puts every sprite over the background.
        sprite_wins = !(ppu->lcdc & 0x01) || !((bg_attr & 0x80) || s.behind_bg);
    }

    if (!sprite_wins) {
        write_bg(ppu, mode, p, bg_attr & 7, bg_color);
        return;
    }
    uint8_t obp = (mode != PPU_PICTURE_COLOUR && s.palette) ? ppu->obp1 : ppu->obp0;
    ppu->color_plane[p] = static_cast<uint8_t>(mode == PPU_PICTURE_COLOUR ? s.color : (obp >> (2 * s.color)) & 3);
    ppu->frame_rgb555[p] = resolve_obj_color(ppu, ctx, s.palette, s.color, obp);
}
}  // namespace

void ppu_render_pixel(PPUState* ppu, GBContext* ctx, PPUPictureMode mode, PPUTileCache* cache) {
    int x = ppu->pixel_x;
    if (x >= PPU_SCREEN_WIDTH || ppu->ly >= PPU_SCREEN_HEIGHT) return;
    ppu_mark_line_drawn(ctx, ppu->ly);
    ppu_note_row_written(ctx, ppu->ly);

    int bg_color = 0;
    uint8_t bg_attr = 0;
    uint16_t map;
    int column, row;
    if (ppu->fetch_latch[0]) {
        latched_layer_pixel(ppu, ctx, mode, x, ppu->window_active, ppu->window_x, &bg_color, &bg_attr);
    } else if (layer_position(ppu, mode, &map, &column, &row)) {
        TileRow t = cached_tile_row(cache, ctx, mode, ppu->lcdc, map, column, row);
        bg_color = tile_row_color(t, column);
        bg_attr = t.attr;
    }
    mix_pixel(ppu, ctx, mode, x, bg_color, bg_attr);
}


namespace {

// Tile row byte to eight one-bit pixels, one per byte, the leftmost pixel in
// the lowest byte: `normal` reads bit 7 first, `flipped` (X flip) bit 0.
struct SpreadTables {
    uint64_t normal[256];
    uint64_t flipped[256];
};

constexpr SpreadTables make_spread_tables() {
    SpreadTables t{};
    for (int b = 0; b < 256; ++b) {
        for (int i = 0; i < 8; ++i) {
            t.normal[b] |= static_cast<uint64_t>((b >> (7 - i)) & 1) << (8 * i);
            t.flipped[b] |= static_cast<uint64_t>((b >> i) & 1) << (8 * i);
        }
    }
    return t;
}

constexpr SpreadTables kSpread = make_spread_tables();
constexpr uint64_t kBytes01 = 0x0101010101010101ull;

// Colour numbers of a tile row's eight pixels, leftmost in the lowest byte.
inline uint64_t row_colours(uint8_t lo, uint8_t hi, bool x_flip) {
    const uint64_t* t = x_flip ? kSpread.flipped : kSpread.normal;
    return t[lo] | t[hi] << 1;
}

// The colour numbers of `cv` (one per byte) through a 2-bit-per-entry register.
inline uint64_t shade_bytes(uint64_t cv, uint8_t reg) {
    uint64_t b0 = cv & kBytes01, b1 = (cv >> 1) & kBytes01;
    uint64_t n0 = b0 ^ kBytes01, n1 = b1 ^ kBytes01;
    return (n0 & n1) * (reg & 3u) + (b0 & n1) * ((reg >> 2) & 3u) + (n0 & b1) * ((reg >> 4) & 3u) +
           (b0 & b1) * ((reg >> 6) & 3u);
}

inline void store_bytes(uint8_t* out, uint64_t v, int count) {
    if constexpr (std::endian::native == std::endian::little) {
        if (count == 8) {
            std::memcpy(out, &v, 8);
            return;
        }
    }
    for (int i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// RGB555 colour `c` of a palette in palette memory (little-endian words).
inline uint16_t palette_colour(const uint8_t* palette, int c) {
    if constexpr (std::endian::native == std::endian::little) {
        uint16_t w;
        std::memcpy(&w, palette + 2 * c, 2);
        return w;
    }
    return static_cast<uint16_t>(palette[2 * c] | palette[2 * c + 1] << 8);
}

// Four RGB555 colours, ready to turn a tile row's colour numbers into pixels.
struct RowColours {
#if defined(__SSE2__)
    __m128i colour[4];  // each colour in all eight 16-bit lanes
#else
    const uint8_t* words;
#endif

    // From four colours as little-endian words.
    void set(const uint8_t* words_in) {
#if defined(__SSE2__)
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words_in));
        colour[0] = _mm_unpacklo_epi64(_mm_shufflelo_epi16(v, 0x00), _mm_shufflelo_epi16(v, 0x00));
        colour[1] = _mm_unpacklo_epi64(_mm_shufflelo_epi16(v, 0x55), _mm_shufflelo_epi16(v, 0x55));
        colour[2] = _mm_unpacklo_epi64(_mm_shufflelo_epi16(v, 0xAA), _mm_shufflelo_epi16(v, 0xAA));
        colour[3] = _mm_unpacklo_epi64(_mm_shufflelo_epi16(v, 0xFF), _mm_shufflelo_epi16(v, 0xFF));
#else
        words = words_in;
#endif
    }

    // The first `count` pixels of the colour numbers `cv` (one per byte,
    // leftmost lowest) into `rgb`.
#if defined(__SSE2__)
    // The eight pixels of the colour numbers `cv`, leftmost in lane 0.
    __attribute__((always_inline)) inline __m128i pixels(uint64_t cv) const {
        const __m128i zero = _mm_setzero_si128();
        const __m128i n = _mm_unpacklo_epi8(_mm_set_epi64x(0, static_cast<long long>(cv)), zero);
        __m128i r = _mm_and_si128(_mm_cmpeq_epi16(n, zero), colour[0]);
        r = _mm_or_si128(r, _mm_and_si128(_mm_cmpeq_epi16(n, _mm_set1_epi16(1)), colour[1]));
        r = _mm_or_si128(r, _mm_and_si128(_mm_cmpeq_epi16(n, _mm_set1_epi16(2)), colour[2]));
        return _mm_or_si128(r, _mm_and_si128(_mm_cmpeq_epi16(n, _mm_set1_epi16(3)), colour[3]));
    }
#endif

    __attribute__((always_inline)) inline void store(uint16_t* rgb, uint64_t cv, int count) const {
#if defined(__SSE2__)
        const __m128i r = pixels(cv);
        if (count == 8) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb), r);
            return;
        }
        alignas(16) uint16_t pixels[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(pixels), r);
        std::memcpy(rgb, pixels, 2 * static_cast<size_t>(count));
#else
        for (int i = 0; i < count; ++i) rgb[i] = palette_colour(words, static_cast<int>((cv >> (8 * i)) & 3));
#endif
    }
};

// Bit order reversed, for X flip.
struct ReverseTable {
    uint8_t r[256];
};

constexpr ReverseTable make_reverse_table() {
    ReverseTable t{};
    for (int b = 0; b < 256; ++b) {
        for (int i = 0; i < 8; ++i) t.r[b] |= static_cast<uint8_t>(((b >> i) & 1) << (7 - i));
    }
    return t;
}

constexpr ReverseTable kReverse = make_reverse_table();

// One line of one layer: everything a tile row's pixels need that stays the
// same along the line.
template <PPUPictureMode mode, bool mixing, bool signed_tiles>
struct LayerLine {
    static constexpr bool colour = mode == PPU_PICTURE_COLOUR;
    // Tiles at 0x8000 + n * 16, or at 0x9000 + signed n * 16 = 0x8800 + (n ^ 0x80) * 16.
    static constexpr uint32_t tile_xor = signed_tiles ? 0x80 : 0;

    const uint8_t* map_row;     // the layer's map row in VRAM bank 0; attributes 0x2000 on
    const uint8_t* tile_data;   // tile (n ^ tile_xor) at tile_data + 16 * (n ^ tile_xor)
    uint32_t row_bytes;         // offset of the tile row
    // Colour mode: the tile row's offset by attribute bits 6 (Y flip) and 3
    // (bank), at index (attr >> 3) & 9.
    uint32_t row_offset[colour ? 10 : 1];
    uint8_t* plane;             // the line's first pixel in each picture plane
    uint16_t* rgb;
    uint8_t* numbers;           // with sprites: colour number per column
    uint8_t* priority;          // colour mode with sprites: 0x80 where the attribute has priority
    const uint8_t* palettes;    // colour mode: background palette memory
    uint8_t shaded[8];          // other modes: the four shades' colours as palette words
    uint8_t bgp;
    int last_palette = -1;
    unsigned ready = 0;         // colour mode: palettes of `colours` set up on this line
    const RowColours* current = nullptr;
    RowColours colours[colour ? 8 : 1];

    // Draws `k` pixels at column `x` from tile row pixel `skip` on, of map cell `cell`.
    __attribute__((always_inline)) inline void tile(int x, int cell, int skip, int k) {
        uint8_t index = map_row[cell];
        const uint8_t* data = tile_data + 16u * (index ^ tile_xor);
        uint8_t lo, hi;
        if constexpr (colour) {
            uint8_t attr = map_row[cell + 0x2000];
            data += row_offset[(attr >> 3) & 9];
            lo = data[0];
            hi = data[1];
            if (attr & 0x20) {
                lo = kReverse.r[lo];
                hi = kReverse.r[hi];
            }
            int p = attr & 7;
            if (p != last_palette) {
                if (!(ready >> p & 1)) {
                    colours[p].set(palettes + p * 8);
                    ready |= 1u << p;
                }
                current = &colours[p];
                last_palette = p;
            }
            if constexpr (mixing) {
                uint64_t pr = (attr & 0x80) ? kBytes01 << 7 : 0;
                std::memcpy(priority + x, &pr, 8);
            }
        } else {
            data += row_bytes;
            lo = data[0];
            hi = data[1];
        }
        uint64_t cv = row_colours(lo, hi, false) >> (8 * skip);
        if constexpr (colour) store_bytes(plane + x, cv, k);
        else store_bytes(plane + x, shade_bytes(cv, bgp), k);
        if constexpr (mixing) {
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(numbers + x, &cv, 8);
            } else {
                for (int i = 0; i < 8; ++i) numbers[x + i] = static_cast<uint8_t>(cv >> (8 * i));
            }
        }
        current->store(rgb + x, cv, k);
    }
};

// The layer pixels of one piece. With `mixing` (sprites to come), `numbers`
// receives each column's colour number and `priority` 0x80 where a
// colour-mode attribute has its priority bit (both with 8 bytes of slack).
template <PPUPictureMode mode, bool mixing, bool signed_tiles>
void render_layer_piece_in(PPUState* ppu, const GBContext* ctx, const PPULayerPiece& piece, uint8_t* numbers,
                           uint8_t* priority) {
    constexpr bool colour = mode == PPU_PICTURE_COLOUR;
    const int base = ppu->ly * PPU_SCREEN_WIDTH;
    const uint8_t lcdc = ppu->lcdc;
    LayerLine<mode, mixing, signed_tiles> line;
    line.plane = ppu->color_plane + base;
    line.rgb = ppu->frame_rgb555 + base;
    line.numbers = numbers;
    line.priority = priority;
    line.palettes = ppu->bg_palette_ram;
    line.bgp = ppu->bgp;
    int x = piece.from;
    const int end = piece.to;
    if constexpr (!colour) {
        for (int c = 0; c < 4; ++c) {
            int s = (line.bgp >> (2 * c)) & 3;
            uint16_t w = mode == PPU_PICTURE_MONO ? dmg_palette_rgb555[s] : palette_word(ppu->bg_palette_ram, s);
            line.shaded[2 * c] = static_cast<uint8_t>(w);
            line.shaded[2 * c + 1] = static_cast<uint8_t>(w >> 8);
        }
        if (!(lcdc & 0x01)) {
            // Background off: colour number 0 everywhere.
            for (; x < end; ++x) {
                line.plane[x] = static_cast<uint8_t>(line.bgp & 3);
                line.rgb[x] = palette_colour(line.shaded, 0);
                numbers[x] = 0;
            }
            return;
        }
        line.colours[0].set(line.shaded);
        line.current = &line.colours[0];
    }
    uint16_t map;
    int column, row;
    if (piece.window) {
        map = (lcdc & 0x40) ? 0x9C00 : 0x9800;
        column = piece.window_x;
        row = ppu->window_line;
    } else {
        map = (lcdc & 0x08) ? 0x9C00 : 0x9800;
        column = (x + ppu_layer_scx(ppu)) & 0xFF;
        row = (ppu->ly + ppu->scy) & 0xFF;
    }
    line.map_row = ctx->vram + (map - 0x8000u) + static_cast<uint32_t>((row >> 3) & 31) * 32u;
    line.tile_data = ctx->vram + (signed_tiles ? 0x800 : 0);
    line.row_bytes = static_cast<uint32_t>(row & 7) * 2u;
    if constexpr (colour) {
        const uint32_t flipped = 14u - line.row_bytes;
        line.row_offset[0] = line.row_bytes;
        line.row_offset[1] = line.row_bytes + 0x2000u;
        line.row_offset[8] = flipped;
        line.row_offset[9] = flipped + 0x2000u;
    }

    // A first partial tile, whole tiles, a last partial tile.
    int skip = column & 7;
    int cell = (column >> 3) & 31;
    if (skip) {
        int k = 8 - skip < end - x ? 8 - skip : end - x;
        line.tile(x, cell, skip, k);
        x += k;
        cell = (cell + 1) & 31;
    }
    for (; x + 8 <= end; x += 8) {
        line.tile(x, cell, 0, 8);
        cell = (cell + 1) & 31;
    }
    if (x < end) line.tile(x, cell, 0, end - x);
}

template <PPUPictureMode mode, bool mixing>
void render_layer_piece(PPUState* ppu, const GBContext* ctx, const PPULayerPiece& piece, uint8_t* numbers,
                        uint8_t* priority) {
    if (ppu->lcdc & 0x10) render_layer_piece_in<mode, mixing, false>(ppu, ctx, piece, numbers, priority);
    else render_layer_piece_in<mode, mixing, true>(ppu, ctx, piece, numbers, priority);
}

// Sprites over [x0, x1): among the opaque pixels of the found entries at a
// column the winner is the smallest X (ties to list order) under coordinate
// priority, else the first in list order. Mixed with the layer as
// ppu_render_pixel does: the winner alone decides, even when it loses to
// the background. So the entries are taken in priority order, each claiming
// the columns no earlier one did.
template <PPUPictureMode mode>
void render_sprites_in(PPUState* ppu, const GBContext* ctx, int x0, int x1, const uint8_t* numbers,
                       const uint8_t* priority) {
    constexpr bool colour = mode == PPU_PICTURE_COLOUR;
    const bool by_coordinate = !colour || (ppu->opri & 1);
    int order[40];
    int count = 0;
    for (int n = 0; n < ppu->sprite_count && n < 40; ++n) {
        int sx = ppu->sprite_x[n] - 8;
        if (sx + 7 < x0 || sx >= x1) continue;
        int j = count++;
        if (by_coordinate) {
            // Stable insertion by X.
            while (j > 0 && ppu->sprite_x[order[j - 1]] > ppu->sprite_x[n]) {
                order[j] = order[j - 1];
                --j;
            }
        }
        order[j] = n;
    }
    // Bit x + 8 for each claimed column x (sprite columns start at -8).
    uint64_t claimed[4] = {0, 0, 0, 0};
    uint8_t* plane = ppu->color_plane + ppu->ly * PPU_SCREEN_WIDTH;
    uint16_t* rgb = ppu->frame_rgb555 + ppu->ly * PPU_SCREEN_WIDTH;
    for (int k = 0; k < count; ++k) {
        int n = order[k];
        int sx = ppu->sprite_x[n] - 8;
        uint8_t attr;
        int64_t row_offset = sprite_row_offset(ppu, ctx, mode, n, &attr);
        if (row_offset < 0) continue;
        uint32_t offset = static_cast<uint32_t>(row_offset);
        uint64_t cv = row_colours(vram_at(ctx, offset), vram_at(ctx, offset + 1), attr & 0x20);
        if (!cv) continue;
        int from = sx < x0 ? x0 - sx : 0;
        int to = sx + 8 > x1 ? x1 - sx : 8;
        // Bit i for each opaque pixel i (leftmost 0) inside [x0, x1) no
        // earlier entry claimed.
        const uint64_t opaque_bytes = (cv | cv >> 1) & kBytes01;
        unsigned mine = static_cast<unsigned>((opaque_bytes * 0x0102040810204080ull) >> 56);
        mine &= (0xFFu << from) & (0xFFu >> (8 - to));
        const unsigned at = static_cast<unsigned>(sx + 8), w = at >> 6, b = at & 63;
        uint64_t taken = claimed[w] >> b;
        if (b > 56) taken |= claimed[w + 1] << (64 - b);
        mine &= ~static_cast<unsigned>(taken);
        if (!mine) continue;
        claimed[w] |= uint64_t(mine) << b;
        if (b > 56) claimed[w + 1] |= uint64_t(mine) >> (64 - b);

        // Which of the background's colour numbers the entry's pixels lose
        // to: any but 0 behind the background (colour mode: or under a map
        // attribute's priority, unless LCDC bit 0 puts sprites over all).
        const bool behind = (attr & 0x80) != 0;
        const bool over_all = colour && !(ppu->lcdc & 0x01);
        const bool check_priority = colour && !over_all && !behind;
        const bool check_colour = !over_all && behind;
        uint16_t colours[4];
        uint8_t shades[4];
        const int palette = colour ? (attr & 7) : ((attr >> 4) & 1);
        const uint8_t obp = (!colour && palette) ? ppu->obp1 : ppu->obp0;
        for (int c = 1; c < 4; ++c) {
            colours[c] = obj_rgb555(ppu, mode, palette, c, obp);
            shades[c] = static_cast<uint8_t>(colour ? c : (obp >> (2 * c)) & 3);
        }
        if (check_colour || check_priority) {
            if (std::endian::native == std::endian::little && sx >= x0 && sx + 8 <= x1) {
                // The eight columns at once: bit i set where column sx + i
                // has a colour number but 0 (and, for check_priority, an
                // attribute with priority).
                uint64_t v;
                std::memcpy(&v, numbers + sx, 8);
                v &= 3 * kBytes01;
                uint64_t lose = (v | v >> 1) & kBytes01;
                if (check_priority) {
                    uint64_t pv;
                    std::memcpy(&pv, priority + sx, 8);
                    lose &= (pv >> 7) & kBytes01;
                }
                mine &= ~static_cast<unsigned>((lose * 0x0102040810204080ull) >> 56);
            } else {
                for (unsigned bits = mine; bits; bits &= bits - 1) {
                    const int i = std::countr_zero(bits);
                    const int x = sx + i;
                    if ((numbers[x] & 3) && (check_colour || priority[x])) mine &= ~(1u << i);
                }
            }
        }
#if defined(__SSE2__)
        if constexpr (std::endian::native == std::endian::little) {
            const unsigned past_two = mine & (mine - 1) & ((mine & (mine - 1)) - 1);  // 0: at most two pixels
            if (sx >= 0 && sx + 8 <= PPU_SCREEN_WIDTH && past_two) {
                // The entry's eight columns at once, those of `mine` taken
                // from it, the others written back as they are.
                colours[0] = 0;
                RowColours sprite;
                sprite.set(reinterpret_cast<const uint8_t*>(colours));
                const __m128i lane_bit = _mm_set_epi16(128, 64, 32, 16, 8, 4, 2, 1);
                const __m128i take = _mm_cmpeq_epi16(
                    _mm_and_si128(_mm_set1_epi16(static_cast<short>(mine)), lane_bit), lane_bit);
                const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + sx));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + sx),
                                 _mm_or_si128(_mm_and_si128(take, sprite.pixels(cv)), _mm_andnot_si128(take, old)));
                const uint64_t shade = colour ? cv : shade_bytes(cv, obp);
                const uint64_t bytes = kSpread.flipped[mine] * 0xFF;
                uint64_t was;
                std::memcpy(&was, plane + sx, 8);
                was = (was & ~bytes) | (shade & bytes);
                std::memcpy(plane + sx, &was, 8);
                continue;
            }
        }
#endif
        for (; mine; mine &= mine - 1) {
            const int i = std::countr_zero(mine);
            const int x = sx + i;
            const int c = static_cast<int>((cv >> (8 * i)) & 3);
            plane[x] = shades[c];
            rgb[x] = colours[c];
        }
    }
}

void render_sprites(PPUState* ppu, const GBContext* ctx, PPUPictureMode mode, int x0, int x1,
                    const uint8_t* numbers, const uint8_t* priority) {
    switch (mode) {
    case PPU_PICTURE_MONO: return render_sprites_in<PPU_PICTURE_MONO>(ppu, ctx, x0, x1, numbers, priority);
    case PPU_PICTURE_COMPAT: return render_sprites_in<PPU_PICTURE_COMPAT>(ppu, ctx, x0, x1, numbers, priority);
    default: return render_sprites_in<PPU_PICTURE_COLOUR>(ppu, ctx, x0, x1, numbers, priority);
    }
}

}  // namespace

namespace {

// A line's layer pixels (background and window) before sprites, and what
// mixing sprites over them reads.
struct LayerPixels {
    uint16_t rgb[PPU_SCREEN_WIDTH];
    uint8_t plane[PPU_SCREEN_WIDTH];
    uint8_t numbers[PPU_SCREEN_WIDTH + 8];   // colour number per column
    uint8_t priority[PPU_SCREEN_WIDTH + 8];  // colour mode: 0x80 where the attribute has priority
};

// The layer pieces and the sprites over [x0, x1) of line ly; with `keep`,
// the layer pixels of [x0, x1) are left there too.
void draw_segment(PPUState* ppu, const GBContext* ctx, PPUPictureMode mode, const PPULayerPiece* pieces,
                  int piece_count, int x0, int x1, bool mixing, LayerPixels* keep = nullptr) {
    uint8_t own_numbers[PPU_SCREEN_WIDTH + 8];
    uint8_t own_priority[PPU_SCREEN_WIDTH + 8];
    uint8_t* numbers = keep ? keep->numbers : own_numbers;
    uint8_t* priority = keep ? keep->priority : own_priority;
    for (int i = 0; i < piece_count; ++i) {
        const PPULayerPiece& piece = pieces[i];
        if (piece.from >= piece.to) continue;
        if (mixing) {
            switch (mode) {
            case PPU_PICTURE_MONO: render_layer_piece<PPU_PICTURE_MONO, true>(ppu, ctx, piece, numbers, priority); break;
            case PPU_PICTURE_COMPAT: render_layer_piece<PPU_PICTURE_COMPAT, true>(ppu, ctx, piece, numbers, priority); break;
            default: render_layer_piece<PPU_PICTURE_COLOUR, true>(ppu, ctx, piece, numbers, priority); break;
            }
        } else {
            switch (mode) {
            case PPU_PICTURE_MONO: render_layer_piece<PPU_PICTURE_MONO, false>(ppu, ctx, piece, numbers, priority); break;
            case PPU_PICTURE_COMPAT: render_layer_piece<PPU_PICTURE_COMPAT, false>(ppu, ctx, piece, numbers, priority); break;
            default: render_layer_piece<PPU_PICTURE_COLOUR, false>(ppu, ctx, piece, numbers, priority); break;
            }
        }
    }
    if (keep) {
        const int base = ppu->ly * PPU_SCREEN_WIDTH;
        std::memcpy(keep->rgb + x0, ppu->frame_rgb555 + base + x0, 2 * static_cast<size_t>(x1 - x0));
        std::memcpy(keep->plane + x0, ppu->color_plane + base + x0, static_cast<size_t>(x1 - x0));
    }
    if (mixing) render_sprites(ppu, ctx, mode, x0, x1, numbers, priority);
}

// The sprites over [x0, x1) of line ly mixed with layer pixels kept earlier.
void draw_sprites_over(PPUState* ppu, const GBContext* ctx, PPUPictureMode mode, int x0, int x1,
                       const LayerPixels& layer) {
    const int base = ppu->ly * PPU_SCREEN_WIDTH;
    std::memcpy(ppu->frame_rgb555 + base + x0, layer.rgb + x0, 2 * static_cast<size_t>(x1 - x0));
    std::memcpy(ppu->color_plane + base + x0, layer.plane + x0, static_cast<size_t>(x1 - x0));
    render_sprites(ppu, ctx, mode, x0, x1, layer.numbers, layer.priority);
}

// ---- Line cache ------------------------------------------------------------
// A pixel's output depends only on its column and the segment's inputs (the
// layer at that column, registers, palettes, the found sprites, VRAM), never
// on where the segment starts or ends. So a segment whose columns lie inside
// an earlier drawing of its line with the same inputs, and whose pixels are
// still in the frame buffers, is left as it is, however the line is split
// this time. VRAM and palette memory are in the key through names the
// context keeps for their contents: a changed byte zeroes the name, and the
// next segment looks it up again (palettes) or takes one never used before
// (VRAM). When VRAM's name is new, a drawing whose parts of VRAM (tile data,
// its map rows) kept theirs still stands. Whether the frame-buffer row still
// holds the cache's drawings is the context's ppu_rows_held bit, cleared by
// every other writer of a row.

// Names for contents and caches, never given twice by any context or thread.
std::atomic<uint64_t> g_names{0};

inline uint64_t fresh_name() { return g_names.fetch_add(1, std::memory_order_relaxed) + 1; }

// Everything but the columns in full; sprites in list order, only
// `sprite_count` used.
struct LineKey {
    const uint8_t* vram;
    uint64_t vram_epoch;
    uint64_t palette_id;
    uint64_t registers;  // key_registers
    uint32_t line;       // key_line
    uint32_t unused;
    // The names of the VRAM parts the drawing read: the tile data, the
    // background's and the window's map row (0 where it read none). They
    // decide when vram_epoch is stale.
    uint64_t vram_parts[3];
    // The found list (entry, X, Y as the transfer start saw them) and each
    // entry's tile and attributes (key_tile_attr).
    uint8_t sprite_index[40];
    uint8_t sprite_x[40];
    uint8_t sprite_y[40];
    uint16_t sprite_tile_attr[40];
};

// The layer at each column of [x0, x1): the background before `window_from`,
// the window from it on, at window column (x + window_origin) mod 256.
struct LineLayers {
    uint8_t x0, x1, window_from, window_origin;
};

// One drawn segment: valid while the row's [x0, x1) is its output.
struct LineSlot {
    uint8_t valid;
    LineLayers layers;
    LineKey key;
};

// The layer pixels of the line's last drawing with sprites, under a key
// without sprites: a drawing whose sprites alone changed mixes them again
// over these. Kept apart from the frame buffers, so valid whatever the row
// holds meanwhile.
struct KeptLayer {
    uint8_t valid;
    LineLayers layers;
    LineKey key;
    LayerPixels pixels;
};

struct CachedLine {
    LineSlot slots[3];
    uint8_t next_slot;
    KeptLayer layer;
};

// Palette memory contents met lately (background then sprite memory) and the
// name each was given; two ways per set, chosen by a hash of the contents and
// always confirmed byte for byte. Programs that rewrite palettes between
// lines meet the same few contents frame after frame.
struct PaletteName {
    uint64_t id = 0;  // 0: empty
    uint64_t used = 0;
    uint8_t bytes[128];
};

constexpr int kPaletteSets = 64;

// Lines [first, end) whose last slots were all found to hold the whole
// line's background under a VRAM name, registers and line key, while the
// cache stood at `generation`: ppu_render_alike_lines finds them so again
// until any of those changes (or a row is written by another writer).
struct FoundRun {
    uint64_t generation = 0;  // 0: none
    uint64_t vram_epoch;
    uint64_t registers;
    uint32_t line;
    uint8_t first, end;
};

constexpr int kFoundRuns = 4;

struct LineCache {
    const PPUState* owner = nullptr;
    uint64_t id = 0;  // the name the owner's context knows this cache by
    uint64_t last_use = 0;
    // Goes up with every change to a line's slots or to which is its last.
    uint64_t generation = 1;
    FoundRun runs[kFoundRuns];
    uint8_t next_run = 0;
    uint64_t palette_uses = 0;
    PaletteName palettes[2 * kPaletteSets];
    // Each line's slot last found or kept, looked at first.
    const LineSlot* last[PPU_SCREEN_HEIGHT];
    CachedLine lines[PPU_SCREEN_HEIGHT];
};

// Per thread, so that no lock is needed; two machines (a side-by-side run)
// each keep theirs. A block's cache is found by its address; another block
// at the same address cannot match a key, as its context's names are new.
// A context that meets a cache under another name (a new context, or one run
// on another thread meanwhile) gives it a fresh name and forgets which of
// its rows hold the cache's drawings.
struct LineCaches {
    std::unique_ptr<LineCache> caches[2];
    uint64_t uses = 0;

    LineCache& claim(const PPUState* ppu, GBContext* ctx) {
        LineCache* found = nullptr;
        for (auto& c : caches) {
            if (c && c->owner == ppu) found = c.get();
        }
        if (!found) {
            // A new cache while there is room, else the one used longest ago.
            std::unique_ptr<LineCache>* pick = &caches[0];
            for (auto& c : caches) {
                if (!c || (*pick && c->last_use < (*pick)->last_use)) {
                    pick = &c;
                    if (!c) break;
                }
            }
            if (!*pick) *pick = std::make_unique<LineCache>();
            found = pick->get();
            for (int ly = 0; ly < PPU_SCREEN_HEIGHT; ++ly) {
                CachedLine& line = found->lines[ly];
                for (LineSlot& slot : line.slots) slot.valid = 0;
                line.layer.valid = 0;
                found->last[ly] = &line.slots[0];
            }
            found->owner = ppu;
            found->id = 0;
            ++found->generation;
        }
        found->last_use = ++uses;
        if (found->id == 0 || found->id != ctx->ppu_line_cache_id) {
            found->id = fresh_name();
            ctx->ppu_line_cache_id = found->id;
            ppu_note_rows_written(ctx);
            ++found->generation;
        }
        return *found;
    }
};

thread_local LineCaches t_line_caches;
// The cache of the last segment on this thread.
thread_local LineCache* t_recent_cache = nullptr;

// Whether 64 bytes at `a` and `b` are equal.
inline bool same_64(const uint8_t* a, const uint8_t* b) {
#if defined(__SSE2__)
    auto eq = [&](int i) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    };
    __m128i all = _mm_and_si128(_mm_and_si128(eq(0), eq(16)), _mm_and_si128(eq(32), eq(48)));
    return _mm_movemask_epi8(all) == 0xFFFF;
#else
    return std::memcmp(a, b, 64) == 0;
#endif
}

// The name of the block's palette memory contents: the one they had when met
// before, else a fresh one.
__attribute__((noinline)) uint64_t name_palettes(LineCache& cache, const PPUState* ppu) {
    uint64_t h = 0;
    for (const uint8_t* ram : {ppu->bg_palette_ram, ppu->obj_palette_ram}) {
        for (int i = 0; i < 64; i += 8) {
            uint64_t w;
            std::memcpy(&w, ram + i, 8);
            h = (h ^ w) * 0x9E3779B97F4A7C15ull;
            h ^= h >> 29;
        }
    }
    PaletteName* ways = &cache.palettes[2 * ((h >> 20) % kPaletteSets)];
    for (int i = 0; i < 2; ++i) {
        PaletteName& p = ways[i];
        if (p.id && same_64(p.bytes, ppu->bg_palette_ram) && same_64(p.bytes + 64, ppu->obj_palette_ram)) {
            p.used = ++cache.palette_uses;
            return p.id;
        }
    }
    PaletteName& p = ways[0].used <= ways[1].used ? ways[0] : ways[1];
    p.id = fresh_name();
    p.used = ++cache.palette_uses;
    std::memcpy(p.bytes, ppu->bg_palette_ram, 64);
    std::memcpy(p.bytes + 64, ppu->obj_palette_ram, 64);
    return p.id;
}

// LCDC, SCY, SCX, OPRI, BGP, OBP0, OBP1 as one word, each in its own byte
// (byte 1 zero); where the block's layout allows, taken with two loads.
inline uint64_t key_registers(const PPUState* ppu) {
    if constexpr (std::endian::native == std::endian::little) {
        static_assert(offsetof(PPUState, lcdc) == 0 && offsetof(PPUState, scy) == 2 && offsetof(PPUState, scx) == 3 &&
                      offsetof(PPUState, bgp) == 8 && offsetof(PPUState, obp0) == 9 &&
                      offsetof(PPUState, obp1) == 10 && offsetof(PPUState, opri) == 15);
        const uint8_t* block = reinterpret_cast<const uint8_t*>(ppu);
        uint64_t low, high;
        std::memcpy(&low, block, 8);
        std::memcpy(&high, block + 8, 8);
        // The second word turned so that OPRI lands in byte 4, BGP OBP0 OBP1 in 5-7.
        return (low & 0xFFFF00FFull) | (std::rotl(high, 40) & 0xFFFFFFFF00000000ull);
    }
    return uint64_t(ppu->lcdc) | uint64_t(ppu->scy) << 16 | uint64_t(ppu->scx) << 24 | uint64_t(ppu->opri) << 32 |
           uint64_t(ppu->bgp) << 40 | uint64_t(ppu->obp0) << 48 | uint64_t(ppu->obp1) << 56;
}

inline uint32_t key_line(const PPUState* ppu, PPUPictureMode mode, int sprite_count) {
    return uint32_t(ppu->window_line) | uint32_t(ppu->sprite_height) << 8 | uint32_t(sprite_count) << 16 |
           uint32_t(mode) << 24 | uint32_t(ppu->line_snapshot[2] & 7) << 28;
}

// The found sprites a segment mixes in: none unless sprites are on.
inline int mixed_sprites(const PPUState* ppu, const GBContext* ctx) {
    if (!(ppu->lcdc & 0x02) || !ctx->oam) return 0;
    return ppu->sprite_count < 40 ? ppu->sprite_count : 40;
}

// Tile and attributes of the OAM entry a found sprite names.
inline uint16_t key_tile_attr(const GBContext* ctx, uint8_t index) {
    const uint8_t* entry = ctx->oam + (index < 40 ? index : index % 40) * 4;
    return static_cast<uint16_t>(entry[2] | entry[3] << 8);
}

// Whether the first `count` found sprites are the key's.
__attribute__((always_inline)) inline bool same_sprites(const LineKey& k, const PPUState* ppu, const GBContext* ctx,
                                                        int count) {
    if (count == 0) return true;
#if defined(__SSE2__)
    if (count <= 16) {
        auto same16 = [](const uint8_t* a, const uint8_t* b) {
            return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
        };
        const __m128i eq = _mm_and_si128(_mm_and_si128(same16(ppu->sprite_oam_index, k.sprite_index),
                                                       same16(ppu->sprite_x, k.sprite_x)),
                                         same16(ppu->sprite_y, k.sprite_y));
        const unsigned want = (1u << count) - 1;
        if ((static_cast<unsigned>(_mm_movemask_epi8(eq)) & want) != want) return false;
    } else
#endif
    {
        for (int n = 0; n < count; ++n) {
            if (ppu->sprite_oam_index[n] != k.sprite_index[n] || ppu->sprite_x[n] != k.sprite_x[n] ||
                ppu->sprite_y[n] != k.sprite_y[n])
                return false;
        }
    }
    for (int n = 0; n < count; ++n) {
        if (key_tile_attr(ctx, k.sprite_index[n]) != k.sprite_tile_attr[n]) return false;
    }
    return true;
}

// Everything but the VRAM contents, compared where they are: nothing is
// copied unless the segment is drawn.
__attribute__((always_inline)) inline bool same_inputs(const LineKey& k, const PPUState* ppu, const GBContext* ctx,
                                                       uint64_t registers, uint32_t line, int sprite_count) {
    if (k.registers != registers || k.line != line || k.palette_id != ctx->ppu_palette_id || k.vram != ctx->vram)
        return false;
    return same_sprites(k, ppu, ctx, sprite_count);
}

inline uint64_t take_name(uint64_t& name) {
    if (name == 0) name = fresh_name();
    return name;
}

// The names of the VRAM parts a drawing of `layers` on this line reads.
void vram_parts(const PPUState* ppu, GBContext* ctx, const LineLayers& layers, uint64_t parts[3]) {
    parts[0] = take_name(ctx->ppu_tile_data_name);
    const int bg_row = (ppu->lcdc & 0x08 ? 32 : 0) + (((ppu->ly + ppu->scy) & 0xFF) >> 3);
    const int window_row = (ppu->lcdc & 0x40 ? 32 : 0) + ((ppu->window_line >> 3) & 31);
    parts[1] = layers.window_from > layers.x0 ? take_name(ctx->ppu_map_row_names[bg_row]) : 0;
    parts[2] = layers.window_from < layers.x1 ? take_name(ctx->ppu_map_row_names[window_row]) : 0;
}

// Whether the VRAM a drawing of `layers` read is unchanged; VRAM changed
// elsewhere leaves the drawing under the contents' new name.
inline bool same_vram(LineKey& k, const PPUState* ppu, GBContext* ctx, const LineLayers& layers) {
    if (k.vram_epoch == ctx->ppu_vram_epoch) return true;
    uint64_t parts[3];
    vram_parts(ppu, ctx, layers, parts);
    if (parts[0] != k.vram_parts[0] || parts[1] != k.vram_parts[1] || parts[2] != k.vram_parts[2]) return false;
    k.vram_epoch = ctx->ppu_vram_epoch;
    return true;
}

inline bool same_key(LineSlot& s, const PPUState* ppu, GBContext* ctx, uint64_t registers, uint32_t line,
                     int sprite_count) {
    return same_inputs(s.key, ppu, ctx, registers, line, sprite_count) && same_vram(s.key, ppu, ctx, s.layers);
}

void make_key(LineKey* k, const PPUState* ppu, GBContext* ctx, const LineLayers& layers, uint64_t registers,
              uint32_t line, int sprite_count) {
    k->vram = ctx->vram;
    k->vram_epoch = ctx->ppu_vram_epoch;
    vram_parts(ppu, ctx, layers, k->vram_parts);
    k->palette_id = ctx->ppu_palette_id;
    k->registers = registers;
    k->line = line;
    k->unused = 0;
    // same_sprites reads the first 16 (masked) or the first sprite_count.
    if (sprite_count <= 16) {
        std::memcpy(k->sprite_index, ppu->sprite_oam_index, 16);
        std::memcpy(k->sprite_x, ppu->sprite_x, 16);
        std::memcpy(k->sprite_y, ppu->sprite_y, 16);
    } else {
        std::memcpy(k->sprite_index, ppu->sprite_oam_index, 40);
        std::memcpy(k->sprite_x, ppu->sprite_x, 40);
        std::memcpy(k->sprite_y, ppu->sprite_y, 40);
    }
    for (int n = 0; n < sprite_count; ++n) k->sprite_tile_attr[n] = key_tile_attr(ctx, ppu->sprite_oam_index[n]);
}

// The layers of a segment drawn as a background piece, a window piece, or a
// background piece followed by a window piece (empty pieces dropped); false
// for any other shape, which is drawn without the cache.
bool segment_layers(const PPULayerPiece* pieces, int piece_count, int x0, int x1, LineLayers* out) {
    const PPULayerPiece* used[2];
    int count = 0;
    for (int i = 0; i < piece_count; ++i) {
        if (pieces[i].from >= pieces[i].to) continue;
        if (count == 2) return false;
        used[count++] = &pieces[i];
    }
    if (count == 0 || used[0]->from != x0 || used[count - 1]->to != x1) return false;
    if (count == 2 && (used[0]->window || !used[1]->window || used[0]->to != used[1]->from)) return false;
    const PPULayerPiece* window = used[count - 1]->window ? used[count - 1] : nullptr;
    out->x0 = static_cast<uint8_t>(x0);
    out->x1 = static_cast<uint8_t>(x1);
    out->window_from = static_cast<uint8_t>(window ? window->from : x1);
    out->window_origin = static_cast<uint8_t>(window ? window->window_x - window->from : 0);
    return true;
}

// Whether every column of `seg` is drawn from the same layer, at the same
// layer column, as in `slot`.
inline bool covers(const LineLayers& slot, const LineLayers& seg) {
    if (slot.x0 > seg.x0 || seg.x1 > slot.x1) return false;
    int from = slot.window_from < seg.x0 ? seg.x0 : (slot.window_from > seg.x1 ? seg.x1 : slot.window_from);
    if (from != seg.window_from) return false;
    return from == seg.x1 || slot.window_origin == seg.window_origin;
}

// `left` extended by `right`, which starts where it ends; false when the two
// cannot be described as one drawing.
inline bool join(const LineLayers& left, const LineLayers& right, LineLayers* out) {
    if (left.x1 != right.x0) return false;
    *out = left;
    out->x1 = right.x1;
    if (left.window_from < left.x1) return right.window_from == right.x0 && right.window_origin == left.window_origin;
    out->window_from = right.window_from;
    out->window_origin = right.window_origin;
    return true;
}

// A segment not found in the cache: drawn, and its drawing kept.
__attribute__((noinline)) void draw_and_keep(PPUState* ppu, GBContext* ctx, PPUPictureMode mode,
                                             const PPULayerPiece* pieces, int piece_count, bool mixing,
                                             const LineLayers& layers, CachedLine& line, const LineSlot*& last, LineSlot* left,
                                             uint64_t registers, uint32_t line_key, int sprite_count,
                                             uint64_t& generation) {
    const int x0 = layers.x0, x1 = layers.x1;
    ++generation;
    ppu_mark_line_drawn(ctx, ppu->ly);
    if (!mixing) {
        draw_segment(ppu, ctx, mode, pieces, piece_count, x0, x1, false);
    } else {
        KeptLayer& kept = line.layer;
        const uint32_t layer_line = key_line(ppu, mode, 0);
        if (kept.valid && covers(kept.layers, layers) && same_inputs(kept.key, ppu, ctx, registers, layer_line, 0) &&
            same_vram(kept.key, ppu, ctx, kept.layers)) {
            draw_sprites_over(ppu, ctx, mode, x0, x1, kept.pixels);
        } else {
            draw_segment(ppu, ctx, mode, pieces, piece_count, x0, x1, true, &kept.pixels);
            make_key(&kept.key, ppu, ctx, layers, registers, layer_line, 0);
            kept.layers = layers;
            kept.valid = 1;
        }
    }
    // These columns of the row change: drawings over them are gone.
    for (LineSlot& s : line.slots) {
        if (s.valid && s.layers.x0 < x1 && x0 < s.layers.x1) s.valid = 0;
    }
    // The rest of a line drawn in two calls joins the first part, so that a
    // differently split line later finds one drawing covering its parts.
    LineLayers joined;
    if (left && join(left->layers, layers, &joined)) {
        // The joined drawing may read more of VRAM: all of it as it is now.
        left->layers = joined;
        vram_parts(ppu, ctx, joined, left->key.vram_parts);
        last = left;
        return;
    }
    LineSlot* slot = nullptr;
    for (LineSlot& s : line.slots) {
        if (!s.valid) slot = &s;
    }
    if (!slot) {
        slot = &line.slots[line.next_slot];
        line.next_slot = static_cast<uint8_t>((line.next_slot + 1) % 3);
    }
    make_key(&slot->key, ppu, ctx, layers, registers, line_key, sprite_count);
    slot->layers = layers;
    slot->valid = 1;
    last = slot;
}

inline bool covers_piece(const LineLayers& s, const PPULayerPiece& piece);

// Whether the line's last drawing, made under another name for VRAM, is the
// one piece `piece` would give, as the full look-up below would find: what
// the fast way leaves to it after a VRAM store elsewhere, when the
// drawing's parts of VRAM kept their names. Needs the names the full
// look-up would take first; under the same VRAM name the fast way has
// already compared it.
inline bool last_drawing_stands(const PPUState* ppu, GBContext* ctx, PPUPictureMode mode, const PPULayerPiece& piece,
                                bool mixing) {
    const unsigned ly = ppu->ly;
    LineCache* cache = t_recent_cache;
    if (!cache || cache->id != ctx->ppu_line_cache_id || ctx->ppu_vram_epoch == 0 || ctx->ppu_palette_id == 0 ||
        !(ctx->ppu_rows_held[ly >> 6] >> (ly & 63) & 1))
        return false;
    // The cache's own slot; `last` only looks.
    LineSlot& s = const_cast<LineSlot&>(*cache->last[ly]);
    if (!s.valid || s.key.vram_epoch == ctx->ppu_vram_epoch || s.key.palette_id != ctx->ppu_palette_id ||
        s.key.registers != key_registers(ppu) || !covers_piece(s.layers, piece))
        return false;
    const int sprite_count = mixing ? mixed_sprites(ppu, ctx) : 0;
    return same_key(s, ppu, ctx, key_registers(ppu), key_line(ppu, mode, sprite_count), sprite_count);
}

// ppu_render_segment past its checks of the segment's bounds.
__attribute__((noinline)) void render_segment(PPUState* ppu, GBContext* ctx, PPUPictureMode mode,
                                              const PPULayerPiece* pieces, int piece_count) {
    const int x0 = pieces[0].from, x1 = pieces[piece_count - 1].to;
    if (!ctx || !ctx->vram) {
        // Rare enough to go pixel by pixel, with the pixel step's own view.
        uint16_t pixel_x = ppu->pixel_x;
        uint8_t window_active = ppu->window_active, window_x = ppu->window_x;
        PPUTileCache cache;
        for (int i = 0; i < piece_count; ++i) {
            ppu->window_active = pieces[i].window;
            ppu->window_x = pieces[i].window_x;
            for (int x = pieces[i].from; x < pieces[i].to; ++x) {
                ppu->pixel_x = static_cast<uint16_t>(x);
                ppu_render_pixel(ppu, ctx, mode, &cache);
                ppu->window_x++;
            }
        }
        ppu->pixel_x = pixel_x;
        ppu->window_active = window_active;
        ppu->window_x = window_x;
        return;
    }
    const bool mixing = (ppu->lcdc & 0x02) && ctx->oam && ppu->sprite_count;
    const int ly = ppu->ly;
    if (piece_count == 1 && !gbrt_exact.uncached_lines && last_drawing_stands(ppu, ctx, mode, pieces[0], mixing))
        return;
    LineLayers layers;
    if (gbrt_exact.uncached_lines || !segment_layers(pieces, piece_count, x0, x1, &layers)) {
        ppu_mark_line_drawn(ctx, ly);
        ppu_note_row_written(ctx, ly);
        draw_segment(ppu, ctx, mode, pieces, piece_count, x0, x1, mixing);
        return;
    }
    LineCache* cache = t_recent_cache;
    if (!cache || cache->id != ctx->ppu_line_cache_id) {
        cache = &t_line_caches.claim(ppu, ctx);
        t_recent_cache = cache;
    }
    if (ctx->ppu_vram_epoch == 0) ctx->ppu_vram_epoch = fresh_name();
    if (ctx->ppu_palette_id == 0) ctx->ppu_palette_id = name_palettes(*cache, ppu);
    CachedLine& line = cache->lines[ly];
    uint64_t& held = ctx->ppu_rows_held[ly >> 6];
    const uint64_t bit = uint64_t(1) << (ly & 63);
    if (!(held & bit)) {
        // The row may hold anything: no drawing in it is known any more.
        for (LineSlot& s : line.slots) s.valid = 0;
        held |= bit;
        ++cache->generation;
    }
    const int sprite_count = mixing ? mixed_sprites(ppu, ctx) : 0;
    const uint64_t registers = key_registers(ppu);
    const uint32_t line_key = key_line(ppu, mode, sprite_count);
    LineSlot* left = nullptr;  // a drawing that ends where this one starts, with the same inputs
    for (LineSlot& s : line.slots) {
        if (!s.valid) continue;
        if (covers(s.layers, layers)) {
            if (same_key(s, ppu, ctx, registers, line_key, sprite_count)) {
                if (cache->last[ly] != &s) {
                    cache->last[ly] = &s;
                    ++cache->generation;
                }
                return;
            }
        } else if (s.layers.x1 == x0 && !left && same_key(s, ppu, ctx, registers, line_key, sprite_count)) {
            left = &s;
        }
    }

    draw_and_keep(ppu, ctx, mode, pieces, piece_count, mixing, layers, line, cache->last[ly], left, registers, line_key,
                  sprite_count, cache->generation);
}

// Whether the line's drawing `s` has every column of `piece` from the same
// layer at the same layer column (covers, for one piece).
inline bool covers_piece(const LineLayers& s, const PPULayerPiece& piece) {
    const int x0 = piece.from, x1 = piece.to;
    if (x0 < s.x0 || x1 > s.x1 || x0 >= x1) return false;
    if (!piece.window) return x1 <= s.window_from;
    return s.window_from <= x0 && static_cast<uint8_t>(piece.window_x - x0) == s.window_origin;
}

// What the fast way found for one piece.
enum class LastSlot { miss, hit, same_but_sprites };

// One piece against its line's last slot, with the row held and VRAM under
// the same name: everything but the found sprites, which are compared apart
// (same_but_sprites) so that this stays small enough to need no saved
// registers.
__attribute__((always_inline)) inline LastSlot check_last_slot(const PPUState* ppu, const GBContext* ctx,
                                                               PPUPictureMode mode, const PPULayerPiece& piece,
                                                               const LineKey** key) {
    const unsigned ly = ppu->ly;
    const LineCache* cache = t_recent_cache;
    if (!cache || cache->id != ctx->ppu_line_cache_id) return LastSlot::miss;
    if (!(ctx->ppu_rows_held[ly >> 6] >> (ly & 63) & 1) || gbrt_exact.uncached_lines) return LastSlot::miss;
    const LineSlot* s = cache->last[ly];
    if (!s->valid || !covers_piece(s->layers, piece)) return LastSlot::miss;
    // The VRAM name also changes with the palettes; as names are never given
    // twice, it also stands for the context's VRAM block (never replaced).
    const LineKey& k = s->key;
    if (k.vram_epoch != ctx->ppu_vram_epoch || k.registers != key_registers(ppu)) return LastSlot::miss;
    const int sprite_count = mixed_sprites(ppu, ctx);
    if (k.line != key_line(ppu, mode, sprite_count)) return LastSlot::miss;
    *key = &k;
    return sprite_count == 0 ? LastSlot::hit : LastSlot::same_but_sprites;
}

// ppu_render_segment past its fast way: segments outside the line dropped.
__attribute__((noinline)) void checked_render_segment(PPUState* ppu, GBContext* ctx, PPUPictureMode mode,
                                                      const PPULayerPiece* pieces, int piece_count) {
    if (ppu->ly >= PPU_SCREEN_HEIGHT || piece_count <= 0) return;
    const int x0 = pieces[0].from, x1 = pieces[piece_count - 1].to;
    if (x0 < 0 || x1 > PPU_SCREEN_WIDTH || x0 >= x1) return;
    render_segment(ppu, ctx, mode, pieces, piece_count);
}

// The found sprites compared with the last slot's, which has all else the same.
__attribute__((noinline)) void render_unless_same_sprites(PPUState* ppu, GBContext* ctx, PPUPictureMode mode,
                                                          const PPULayerPiece* pieces, const LineKey* key) {
    if (same_sprites(*key, ppu, ctx, mixed_sprites(ppu, ctx))) return;
    render_segment(ppu, ctx, mode, pieces, 1);
}

}  // namespace

// The common case first: one layer piece found in the line's last slot, with
// the row held and VRAM under the same name; anything else takes the full way.
// Names are never 0 in a key, so a context's 0 (unknown) fails here.
namespace {
// ppu_render_segment while the latch holds reads: the columns of the tiles
// it holds pixel by pixel, the others as usual.
__attribute__((noinline)) void render_segment_with_latch(PPUState* ppu, GBContext* ctx, PPUPictureMode mode,
                                                         const PPULayerPiece* pieces, int piece_count) {
    if (ppu->ly >= PPU_SCREEN_HEIGHT) return;
    for (int i = 0; i < piece_count; ++i) {
        const PPULayerPiece& piece = pieces[i];
        int x = piece.from;
        while (x < piece.to) {
            const int wx = piece.window_x + (x - piece.from);
            if (latched_column(ppu, x, piece.window, wx)) {
                ppu_mark_line_drawn(ctx, ppu->ly);
                ppu_note_row_written(ctx, ppu->ly);
                int color = 0;
                uint8_t attr = 0;
                latched_layer_pixel(ppu, ctx, mode, x, piece.window, wx, &color, &attr);
                mix_pixel(ppu, ctx, mode, x, color, attr);
                ++x;
                continue;
            }
            int end = x + 1;
            while (end < piece.to && !latched_column(ppu, end, piece.window, piece.window_x + (end - piece.from))) ++end;
            const PPULayerPiece part{x, end, piece.window, static_cast<uint8_t>(wx)};
            checked_render_segment(ppu, ctx, mode, &part, 1);
            x = end;
        }
    }
}
}  // namespace

void ppu_render_segment(PPUState* ppu, GBContext* ctx, PPUPictureMode mode, const PPULayerPiece* pieces,
                        int piece_count) {
    if (__builtin_expect(ppu->fetch_latch[0] != 0, 0)) return render_segment_with_latch(ppu, ctx, mode, pieces, piece_count);
    if (piece_count == 1) {
        // Nothing to draw (checked_render_segment drops these too).
        if (ppu->ly >= PPU_SCREEN_HEIGHT || pieces[0].from >= pieces[0].to) return;
        if (ctx) {
            const LineKey* key;
            switch (check_last_slot(ppu, ctx, mode, pieces[0], &key)) {
            case LastSlot::hit: return;
            case LastSlot::same_but_sprites: return render_unless_same_sprites(ppu, ctx, mode, pieces, key);
            case LastSlot::miss: break;
            }
        }
    }
    checked_render_segment(ppu, ctx, mode, pieces, piece_count);
}

namespace {
// Whether the context holds the rows of lines [from, to) (0 <= from < to <= 144).
inline bool rows_held(const GBContext* ctx, int from, int to) {
    const int top = to - 1;
    const uint64_t low = ~uint64_t(0) << (from & 63), high = ~uint64_t(0) >> (63 - (top & 63));
    bool all = true;
    for (int w = from >> 6; w <= top >> 6; ++w) {
        const uint64_t rows = (w == from >> 6 ? low : ~uint64_t(0)) & (w == top >> 6 ? high : ~uint64_t(0));
        all &= (ctx->ppu_rows_held[w] & rows) == rows;
    }
    return all;
}
}  // namespace

void ppu_render_alike_lines(PPUState* ppu, GBContext* ctx, PPUPictureMode mode, const PPULayerPiece* pieces,
                            int piece_count, int first, int count, bool window_step) {
    const uint8_t window_line = ppu->window_line;
    const int end = first + count < PPU_SCREEN_HEIGHT ? first + count : PPU_SCREEN_HEIGHT;
    // One background piece over the whole line and no sprites: the fast way's
    // check of each line's last slot in one loop, the same for every line.
    const bool plain = ctx && piece_count == 1 && !pieces[0].window && pieces[0].from == 0 &&
                       pieces[0].to == PPU_SCREEN_WIDTH && !window_step && mixed_sprites(ppu, ctx) == 0;
    const uint64_t registers = key_registers(ppu);
    const uint32_t line_key = key_line(ppu, mode, 0);
    // The slot's first bytes as a drawing of the whole line's background
    // leaves them: valid, columns 0-160, no window.
    static_assert(offsetof(LineSlot, valid) == 0 && offsetof(LineSlot, layers) == 1 &&
                  offsetof(LineLayers, window_from) == 2);
    static constexpr uint8_t kWholeBytes[4] = {1, 0, PPU_SCREEN_WIDTH, PPU_SCREEN_WIDTH};
    uint32_t whole;
    std::memcpy(&whole, kWholeBytes, 4);
    // Whether every row left is held, for the cache of that name: drawing a
    // row holds it, and only a cache taken under a new name lets rows go.
    uint64_t held_for = 0;
    bool all_held = false;
    int ly = first < 0 ? 0 : first;
    // A run found before with nothing changed since, and its lines' rows held.
    LineCache* const entry_cache = t_recent_cache;
    const uint64_t entry_epoch = ctx ? ctx->ppu_vram_epoch : 0;
    const bool runs = plain && ly < end && entry_cache && entry_cache->id == ctx->ppu_line_cache_id &&
                      entry_epoch != 0 && !gbrt_exact.uncached_lines;
    if (runs) {
        for (const FoundRun& r : entry_cache->runs) {
            if (r.generation == entry_cache->generation && r.vram_epoch == entry_epoch && r.registers == registers &&
                r.line == line_key && r.first <= ly && end <= r.end && rows_held(ctx, ly, end)) {
                ly = end;
                break;
            }
        }
    }
    const int run_first = ly;
    bool all_found = runs;
    while (ly < end) {
        LineCache* cache = t_recent_cache;
        if (plain && cache && cache->id == ctx->ppu_line_cache_id && !gbrt_exact.uncached_lines) {
            // A line drawn below may have named VRAM.
            const uint64_t epoch = ctx->ppu_vram_epoch;
            auto hit = [&](int at) {
                // The cache's own slot; `last` only looks.
                LineSlot* s = const_cast<LineSlot*>(cache->last[at]);
                uint32_t head;
                std::memcpy(&head, s, 4);
                // covers_piece for the whole line's background piece.
                if (head != whole && (!s->valid || s->layers.x0 != 0 || s->layers.x1 < PPU_SCREEN_WIDTH ||
                                      s->layers.window_from < PPU_SCREEN_WIDTH))
                    return false;
                LineKey& k = s->key;
                if (k.registers != registers || k.line != line_key) return false;
                if (k.vram_epoch == epoch) return true;
                // VRAM changed elsewhere: last_drawing_stands for this slot,
                // when the names it compares are all given (else it names them).
                const uint64_t tile_data = ctx->ppu_tile_data_name;
                const uint64_t row = ctx->ppu_map_row_names[(ppu->lcdc & 0x08 ? 32 : 0) + (((at + ppu->scy) & 0xFF) >> 3)];
                if (epoch == 0 || tile_data == 0 || row == 0 || k.palette_id != ctx->ppu_palette_id ||
                    k.vram != ctx->vram || k.vram_parts[0] != tile_data || k.vram_parts[1] != row || k.vram_parts[2] != 0)
                    return false;
                k.vram_epoch = epoch;
                return true;
            };
            if (held_for != cache->id) {
                held_for = cache->id;
                all_held = rows_held(ctx, ly, end);
            }
            if (all_held) {
                while (ly < end && hit(ly)) ++ly;
            } else {
                while (ly < end && (ctx->ppu_rows_held[ly >> 6] >> (ly & 63) & 1) && hit(ly)) ++ly;
            }
            if (ly >= end) break;
            all_found = false;
            ppu->ly = static_cast<uint8_t>(ly);
            checked_render_segment(ppu, ctx, mode, pieces, 1);
        } else {
            all_found = false;
            ppu->ly = static_cast<uint8_t>(ly);
            ppu->window_line = static_cast<uint8_t>(window_line + (window_step ? ly - first : 0));
            ppu_render_segment(ppu, ctx, mode, pieces, piece_count);
        }
        ++ly;
    }
    if (all_found && run_first < end && t_recent_cache == entry_cache && ctx->ppu_vram_epoch == entry_epoch) {
        // Every line was found as it stood: the run is kept, over one it extends or in the next entry.
        FoundRun* keep = &entry_cache->runs[entry_cache->next_run];
        for (FoundRun& r : entry_cache->runs) {
            if (r.generation == entry_cache->generation && r.vram_epoch == entry_epoch && r.registers == registers &&
                r.line == line_key && r.first == run_first) {
                keep = &r;
                break;
            }
        }
        if (keep == &entry_cache->runs[entry_cache->next_run])
            entry_cache->next_run = static_cast<uint8_t>((entry_cache->next_run + 1) % kFoundRuns);
        *keep = FoundRun{entry_cache->generation, entry_epoch, registers, line_key, static_cast<uint8_t>(run_first),
                         static_cast<uint8_t>(end)};
    }
    ppu->window_line = window_line;
    if (count > 0) ppu->ly = static_cast<uint8_t>(first + count - 1);
}

// Whole-line variant, drawn from the line snapshot.
void ppu_render_scanline(PPUState* ppu, GBContext* ctx) {
    if (!ppu) return;
    PPUPictureMode mode = ppu_picture_mode(ctx);
    const uint8_t* snap = ppu->line_snapshot;
    uint8_t lcdc = snap[0], scy = snap[1], scx = snap[2], bgp = snap[3], wy = snap[6], wx = snap[7];
    uint8_t obp[2] = {snap[4], snap[5]};
    int ly = ppu->ly;
    bool bg_on = mode == PPU_PICTURE_COLOUR || (lcdc & 0x01);
    bool window_cond = (lcdc & 0x20) && wx <= 166 && ly >= wy && bg_on;

    if (!gbrt_rgb_framebuffer_enabled && !(ctx && ctx->ppu_trace_file)) {
        if (window_cond) {
            ppu->window_triggered = 1;
            ppu->window_line++;
        }
        return;
    }
    if (ctx && ctx->ppu_trace_file) {
        if (ly == 0) gbrt_log_oam_snapshot(ctx, "scanline-0");
        gbrt_log_ppu_scanline(ctx, ppu->ly, static_cast<int>(ppu->mode), ppu->lcdc, ppu->stat, ppu->scx, ppu->scy,
                              ppu->wx, ppu->wy, ppu->bgp, ppu->obp0, ppu->obp1, ppu->window_line,
                              ppu->window_triggered);
    }
    if (ly >= PPU_SCREEN_HEIGHT) return;
    ppu_mark_line_drawn(ctx, ly);
    ppu_note_row_written(ctx, ly);
    int base = ly * PPU_SCREEN_WIDTH;
    if (!(lcdc & 0x80)) {
        for (int x = 0; x < PPU_SCREEN_WIDTH; ++x) {
            ppu->color_plane[base + x] = 0;
            ppu->frame_rgb555[base + x] = 0x67DC;
        }
        return;
    }
    bool window_visible = window_cond;

    // Sprites on the line, in drawing order.
    int height = (lcdc & 0x04) ? 16 : 8;
    int order[40];
    int count = 0;
    if ((lcdc & 0x02) && ctx && ctx->oam) {
        for (int i = 0; i < 40; ++i) {
            int y = ctx->oam[i * 4];
            if (y - 16 <= ly && ly < y - 16 + height) order[count++] = i;
        }
        if (mode != PPU_PICTURE_COLOUR || (ppu->opri & 1)) {
            for (int i = 1; i < count; ++i) {
                int v = order[i], j = i;
                while (j > 0 && ctx->oam[order[j - 1] * 4 + 1] > ctx->oam[v * 4 + 1]) {
                    order[j] = order[j - 1];
                    --j;
                }
                order[j] = v;
            }
        }
    }

    for (int x = 0; x < PPU_SCREEN_WIDTH; ++x) {
        int bg_color = 0;
        uint8_t bg_attr = 0;
        if (bg_on) {
            bool in_window = window_visible && x >= wx - 7;
            uint16_t map = in_window ? ((lcdc & 0x40) ? 0x9C00 : 0x9800) : ((lcdc & 0x08) ? 0x9C00 : 0x9800);
            int column = in_window ? x - (wx - 7) : (x + scx) & 0xFF;
            int row = in_window ? ppu->window_line : (ly + scy) & 0xFF;
            TileRow t = fetch_tile_row(ctx, mode, lcdc, map, column, row);
            bg_color = tile_row_color(t, column);
            bg_attr = t.attr;
        }
        int p = base + x;
        bool sprite_drawn = false;
        for (int k = 0; k < count; ++k) {
            const uint8_t* e = ctx->oam + order[k] * 4;
            int col = x - (e[1] - 8);
            if (col < 0 || col > 7) continue;
            uint8_t tile = e[2], attr = e[3];
            if (height == 16) tile &= 0xFE;
            int row = ly - (e[0] - 16);
            if (attr & 0x40) row = height - 1 - row;
            uint32_t offset = tile * 16u + static_cast<uint32_t>(row) * 2u;
            if (mode == PPU_PICTURE_COLOUR && (attr & 0x08)) offset += 0x2000;
            int bit = (attr & 0x20) ? col : 7 - col;
            int c = (((vram_at(ctx, offset + 1) >> bit) & 1) << 1) | ((vram_at(ctx, offset) >> bit) & 1);
            if (!c) continue;
            // The first opaque sprite decides alone, even when it loses to the background.
            if (bg_color == 0) sprite_drawn = true;
            else if (mode != PPU_PICTURE_COLOUR) sprite_drawn = !(attr & 0x80);
            else sprite_drawn = !(lcdc & 0x01) || !((bg_attr & 0x80) || (attr & 0x80));
            if (sprite_drawn) {
                int palette = mode == PPU_PICTURE_COLOUR ? (attr & 7) : ((attr >> 4) & 1);
                uint8_t o = mode == PPU_PICTURE_COLOUR ? obp[0] : obp[palette];
                ppu->color_plane[p] = static_cast<uint8_t>(mode == PPU_PICTURE_COLOUR ? c : (o >> (2 * c)) & 3);
                ppu->frame_rgb555[p] = resolve_obj_color(ppu, ctx, palette, c, o);
            }
            break;
        }
        if (!sprite_drawn) {
            ppu->color_plane[p] = static_cast<uint8_t>(mode == PPU_PICTURE_COLOUR ? bg_color : (bgp >> (2 * bg_color)) & 3);
            ppu->frame_rgb555[p] = resolve_bg_color(ppu, ctx, bg_attr & 7, bg_color, bgp);
        }
    }
    if (window_visible) {
        ppu->window_line++;
        ppu->window_triggered = 1;
    }
}
