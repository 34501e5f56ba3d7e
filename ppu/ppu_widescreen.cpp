// Widescreen line renderer: the 256-pixel row of each visible line, the
// game's picture in columns 48-207 and 48 columns on each side. In a level
// the sides are rebuilt from the level in the game's RAM (metatile map,
// corner table, camera, walls), their colours found through a chain of
// sources; elsewhere they show the wrapped background map. Sprites just off
// screen are drawn in the sides, which darken towards the outer edges.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "ppu/ppu_native.h"
#include "ppu/ppu_widescreen_internal.h"

namespace {

constexpr int kSide = (PPU_WIDESCREEN_WIDTH - PPU_SCREEN_WIDTH) / 2;  // 48
constexpr uint32_t kBlack = 0xFF000000u;
// Ends a record list. Record indices stay below 1024, so this value cannot be mistaken for one.
constexpr uint16_t kEnd = 0xFFFF;

// Cartridge RAM offsets of the game's variables.
constexpr uint32_t kPhase = 0x800;
constexpr uint32_t kGameState = 0x8C3;
constexpr uint32_t kCamera = 0x900;  // Y then X, big-endian
constexpr uint32_t kSectionFlags = 0xCE0;
constexpr uint32_t kCorners = 0xD00;
// Least RAM size for reading the wall flags. The section index runs 0-255, so the last flag read
// is at 0xCE0 + 255 = 3551, inside this size.
constexpr uint64_t kWallsNeed = 3585;
// The colour edition's palette table: palette 0-7 per tile number and page.
constexpr uint64_t kTable = 0x84000;
// The pointer from palette_table() starts at page 0x40, so page numbers have kFirstPage subtracted
// before they index it.
constexpr int kFirstPage = 0x40, kPages = 64;

// Shared by every context, unlike the rest of the drawing state.
bool g_attr_debug = false;
// The context whose state ppu_get_vq_page answers for: the last one drawn.
const PPUWidescreenContext* g_last = nullptr;

// Tint of each attribute source with the debug switch on.
constexpr uint32_t kTint[8] = {0, 0xFF00C000, 0xFF2060FF, 0xFFFFE000, 0xFFFF00FF, 0xFFFF2020, 0xFF808080, 0xFF00E0E0};

// The mask keeps the offset inside the two 8 KB banks, bank 1 starting at 0x2000. Without video
// RAM the result is 0xFF.
inline uint8_t vram_at(const GBContext* ctx, uint32_t offset) { return ctx && ctx->vram ? ctx->vram[offset & 0x3FFF] : 0xFF; }

// The world position congruent to map pixel `p` (mod 256) in [lo, lo + 255].
inline int congruent(int p, int lo) { return lo + ((p - lo) & 0xFF); }

// `d` brought into -128..128.
inline int near_zero(int d) {
    // One correction is enough because callers pass the difference of two bytes, -255..255. A
    // scroll of 5 against a camera byte of 250 gives -245, which becomes 11.
    if (d > 128) d -= 256;
    if (d < -128) d += 256;
    return d;
}

// Offset of tile number `t`'s data in its bank, by LCDC bit 4.
inline uint32_t tile_data(uint8_t lcdc, uint8_t t) {
    // With bit 4 clear the number is signed around 0x1000: 0x7F lies at 0x17F0 and 0x80 at 0x800.
    return (lcdc & 0x10) ? t * 16u : static_cast<uint32_t>(0x1000 + static_cast<int8_t>(t) * 16);
}
// Index of the tile's data, 0-383 in bank 0 and 384-767 in bank 1. It follows the data, not the
// number: tile 0x80 gives 128 in both addressing modes, while 0x10 gives 16 or 272.
inline int tile_index(uint8_t lcdc, uint8_t t, uint8_t attr) {
    return ((attr & 0x08) ? 384 : 0) + ((lcdc & 0x10) ? t : 256 + static_cast<int8_t>(t));
}

// Returns null unless the ROM has at least 1 MB, header byte 0x143 is 0xC0 and all 64 pages fit.
// Callers pass the null on, since table_entry() answers "none" for it.
const uint8_t* palette_table(const GBContext* ctx) {
    if (!ctx || !ctx->rom || ctx->rom_size <= 0xFFFFF || ctx->rom[0x143] != 0xC0) return nullptr;
    if (kTable + (kFirstPage + kPages) * 256 > ctx->rom_size) return nullptr;
    return ctx->rom + kTable + kFirstPage * 256;
}

// Entry of tile `t` on `page` (0x40-0x7F); 0xFF (none) for any other page.
inline uint8_t table_entry(const uint8_t* table, int page, uint8_t t) {
    if (!table || page < kFirstPage || page >= kFirstPage + kPages) return 0xFF;
    return table[(page - kFirstPage) * 256 + t];
}

// Phases 0-45 give pages 0x41-0x6E; a higher phase or too little RAM gives -1, which table_entry()
// refuses. The context must not be null, which line_of() checks first.
inline int phase_page(const GBContext* ctx) {
    if (!ctx->eram || ctx->eram_size <= kPhase || ctx->eram[kPhase] > 45) return -1;
    return 0x41 + ctx->eram[kPhase];
}

// Where the side columns come from: the level in RAM, the map as it wraps round, or the colours of
// columns 0 and 159 repeated outwards.
enum class Sides { level, wrapped, edge };

// What the columns of one line share.
struct Line {
    PPUPictureMode mode;
    bool colour;
    uint8_t lcdc, scy, scx, bgp, obp0, obp1, wy, wx;
    int ly;
    int state;  // 255: none
    bool level_state;
    int camera_x, camera_y;
    int ox, oy;  // the scroll against the camera, -128..128
    const uint8_t* table;
    int phase_page;
};

// Registers come from the line snapshot, but the camera comes from ppu->camera_x and camera_y. The
// renderer must therefore copy the camera out of RAM before calling this, or the sides follow an
// older position.
Line line_of(const PPUState* ppu, const GBContext* ctx) {
    Line l{};
    l.mode = ppu_picture_mode(ctx);
    l.colour = l.mode == PPU_PICTURE_COLOUR;
    const uint8_t* s = ppu->line_snapshot;
    l.lcdc = s[0];
    l.scy = s[1];
    l.scx = s[2];
    l.bgp = s[3];
    l.obp0 = s[4];
    l.obp1 = s[5];
    l.wy = s[6];
    l.wx = s[7];
    l.ly = ppu->ly;
    l.state = ctx && ctx->eram && ctx->eram_size > kGameState ? ctx->eram[kGameState] : 255;
    l.level_state = l.state == 2 || l.state == 3;
    l.camera_x = ppu->camera_x;
    l.camera_y = ppu->camera_y;
    // The scroll is expected at camera - 80 and camera - 72, modulo 256. Any difference moves the
    // rebuilt sides together with the centre: with the camera at 1000 the expected byte is 920 &
    // 0xFF = 152, so a scroll of 155 gives ox = 3.
    l.ox = near_zero(l.scx - ((l.camera_x - 80) & 0xFF));
    l.oy = near_zero(l.scy - ((l.camera_y - 72) & 0xFF));
    l.table = palette_table(ctx);
    l.phase_page = ctx ? phase_page(ctx) : -1;
    return l;
}

// A map-fetched pixel: tile number `t` with attribute `attr` at pixel
// (col, row) of its cell.
void tile_pixel(PPUWsPixel* out, const PPUState* ppu, const GBContext* ctx, const Line& l, uint8_t t, uint8_t attr,
                int col, int row) {
    // Bit 6 of the attribute flips vertically: row 0 then reads the tile's last row, 7. Each row
    // is two bytes, the low and the high bit of its eight colours.
    const int fy = (attr & 0x40) ? 7 - row : row;
    const uint32_t at = ((attr & 0x08) ? 0x2000u : 0u) + tile_data(l.lcdc, t) + fy * 2;
    const uint8_t lo = vram_at(ctx, at), hi = vram_at(ctx, at + 1);
    // Bit 7 of the data is the leftmost pixel, so an unflipped tile counts down from 7 and a
    // mirrored one counts up from 0.
    const int bit = (attr & 0x20) ? col : 7 - col;
    out->color = static_cast<uint8_t>(((hi >> bit) & 1) << 1 | ((lo >> bit) & 1));
    out->palette = attr & 7;
    out->priority = attr >> 7;
    // Packs the cell column in bits 0-2, the cell row in bits 3-5 and the flips in bits 6-7.
    // Column and row are those on screen, before flipping. sprite_position() uses the same layout.
    out->position = static_cast<uint8_t>(col | row << 3 | (attr & 0x60) << 1);
    // Stored plus one, so the 0 of a cleared pixel means that no tile was fetched.
    out->tile = static_cast<uint16_t>(tile_index(l.lcdc, t, attr) + 1);
    out->argb = ppu_rgb555_to_argb(resolve_bg_color(ppu, ctx, out->palette, out->color, l.bgp));
}

// The window or the background map at native column x, as the map wraps.
void map_pixel(PPUWsPixel* out, const PPUState* ppu, const GBContext* ctx, const Line& l, int x) {
    int row, col;
    uint32_t map;
    // The window stops at column 159, so the right side shows the background map even when the
    // window covers the end of the line.
    if ((l.lcdc & 0x20) && l.wx < 167 && l.ly >= l.wy && x >= l.wx - 7 && x < PPU_SCREEN_WIDTH) {
        row = l.ly - l.wy;
        col = x - l.wx + 7;
        map = (l.lcdc & 0x40) ? 0x1C00 : 0x1800;
    } else {
        // Masking to 0-255 makes the map repeat in the sides: with scx = 4, column -10 becomes
        // 250, in map column 31.
        row = (l.ly + l.scy) & 0xFF;
        col = (x + l.scx) & 0xFF;
        map = (l.lcdc & 0x08) ? 0x1C00 : 0x1800;
    }
    const uint32_t cell = map + ((row & 0xFF) >> 3) * 32 + ((col & 0xFF) >> 3);
    const uint8_t t = vram_at(ctx, cell);
    // The attribute is in bank 1 at the same cell. Outside colour mode it is taken as 0: bank 0,
    // palette 0, no flips.
    const uint8_t attr = l.colour ? vram_at(ctx, cell + 0x2000) : 0;
    tile_pixel(out, ppu, ctx, l, t, attr, col & 7, row & 7);
}

// Makes the nearest-occurrence tables from the cells near the camera.
void make_near_tables(PPUWidescreenContext* ws, const GBContext* ctx, const Line& l) {
    std::memset(ws->near_left, 0, sizeof ws->near_left);
    std::memset(ws->near_right, 0, sizeof ws->near_right);
    // Set before the video RAM test, so without video RAM the tables stay empty and are not
    // rebuilt for each pixel.
    ws->near_valid = true;
    if (!ctx->vram) return;
    const uint32_t map = (l.lcdc & 0x08) ? 0x1C00 : 0x1800;
    // Starts at the first cell boundary inside the range: camera 1003 gives 915, rounded up to
    // 920. The range is 176 by 160 pixels, less than the 256-pixel map, so each cell stands for
    // one world position.
    const int x_first = (l.camera_x - 88 + 7) & ~7, x_last = l.camera_x + 87;
    const int y_first = (l.camera_y - 80 + 7) & ~7, y_last = l.camera_y + 79;
    for (int y = y_first; y <= y_last; y += 8) {
        const int r = (y & 0xFF) >> 3;
        for (int x = x_first; x <= x_last; x += 8) {
            const uint32_t cell = map + r * 32 + ((x & 0xFF) >> 3);
            const uint8_t t = ctx->vram[cell];
            const uint8_t value = static_cast<uint8_t>(ctx->vram[cell + 0x2000] + 1);
            // The scan runs left to right, so near_left keeps a tile's leftmost occurrence in the
            // row, while near_right is overwritten until it holds the rightmost. Each is the one
            // closest to its side. Values are the attribute plus one, 0 meaning none.
            if (!ws->near_left[r][t]) ws->near_left[r][t] = value;
            ws->near_right[r][t] = value;
        }
    }
}

// The attribute of level tile `t` at world (x, y), corner `corner` of
// metatile `mt`, from the first source that has one. Returns the source.
int level_attribute(const PPUState* ppu, const GBContext* ctx, PPUWidescreenContext* ws, const Line& l, int x, int y,
                    int mt, int corner, uint8_t t, uint8_t* attr) {
    const uint32_t map = (l.lcdc & 0x08) ? 0x1C00 : 0x1800;
    const uint32_t cell = map + ((y & 0xFF) >> 3) * 32 + ((x & 0xFF) >> 3);
    // The key, 0-511, names one 8x8 corner of one of 128 metatiles. It indexes the record lists as
    // well as the corner memory in ppu.
    const int key = mt * 4 + corner;
    // 0: the map cell standing for this position still holds the tile.
    if (x >= l.camera_x - 88 && x <= l.camera_x + 87 && y >= l.camera_y - 80 && y <= l.camera_y + 79 &&
        vram_at(ctx, cell) == t) {
        *attr = vram_at(ctx, cell + 0x2000);
        // Beyond that range the map cell is shared with a position 256 pixels away. Inside it a
        // different tile means the cell has not been drawn for this position, so its attribute is
        // not used either.
        return 0;
    }
    // 1: the nearest position where this corner was seen.
    if (ws && ws->heads[key] != kEnd) {
        int best = -1;
        for (uint16_t i = ws->heads[key]; i != kEnd; i = ws->records[i].next) {
            const PPUWidescreenContext::Record& r = ws->records[i];
            const int d = std::abs(r.x - x) + std::abs(r.y - y);
            // Strictly less, so at equal distance the first record in the list wins. learn() adds
            // at the head, which makes that the one recorded last.
            if (best < 0 || d < best) {
                best = d;
                *attr = r.attr;
            }
        }
        return 1;
    }
    // 2 or 7: the voted page of the palette table.
    if (ws && ws->vq_page >= 0) {
        const uint8_t p = table_entry(l.table, ws->vq_page, t);
        if (p <= 7) {
            // State 1 means that the tile is on screen with one single attribute. When its palette
            // contradicts the table, the screen is believed; a tile seen with several attributes
            // (state 2) leaves the decision to the table.
            if (ws->screen_state[t] == 1 && (ws->screen_attr[t] & 7) != p) {
                *attr = ws->screen_attr[t];
                return 7;
            }
            *attr = p;
            // The table holds only palettes, so here and in source 4 the attribute has no flips,
            // no priority and bank 0.
            return 2;
        }
    }
    // 3: the corner seen on screen before.
    if (ppu->corner_known[key]) {
        *attr = ppu->corner_attr[key];
        return 3;
    }
    // 7: the same tile nearest in the map rows around this one.
    if (ws) {
        // Built on first need after learn() cleared the flag, since lines whose pixels are all
        // answered by earlier sources do not need them.
        if (!ws->near_valid) make_near_tables(ws, ctx, l);
        const uint8_t(*near)[256] = x < l.camera_x ? ws->near_left : ws->near_right;
        const int r = (y & 0xFF) >> 3;
        // Tries the row itself, then one below, one above, two below and so on up to 19, wrapping
        // at 32: from row 2, k = 3 tries row 5 and then row 31. With k = 0 the inner loop runs
        // once.
        for (int k = 0; k <= 19; ++k) {
            for (int sign = 1; sign >= (k ? -1 : 1); sign -= 2) {
                const uint8_t v = near[(r + sign * k) & 31][t];
                if (v) {
                    *attr = static_cast<uint8_t>(v - 1);
                    return 7;
                }
            }
        }
    }
    // 4: the level phase's page.
    const uint8_t p = table_entry(l.table, l.phase_page, t);
    if (p <= 7) {
        *attr = p;
        return 4;
    }
    // 5: the tile seen on screen before.
    if (ppu->tile_known[t]) {
        *attr = ppu->tile_attr[t];
        return 5;
    }
    // 6: whatever the map cell holds.
    *attr = vram_at(ctx, cell + 0x2000);
    // The cell may belong to another position, but this source has no condition, so a caller gets
    // an attribute in every case.
    return 6;
}

// Column x counts from the left edge of the 160-pixel picture, so the left side is negative.
// Columns 0-159 go to the map even in a level; only side columns are rebuilt, and they fall back
// to the map when the level data cannot be read.
void fetch(PPUWsPixel* out, const PPUState* ppu, const GBContext* ctx, PPUWidescreenContext* ws, const Line& l, int x) {
    *out = PPUWsPixel{};
    // Display off gives a fixed colour. Bit 0 blanks the background only outside colour mode,
    // because in colour mode it governs priority instead.
    if (!(l.lcdc & 0x80) || (!l.colour && !(l.lcdc & 0x01))) {
        out->argb = 0xFFE6F6CDu;
        return;
    }
    if ((x < 0 || x >= PPU_SCREEN_WIDTH) && l.level_state && ctx && ctx->wram && ctx->eram) {
        const int y = (l.camera_y - 72) + l.oy + l.ly;
        const int wx = (l.camera_x - 80) + l.ox + x;
        // The cast turns negative positions into huge numbers, so one comparison checks both ends.
        // The level is 4096 by 512 pixels, that is 256 by 32 metatiles.
        if (static_cast<unsigned>(wx) < 4096 && static_cast<unsigned>(y) < 512) {
            // One byte per metatile, 256 to a row: wx = 0x128, y = 0x30 reads offset 3 * 256 +
            // 0x12 = 0x312.
            const int mt = ctx->wram[(y >> 4) * 256 + (wx >> 4)] & 0x7F;
            // Bit 0 selects the right half and bit 1 the lower half. The same position has bit 3
            // set in wx and clear in y, so it is corner 1, the upper right.
            const int corner = ((wx >> 3) & 1) | ((y >> 3) & 1) << 1;
            const uint32_t entry = kCorners + mt * 4 + corner;
            if (entry < ctx->eram_size) {
                const uint8_t t = ctx->eram[entry];
                uint8_t attr = 0;
                int source = 0;
                if (l.colour) source = level_attribute(ppu, ctx, ws, l, wx, y, mt, corner, t, &attr);
                tile_pixel(out, ppu, ctx, l, t, attr, wx & 7, y & 7);
                out->source = static_cast<uint8_t>(source);
                // Source 0 stays untinted, so what shows in its true colours was read from the map
                // cell itself.
                if (g_attr_debug && source) {
                    const uint32_t c = out->argb, tint = kTint[source];
                    uint32_t mixed = kBlack;
                    for (int shift = 0; shift <= 16; shift += 8)
                        mixed |= ((((c >> shift) & 0xFF) + ((tint >> shift) & 0xFF)) / 2) << shift;
                    out->argb = mixed;
                }
                return;
            }
        }
    }
    map_pixel(out, ppu, ctx, l, x);
}

// ---- Learning -----------------------------------------------------------------

void learn(PPUWidescreenContext* ws, PPUState* ppu, const GBContext* ctx, const Line& l) {
    // The lists and near tables are emptied even when the early return below follows, so records
    // of an earlier camera are not reused. The corner and tile memory in ppu is kept; enter_line()
    // decides when that is dropped.
    std::fill(std::begin(ws->heads), std::end(ws->heads), kEnd);
    ws->record_count = 0;
    ws->near_valid = false;
    if (!l.colour || !ctx->vram || !ctx->wram || !ctx->eram) return;
    const uint32_t map = (l.lcdc & 0x08) ? 0x1C00 : 0x1800;
    const int cx = l.camera_x, cy = l.camera_y;

    // The tiles on screen and their attributes.
    std::memset(ws->screen_state, 0, sizeof ws->screen_state);
    // Room for each tile number once: a tile is added only when its state changes from 0.
    PPUWsVoteTile collected[256];
    int count = 0;
    for (int r = 0; r < 32; ++r) {
        // Finds the world row that this map row stands for, then drops it if off screen. With cy =
        // 100 the window starts at 28: map row 5 gives 40 and is kept, row 2 gives 272 and is
        // beyond 171.
        const int y = congruent(r * 8, cy - 72);
        if (y > cy + 71) continue;
        for (int c = 0; c < 32; ++c) {
            const int x = congruent(c * 8, cx - 80);
            if (x > cx + 79) continue;
            const uint8_t t = ctx->vram[map + r * 32 + c], attr = ctx->vram[map + 0x2000 + r * 32 + c];
            if (ws->screen_state[t] == 0) {
                ws->screen_state[t] = 1;
                ws->screen_attr[t] = attr;
                // The vote uses the palette of the first occurrence, even if the tile turns out
                // later to have more than one attribute.
                collected[count++] = PPUWsVoteTile{t, static_cast<uint8_t>(attr & 7)};
            } else if (ws->screen_attr[t] != attr) {
                ws->screen_state[t] = 2;
            }
        }
    }
    if (l.table) {
        // Undoes the page offset. The vote uses this number only in its log message.
        const int phase = l.phase_page >= 0 ? l.phase_page - 0x41 : 0xFF;
        ppu_widescreen_vote(&ws->vq_page, &ws->vq_page_misses, l.table, collected, count, l.phase_page, phase);
    }

    // Where each metatile corner shows, and with which attribute.
    for (int r = 0; r < 32; ++r) {
        // The same wider range that level_attribute() accepts for source 0, so cells drawn just
        // outside the picture are learned too.
        const int y = congruent(r * 8, cy - 80);
        if (y > cy + 79 || static_cast<unsigned>(y) >= 512) continue;
        for (int c = 0; c < 32; ++c) {
            const int x = congruent(c * 8, cx - 88);
            if (x > cx + 87 || static_cast<unsigned>(x) >= 4096) continue;
            const int mt = ctx->wram[(y >> 4) * 256 + (x >> 4)] & 0x7F;
            const int key = mt * 4 + (((x >> 3) & 1) | ((y >> 3) & 1) << 1);
            const uint32_t entry = kCorners + key;
            const uint8_t t = ctx->vram[map + r * 32 + c];
            // Learns only where the map shows the tile that the level calls for. Otherwise the
            // attribute of something drawn over the level, or of a stale cell, would be attached
            // to this corner.
            if (entry >= ctx->eram_size || ctx->eram[entry] != t) continue;
            const uint8_t attr = ctx->vram[map + 0x2000 + r * 32 + c];
            ppu->corner_known[key] = 1;
            ppu->corner_attr[key] = attr;
            ppu->tile_known[t] = 1;
            ppu->tile_attr[t] = attr;
            if (ws->record_count < 1024) {
                const uint16_t i = static_cast<uint16_t>(ws->record_count++);
                ws->records[i] = PPUWidescreenContext::Record{static_cast<uint16_t>(x & ~7), static_cast<uint16_t>(y),
                                                              ws->heads[key], attr};
                ws->heads[key] = i;
            }
        }
    }
}

// The line entry's resets and, when the key changed or a frame began, learning.
void enter_line(PPUWidescreenContext* ws, PPUState* ppu, GBContext* ctx, const Line& l) {
    if (ctx && ctx->eram && ctx->eram_size > kGameState) {
        const uint8_t state = ctx->eram[kGameState];
        const bool spans_changed = ctx->span_index != ws->spans_seen;
        // What was learned is dropped whenever the span count moves, and also when state 2 is
        // entered from another state: 2, 3, 2 clears on the return to 2. Clearing the known flags
        // is enough, as the attributes are read only behind them.
        if ((state == 2 && (ppu->ws_last_game_state != 2 || spans_changed)) || (state != 2 && spans_changed)) {
            std::memset(ppu->corner_known, 0, sizeof ppu->corner_known);
            std::memset(ppu->tile_known, 0, sizeof ppu->tile_known);
            ws->vq_page = -1;
        }
        ppu->ws_last_game_state = state;
    }
    ws->spans_seen = ctx ? ctx->span_index : 0;
    const uint32_t generation = ppu_native_vram_map_generation_of(ctx);
    const uint8_t map_select = l.lcdc & 0x08;
    // A line number that does not increase means a new frame, so learning runs at least once per
    // frame. Within a frame it runs again only if the camera, map, mode, state or map contents
    // changed.
    const bool stale = !ws->key_valid || l.ly <= ws->last_line || ws->key_camera_x != l.camera_x ||
                       ws->key_camera_y != l.camera_y || ws->key_map_select != map_select ||
                       ws->key_colour != l.colour || ws->key_state != l.state || ws->key_map_generation != generation;
    ws->last_line = l.ly;
    if (!stale) return;
    ws->key_valid = true;
    ws->key_camera_x = static_cast<uint16_t>(l.camera_x);
    ws->key_camera_y = static_cast<uint16_t>(l.camera_y);
    ws->key_map_select = map_select;
    ws->key_colour = l.colour;
    ws->key_state = static_cast<uint8_t>(l.state);
    ws->key_map_generation = generation;
    if (ctx) learn(ws, ppu, ctx, l);
}

// ---- Side sprites -------------------------------------------------------------

struct SideSprite {
    int x;  // screen x of the leftmost column
    // row is the screen row within the 8-pixel tile before flipping, as the packed position needs;
    // lo and hi were already read from the flipped row.
    uint8_t index, palette, lo, hi, attr, row;
    uint16_t tile;  // tile index + 1
};

// Collects the objects that touch this line, in priority order, and returns how many. There is no
// limit of ten per line, so the output needs room for all 40.
int side_sprites(const PPUState* ppu, const GBContext* ctx, const Line& l, SideSprite* out) {
    if (!(l.lcdc & 0x02) || !ctx || !ctx->oam) return 0;
    const int height = ppu->sprite_height == 16 ? 16 : 8;
    const bool by_x = l.mode != PPU_PICTURE_COLOUR || (ppu->opri & 1);
    int n = 0;
    for (int i = 0; i < 40; ++i) {
        const uint8_t* e = ctx->oam + i * 4;
        if (e[0] == 0 || e[0] >= 160) continue;
        const int screen_row = l.ly - (e[0] - 16);
        if (screen_row < 0 || screen_row >= height) continue;
        // X above 216 counts as left of the screen: 217 gives -47, 255 gives -9. X = 215 gives
        // 207, the last column on the right, and 216 gives 208, which the next test rejects.
        const int sx = e[1] > 216 ? e[1] - 264 : e[1] - 8;
        if (sx + 7 < -kSide || sx >= PPU_SCREEN_WIDTH + kSide) continue;
        const uint8_t attr = e[3];
        const int row = (attr & 0x40) ? height - 1 - screen_row : screen_row;
        // Tall objects ignore bit 0 of the number. The row is already flipped here, so a vertical
        // flip exchanges the two tiles as well as their rows.
        const int t = height == 16 ? (e[2] & 0xFE) + row / 8 : e[2];
        const bool bank1 = l.colour && (attr & 0x08);
        const uint32_t at = (bank1 ? 0x2000u : 0u) + static_cast<uint32_t>(t) * 16 + (row & 7) * 2;
        SideSprite s{sx,
                     static_cast<uint8_t>(i),
                     static_cast<uint8_t>(l.colour ? attr & 7 : (attr >> 4) & 1),
                     vram_at(ctx, at),
                     vram_at(ctx, at + 1),
                     attr,
                     static_cast<uint8_t>(screen_row & 7),
                     static_cast<uint16_t>((bank1 ? 384 : 0) + t + 1)};
        // Priority order: coordinate priority by screen x then OAM index,
        // otherwise OAM index (the order they come in).
        int at_n = n++;
        // An insertion sort. The strict comparison leaves objects with equal x in OAM order.
        if (by_x) {
            while (at_n > 0 && out[at_n - 1].x > sx) {
                out[at_n] = out[at_n - 1];
                --at_n;
            }
        }
        out[at_n] = s;
    }
    return n;
}

// Column m must lie in s.x to s.x + 7, or the shift count leaves 0-7; the renderer checks this
// before calling.
inline int sprite_color(const SideSprite& s, int m) {
    const int c = m - s.x;
    const int bit = (s.attr & 0x20) ? c : 7 - c;
    return ((s.hi >> bit) & 1) << 1 | ((s.lo >> bit) & 1);
}

inline uint8_t sprite_position(const SideSprite& s, int m) {
    return static_cast<uint8_t>((m - s.x) | s.row << 3 | (s.attr & 0x60) << 1);
}

}  // namespace

