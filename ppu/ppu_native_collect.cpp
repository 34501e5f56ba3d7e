// Two collectors on the native line renderer for the mod tools: the queue of
// tiles shown for the first time, each with the palette it was shown with,
// and the capture of one whole frame as layers with a tile list.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "ppu/ppu_native_internal.h"

namespace {

// ---- Dump queue -------------------------------------------------------------------

constexpr int kQueue = 512;
// Twice the most tiles ever marked, so half the slots stay empty and a linear probe always meets
// an empty one. The probes mask with kSeenSlots - 1, which needs a power of two.
constexpr int kSeenSlots = 65536;
constexpr uint32_t kSeenMost = 32768;

bool g_dump_enabled = false;
PPUNativeTileDump g_dump_queue[kQueue];
// Ring buffer: head is the oldest record and the next free place is (head + size) & 511. With head
// 510 and size 3 that is 513 & 511 = 1.
int g_dump_head = 0, g_dump_size = 0;
uint64_t g_dump_seen[kSeenSlots];
uint32_t g_dump_seen_count = 0;

// ---- Scene --------------------------------------------------------------------------

enum SceneState { kIdle, kRequested, kCapturing, kReady };
// Twice PPU_NATIVE_SCENE_MAX_TILES, so the probe in scene_tile_id finds an empty slot even with a
// full tile list. It must stay a power of two for the mask.
constexpr int kSceneSlots = 8192;

// Runs idle, requested, capturing, ready and back to idle when the scene is taken. A capture that
// is cut short falls back to requested, so the request survives.
SceneState g_scene_state = kIdle;
// The context whose frame is being captured.
const GBContext* g_scene_ctx = nullptr;
// Row stride and left offset of the 160 drawn columns, fixed by start_capture for the whole
// capture, so a widescreen switch in mid-frame cannot change the layout.
int g_scene_w = PPU_SCREEN_WIDTH;
int g_scene_off = 0;
PPUNativeScene g_scene;
uint64_t g_scene_map_key[kSceneSlots];
uint16_t g_scene_map_val[kSceneSlots];

// The seen-set's and the tile list's key: the tile hash, objects apart; 0
// marks an empty slot.
inline uint64_t tile_key(char kind, uint64_t hash) {
    // The XOR gives the same 16 bytes a separate record for each kind, as the two differ in
    // palette and in the transparency of colour 0.
    const uint64_t key = kind == 'o' ? hash ^ PPU_NATIVE_OBJECT_KEY_XOR : hash;
    return key ? key : 1;
}

// The palettes of a line as RGB555 words, and their hashes.
struct LinePalettes {
    // Palettes that a mode does not fill stay zero: outside colour mode only background palette 0
    // and object palettes 0 and 1 are set.
    uint16_t words[2][8][4];  // background, object
    uint32_t hash[2][8];
};

inline uint16_t palette_word(const uint8_t* ram, int index) {
    return static_cast<uint16_t>(ram[index * 2] | ram[index * 2 + 1] << 8);
}

void make_palettes(LinePalettes* out, const PPUState* ppu, PPUPictureMode mode, uint8_t bgp, uint8_t obp0,
                   uint8_t obp1) {
    std::memset(out, 0, sizeof *out);
    const uint8_t obp[2] = {obp0, obp1};
    for (int c = 0; c < 4; ++c) {
        // Each colour number takes two bits of the register, lowest first: with bgp 0x1B, colour 0
        // gives shade 3 and colour 3 gives shade 0.
        const int shade = (bgp >> (2 * c)) & 3;
        switch (mode) {
        case PPU_PICTURE_MONO:
            out->words[0][0][c] = dmg_palette_rgb555[shade];
            for (int p = 0; p < 2; ++p) out->words[1][p][c] = dmg_palette_rgb555[(obp[p] >> (2 * c)) & 3];
            break;
        case PPU_PICTURE_COMPAT:
            // Here the register's shade is not a colour but an index into palette RAM: the
            // background uses words 0-3, the two objects words 0-3 and 4-7 of their own RAM.
            out->words[0][0][c] = palette_word(ppu->bg_palette_ram, shade);
            for (int p = 0; p < 2; ++p)
                out->words[1][p][c] = palette_word(ppu->obj_palette_ram, p * 4 + ((obp[p] >> (2 * c)) & 3));
            break;
        default:
            for (int p = 0; p < 8; ++p) {
                out->words[0][p][c] = palette_word(ppu->bg_palette_ram, p * 4 + c);
                out->words[1][p][c] = palette_word(ppu->obj_palette_ram, p * 4 + c);
            }
            break;
        }
    }
    for (int layer = 0; layer < 2; ++layer) {
        for (int p = 0; p < 8; ++p) {
            uint32_t h = 0x811C9DC5u;
            for (int c = 0; c < 4; ++c) {
                for (int b = 0; b < 2; ++b) {
                    h ^= (out->words[layer][p][c] >> (8 * b)) & 0xFF;
                    h *= 0x01000193u;
                }
            }
            out->hash[layer][p] = h;
        }
    }
}

// The record of tile `index` shown with palette `palette` of its layer.
void make_record(PPUNativeTileDump* r, PPUNativeContext* s, const GBContext* ctx, char kind, int index, int palette,
                 const LinePalettes& pal) {
    const int layer = kind == 'o' ? 1 : 0;
    r->kind = static_cast<uint8_t>(kind);
    // Must come before tile_hash is read, since fetching the tile is what brings its hash up to
    // date.
    std::memcpy(r->colors, ppu_native_tile(s, ctx, index), 64);
    r->tile_hash = s->tile_hash[index];
    r->palette_hash = pal.hash[layer][palette & 7];
    // Bit 15 is dropped for the table index but was kept in the hash, so two palettes differing
    // only there would have equal colours and different hashes.
    for (int c = 0; c < 4; ++c) r->argb[c] = s->lut[pal.words[layer][palette & 7][c] & 0x7FFF];
    if (kind == 'o') r->argb[0] &= 0x00FFFFFFu;
}

// Queues the tile unless seen; a full queue or seen-set leaves it unmarked.
void dump_tile(PPUNativeContext* s, const GBContext* ctx, char kind, int index, int palette, const LinePalettes& pal) {
    // Tested before the lookup, so nothing is marked without also being queued. The limit on
    // marked tiles also guarantees that the probe below ends.
    if (g_dump_size >= kQueue || g_dump_seen_count >= kSeenMost) return;
    ppu_native_tile(s, ctx, index);  // the hash follows the bytes once decoded
    const uint64_t key = tile_key(kind, s->tile_hash[index]);
    for (uint32_t slot = static_cast<uint32_t>((key ^ (key >> 29)) & (kSeenSlots - 1));;
         slot = (slot + 1) & (kSeenSlots - 1)) {
        if (g_dump_seen[slot] == key) return;
        if (g_dump_seen[slot] == 0) {
            g_dump_seen[slot] = key;
            ++g_dump_seen_count;
            break;
        }
    }
    make_record(&g_dump_queue[(g_dump_head + g_dump_size) & (kQueue - 1)], s, ctx, kind, index, palette, pal);
    ++g_dump_size;
}

// The tile's index in the scene's list, added with this palette when new;
// none when the list is full.
uint16_t scene_tile_id(PPUNativeContext* s, const GBContext* ctx, char kind, int index, int palette,
                       const LinePalettes& pal) {
    ppu_native_tile(s, ctx, index);  // the hash follows the bytes once decoded
    const uint64_t key = tile_key(kind, s->tile_hash[index]);
    for (uint32_t slot = static_cast<uint32_t>((key ^ (key >> 31)) & (kSceneSlots - 1));;
         slot = (slot + 1) & (kSceneSlots - 1)) {
        // The key holds no palette: a tile shown with palette 2 and later with 5 keeps one entry
        // with the colours of palette 2. The colour planes still hold what each pixel showed.
        if (g_scene_map_key[slot] == key) return g_scene_map_val[slot];
        if (g_scene_map_key[slot] != 0) continue;
        // The lookup comes first, so tiles already listed are still found once the list is full.
        // The slot stays empty, and ids never pass 4095, clear of the no-tile value.
        if (g_scene.tile_count >= PPU_NATIVE_SCENE_MAX_TILES) return PPU_NATIVE_SCENE_NO_TILE;
        const uint16_t id = static_cast<uint16_t>(g_scene.tile_count++);
        make_record(&g_scene.tiles[id], s, ctx, kind, index, palette, pal);
        g_scene_map_key[slot] = key;
        g_scene_map_val[slot] = id;
        return id;
    }
}

inline bool capturing(const GBContext* ctx) { return g_scene_state == kCapturing && g_scene_ctx == ctx; }

void start_capture(const GBContext* ctx, const PPUState* ppu) {
    g_ppu_native_collector_used = true;
    g_scene_state = kCapturing;
    g_scene_ctx = ctx;
    // Both the switch and the buffer are needed for a 256-wide scene. The 160 drawn columns then
    // start at (256 - 160) / 2 = 48.
    const bool wide = ppu && ppu->ws_enabled && ppu->ws_buffer;
    g_scene_w = wide ? PPU_WIDESCREEN_WIDTH : PPU_SCREEN_WIDTH;
    g_scene_off = wide ? (PPU_WIDESCREEN_WIDTH - PPU_SCREEN_WIDTH) / 2 : 0;
    g_scene.width = static_cast<uint16_t>(g_scene_w);
    g_scene.height = PPU_SCREEN_HEIGHT;
    std::memset(g_scene.bg_colors, 0, sizeof g_scene.bg_colors);
    std::memset(g_scene.obj_colors, 0, sizeof g_scene.obj_colors);
    std::memset(g_scene.bg_positions, 0, sizeof g_scene.bg_positions);
    std::memset(g_scene.obj_positions, 0, sizeof g_scene.obj_positions);
    // Zero is a valid tile index, so these planes need their own marker. It stays wherever no line
    // is collected.
    std::fill(std::begin(g_scene.bg_tiles), std::end(g_scene.bg_tiles), PPU_NATIVE_SCENE_NO_TILE);
    std::fill(std::begin(g_scene.obj_tiles), std::end(g_scene.obj_tiles), PPU_NATIVE_SCENE_NO_TILE);
    g_scene.tile_count = 0;
    // Clearing the keys is enough, because a value is read only after its key has matched.
    std::memset(g_scene_map_key, 0, sizeof g_scene_map_key);
}

}  // namespace

