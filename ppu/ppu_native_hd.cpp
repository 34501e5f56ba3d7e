// HD picture of the native renderer: each pixel drawn as a scale x scale
// block, from a replacement image where the tile has one; the replacement
// table the mods fill; and the HD side margins of the widescreen picture.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ppu/ppu_native_internal.h"

namespace {

// Keeps a hash table of replacement tiles shared by every context and draws each finished native
// line into a larger picture from it. Tiles are looked up by content hash, and each context caches
// the results, stamped with a table generation that moves on at every table change. A frame
// opening latches the scale, line and margin calls then fill two separate planes, and the frame
// end decides whether those planes may be handed out. The self-check compares enlarged pixels that
// have no replacement with the native result and counts the differences.
constexpr int kSlotMask = PPU_NATIVE_HD_TABLE_SLOTS - 1;

// Only the request: a context takes it over at its next frame opening, so the scale cannot change
// between two lines of one picture.
int g_hd_scale_req = 1;
PPUNativeHdTile g_hd_tiles[PPU_NATIVE_HD_TABLE_SLOTS];
int g_hd_tile_count = 0;
uint64_t g_hd_table_bytes = 0;  // pixel memory of the stored tiles
uint32_t g_hd_generation = 1;
bool g_hd_tiles_enabled = true;
bool g_hd_check = false;

inline void advance_generation() {
    // 0 is no generation: a cached lookup stamped 0 is never current.
    if (++g_hd_generation == 0) g_hd_generation = 1;
}

// The XOR lets the same tile graphics have one replacement as background and another as object.
// Key 0 marks an empty slot, so a key that comes out as 0 is stored as 1.
inline uint64_t tile_key(bool object, uint64_t hash) {
    const uint64_t key = object ? hash ^ PPU_NATIVE_OBJECT_KEY_XOR : hash;
    return key ? key : 1;
}

// The slot holding `key`, or the empty slot where it would go.
int find_slot(uint64_t key) {
    // Linear probing from the folded hash. The mask wraps correctly only for a power-of-two slot
    // count, and a search for an absent key ends only at an empty slot, so the tile limit must
    // stay below the slot count.
    int i = static_cast<int>((key ^ (key >> 33)) & kSlotMask);
    while (g_hd_tiles[i].key != 0 && g_hd_tiles[i].key != key) i = (i + 1) & kSlotMask;
    return i;
}

// The replacement of tile `index` as a background ('b') or object tile,
// through the context's lookup cache.
const PPUNativeHdTile* replacement(PPUNativeContext* s, const GBContext* ctx, bool object, int index) {
    // Background results lie in the first kNativeTiles entries, object results in the second half.
    const int at = (object ? kNativeTiles : 0) + index;
    // A cached "no replacement" is a hit too. The stamp follows the table, not the tile's pixels:
    // a tile whose data changes needs its stamps reset elsewhere.
    if (s->hd_for_gen[at] == g_hd_generation) return s->hd_for[at];
    // Must come before the hash is read: a dirty tile is decoded by this call, and its old hash
    // would find the wrong replacement.
    ppu_native_tile(s, ctx, index);  // its hash
    const PPUNativeHdTile& slot = g_hd_tiles[find_slot(tile_key(object, s->tile_hash[index]))];
    s->hd_for[at] = slot.key ? &slot : nullptr;
    s->hd_for_gen[at] = g_hd_generation;
    return s->hd_for[at];
}

// The replacement's word for sub-pixel (i, j) of the pixel at `position`
// (column, row and flips in its tile) at scale `scale`.
inline uint32_t sample(const PPUNativeHdTile& t, uint8_t position, int i, int j, int scale) {
    // The flip mirrors the whole enlarged tile, sub-pixels included. Position 0x4A is column 2,
    // row 1, X flip: at scale 4 with i = 1, j = 0, u is 9, flipped to 31 - 9 = 22, and v is 4.
    const int side = 8 * scale;
    int u = (position & 7) * scale + i;
    int v = ((position >> 3) & 7) * scale + j;
    if (position & 0x40) u = side - 1 - u;
    if (position & 0x80) v = side - 1 - v;
    const int size = t.size;
    if (size == side) return t.pixels[v * size + u];
    // Nearest word when the image is not exactly 8 x scale wide. Of a 64-wide image at scale 4, u
    // = 22 and v = 4 take column 44 of row 8.
    return t.pixels[(v * size / side) * size + u * size / side];
}

// Colour number of tile `index + 1` (0: none) at sub-pixel (i, j) of `position`.
inline int tile_color_at(PPUNativeContext* s, const GBContext* ctx, uint16_t tile, uint8_t position, int i, int j,
                         int scale) {
    const int side = 8 * scale;
    int u = (position & 7) * scale + i;
    int v = ((position >> 3) & 7) * scale + j;
    if (position & 0x40) u = side - 1 - u;
    if (position & 0x80) v = side - 1 - v;
    // Dividing by the scale after the flip gives back the tile's own pixel: at scale 4, u = 22 is
    // column 5, the mirror of column 2.
    return ppu_native_tile(s, ctx, tile - 1)[(v / scale) * 8 + u / scale];
}

// Counts every differing sub-pixel but keeps the place of the first one noted since the frame
// opened.
inline void note_hd_difference(PPUNativeContext* s, int x, int y) {
    if (s->hd_cur_mismatch++ == 0) {
        s->hd_cur_x = static_cast<int16_t>(x);
        s->hd_cur_y = static_cast<int16_t>(y);
    }
}

// The scale x scale block of column `x` from row `top` (rows `stride` apart).
inline void fill_block(uint32_t* top, int stride, int x, int scale, uint32_t colour) {
    for (int j = 0; j < scale; ++j) std::fill(top + j * stride + x * scale, top + j * stride + x * scale + scale, colour);
}

// Zero-filled, null when memory runs out; released with std::free in ppu_native_hd_free.
uint32_t* make_plane(size_t words) {
    return static_cast<uint32_t*>(std::calloc(words, sizeof(uint32_t)));
}

} // namespace