// ---- Shared -----------------------------------------------------------------------

double ppu_ws_fade_factor(int m, float amount) {
    double a = amount;
    // Written as a negation so that a NaN also becomes 0.
    if (!(a >= 0.0)) a = 0.0;
    if (a > 1.0) a = 1.0;
    // Distance from the picture in 48ths, equal on both sides: columns -1 and 160 give 1/48,
    // columns -48 and 207 give 1. With an amount of 0.5 the outermost column keeps half its
    // brightness.
    const double d = m >= PPU_SCREEN_WIDTH ? (m - 159) / 48.0 : -m / 48.0;
    return 1.0 - std::min(d, 1.0) * a;
}

// Finds the palette page that best explains the tiles on screen and updates *page, where -1 means
// none. The table must start at page 0x40 and hold 64 pages. The result needs no earlier call, but
// *page and *misses must persist between calls for the tie-breaking and the patience with poor
// votes to work.
void ppu_widescreen_vote(int* page, int* misses, const uint8_t* table, const PPUWsVoteTile* tiles, int count,
                         int phase_page, int phase) {
    // Too few tiles on screen say nothing.
    if (count < 6) return;
    // valid counts the tiles for which the page has a palette, matches those where it is the
    // palette on screen.
    int valid[kPages] = {}, matches[kPages] = {};
    for (int p = 0; p < kPages; ++p) {
        for (int i = 0; i < count; ++i) {
            const uint8_t e = table[p * 256 + tiles[i].tile];
            if (e > 7) continue;
            ++valid[p];
            if (e == tiles[i].palette) ++matches[p];
        }
    }
    // Most matches; among equals the phase page, then the page in use, then
    // the lowest.
    auto rank = [&](int page_number) { return page_number == phase_page ? 2 : page_number == *page ? 1 : 0; };
    int best = -1;
    for (int p = 0; p < kPages; ++p) {
        if (matches[p] == 0) continue;
        if (best < 0 || matches[p] > matches[best - kFirstPage] ||
            (matches[p] == matches[best - kFirstPage] && rank(kFirstPage + p) > rank(best)))
            best = kFirstPage + p;
    }
    const int best_matches = best >= 0 ? matches[best - kFirstPage] : 0;
    int ties = 0;
    for (int p = 0; p < kPages && best >= 0; ++p) ties += matches[p] == best_matches;
    const int ph = phase_page >= kFirstPage && phase_page < kFirstPage + kPages ? phase_page - kFirstPage : -1;

    int chosen;
    bool kept_phase = false;
    // The phase page is preferred over a slightly better one if at least 6 tiles count, three
    // quarters match and it is at most 3 behind. Against a best of 20, 17 of 20 is kept (68 >= 60,
    // 3 behind); 16 of 20 is not.
    if (ph >= 0 && best != phase_page && valid[ph] > 5 && matches[ph] * 4 >= valid[ph] * 3 &&
        best_matches - matches[ph] <= 3) {
        chosen = phase_page;
        kept_phase = true;
    } else if (best < 0 || valid[best - kFirstPage] < 6 ||
               matches[best - kFirstPage] * 10 < valid[best - kFirstPage] * 9) {
        // The best page needs 6 valid tiles and 90% matches: 9 of 10 passes, 17 of 19 fails (170 <
        // 171). A failed vote leaves the page in use alone until the 31st in a row, so a brief odd
        // screen does not change the colours.
        if (*page >= 0 && ++*misses > 30) {
            *page = -1;
            *misses = 0;
        }
        return;
    } else {
        chosen = best;
    }
    const int previous = *page;
    *page = chosen;
    *misses = 0;
    // Logs only a change of page; the vote may run many times per second.
    if (chosen == previous) return;
    const int c = chosen - kFirstPage;
    std::fprintf(stderr, "[VQ] tabela de paletas das laterais: pagina %02X (fase %02X, %d/%d tiles, %d paginas empatadas%s)\n",
                 chosen, phase, matches[c], valid[c], ties, chosen == phase_page ? ", e a da fase" : "");
    if (ph >= 0)
        std::fprintf(stderr, "[VQ]   pagina da fase %02X: %d/%d tiles%s\n", phase_page, matches[ph], valid[ph],
                     kept_phase ? " (mantida: perdeu por pouco)" : "");
}