// ---- Renderer side -----------------------------------------------------------------

bool g_ppu_native_collector_used = false;

bool ppu_native_collecting(const GBContext* ctx) { return g_dump_enabled || capturing(ctx); }

// Moves the capture on when a frame opens. A pending request goes to whichever context first opens
// a full frame; from then on frames of other contexts leave it alone.
void ppu_native_scene_open_frame(const GBContext* ctx, const PPUState* ppu, bool full) {
    if (g_scene_state == kCapturing && g_scene_ctx != ctx) return;  // another machine's capture
    if (!full) {
        // A frame begun part way cannot be captured whole.
        if (g_scene_state == kCapturing) g_scene_state = kRequested;
        return;
    }
    // A capture still running did not reach its frame's end: it starts again.
    if (g_scene_state == kCapturing) g_scene_state = kRequested;
    if (g_scene_state == kRequested) start_capture(ctx, ppu);
}

// An incomplete frame puts the request back and releases the context, so any context may serve it
// next.
void ppu_native_scene_end_frame(const GBContext* ctx, bool full) {
    if (!capturing(ctx)) return;
    g_scene_state = full ? kReady : kRequested;
    if (!full) g_scene_ctx = nullptr;
}

bool ppu_native_scene_wide(const GBContext* ctx) { return capturing(ctx) && g_scene_w == PPU_WIDESCREEN_WIDTH; }