uint32_t ppu_native_hd_recolour(const PPUNativeHdTile& t, uint32_t src, uint32_t cur, int color) {
    if (!t.has_reference_colors) return src | 0xFF000000u;
    const uint32_t ref = t.reference_colors[color & 3];
    // With the palette at its reference colour the image's own colours pass through unchanged;
    // alpha takes no part in the comparison.
    if (((cur ^ ref) & 0xFFFFFFu) == 0) return src | 0xFF000000u;
    uint32_t out = 0xFF000000u;
    // Blue, green and red in turn, each scaled by its own cur / ref ratio.
    for (int shift = 0; shift <= 16; shift += 8) {
        const uint64_t sc = (src >> shift) & 0xFF, cc = (cur >> shift) & 0xFF, rc = (ref >> shift) & 0xFF;
        uint64_t v;
        if (rc != 0) {
            // cur / ref in 16.16, rounded up so that src = ref gives cur; the
            // product needs more than 31 bits at cur 255, ref 1.
            const uint64_t k = ((cc << 16) + rc - 1) / rc;
            // With cur 100 and ref 3, k is 2184534 and src 3 gives exactly 100; a ratio rounded
            // down would give 99.
            v = (sc * k) >> 16;
        } else {
            // A reference channel of 0 has no ratio, so the current value is added instead: src 16
            // with cur 64 gives 80.
            v = cc + sc;
        }
        out |= static_cast<uint32_t>(std::min<uint64_t>(v, 255)) << shift;
    }
    return out;
}

bool ppu_native_hd_tiles_active() { return g_hd_tiles_enabled && g_hd_tile_count != 0; }
uint32_t ppu_native_hd_generation() { return g_hd_generation; }

void ppu_native_hd_open_frame(PPUNativeContext* s) {
    int scale = g_hd_scale_req;
    // The plane is sized for the largest scale, so a later scale change needs no new allocation.
    // If it cannot be had, this frame runs at scale 1 and the next opening tries again.
    if (scale >= 2 && !s->hd) {
        s->hd = make_plane(size_t(kNativeHdWidth) * kNativeHdHeight);
        if (!s->hd) scale = 1;
    }
    // The planes are laid out by scale: rows kept from another no longer stand.
    if (scale != s->hd_scale) ++s->output_epoch;
    s->hd_scale = scale;
    s->hd_cur_mismatch = 0;
    s->hd_cur_x = s->hd_cur_y = -1;
    s->margin_lines = 0;
}