// Creates the state on first use. It returns null without a context or memory, and the renderer
// then goes on without learning.
PPUWidescreenContext* ppu_widescreen_state(GBContext* ctx) {
    if (!ctx) return nullptr;
    if (!ctx->ppu_ws) {
        auto* ws = static_cast<PPUWidescreenContext*>(std::calloc(1, sizeof(PPUWidescreenContext)));
        if (!ws) return nullptr;
        ws->last_line = -1;
        ws->vq_page = -1;
        // The count as it stands: a context made or loaded mid-run has seen no span end.
        ws->spans_seen = ctx->span_index;
        std::fill(std::begin(ws->heads), std::end(ws->heads), kEnd);
        ctx->ppu_ws = ws;
    }
    return ctx->ppu_ws;
}

// Uses the camera last stored in ppu and does no learning itself. With null lists the recorded
// corners, the voted page and the near tables are skipped, leaving the map cell, the corner and
// tile memory and the phase page.
void ppu_fetch_widescreen_background_pixel(PPUWsPixel* out, const PPUState* ppu, const GBContext* ctx, int x,
                                           PPUWidescreenContext* lists) {
    if (!out) return;
    if (!ppu) {
        *out = PPUWsPixel{};
        return;
    }
    fetch(out, ppu, ctx, lists, line_of(ppu, ctx), x);
}