// Drops the pointer so that a later context at the same address is not taken for this one. A ready
// scene stays ready, as its data lives in g_scene and not in the context.
void ppu_native_scene_forget(const GBContext* ctx) {
    if (g_scene_ctx != ctx) return;
    if (g_scene_state == kCapturing) g_scene_state = kRequested;
    g_scene_ctx = nullptr;
}

// Works from the line buffers in `s`, which must already hold this line, and from the registers
// recorded for it; palette RAM is read as it stands at the call. `sprite_mask` has one bit for
// each OAM entry on the line.
void ppu_native_collect_line(PPUNativeContext* s, const PPUState* ppu, const GBContext* ctx, int line,
                             PPUPictureMode mode, uint64_t sprite_mask) {
    const PPUNativeLineState& rec = s->lines[line];
    const bool scene = capturing(ctx);
    if (!g_dump_enabled && !scene) return;
    LinePalettes pal;
    make_palettes(&pal, ppu, mode, rec.bgp, rec.obp0, rec.obp1);
    const bool colour = mode == PPU_PICTURE_COLOUR;
    // In colour mode LCDC bit 0 does not switch the background off. In the other modes a clear bit
    // means no background tile is recorded, though the scene still takes the line's colours.
    const bool bg_on = colour || (rec.lcdc & 0x01);

    // Dumps: each layer's tile and palette, a run of equal ones once a line.
    if (g_dump_enabled) {
        // Tile and palette packed in one number, compared with the last one to save a hash probe
        // per pixel. Tile index 4 with palette 3 gives 4 << 3 | 3 = 35; -1 matches no candidate.
        int last_bg = -1, last_obj = -1;
        for (int x = 0; x < kNativeWidth; ++x) {
            const NativeBgPixel& bg = s->bg[x];
            if (bg_on && bg.tile) {
                const int candidate = (bg.tile - 1) << 3 | bg.palette;
                if (candidate != last_bg) dump_tile(s, ctx, 'b', bg.tile - 1, bg.palette, pal);
                last_bg = candidate;
            }
            const NativeSpritePixel& sp = s->sprite[x];
            // Object pixels hidden behind the background are not dumped, as they are not shown.
            // The scene below keeps them, since it stores the layers apart.
            if (sp.color && sp.tile && !ppu_native_behind(mode, rec.lcdc, bg, sp)) {
                const int candidate = (sp.tile - 1) << 3 | sp.palette;
                if (candidate != last_obj) dump_tile(s, ctx, 'o', sp.tile - 1, sp.palette, pal);
                last_obj = candidate;
            }
        }
    }
    if (!scene) return;

    const int row = line * g_scene_w + g_scene_off;
    for (int x = 0; x < kNativeWidth; ++x) {
        const NativeBgPixel& bg = s->bg[x];
        // Bits 0-1 are the colour number and bits 2-4 the palette: 0x0E is colour 2 of palette 3.
        const uint8_t mix = s->line_mix[x];
        g_scene.bg_colors[row + x] = s->bg_argb[(mix >> 2) & 7][mix & 3];
        g_scene.bg_tiles[row + x] =
            bg_on && bg.tile ? scene_tile_id(s, ctx, 'b', bg.tile - 1, bg.palette, pal) : PPU_NATIVE_SCENE_NO_TILE;
        g_scene.bg_positions[row + x] = bg.position;
        const NativeSpritePixel& sp = s->sprite[x];
        if (sp.color && sp.tile) {
            g_scene.obj_colors[row + x] = s->obj_argb[sp.palette & 7][sp.color & 3];
            g_scene.obj_tiles[row + x] = scene_tile_id(s, ctx, 'o', sp.tile - 1, sp.palette, pal);
            g_scene.obj_positions[row + x] = sp.position;
        } else {
            g_scene.obj_colors[row + x] = 0;
            g_scene.obj_tiles[row + x] = PPU_NATIVE_SCENE_NO_TILE;
            g_scene.obj_positions[row + x] = 0;
        }
    }
    // Columns no opaque object pixel won take the first entry on the line
    // that covers them, transparent pixel or not.
    const int height = (rec.lcdc & 0x04) ? 16 : 8;
    // Takes the set bits from the lowest up, so the entry with the lower OAM index claims a column
    // first. The loop condition keeps zero away from __builtin_ctzll, whose result would be
    // undefined.
    for (uint64_t m = sprite_mask; m; m &= m - 1) {
        const uint8_t* e = ctx->oam + __builtin_ctzll(m) * 4;
        // OAM X is the screen column plus 8: 1 leaves only the last pixel column visible, 167 only
        // the first, and anything outside that range none.
        if (e[1] < 1 || e[1] > 167) continue;
        const uint8_t attr = e[3];
        // OAM Y is the screen line plus 16. For a flipped 16-line object, screen row 3 becomes
        // tile row 12, which lies in the second tile of the pair.
        const int screen_row = line - (e[0] - 16);
        const int tile_row = (attr & 0x40) ? height - 1 - screen_row : screen_row;
        int tile = height == 16 ? (e[2] & 0xFE) + tile_row / 8 : e[2];
        // Attribute bit 3 selects VRAM bank 1, whose tiles follow the 384 of bank 0.
        if (colour && (attr & 0x08)) tile += 384;
        const int palette = colour ? attr & 7 : (attr >> 4) & 1;
        const int sx = e[1] - 8;
        for (int c = 0; c < 8; ++c) {
            const int x = sx + c;
            // Skips columns that already have an object tile, from an opaque pixel or an earlier
            // entry. The object colour stays 0, which tells a covered but transparent column from
            // a drawn one.
            if (x < 0 || x >= kNativeWidth || g_scene.obj_tiles[row + x] != PPU_NATIVE_SCENE_NO_TILE) continue;
            g_scene.obj_tiles[row + x] = scene_tile_id(s, ctx, 'o', tile, palette, pal);
            // Column and row are those on screen, before flipping; the shift moves attribute bits
            // 5 and 6 to bits 6 and 7. Column 2, screen row 11 and X flip give 2 | 24 | 64 = 90.
            g_scene.obj_positions[row + x] = static_cast<uint8_t>(c | (screen_row & 7) << 3 | (attr & 0x60) << 1);
        }
    }
}