void ppu_native_hd_line(PPUNativeContext* s, const PPUState* ppu, const GBContext* ctx, int line) {
    const int scale = s->hd_scale;
    const int stride = kNativeWidth * scale;
    uint32_t* top = s->hd + static_cast<size_t>(line) * scale * stride;
    const uint32_t* native = ppu->frame_argb + line * kNativeWidth;
    const bool active = ppu_native_hd_tiles_active();
    // This way reads only the native colours, so it does not depend on the per-pixel sources in bg
    // and sprite. One enlarged row is built, then copied down.
    if (!active && !g_hd_check) {
        for (int x = 0; x < kNativeWidth; ++x) std::fill(top + x * scale, top + x * scale + scale, native[x]);
        for (int j = 1; j < scale; ++j) std::memcpy(top + j * stride, top, stride * sizeof(uint32_t));
        return;
    }
    const PPUPictureMode mode = ppu_picture_mode(ctx);
    const uint8_t lcdc = s->lines[line].lcdc;
    for (int x = 0; x < kNativeWidth; ++x) {
        const NativeBgPixel& bg = s->bg[x];
        const NativeSpritePixel& opaque = s->sprite[x];
        // The sprite layer of this column: the winning opaque pixel, else the
        // first transparent one (whose replacement may still draw).
        const NativeSpritePixel& sp = opaque.color ? opaque : s->clear_sprite[x];
        // Priority is decided by the native colour numbers, not by the replacement's alpha, so a
        // replacement does not change which layer is in front.
        const bool sprite_shown = sp.tile && !ppu_native_behind(mode, lcdc, bg, sp);
        const PPUNativeHdTile* bg_rep = active && bg.tile ? replacement(s, ctx, false, bg.tile - 1) : nullptr;
        const PPUNativeHdTile* obj_rep = active && sp.tile ? replacement(s, ctx, true, sp.tile - 1) : nullptr;
        const uint32_t bg_colour = s->bg_argb[bg.palette][bg.color];
        const uint32_t obj_colour = s->obj_argb[sp.palette][sp.color];
        if (!bg_rep && !obj_rep && !g_hd_check) {
            fill_block(top, stride, x, scale, native[x]);
            continue;
        }
        for (int j = 0; j < scale; ++j) {
            uint32_t* out = top + j * stride + x * scale;
            for (int i = 0; i < scale; ++i) {
                uint32_t c = bg_colour;
                if (bg_rep) {
                    const uint32_t w = sample(*bg_rep, bg.position, i, j, scale);
                    // Any alpha but 0 counts as opaque for the background; at 0 the tile's native
                    // colour shows.
                    if (w >> 24) c = ppu_native_hd_recolour(*bg_rep, w, bg_colour, bg.color);
                }
                if (sprite_shown) {
                    if (obj_rep) {
                        const uint32_t w = sample(*obj_rep, sp.position, i, j, scale);
                        // Objects are cut at half alpha, without blending. Below 128 the
                        // background stays, even where the native sprite pixel was opaque: the
                        // replacement's outline rules.
                        if ((w >> 24) >= 128) c = ppu_native_hd_recolour(*obj_rep, w, obj_colour, sp.color);
                    } else if (opaque.color) {
                        // A transparent sprite pixel is looked up only for its replacement;
                        // without one it must draw nothing.
                        c = obj_colour;
                    }
                }
                out[i] = c;
                // Replaced pixels are meant to differ, so they are left out. One wrong native
                // pixel counts scale x scale times, nine at scale 3.
                if (!bg_rep && !obj_rep && c != native[x]) note_hd_difference(s, x * scale + i, line * scale + j);
            }
        }
    }
}

void ppu_native_hd_end_frame(PPUNativeContext* s) {
    const int scale = s->hd_scale;
    if (scale >= 2 && g_hd_check) {
        PPUNativeHdStats& st = s->hd_stats;
        ++st.frames_checked;
        if (s->hd_cur_mismatch) {
            ++st.frames_with_differences;
            st.differing_subpixels += s->hd_cur_mismatch;
            // Row in the high half, column in the low. The mask is needed because left margin
            // columns are negative: (-96, 10) packs to 0x000AFFA0.
            st.first_difference_position = s->hd_cur_y << 16 | (s->hd_cur_x & 0xFFFF);
            if (st.frames_with_differences <= 20)
                std::fprintf(stderr, "[HD-CMP] escala=%d subpixels_diferentes=%u primeiro=(%d,%d)\n", scale,
                             s->hd_cur_mismatch, s->hd_cur_x, s->hd_cur_y);
        }
    }
    // A partly drawn frame hands out neither plane. The margins also need a margin call that drew
    // for each line of the picture, as rows missed would still show older pixels.
    if (s->frame_full && scale >= 2) {
        s->hd_valid_scale = scale;
        s->hd_m_valid_scale = s->margin_lines == kNativeHeight ? scale : 0;
    } else {
        s->hd_valid_scale = s->hd_m_valid_scale = 0;
    }
}

void ppu_native_hd_free(PPUNativeContext* s) {
    std::free(s->hd);
    std::free(s->hd_m);
    s->hd = s->hd_m = nullptr;
}

// ---- Interface ---------------------------------------------------------------

