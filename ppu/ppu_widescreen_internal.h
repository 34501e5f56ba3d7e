// The widescreen line renderer's per-context state, background fetch and
// palette-page vote: shared with its tests, not a public interface.
#pragma once

#include <cstdint>

#include "ppu/ppu_internal.h"

// What the renderer learns of one machine's level. It belongs to the context
// and is dropped at its reset and at a state load: another machine's map (or
// this one's before the load) must never answer for this one.
struct PPUWidescreenContext {
    // The last learning pass's inputs.
    bool key_valid;
    int last_line;
    uint16_t key_camera_x, key_camera_y;
    uint8_t key_map_select;  // LCDC bit 3
    uint8_t key_colour;
    uint8_t key_state;
    uint32_t key_map_generation;

    // Learned positions: a list per metatile corner, newest first.
    struct Record {
        uint16_t x;     // world x & ~7
        uint16_t y;     // world y of the tile row
        uint16_t next;  // 0xFFFF: end
        uint8_t attr;
    };
    uint16_t heads[512];
    Record records[1024];
    int record_count;

    // Attribute + 1 (0 none) of the leftmost and rightmost occurrence of each
    // tile number in each map row among the cells near the camera; made on
    // first use after each learning pass.
    bool near_valid;
    uint8_t near_left[32][256];
    uint8_t near_right[32][256];

    // Per tile number: the attribute seen on screen and 0 unseen, 1 one
    // attribute, 2 different ones.
    uint8_t screen_attr[256];
    uint8_t screen_state[256];

    int vq_page;  // -1 none
    int vq_page_misses;
    uint64_t spans_seen;  // the context's LCD-off span count at the last line
};

// The background pixel the renderer found for a column.
struct PPUWsPixel {
    uint8_t color;      // colour number 0-3
    uint8_t palette;    // 0-7
    uint8_t priority;   // map attribute bit 7
    uint8_t position;   // bits 0-2 column, 3-5 row in the tile before flipping, bit 6 X flip, bit 7 Y flip
    uint16_t tile;      // tile index + 1 (bank * 384 + tile), 0 none
    uint8_t source;     // where the attribute came from (0-7), for the debug tint
    uint32_t argb;
};

// The context's state, made on first use (null without a context or memory).
PPUWidescreenContext* ppu_widescreen_state(GBContext* ctx);

// The background pixel of native column `x` (-48 to 207) on line LY, from the
// line snapshot and the game's memory; `lists` may be null (no learned
// positions, no page).
void ppu_fetch_widescreen_background_pixel(PPUWsPixel* out, const PPUState* ppu, const GBContext* ctx, int x,
                                           PPUWidescreenContext* lists);

// One tile shown on screen and its palette, for the page vote.
struct PPUWsVoteTile {
    uint8_t tile;
    uint8_t palette;
};

// The vote over the table pages 0x40-0x7F (`table`: 64 pages of 256 entries,
// page 0x40 first) for the distinct tiles on screen (none below 6 tiles). `phase_page` is
// 0x41 + phase, or -1 without a phase; `phase` is logged (0xFF for none).
// Updates *page (-1 none) and *misses; a new page is reported on stderr.
void ppu_widescreen_vote(int* page, int* misses, const uint8_t* table, const PPUWsVoteTile* tiles, int count,
                         int phase_page, int phase);

// The fade of the side columns: column m (-48 to -1, 160 to 207) keeps
// `ppu_ws_fade_factor(m, amount)` of its background, each channel truncated
// by ppu_ws_fade_channel (ppu_internal.h).
double ppu_ws_fade_factor(int m, float amount);