// Fills the side columns of line ppu->ly while a wide capture of this context runs, adding to the
// same tile list as ppu_native_collect_line. The palette registers come from the PPU's line
// snapshot.
void ppu_native_scene_margin_line(PPUNativeContext* s, const PPUState* ppu, const GBContext* ctx,
                                  const PPUMarginRecord* records) {
    if (!ppu_native_scene_wide(ctx) || ppu->ly >= kNativeHeight) return;
    const PPUPictureMode mode = ppu_picture_mode(ctx);
    LinePalettes pal;
    make_palettes(&pal, ppu, mode, ppu->line_snapshot[3], ppu->line_snapshot[4], ppu->line_snapshot[5]);
    const int row = ppu->ly * g_scene_w;
    for (int i = 0; i < PPU_NATIVE_MARGIN_COLUMNS; ++i) {
        const PPUMarginRecord& r = records[i];
        // Records 0-47 go to columns 0-47 and records 48-95 to 208-255, around the 160 columns in
        // the middle.
        const int at = row + (i < PPU_NATIVE_MARGIN_COLUMNS / 2 ? i : i + kNativeWidth);
        g_scene.bg_colors[at] = r.base_argb;
        g_scene.bg_positions[at] = r.bg_position;
        // Record tiles are index + 1, so 0 and anything above kNativeTiles count as no tile.
        g_scene.bg_tiles[at] = r.bg_tile && r.bg_tile <= kNativeTiles
                                   ? scene_tile_id(s, ctx, 'b', r.bg_tile - 1, r.bg_palette, pal)
                                   : PPU_NATIVE_SCENE_NO_TILE;
        g_scene.obj_positions[at] = r.obj_position;
        g_scene.obj_tiles[at] = r.obj_tile && r.obj_tile <= kNativeTiles
                                    ? scene_tile_id(s, ctx, 'o', r.obj_tile - 1, r.obj_palette, pal)
                                    : PPU_NATIVE_SCENE_NO_TILE;
        // object_argb may hold a transparent pixel's colour, so obj_color decides whether there is
        // an object pixel at all.
        g_scene.obj_colors[at] = r.obj_color ? r.object_argb : 0;
    }
}