void ppu_native_set_hd_scale(int scale) { g_hd_scale_req = std::clamp(scale, 1, PPU_NATIVE_MAX_HD_SCALE); }
int ppu_native_get_hd_scale() { return g_hd_scale_req; }

// The scale returned also tells the row width, kNativeWidth x scale words. Null comes with a scale
// of 0 when the last frame end left no valid picture.
const uint32_t* ppu_native_hd_frame_of(const GBContext* ctx, int* scale_out) {
    const PPUNativeContext* s = ctx ? ctx->ppu_native : nullptr;
    const int scale = s ? s->hd_valid_scale : 0;
    if (scale_out) *scale_out = scale;
    return scale >= 2 ? s->hd : nullptr;
}

const uint32_t* ppu_native_hd_margin_frame_of(const GBContext* ctx, int* scale_out) {
    const PPUNativeContext* s = ctx ? ctx->ppu_native : nullptr;
    const int scale = s && s->hd_m ? s->hd_m_valid_scale : 0;
    if (scale_out) *scale_out = scale;
    return scale >= 2 ? s->hd_m : nullptr;
}

// Returns 1 when stored and 0 when refused. All checks and the allocation come before the slot is
// touched, so a refusal leaves the table as it was. The pixels are copied; the caller keeps its
// own buffer.
int ppu_native_hd_add_tile(int kind, uint64_t hash, int size, const uint32_t* pixels, const uint32_t* ref_colors) {
    if ((kind != 'b' && kind != 'o') || size < 8 || size > 512 || size % 8 != 0 || !pixels) return 0;
    if (g_hd_tile_count >= PPU_NATIVE_HD_MAX_TILES) return 0;
    const uint64_t key = tile_key(kind == 'o', hash);
    PPUNativeHdTile& slot = g_hd_tiles[find_slot(key)];
    const uint64_t bytes = uint64_t(size) * size * sizeof(uint32_t);
    // A tile stored under the same key gives its bytes back first. A 64 x 64 image counts 64 * 64
    // * 4 = 16384 bytes.
    const uint64_t old_bytes = slot.key ? uint64_t(slot.size) * slot.size * sizeof(uint32_t) : 0;
    if (g_hd_table_bytes - old_bytes + bytes > PPU_NATIVE_HD_MAX_TABLE_BYTES) return 0;
    uint32_t* copy = static_cast<uint32_t*>(std::malloc(bytes));
    if (!copy) return 0;
    std::memcpy(copy, pixels, bytes);
    if (slot.key) std::free(slot.pixels);
    else ++g_hd_tile_count;
    g_hd_table_bytes = g_hd_table_bytes - old_bytes + bytes;
    slot.key = key;
    slot.pixels = copy;
    slot.size = static_cast<uint16_t>(size);
    // The flag is needed because four zero colours would otherwise look like a black reference
    // palette.
    slot.has_reference_colors = ref_colors ? 1 : 0;
    for (int i = 0; i < 4; ++i) slot.reference_colors[i] = ref_colors ? ref_colors[i] : 0;
    // Cached misses may now be hits, so every context has to look its tiles up again.
    advance_generation();
    return 1;
}

// The slots are emptied all together; emptying a single one could cut a probe chain and hide keys
// stored behind it.
void ppu_native_hd_clear_tiles() {
    for (PPUNativeHdTile& slot : g_hd_tiles) {
        std::free(slot.pixels);
        slot = PPUNativeHdTile{};
    }
    g_hd_tile_count = 0;
    g_hd_table_bytes = 0;
    advance_generation();
}

int ppu_native_hd_tile_count() { return g_hd_tile_count; }
void ppu_native_hd_set_tiles_enabled(bool on) { g_hd_tiles_enabled = on; }
bool ppu_native_hd_get_tiles_enabled() { return g_hd_tiles_enabled; }
void ppu_native_set_hd_check(bool on) { g_hd_check = on; }
bool ppu_native_get_hd_check() { return g_hd_check; }

bool ppu_native_margins_wanted_of(const GBContext* ctx) {
    const PPUNativeContext* s = ctx ? ctx->ppu_native : nullptr;
    if (ppu_native_get_mode() == 0 || !s || !s->frame_open) return false;
    return (s->hd_scale >= 2 && (ppu_native_hd_tiles_active() || g_hd_check)) || ppu_native_scene_wide(ctx);
}