// ---- Interface ------------------------------------------------------------------

void ppu_set_widescreen_enabled(PPUState* ppu, bool on) {
    if (!ppu) return;
    // Turning the feature off keeps the buffer, so pointers handed out stay valid and turning it
    // on again allocates nothing. If the allocation fails the feature stays off.
    if (on && !ppu->ws_buffer) {
        // Released with free() together with the block.
        ppu->ws_buffer = static_cast<uint32_t*>(std::calloc(PPU_WIDESCREEN_WIDTH * PPU_SCREEN_HEIGHT, 4));
        if (!ppu->ws_buffer) on = false;
    }
    ppu->ws_enabled = on ? 1 : 0;
}

bool ppu_get_widescreen_enabled(const PPUState* ppu) { return ppu && ppu->ws_enabled; }
uint32_t* ppu_get_widescreen_framebuffer(PPUState* ppu) { return ppu ? ppu->ws_buffer : nullptr; }

void ppu_set_widescreen_fade_enabled(PPUState* ppu, bool on) {
    if (ppu) ppu->ws_fade_enabled = on ? 1 : 0;
}
bool ppu_get_widescreen_fade_enabled(const PPUState* ppu) { return ppu && ppu->ws_fade_enabled; }

void ppu_set_widescreen_fade_amount(PPUState* ppu, float amount) {
    if (!ppu) return;
    if (!(amount >= 0.0f)) amount = 0.0f;
    if (amount > 1.0f) amount = 1.0f;
    ppu->ws_fade_amount = amount;
}
float ppu_get_widescreen_fade_amount(const PPUState* ppu) { return ppu ? ppu->ws_fade_amount : 0.0f; }