// ---- Interface ---------------------------------------------------------------------

void ppu_native_set_tile_dump(bool on) {
    // Switching off keeps the queue and the seen-set, so switching on again does not queue the
    // marked tiles a second time.
    g_dump_enabled = on;
    if (on) g_ppu_native_collector_used = true;
}
bool ppu_native_get_tile_dump() { return g_dump_enabled; }

// Copies the records out and frees their places in the queue. Their seen marks stay, so a taken
// tile is not queued again before a reset.
int ppu_native_take_tile_dumps(PPUNativeTileDump* out, int max) {
    if (!out || max <= 0) return 0;
    int n = 0;
    while (n < max && g_dump_size > 0) {
        out[n++] = g_dump_queue[g_dump_head];
        g_dump_head = (g_dump_head + 1) & (kQueue - 1);
        --g_dump_size;
    }
    return n;
}

uint32_t ppu_native_tile_dump_seen() { return g_dump_seen_count; }

// Clears marks and queue together, so tiles still on show are queued afresh if dumping is on; the
// switch itself is untouched.
void ppu_native_reset_tile_dump() {
    std::memset(g_dump_seen, 0, sizeof g_dump_seen);
    g_dump_seen_count = 0;
    g_dump_head = g_dump_size = 0;
}

// Does nothing while a request is waiting or a capture runs, so repeated calls do not restart it.
void ppu_native_request_scene_capture() {
    if (g_scene_state == kIdle || g_scene_state == kReady) {
        g_scene_state = kRequested;
        g_scene_ctx = nullptr;
    }
}

bool ppu_native_scene_capture_pending() { return g_scene_state == kRequested || g_scene_state == kCapturing; }

// Hands the scene out once: a second call gives null until another capture completes. The pointer
// is to static storage, so the caller must not free it and should copy what it needs before the
// next capture overwrites it.
PPUNativeScene* ppu_native_take_scene() {
    if (g_scene_state != kReady) return nullptr;
    g_scene_state = kIdle;
    g_scene_ctx = nullptr;
    return &g_scene;
}