void ppu_native_margin_line(PPUState* ppu, GBContext* ctx, const PPUMarginRecord* records) {
    PPUNativeContext* s = ctx ? ctx->ppu_native : nullptr;
    if (ppu_native_get_mode() == 0 || !ppu || !s || !records || !s->frame_open || ppu->ly >= kNativeHeight) return;
    // Comes before the scale test, since a wide capture takes the records even when no HD margins
    // are drawn.
    ppu_native_scene_margin_line(s, ppu, ctx, records);
    const int scale = s->hd_scale;
    const bool active = ppu_native_hd_tiles_active();
    if (scale < 2 || (!active && !g_hd_check)) return;
    if (!s->hd_m) {
        s->hd_m = make_plane(size_t(kNativeMarginWidth) * kNativeHdHeight);
        // Leaving here skips the line count, so this frame's margins will not be handed out.
        if (!s->hd_m) return;
    }
    const int line = ppu->ly;
    const int stride = PPU_NATIVE_MARGIN_COLUMNS * scale;
    uint32_t* top = s->hd_m + static_cast<size_t>(line) * scale * stride;
    for (int i = 0; i < PPU_NATIVE_MARGIN_COLUMNS; ++i) {
        PPUMarginRecord r = records[i];
        // Tile numbers come from another unit: none past the last tile.
        if (r.bg_tile > kNativeTiles) r.bg_tile = 0;
        if (r.obj_tile > kNativeTiles) r.obj_tile = 0;
        // The base colour faded once, through this column's table; the final
        // colour already is.
        const uint8_t* fade = nullptr;
        uint32_t base = r.base_argb;
        if (r.fade_flag) {
            // The 256 entries are worked out again only when the column's fade differs from the
            // one its table was made for.
            if (s->fade_key[i] != r.fade) {
                for (int c = 0; c < 256; ++c) s->fade_lut[i][c] = static_cast<uint8_t>(ppu_ws_fade_channel(c, r.fade));
                s->fade_key[i] = r.fade;
            }
            fade = s->fade_lut[i];
            base = 0xFF000000u | uint32_t(fade[(base >> 16) & 0xFF]) << 16 | uint32_t(fade[(base >> 8) & 0xFF]) << 8 |
                   fade[base & 0xFF];
        }
        const PPUNativeHdTile* bg_rep = active && r.bg_tile ? replacement(s, ctx, false, r.bg_tile - 1) : nullptr;
        const PPUNativeHdTile* obj_rep = active && r.obj_tile ? replacement(s, ctx, true, r.obj_tile - 1) : nullptr;
        if (!bg_rep && !obj_rep && !g_hd_check) {
            fill_block(top, stride, i, scale, r.final_argb);
            continue;
        }
        for (int j = 0; j < scale; ++j) {
            uint32_t* out = top + j * stride + i * scale;
            for (int k = 0; k < scale; ++k) {
                uint32_t c = base;
                if (bg_rep) {
                    const uint32_t w = sample(*bg_rep, r.bg_position, k, j, scale);
                    if (w >> 24) {
                        // Recoloured from the unfaded base and faded afterwards; starting from the
                        // faded colour would darken or shift it twice.
                        c = ppu_native_hd_recolour(*bg_rep, w, r.base_argb, r.bg_color);
                        if (fade)
                            c = 0xFF000000u | uint32_t(fade[(c >> 16) & 0xFF]) << 16 |
                                uint32_t(fade[(c >> 8) & 0xFF]) << 8 | fade[c & 0xFF];
                    }
                }
                if (obj_rep) {
                    const uint32_t w = sample(*obj_rep, r.obj_position, k, j, scale);
                    // The object colour is used as the record gives it, without the fade table.
                    if ((w >> 24) >= 128) c = ppu_native_hd_recolour(*obj_rep, w, r.object_argb, r.obj_color);
                } else if (r.obj_color) {
                    c = r.object_argb;
                }
                out[k] = c;
                if (bg_rep || obj_rep) continue;
                bool differs = c != r.final_argb;
                // Equal colours can hide a wrong tile or position, so the colour number in the
                // decoded tile is compared with the record's as well.
                if (!differs && r.bg_tile)
                    differs = tile_color_at(s, ctx, r.bg_tile, r.bg_position, k, j, scale) != r.bg_color;
                if (!differs && r.obj_tile)
                    differs = tile_color_at(s, ctx, r.obj_tile, r.obj_position, k, j, scale) != r.obj_color;
                if (differs) {
                    // Columns are counted from the left edge of the native picture. At scale 2,
                    // the last left sub-pixel (i = 47, k = 1) is -1 and the first right one (i =
                    // 48, k = 0) is 320.
                    const int column = i < 48 ? (i - 48) * scale + k : (i + 112) * scale + k;
                    note_hd_difference(s, column, line * scale + j);
                }
            }
        }
    }
    ++s->margin_lines;
}