void ppu_set_widescreen_attr_debug(bool on) { g_attr_debug = on; }
bool ppu_get_widescreen_attr_debug() { return g_attr_debug; }

int ppu_get_vq_page() { return g_last ? g_last->vq_page : -1; }

void ppu_widescreen_forget(GBContext* ctx) {
    if (!ctx || !ctx->ppu_ws) return;
    // Must come before the free, or ppu_get_vq_page() would read released memory. The next drawn
    // line makes a fresh state.
    if (g_last == ctx->ppu_ws) g_last = nullptr;
    std::free(ctx->ppu_ws);
    ctx->ppu_ws = nullptr;
}

// Draws one line into a 256-pixel row. The order matters: the camera is stored before the line is
// described, and learning comes before any side pixel is fetched. With skip_centre the 160 middle
// pixels are left untouched.
void ppu_render_widescreen_scanline_fast(PPUState* ppu, GBContext* ctx, uint32_t* row, bool skip_centre) {
    if (!ppu || !row || ppu->ly >= PPU_SCREEN_HEIGHT) return;
    // Line entry: the camera as the game holds it now.
    if (ctx && ctx->eram && ctx->eram_size > kCamera + 3) {
        ppu->camera_y = static_cast<uint16_t>(ctx->eram[kCamera] << 8 | ctx->eram[kCamera + 1]);
        ppu->camera_x = static_cast<uint16_t>(ctx->eram[kCamera + 2] << 8 | ctx->eram[kCamera + 3]);
    }
    const Line l = line_of(ppu, ctx);
    PPUWidescreenContext* ws = ppu_widescreen_state(ctx);
    if (ws) {
        enter_line(ws, ppu, ctx, l);
        g_last = ws;
    }

    // Walls of the camera's section, in world x.
    int wall_left = -0x10000, wall_right = 0x10000;
    if (ctx && ctx->eram && ctx->eram_size >= kWallsNeed) {
        const uint8_t y_high = ctx->eram[kCamera];
        // Sections are 256 pixels square, 16 to a row, so swapping the nibbles of Y's high byte
        // multiplies it by 16. Camera Y 0x0134 and X 0x0350 give 0x10 + 3 = 0x13.
        const int section = (static_cast<uint8_t>(y_high << 4 | y_high >> 4) + l.camera_x / 256) & 0xFF;
        const uint8_t flags = ctx->eram[kSectionFlags + section];
        // The left wall ends 16 pixels into the section, and the right limit is the first column
        // of the next: camera X 848 gives 784 and 1024.
        if (flags & 0x02) wall_left = (l.camera_x / 256) * 256 + 16;
        if (flags & 0x01) wall_right = (l.camera_x / 256) * 256 + 256;
    }
    Sides sides = Sides::wrapped;
    if (l.level_state) sides = Sides::level;
    else if (l.state == 1 && !(ctx->eram_size > kPhase && ctx->eram[kPhase] == 2) && l.ly > 135)
        sides = Sides::edge;  // (state 1 comes from cartridge RAM: ctx is there)

    SideSprite sprites[40];
    const int sprite_count = side_sprites(ppu, ctx, l, sprites);

    const bool margins = ppu_native_margins_wanted_of(ctx);
    PPUMarginRecord records[PPU_NATIVE_MARGIN_COLUMNS];
    if (margins) {
        for (PPUMarginRecord& r : records) {
            r = PPUMarginRecord{};
            // Black is the default that columns skipped below keep in their record.
            r.final_argb = r.base_argb = kBlack;
        }
    }

    // The centre as the dot renderer drew it: mid-line effects show in it as
    // in the 160-wide picture. (The native renderer fills it at frame end.)
    if (!skip_centre) {
        const uint16_t* drawn = ppu->frame_rgb555 + ppu->ly * PPU_SCREEN_WIDTH;
        for (int x = 0; x < PPU_SCREEN_WIDTH; ++x) row[kSide + x] = ppu_rgb555_to_argb(drawn[x]);
    }

    uint32_t edge[2] = {kBlack, kBlack};
    if (sides == Sides::edge) {
        PPUWsPixel p;
        // Columns 0 and 159 are inside the picture, so both come from the map or window, not from
        // the level.
        fetch(&p, ppu, ctx, ws, l, 0);
        edge[0] = p.argb;
        fetch(&p, ppu, ctx, ws, l, PPU_SCREEN_WIDTH - 1);
        edge[1] = p.argb;
    }
    const bool fading = ppu->ws_fade_enabled;
    for (int m = -kSide; m < PPU_SCREEN_WIDTH + kSide; ++m) {
        // Jumps over the centre: after column -1 comes 160.
        if (m == 0) m = PPU_SCREEN_WIDTH;
        const bool left = m < 0;
        // The two sides lie end to end in the records: columns -48 to -1 use 0-47, columns 160 to
        // 207 use 48-95.
        PPUMarginRecord* rec = margins ? &records[left ? m + kSide : m - PPU_SCREEN_WIDTH + kSide] : nullptr;
        uint32_t& out = row[m + kSide];
        if (sides == Sides::edge) {
            out = edge[left ? 0 : 1];
            if (rec) rec->final_argb = rec->base_argb = out;
            continue;
        }
        // Beyond the level's start or a wall the background is black: no
        // fetch, no fade, and nothing for the margins but an object over it.
        bool black = false;
        if (sides == Sides::level) {
            // Walls are compared with the camera alone, without ox. For camera X 848 and a left
            // wall at 784, column -1 is at 767 and so the whole left side is black.
            const int world_x = m + l.camera_x - 80;
            black = world_x < 0 || world_x < wall_left || world_x >= wall_right;
        }
        PPUWsPixel bg{};
        uint32_t colour = kBlack;
        double factor = 1.0;
        if (!black) {
            fetch(&bg, ppu, ctx, ws, l, m);
            colour = bg.argb;
            if (fading) {
                factor = ppu_ws_fade_factor(m, ppu->ws_fade_amount);
                colour = ppu_ws_fade_argb(colour, factor);
            }
        }
        const SideSprite* won = nullptr;
        const SideSprite* clear = nullptr;
        int won_color = 0;
        // Objects come in priority order, so the first opaque pixel wins and ends the search. The
        // first transparent one met before it is remembered for the margin record.
        for (int i = 0; i < sprite_count && !won; ++i) {
            const SideSprite& s = sprites[i];
            if (m < s.x || m > s.x + 7) continue;
            const int c = sprite_color(s, m);
            if (c) {
                won = &s;
                won_color = c;
            } else if (!clear) {
                clear = &s;
            }
        }
        if (won) {
            // Outside colour mode the palette is 0 or 1 and picks the object palette register. The
            // object's colour takes no fade, so it stands out at full brightness against the
            // darkened side.
            const uint8_t obp = (won->palette & 1) ? l.obp1 : l.obp0;
            out = ppu_rgb555_to_argb(resolve_obj_color(ppu, ctx, won->palette, won_color, obp));
        } else {
            out = colour;
        }
        if (!rec || (black && !won)) continue;
        rec->final_argb = out;
        if (!black) {
            // The base is the colour before fading, with the factor stored beside it; final_argb
            // is what was drawn, fade and object included.
            rec->base_argb = bg.argb;
            rec->bg_tile = bg.tile;
            rec->bg_position = bg.position;
            rec->bg_color = bg.color;
            rec->bg_palette = bg.palette;
            if (fading) {
                rec->fade_flag = 1;
                rec->fade = factor;
            }
        }
        if (won) {
            rec->obj_tile = won->tile;
            rec->obj_position = sprite_position(*won, m);
            rec->obj_color = static_cast<uint8_t>(won_color);
            rec->obj_palette = won->palette;
            rec->object_argb = out;
        } else if (clear) {
            // A transparent object pixel is recorded too, with colour number 0, so the record
            // names the object covering this column although the background shows.
            const uint8_t obp = (clear->palette & 1) ? l.obp1 : l.obp0;
            rec->obj_tile = clear->tile;
            rec->obj_position = sprite_position(*clear, m);
            rec->obj_palette = clear->palette;
            rec->object_argb = ppu_rgb555_to_argb(resolve_obj_color(ppu, ctx, clear->palette, 0, obp));
        }
    }
    // Handed over once all 96 columns are filled; the array is local and ends with this call.
    if (margins) ppu_native_margin_line(ppu, ctx, records);
}
