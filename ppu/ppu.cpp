// LCD controller: modes, STAT and VBlank interrupts, registers, palettes and
// the hand-over of finished frames, advanced dot by dot.
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ppu/ppu_internal.h"
#include "ppu/ppu_native.h"

namespace {

constexpr uint32_t kLineDots = 456;

inline uint8_t* io_of(GBContext* ctx) { return ctx ? ctx->io : nullptr; }

#if defined(__SSE2__)
// Eight RGB555 pixels to ARGB8888; c * 255 / 31 equals (c * 1053) >> 7 for
// every 5-bit c, taken as the high half of (c << 9) * 1053 (green: (c << 5) * 16848).
__attribute__((always_inline)) inline void convert8(__m128i v, uint32_t* argb) {
    const __m128i field = _mm_set1_epi16(0x3E00), green = _mm_set1_epi16(0x03E0);
    const __m128i scale = _mm_set1_epi16(1053), green_scale = _mm_set1_epi16(16848), alpha = _mm_set1_epi16(-256);
    __m128i r = _mm_mulhi_epu16(_mm_and_si128(_mm_slli_epi16(v, 9), field), scale);
    __m128i g = _mm_mulhi_epu16(_mm_and_si128(v, green), green_scale);
    __m128i b = _mm_mulhi_epu16(_mm_and_si128(_mm_srli_epi16(v, 1), field), scale);
    __m128i gb = _mm_or_si128(b, _mm_slli_epi16(g, 8));
    __m128i ar = _mm_or_si128(r, alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(argb), _mm_unpacklo_epi16(gb, ar));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(argb + 4), _mm_unpackhi_epi16(gb, ar));
}
#endif

inline bool trace_open(const GBContext* ctx) { return ctx && ctx->ppu_trace_file; }

void mirror_stat_ly(PPUState* ppu, GBContext* ctx) {
    if (uint8_t* io = io_of(ctx)) {
        io[0x41] = static_cast<uint8_t>(ppu->stat | 0x80);
        io[0x44] = ppu->ly;
    }
}

// STAT(m): mode bits and a freshly compared coincidence bit.
void show_stat(PPUState* ppu, GBContext* ctx, uint8_t m) {
    ppu->stat = static_cast<uint8_t>((ppu->stat & 0xF8) | (m & 3) | (ppu->ly == ppu->lyc ? 0x04 : 0));
    mirror_stat_ly(ppu, ctx);
}

// As show_stat, but at a line change the coincidence bit may only stay set,
// never become set.
void show_stat_keeping_coincidence(PPUState* ppu, GBContext* ctx, uint8_t m) {
    bool coincidence = (ppu->stat & 0x04) && ppu->ly == ppu->lyc;
    ppu->stat = static_cast<uint8_t>((ppu->stat & 0xF8) | (m & 3) | (coincidence ? 0x04 : 0));
    mirror_stat_ly(ppu, ctx);
}

// The STAT sources that are active, in the order of their enable bits 3-6.
inline uint8_t stat_sources(const PPUState* ppu) {
    uint8_t active = 0;
    if (ppu->irq_mode == 0) active |= 0x01;
    if (ppu->irq_mode == 1) active |= 0x02;
    if (ppu->irq_mode == 2 || ppu->vblank_oam_pending) active |= 0x04;
    if (ppu->stat & 0x04) active |= 0x08;
    return active;
}

// check_stat_interrupt without the call while nothing is traced.
inline void stat_check(PPUState* ppu, GBContext* ctx, const char* label) {
    if (!ctx || !ctx->io || ctx->ppu_trace_file) {
        check_stat_interrupt(ppu, ctx, label);
        return;
    }
    uint8_t line = (stat_sources(ppu) & (ppu->stat >> 3)) ? 1 : 0;
    if (line && ppu->stat_line != 1) ctx->io[0x0F] |= 0x02;
    ppu->stat_line = line;
}

// The window restarts at each frame start and LCD switch.
void clear_window_state(PPUState* ppu) {
    ppu->window_line = 0;
    ppu->window_triggered = 0;
    ppu->wy_matched = 0;
    ppu->window_active = 0;
    ppu->window_used = 0;
}

// What frame_argb was converted from, pixel for pixel, so that pixels a
// drawn line left as they were are not converted again. Per thread; it
// stands for the block it was kept for while that block's context holds its
// name (another thread's conversion, or none, gives the context another).
struct ConvertedFrom {
    const PPUState* owner = nullptr;
    uint64_t name = 0;
    uint16_t rgb555[PPU_SCREEN_WIDTH * PPU_SCREEN_HEIGHT];
};

thread_local std::unique_ptr<ConvertedFrom> t_converted;
std::atomic<uint64_t> g_converted_names{0};

// ppu_convert_frame for the pixels that differ from `from`, which then holds them.
void convert_changed(const uint16_t* rgb555, uint32_t* argb, uint16_t* from, int count) {
    int i = 0;
#if defined(__SSE2__)
    // Sixteen pixels a step, as most of a drawn line's pixels come out as before.
    for (; i + 16 <= count; i += 16) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb555 + i));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb555 + i + 8));
        const __m128i same0 = _mm_cmpeq_epi16(v0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
        const __m128i same1 = _mm_cmpeq_epi16(v1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 8)));
        if (_mm_movemask_epi8(_mm_and_si128(same0, same1)) == 0xFFFF) continue;
        if (_mm_movemask_epi8(same0) != 0xFFFF) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(from + i), v0);
            convert8(v0, argb + i);
        }
        if (_mm_movemask_epi8(same1) != 0xFFFF) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(from + i + 8), v1);
            convert8(v1, argb + i + 8);
        }
    }
    for (; i + 8 <= count; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb555 + i));
        const __m128i was = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(v, was)) == 0xFFFF) continue;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(from + i), v);
        convert8(v, argb + i);
    }
#endif
    for (; i < count; ++i) {
        if (rgb555[i] == from[i]) continue;
        from[i] = rgb555[i];
        argb[i] = ppu_rgb555_to_argb(rgb555[i]);
    }
}

// Converts the lines drawn since the last conversion, or all of them when
// frame_argb may hold anything else. A line's pixels go through the
// thread's record of what frame_argb holds when it is this block's and
// context's; after a conversion frame_argb holds every pixel converted, so
// a record not known is taken over by copying the frame.
void convert_drawn_lines(PPUState* ppu, GBContext* ctx) {
    constexpr int kWidth = PPU_SCREEN_WIDTH;
    ConvertedFrom* from = t_converted.get();
    const bool known = ctx && from && from->owner == ppu && from->name != 0 && from->name == ctx->ppu_argb_name &&
                       ctx->ppu_argb_current && !gbrt_exact.uncached_lines;
    if (!ctx || !ctx->ppu_argb_current || gbrt_exact.uncached_lines) {
        ppu_convert_frame(ppu->frame_rgb555, ppu->frame_argb, kWidth * PPU_SCREEN_HEIGHT);
    } else {
        // Runs of drawn lines, each converted in one call.
        for (int w = 0; w < 3; ++w) {
            uint64_t bits = ctx->ppu_drawn_lines[w];
            while (bits) {
                int first = std::countr_zero(bits);
                int run = std::countr_one(bits >> first);
                int line = w * 64 + first;
                if (line >= PPU_SCREEN_HEIGHT) break;
                if (line + run > PPU_SCREEN_HEIGHT) run = PPU_SCREEN_HEIGHT - line;
                const int at = line * kWidth;
                if (known) convert_changed(ppu->frame_rgb555 + at, ppu->frame_argb + at, from->rgb555 + at, run * kWidth);
                else ppu_convert_frame(ppu->frame_rgb555 + at, ppu->frame_argb + at, run * kWidth);
                if (first + run >= 64) break;
                bits &= ~uint64_t(0) << (first + run);
            }
        }
    }
    if (ctx) {
        ctx->ppu_drawn_lines[0] = ctx->ppu_drawn_lines[1] = ctx->ppu_drawn_lines[2] = 0;
        ctx->ppu_argb_current = 1;
        if (gbrt_exact.uncached_lines) {
            ctx->ppu_argb_name = 0;
        } else if (!known) {
            if (!from) {
                t_converted = std::make_unique<ConvertedFrom>();
                from = t_converted.get();
            }
            from->owner = ppu;
            from->name = g_converted_names.fetch_add(1, std::memory_order_relaxed) + 1;
            std::memcpy(from->rgb555, ppu->frame_rgb555, sizeof from->rgb555);
            ctx->ppu_argb_name = from->name;
        }
    }
}

void hand_over_frame(PPUState* ppu, GBContext* ctx) {
    if (ppu_native_get_mode() != 0) {
        ppu_native_end_frame(ppu, ctx);
        // The other renderer may have written either buffer.
        if (ctx) ctx->ppu_argb_current = 0;
        ppu_note_rows_written(ctx);
    } else if (gbrt_rgb_framebuffer_enabled) {
        convert_drawn_lines(ppu, ctx);
    }
    ppu->frame_ready = 1;
    if (ctx) ctx->frame_done = 1;
}

} // namespace

void ppu_convert_frame(const uint16_t* rgb555, uint32_t* argb, int count) {
    int i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) convert8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb555 + i)), argb + i);
#endif
    for (; i < count; ++i) argb[i] = ppu_rgb555_to_argb(rgb555[i]);
}

namespace {

// ---- Timing events -----------------------------------------------------

enum PPUEvent : uint8_t {
    EV_OAM_EARLY_IRQ,      // dot 3 of lines 1-143: OAM source evaluated
    EV_OAM_SHOW_MODE2,     // dot 4 of lines 1-143: STAT shows mode 2, LY=LYC compared
    EV_BEGIN_TRANSFER,     // dot 80
    EV_STARTUP_DRAW,       // dot 79 of the first line after LCD on
    EV_HBLANK_SHOW_MODE0,  // STAT kept showing 3 for one dot
    EV_HBLANK_CGB_EARLY,   // colour model, line 143: OAM source 4 dots before VBlank
    EV_HBLANK_EARLY,       // last HBlank dot: LY already shows the next line
    EV_HBLANK_END,
    EV_LY153_DOT4,         // LY reads 0 from dot 4 of line 153
    EV_VBLANK_LINE_END,
};

struct NextEvent {
    uint32_t dot;
    PPUEvent event;
};

// The next event of the modes that wait (not pixel transfer). Events at or
// before the current dot are due now.
__attribute__((always_inline)) inline NextEvent next_event(const PPUState* ppu, bool model1) {
    switch (ppu->mode) {
    case 2:
        if (ppu->stat_mode == 0 && ppu->dot <= 4) {
            if (ppu->irq_mode != 2 && ppu->dot <= 3) return {3, EV_OAM_EARLY_IRQ};
            return {4, EV_OAM_SHOW_MODE2};
        }
        return {80, EV_BEGIN_TRANSFER};
    case 0: {
        if (ppu->startup_phase == 1) return {79, EV_STARTUP_DRAW};
        if (ppu->stat_mode == 3 && ppu->dot == 0) return {1, EV_HBLANK_SHOW_MODE0};
        int hb = ppu->hblank_length;
        int dot = static_cast<int>(ppu->dot);
        if (ppu->line == 143 && model1 && hb > 3 && ppu->irq_mode != 2 && dot <= hb - 4)
            return {static_cast<uint32_t>(hb - 4), EV_HBLANK_CGB_EARLY};
        if (ppu->line <= 142 && ppu->startup_phase == 0 && hb > 0 && ppu->irq_mode != 2 && dot <= hb - 1)
            return {static_cast<uint32_t>(hb - 1), EV_HBLANK_EARLY};
        return {static_cast<uint32_t>(hb), EV_HBLANK_END};
    }
    default:
        if (ppu->line == 153 && ppu->ly != 0 && ppu->dot <= 4) return {4, EV_LY153_DOT4};
        return {kLineDots, EV_VBLANK_LINE_END};
    }
}

void enter_vblank(PPUState* ppu, GBContext* ctx) {
    ppu->mode = 1;
    ppu->stat_mode = 1;
    ppu->irq_mode = 1;
    // The monochrome model also raises the OAM source at VBlank entry.
    ppu->vblank_oam_pending = ppu_picture_mode(ctx) == PPU_PICTURE_MONO ? 1 : 0;
    if (!ppu->frame_ready) hand_over_frame(ppu, ctx);
    if (uint8_t* io = io_of(ctx)) io[0x0F] |= 0x01;
    show_stat(ppu, ctx, 1);
    stat_check(ppu, ctx, "hblank->next");
    if (ppu->vblank_oam_pending) {
        ppu->vblank_oam_pending = 0;
        stat_check(ppu, ctx, "vblank-oam-dmg-end");
    }
}

// Inlined everywhere: the whole-phase runs below call it with constant events.
__attribute__((always_inline)) inline void run_event(PPUState* ppu, GBContext* ctx, PPUEvent event) {
    switch (event) {
    case EV_OAM_EARLY_IRQ:
        ppu->irq_mode = 2;
        stat_check(ppu, ctx, "oam-irq-early");
        break;
    case EV_OAM_SHOW_MODE2:
        // The comparator has settled on the line's LY: its source may rise.
        // Until now the coincidence bit was clear, so only a match with the
        // coincidence source on can change the line.
        ppu->stat_mode = 2;
        show_stat(ppu, ctx, 2);
        if ((ppu->stat & 0x44) == 0x44 || trace_open(ctx)) stat_check(ppu, ctx, "lyc-dot4");
        break;
    case EV_BEGIN_TRANSFER:
        ppu->mode = 3;
        ppu->irq_mode = 3;
        ppu_begin_dot_transfer(ppu, ctx);
        show_stat(ppu, ctx, ppu->stat_mode);
        stat_check(ppu, ctx, "oam->draw");
        break;
    case EV_STARTUP_DRAW:
        ppu->startup_phase = 2;
        ppu->mode = 3;
        ppu->stat_mode = 3;
        ppu->irq_mode = 3;
        ppu->dot = 0;
        ppu_begin_dot_transfer(ppu, ctx);
        show_stat(ppu, ctx, 3);
        stat_check(ppu, ctx, "lcd-startup-draw");
        break;
    case EV_HBLANK_SHOW_MODE0:
        ppu->stat_mode = 0;
        show_stat(ppu, ctx, 0);
        break;
    case EV_HBLANK_CGB_EARLY:
        ppu->irq_mode = 2;
        stat_check(ppu, ctx, "vblank-oam-cgb-early");
        break;
    case EV_HBLANK_EARLY:
        ppu->ly = static_cast<uint8_t>(ppu->line + 1);
        show_stat_keeping_coincidence(ppu, ctx, ppu->stat & 3);
        ppu->irq_mode = 2;
        stat_check(ppu, ctx, "oam-irq-early");
        break;
    case EV_HBLANK_END: {
        ppu->dot = 0;
        ppu->line = static_cast<uint8_t>(ppu->line + 1);
        ppu->ly = ppu->line;
        if (ppu->line >= 144) {
            enter_vblank(ppu, ctx);
            break;
        }
        ppu->mode = 2;
        ppu->stat_mode = 0;
        const char* label = "hblank->next";
        if (ppu->startup_phase != 0) {
            ppu->startup_phase = 0;
            ppu->irq_mode = 0;
            label = "lcd-startup-line1";
        } else if (ppu->irq_mode != 2) {
            ppu->irq_mode = 0;
        }
        show_stat_keeping_coincidence(ppu, ctx, 0);
        stat_check(ppu, ctx, label);
        break;
    }
    case EV_LY153_DOT4:
        ppu->ly = 0;
        show_stat(ppu, ctx, ppu->stat_mode);
        stat_check(ppu, ctx, "ly153-dot4");
        break;
    case EV_VBLANK_LINE_END:
        ppu->dot = 0;
        if (ppu->line < 153) {
            ppu->line = static_cast<uint8_t>(ppu->line + 1);
            ppu->ly = ppu->line;
            ppu->stat_mode = 1;
            ppu->irq_mode = 1;
            show_stat(ppu, ctx, 1);
        } else {
            ppu->ly = ppu->line = 0;
            clear_window_state(ppu);
            // Line 0 shows mode 2 from its first dot, unlike lines 1-143.
            ppu->mode = 2;
            ppu->stat_mode = 2;
            ppu->irq_mode = 2;
            show_stat(ppu, ctx, 2);
        }
        stat_check(ppu, ctx, "vblank->next");
        break;
    }
}

// ---- Pixel transfer ------------------------------------------------------

inline bool window_enabled_on_line(const PPUState* ppu, PPUPictureMode mode) {
    return !ppu->window_active && ppu->wy_matched && (ppu->lcdc & 0x20) &&
           (mode == PPU_PICTURE_COLOUR || (ppu->lcdc & 0x01)) && ppu->wx <= 166;
}

inline int window_start_column(const PPUState* ppu) { return ppu->wx >= 7 ? ppu->wx - 7 : 0; }

bool try_start_window(PPUState* ppu, PPUPictureMode mode) {
    if (!window_enabled_on_line(ppu, mode) || ppu->pixel_x != window_start_column(ppu)) return false;
    ppu->window_triggered = 1;
    ppu->window_active = 1;
    ppu->window_used = 1;
    ppu->window_x = static_cast<uint8_t>(ppu->wx <= 6 ? 7 - ppu->wx : 0);
    ppu->stall = (ppu->wx == 0 && (ppu_layer_scx(ppu) & 7)) ? 4 : 5;
    return true;
}

// The layer column a sprite's fetch waits on: the one under its leftmost
// pixel, `p`; a sprite at X 0 waits for the whole fetch of its tile, whatever
// the scroll.
inline int sprite_wait_column(int p, uint8_t sprite_x) { return sprite_x == 0 ? (p & ~7) : p; }

// Objects cost fetch time with LCDC bit 1 clear only on the colour model
// (compatibility mode too); the monochrome model then fetches none.
inline bool sprite_fetches_cost(uint8_t lcdc, PPUPictureMode mode) {
    return (lcdc & 0x02) || mode != PPU_PICTURE_MONO;
}

// The fetch wait of one sprite whose fetch lands on layer column `p` (of the
// window or the background): 6 dots, plus the rest of that tile's fetch the
// first time a sprite lands on the tile.
inline uint32_t sprite_fetch_wait(int p, bool window, uint64_t* penalty_columns) {
    const uint64_t column_bit = uint64_t(1) << ((window ? 32 : 0) + ((p >> 3) & 31));
    uint32_t wait = 6;
    if (!(*penalty_columns & column_bit)) {
        int extra = 5 - (p & 7);
        if (extra > 0) wait += static_cast<uint32_t>(extra);
        *penalty_columns |= column_bit;
    }
    return wait;
}

// Charges the fetch wait of the sprites that begin at this column. Returns
// false when nothing is charged (the pixel is then produced).
bool try_charge_sprites(PPUState* ppu, PPUPictureMode mode) {
    uint32_t sum = 0;
    bool fetch_costs = sprite_fetches_cost(ppu->lcdc, mode);
    for (int n = 0; n < ppu->sprite_count && n < 40; ++n) {
        uint64_t bit = uint64_t(1) << n;
        if (ppu->sprites_fetched & bit) continue;
        int sx = ppu->sprite_x[n] - 8;
        if (sx > 159) continue;
        if ((sx > 0 ? sx : 0) != ppu->pixel_x) continue;
        ppu->sprites_fetched |= bit;
        if (!fetch_costs) continue;
        const int p = ppu->window_active ? ppu->window_x : (sx + ppu_layer_scx(ppu)) & 0xFF;
        sum += sprite_fetch_wait(sprite_wait_column(p, ppu->sprite_x[n]), ppu->window_active, &ppu->penalty_columns);
    }
    if (sum == 0) return false;
    ppu->stall = static_cast<uint8_t>(sum - 1);  // this dot is the first
    return true;
}

// The next column at which a found sprite's fetch is still to come; 256 when
// none (kept per call: nothing changes the sprite list inside a call).
int next_sprite_column(const PPUState* ppu) {
    int next = 256;
    for (int n = 0; n < ppu->sprite_count && n < 40; ++n) {
        if (ppu->sprites_fetched & (uint64_t(1) << n)) continue;
        int sx = ppu->sprite_x[n] - 8;
        if (sx > 159) continue;
        int start = sx > 0 ? sx : 0;
        if (start >= ppu->pixel_x && start < next) next = start;
    }
    return next;
}

// The other line renderers see each finished line.
inline void hand_over_line(PPUState* ppu, GBContext* ctx) {
    if (ppu->ws_enabled && ppu->ws_buffer && ppu->ly <= 143)
        ppu_render_widescreen_scanline_fast(ppu, ctx, ppu->ws_buffer + ppu->ly * PPU_WIDESCREEN_WIDTH,
                                            ppu_native_get_mode() != 0);
    ppu_native_end_line(ppu, ctx);
}

void end_transfer(PPUState* ppu, GBContext* ctx) {
    hand_over_line(ppu, ctx);
    ppu->transfer_length = static_cast<uint16_t>(ppu->dot);
    // The first line after LCD on is 4 dots shorter.
    uint32_t line_rest = ppu->startup_phase == 2 ? 373 : 376;
    ppu->hblank_length = static_cast<uint16_t>(ppu->dot >= line_rest ? 0 : line_rest - ppu->dot);
    if (ppu->startup_phase == 2) ppu->startup_phase = 3;
    if (ppu->window_used) ppu->window_line++;
    if (trace_open(ctx)) {
        if (ppu->ly == 0) gbrt_log_oam_snapshot(ctx, "scanline-0");
        gbrt_log_ppu_scanline(ctx, ppu->ly, static_cast<int>(ppu->mode), ppu->lcdc, ppu->stat, ppu->scx, ppu->scy,
                              ppu->wx, ppu->wy, ppu->bgp, ppu->obp0, ppu->obp1, ppu->window_line,
                              ppu->window_triggered);
    }
    ppu->mode = 0;
    ppu->irq_mode = 0;
    ppu->dot = 0;
    // Without sprites STAT keeps showing mode 3 for one more dot.
    if (ppu->sprite_count > 0) ppu->stat_mode = 0;
    show_stat(ppu, ctx, ppu->stat_mode);
    stat_check(ppu, ctx, "draw->hblank");
    if (ctx) gbrt_hdma_hblank(ctx);
}

// The pixels a transfer produced within one ppu_tick call, drawn at once when
// the call leaves the transfer: nothing they read can change inside a call.
struct PendingPixels {
    PPULayerPiece pieces[2];
    int count = 0;

    void begin(const PPUState* ppu) {
        pieces[0] = PPULayerPiece{ppu->pixel_x, ppu->pixel_x, ppu->window_active != 0, ppu->window_x};
        count = 1;
    }
    // The window starts at the current column; a piece with no pixels yet
    // becomes the window's, so that a line that is all window is one piece.
    void window_starts(const PPUState* ppu) {
        if (pieces[count - 1].from != ppu->pixel_x) {
            pieces[count - 1].to = ppu->pixel_x;
            ++count;
        }
        pieces[count - 1] = PPULayerPiece{ppu->pixel_x, ppu->pixel_x, true, ppu->window_x};
    }
    void draw(PPUState* ppu, GBContext* ctx, PPUPictureMode mode) {
        pieces[count - 1].to = ppu->pixel_x;
        ppu_render_segment(ppu, ctx, mode, pieces, count);
        begin(ppu);
    }
};

// What the rest of a transfer comes to, worked out in one pass: the dots it
// takes, the sprites fetched and the tile columns whose fetch their waits took.
struct TransferPlan {
    uint32_t rest;
    uint64_t fetched, penalty;
    bool window_starts;
};

// The last plan made for a transfer with no column, sprite fetch or stall
// behind it, and what it was made from: the sprite list's columns, LCDC, SCX,
// WX, whether the window has met its line and the picture mode. Such a
// plan's dots are the fetch wait left plus `rest`. Lines after one another
// mostly have the same sprites, and the same plan.
struct PlanMemo {
    uint64_t head = ~uint64_t(0);  // sprite count (never 0xFF), LCDC, SCX, WX, window match, mode
    uint8_t sprite_x[40];
    uint32_t rest;
    uint64_t fetched, penalty;
    bool window_starts;
};

constinit thread_local PlanMemo t_plan{};

// The plan of finish_transfer_at_once below; false when `budget` falls short
// (the dots only grow as the pass goes on, so it may stop there).
bool plan_transfer(const PPUState* ppu, uint32_t budget, PPUPictureMode mode, TransferPlan* plan) {
    const int x0 = ppu->pixel_x;
    uint32_t rest = ppu->fetch_delay + ppu->stall + static_cast<uint32_t>(PPU_SCREEN_WIDTH - x0);
    if (rest > budget) return false;
    // Sprites still to be fetched, keyed column * 64 + list index, sorted.
    uint16_t keys[40];
    int count = 0;
    const int listed = ppu->sprite_count < 40 ? ppu->sprite_count : 40;
    for (int n = 0; n < listed; ++n) {
        if (ppu->sprites_fetched & (uint64_t(1) << n)) continue;
        const int sx = ppu->sprite_x[n] - 8;
        if (sx > 159) continue;
        const int start = sx > 0 ? sx : 0;
        if (start < x0) continue;
        uint16_t key = static_cast<uint16_t>(start << 6 | n);
        int at = count++;
        for (; at > 0 && keys[at - 1] > key; --at) keys[at] = keys[at - 1];
        keys[at] = key;
    }
    const bool window_starts = window_enabled_on_line(ppu, mode) && window_start_column(ppu) >= x0;
    const int window_column = window_starts ? window_start_column(ppu) : 256;
    const uint8_t window_origin = static_cast<uint8_t>(ppu->wx <= 6 ? 7 - ppu->wx : 0);
    const uint8_t scx = ppu_layer_scx(ppu);
    if (window_starts) rest += 1u + ((ppu->wx == 0 && (scx & 7)) ? 4u : 5u);
    if (rest > budget) return false;
    uint64_t fetched = ppu->sprites_fetched, penalty = ppu->penalty_columns;
    const bool fetch_costs = sprite_fetches_cost(ppu->lcdc, mode);
    for (int i = 0; i < count;) {
        const int column = keys[i] >> 6;
        uint32_t sum = 0;
        for (; i < count && (keys[i] >> 6) == column; ++i) {
            const int n = keys[i] & 63;
            fetched |= uint64_t(1) << n;
            if (!fetch_costs) continue;
            const bool window = column >= window_column || ppu->window_active;
            int p;
            if (window) {
                // The window's column here, from where it started or stood.
                p = column >= window_column ? static_cast<uint8_t>(window_origin + (column - window_column))
                                            : static_cast<uint8_t>(ppu->window_x + (column - x0));
            } else {
                p = (ppu->sprite_x[n] - 8 + scx) & 0xFF;
            }
            sum += sprite_fetch_wait(sprite_wait_column(p, ppu->sprite_x[n]), window, &penalty);
        }
        // The charging dot, then the stall it sets.
        if (sum != 0) rest += 1u + static_cast<uint8_t>(sum - 1);
        if (rest > budget) return false;
    }
    *plan = TransferPlan{rest, fetched, penalty, window_starts};
    return true;
}

// Whether the first `count` (at most 40) bytes of `a` and `b` are the same.
inline bool same_columns(const uint8_t* a, const uint8_t* b, int count) {
    if constexpr (std::endian::native != std::endian::little) return std::memcmp(a, b, static_cast<size_t>(count)) == 0;
    for (int i = 0; i < count; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        const int n = count - i;
        const uint64_t mask = n >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * n)) - 1;
        if ((x ^ y) & mask) return false;
    }
    return true;
}

// The plan for the rest of the transfer (pixel_x below 160), from the
// memo when it holds this one's and kept there when it may; false when
// `budget` falls short.
__attribute__((always_inline)) inline bool find_plan(const PPUState* ppu, uint32_t budget, PPUPictureMode mode,
                                                     TransferPlan* plan) {
    // Each dot left pays a wait or a column at least.
    const uint32_t least = ppu->fetch_delay + ppu->stall + static_cast<uint32_t>(PPU_SCREEN_WIDTH - ppu->pixel_x);
    if (least > budget) return false;
    if (ppu->sprite_count == 0 && !(window_enabled_on_line(ppu, mode) && window_start_column(ppu) >= ppu->pixel_x)) {
        // No sprite to fetch and no window start: plan_transfer's plan is that least.
        *plan = TransferPlan{least, ppu->sprites_fetched, ppu->penalty_columns, false};
        return true;
    }
    if (ppu->pixel_x != 0 || ppu->stall != 0 || ppu->window_active || ppu->sprites_fetched != 0 ||
        ppu->penalty_columns != 0)
        return plan_transfer(ppu, budget, mode, plan);
    const int listed = ppu->sprite_count < 40 ? ppu->sprite_count : 40;
    const uint64_t head = static_cast<uint64_t>(listed) | uint64_t(ppu->lcdc) << 8 | uint64_t(ppu_layer_scx(ppu)) << 16 |
                          uint64_t(ppu->wx) << 24 | uint64_t(ppu->wy_matched) << 32 | uint64_t(mode) << 40;
    PlanMemo& memo = t_plan;
    if (memo.head == head && same_columns(memo.sprite_x, ppu->sprite_x, listed)) {
        *plan = TransferPlan{memo.rest + ppu->fetch_delay, memo.fetched, memo.penalty, memo.window_starts};
        return plan->rest <= budget;
    }
    if (!plan_transfer(ppu, budget, mode, plan)) return false;
    memo.head = head;
    std::memcpy(memo.sprite_x, ppu->sprite_x, static_cast<size_t>(listed));
    memo.rest = plan->rest - ppu->fetch_delay;
    memo.fetched = plan->fetched;
    memo.penalty = plan->penalty;
    memo.window_starts = plan->window_starts;
    return true;
}

// Takes the transfer to its last column by `plan`, its pixels drawn. STAT
// and the transfer's end are the caller's.
inline void run_plan(PPUState* ppu, GBContext* ctx, PPUPictureMode mode, bool draws, const TransferPlan& plan) {
    const int x0 = ppu->pixel_x;
    PendingPixels pending;
    pending.begin(ppu);
    if (plan.window_starts) {
        const int window_column = window_start_column(ppu);
        const uint8_t window_origin = static_cast<uint8_t>(ppu->wx <= 6 ? 7 - ppu->wx : 0);
        ppu->pixel_x = static_cast<uint16_t>(window_column);
        ppu->window_triggered = 1;
        ppu->window_active = 1;
        ppu->window_used = 1;
        ppu->window_x = window_origin;
        pending.window_starts(ppu);
        ppu->window_x = static_cast<uint8_t>(window_origin + (PPU_SCREEN_WIDTH - window_column));
    } else if (ppu->window_active) {
        ppu->window_x = static_cast<uint8_t>(ppu->window_x + (PPU_SCREEN_WIDTH - x0));
    }
    ppu->dot += plan.rest;
    ppu->fetch_delay = 0;
    ppu->stall = 0;
    ppu->pixel_x = PPU_SCREEN_WIDTH;
    ppu->sprites_fetched = plan.fetched;
    ppu->penalty_columns = plan.penalty;
    if (draws) pending.draw(ppu, ctx, mode);
}

// The rest of the transfer in one pass when `budget` covers it, nothing is
// traced and the per-dot reference is not asked for: the dots it takes are
// its waits, one per column left, the window start's dot and stall, and at
// each sprite column the fetch waits try_charge_sprites would charge there
// (columns in order, OAM order within a column). The pixels are drawn as the
// pending pieces of run_transfer would be, then the transfer ends. Returns
// the dots used, or 0 (nothing changed) when the budget falls short.
uint32_t finish_transfer_at_once(PPUState* ppu, GBContext* ctx, uint32_t budget, PPUPictureMode mode, bool draws) {
    if (ppu->pixel_x >= PPU_SCREEN_WIDTH) return 0;
    TransferPlan plan;
    if (!find_plan(ppu, budget, mode, &plan)) return 0;
    if (ppu->stat_mode != 3 && ppu->dot + plan.rest < 3) return 0;
    if (ppu->stat_mode != 3) {
        ppu->stat_mode = 3;
        show_stat(ppu, ctx, 3);
    }
    run_plan(ppu, ctx, mode, draws, plan);
    end_transfer(ppu, ctx);
    return plan.rest;
}

// `dots` dots of the transfer, the fetch wait and then the stall taking what
// they have left of them (any more are columns the caller produced); STAT
// shows mode 3 from dot 3.
inline void pass_transfer_dots(PPUState* ppu, GBContext* ctx, uint32_t dots) {
    const uint32_t fetch = dots < ppu->fetch_delay ? dots : ppu->fetch_delay;
    const uint32_t stall = dots - fetch < ppu->stall ? dots - fetch : ppu->stall;
    ppu->fetch_delay = static_cast<uint8_t>(ppu->fetch_delay - fetch);
    ppu->stall = static_cast<uint8_t>(ppu->stall - stall);
    ppu->dot += dots;
    if (ppu->stat_mode != 3 && ppu->dot >= 3) {
        ppu->stat_mode = 3;
        show_stat(ppu, ctx, 3);
    }
}

// Advances the transfer by at most `budget` dots; returns the dots used.
// `per_dot` is the exact reference: every dot stepped and every pixel drawn
// on its own dot. Otherwise layer pixels pass in runs that stop only where the
// timing needs a single dot (a wait begins, the window may start, a sprite
// fetch, the last column) and are drawn together at the end of the call.
// With `whole_rest`, once no sprite fetch is left and the window cannot start,
// the budget passes in one step: to the end of the transfer, or inside it.
// `at_once`: finish_transfer_at_once is worth a try (it may be known to fall short).
template <bool per_dot>
uint32_t run_transfer(PPUState* ppu, GBContext* ctx, uint32_t budget, bool whole_rest, bool at_once) {
    PPUPictureMode mode = ppu_picture_mode(ctx);
    bool draws = ppu_native_get_mode() != 1;
    bool runs = !per_dot && !trace_open(ctx);
    if (!per_dot && runs && budget <= static_cast<uint32_t>(ppu->fetch_delay) + ppu->stall) {
        // The budget ends inside the waits before the next column: each dot
        // takes one, the fetch's first, and STAT shows mode 3 from dot 3.
        // No column is produced, so there is nothing to draw.
        pass_transfer_dots(ppu, ctx, budget);
        return budget;
    }
    if (!per_dot && whole_rest && at_once && runs) {
        if (uint32_t used = finish_transfer_at_once(ppu, ctx, budget, mode, draws)) return used;
    }
    PPUTileCache tiles;
    PendingPixels pending;
    if (!per_dot) pending.begin(ppu);
    int next_sprite = next_sprite_column(ppu);
    uint32_t used = 0;
    while (used < budget && ppu->mode == 3) {
        uint32_t left = budget - used;
        if (!per_dot && whole_rest && runs && next_sprite == 256 && ppu->pixel_x < PPU_SCREEN_WIDTH &&
            !(window_enabled_on_line(ppu, mode) && window_start_column(ppu) >= ppu->pixel_x)) {
            // Each dot left pays a fetch wait, a stall or one column.
            uint32_t columns = PPU_SCREEN_WIDTH - ppu->pixel_x;
            uint32_t rest = ppu->fetch_delay + ppu->stall + columns;
            if (left >= rest && (ppu->stat_mode == 3 || ppu->dot + rest >= 3)) {
                if (ppu->stat_mode != 3) {
                    ppu->stat_mode = 3;
                    show_stat(ppu, ctx, 3);
                }
                ppu->dot += rest;
                used += rest;
                ppu->fetch_delay = 0;
                ppu->stall = 0;
                ppu->pixel_x = PPU_SCREEN_WIDTH;
                if (ppu->window_active) ppu->window_x = static_cast<uint8_t>(ppu->window_x + columns);
                if (draws) pending.draw(ppu, ctx, mode);
                end_transfer(ppu, ctx);
                break;
            }
            if (ppu->stat_mode == 3 && left < rest) {
                // The budget ends inside the transfer: waits first, then columns.
                uint32_t k = left;
                uint32_t wait = k < ppu->fetch_delay ? k : ppu->fetch_delay;
                ppu->fetch_delay = static_cast<uint8_t>(ppu->fetch_delay - wait);
                k -= wait;
                wait = k < ppu->stall ? k : ppu->stall;
                ppu->stall = static_cast<uint8_t>(ppu->stall - wait);
                k -= wait;
                ppu->pixel_x = static_cast<uint16_t>(ppu->pixel_x + k);
                if (ppu->window_active) ppu->window_x = static_cast<uint8_t>(ppu->window_x + k);
                ppu->dot += left;
                used += left;
                break;
            }
        }
        if (!per_dot && ppu->stat_mode == 3) {
            // Waits cost whole dots with nothing else happening in them.
            if (ppu->fetch_delay) {
                uint32_t k = left < ppu->fetch_delay ? left : ppu->fetch_delay;
                ppu->dot += k;
                ppu->fetch_delay = static_cast<uint8_t>(ppu->fetch_delay - k);
                used += k;
                continue;
            }
            if (ppu->stall) {
                uint32_t k = left < ppu->stall ? left : ppu->stall;
                ppu->dot += k;
                ppu->stall = static_cast<uint8_t>(ppu->stall - k);
                used += k;
                continue;
            }
            if (runs && left >= 2 && ppu->pixel_x < 159) {
                int x = ppu->pixel_x;
                int n = 159 - x;
                if (static_cast<uint32_t>(n) > left) n = static_cast<int>(left);
                if (window_enabled_on_line(ppu, mode)) {
                    int start = window_start_column(ppu);
                    if (start >= x && start - x < n) n = start - x;
                }
                if (next_sprite - x < n) n = next_sprite - x;
                if (n >= 2) {
                    ppu->dot += static_cast<uint32_t>(n);
                    ppu->pixel_x = static_cast<uint16_t>(x + n);
                    if (ppu->window_active) ppu->window_x = static_cast<uint8_t>(ppu->window_x + n);
                    used += static_cast<uint32_t>(n);
                    continue;
                }
            }
        }

        // One dot.
        ppu->dot++;
        used++;
        if (ppu->stat_mode != 3 && ppu->dot >= 3) {
            ppu->stat_mode = 3;
            show_stat(ppu, ctx, 3);
        }
        if (ppu->fetch_delay) {
            ppu->fetch_delay--;
            continue;
        }
        if (ppu->stall) {
            ppu->stall--;
            continue;
        }
        if (try_start_window(ppu, mode)) {
            if (!per_dot) pending.window_starts(ppu);
            continue;
        }
        if (ppu->pixel_x == next_sprite) {
            bool charged = try_charge_sprites(ppu, mode);
            next_sprite = next_sprite_column(ppu);
            if (charged) continue;
        }
        if (per_dot && draws) ppu_render_pixel(ppu, ctx, mode, &tiles);
        ppu->pixel_x++;
        if (ppu->window_active) ppu->window_x++;
        if (ppu->pixel_x >= PPU_SCREEN_WIDTH) {
            if (!per_dot && draws) pending.draw(ppu, ctx, mode);
            end_transfer(ppu, ctx);
        }
    }
    if (!per_dot && draws && ppu->mode == 3) pending.draw(ppu, ctx, mode);
    return used;
}

void reset_line_state_for_lcd_switch(PPUState* ppu) {
    ppu->mode = 0;
    ppu->stat_mode = 0;
    ppu->irq_mode = 0;
    ppu->startup_phase = 0;
    ppu->dot = 0;
    ppu->transfer_length = 172;
    ppu->hblank_length = 204;
    ppu->ly = ppu->line = 0;
    clear_window_state(ppu);
    ppu->frame_ready = 0;
}

} // namespace

// ---- Public interface ------------------------------------------------------

void ppu_init(PPUState* ppu) {
    if (!ppu) return;
    std::memset(ppu, 0, sizeof(*ppu));
    ppu->native_flag = 1;
    ppu->ws_fade_enabled = 1;
    ppu->ws_fade_amount = 0.65f;
    ppu_reset(ppu, nullptr);
}

void ppu_reset(PPUState* ppu, GBContext* ctx) {
    if (!ppu) return;
    ppu_widescreen_forget(ctx);
    PPUPictureMode mode = ppu_picture_mode(ctx);
    bool colour = mode == PPU_PICTURE_COLOUR;

    std::memset(ppu->color_plane, 0, sizeof(ppu->color_plane));
    for (int i = 0; i < PPU_SCREEN_WIDTH * PPU_SCREEN_HEIGHT; ++i) {
        ppu->frame_rgb555[i] = colour ? 0x7FFF : 0x67DC;
        ppu->frame_argb[i] = colour ? 0xFFFFFFFFu : 0xFFE0F8D0u;
    }
    std::memset(ppu->reserved_b, 0, sizeof(ppu->reserved_b));

    ppu->lcdc = 0x91;
    ppu->stat = 0x81;
    ppu->scy = ppu->scx = 0;
    ppu->ly = ppu->line = 145;
    if (ctx && ctx->config.model != 1) {
        // The original model's boot program hands over early in line 153,
        // after LY already reads 0: LY = LYC shows in STAT.
        ppu->line = 153;
        ppu->ly = 0;
        ppu->stat = 0x85;
    }
    ppu->lyc = 0;
    ppu->dma = mode == PPU_PICTURE_MONO ? 0xFF : 0x00;
    ppu->bgp = 0xFC;
    ppu->obp0 = ppu->obp1 = 0xFF;
    ppu->wy = ppu->wx = 0;
    ppu->bcps = ppu->ocps = 0xC0;
    ppu->opri = colour ? 0 : 1;
    const uint8_t snapshot[8] = {0x91, 0x00, 0x00, 0xFC, 0xFF, 0xFF, 0x00, 0x00};
    std::memcpy(ppu->line_snapshot, snapshot, 8);

    ppu->stat_line = 0;
    ppu->mode = 1;
    ppu->stat_mode = 1;
    ppu->irq_mode = 1;
    ppu->vblank_oam_pending = 0;
    ppu->startup_phase = 0;
    ppu->dot = 4;
    ppu->transfer_length = 172;
    ppu->hblank_length = 204;
    ppu->pixel_x = 0;
    ppu->fetch_delay = 0;
    ppu->stall = 0;
    ppu->sprite_count = 0;
    ppu->sprite_height = 8;
    ppu->sprites_fetched = 0;
    ppu->penalty_columns = 0;
    clear_window_state(ppu);
    ppu->window_x = 0;
    ppu->frame_ready = 0;

    std::memset(ppu->bg_palette_ram, 0, sizeof(ppu->bg_palette_ram));
    std::memset(ppu->obj_palette_ram, 0, sizeof(ppu->obj_palette_ram));
    if (colour) {
        for (int i = 0; i < 64; i += 2) {
            ppu->bg_palette_ram[i] = ppu->obj_palette_ram[i] = 0xFF;
            ppu->bg_palette_ram[i + 1] = ppu->obj_palette_ram[i + 1] = 0x7F;
        }
    } else if (mode == PPU_PICTURE_COMPAT) {
        ppu_select_compat_palettes(ppu, ctx);
    }

    if (ctx) ctx->ppu_horizon = ctx->lcd_read_room = ctx->lcd_wait_room = 0;
    ppu_invalidate_line_cache(ctx);
    if (uint8_t* io = io_of(ctx)) {
        io[0x40] = 0x91;
        for (uint16_t a = 0xFF41; a <= 0xFF4B; ++a) io[a - 0xFF00] = static_cast<uint8_t>(ppu_read_register(ppu, a));
        io[0x41] = ppu->stat;
        io[0x68] = static_cast<uint8_t>(ppu->bcps | 0x40);
        io[0x6A] = static_cast<uint8_t>(ppu->ocps | 0x40);
        io[0x6C] = static_cast<uint8_t>(ppu->opri | 0xFE);
    }
}

namespace {

constexpr uint32_t kNoPhase = 0xFFFFFFFFu;

// Runs the waiting mode the controller is in to its end when `dots` cover it:
// the OAM scan up to the transfer start, an HBlank up to the next line, a
// VBlank line. The events are those next_event would find one after another,
// in the same order and at the same dots, only without looking for each.
// Returns the dots used, or kNoPhase (nothing done) when `dots` fall short.
__attribute__((always_inline)) inline uint32_t run_whole_phase(PPUState* ppu, GBContext* ctx, uint32_t dots, bool model1) {
    const uint32_t start = ppu->dot;
    switch (ppu->mode) {
    case 2: {
        uint32_t end = start > 80 ? start : 80;
        if (dots < end - start) return kNoPhase;
        if (ppu->stat_mode == 0 && start <= 4) {
            if (ppu->irq_mode != 2 && start <= 3) {
                ppu->dot = 3;
                run_event(ppu, ctx, EV_OAM_EARLY_IRQ);
            }
            ppu->dot = 4;
            run_event(ppu, ctx, EV_OAM_SHOW_MODE2);
        }
        ppu->dot = end;
        run_event(ppu, ctx, EV_BEGIN_TRANSFER);
        return end - start;
    }
    case 0: {
        if (ppu->startup_phase != 0) return kNoPhase;
        const int hb = ppu->hblank_length;
        const int line = ppu->line;
        const bool show = ppu->stat_mode == 3 && start == 0;
        int d = show ? 1 : static_cast<int>(start);
        const bool cgb_early = line == 143 && model1 && hb > 3 && ppu->irq_mode != 2 && d <= hb - 4;
        if (cgb_early) d = hb - 4;
        const bool early = !cgb_early && line <= 142 && hb > 0 && ppu->irq_mode != 2 && d <= hb - 1;
        if (early) d = hb - 1;
        const uint32_t end = static_cast<uint32_t>(d > hb ? d : hb);
        if (dots < end - start) return kNoPhase;
        if (show) {
            ppu->dot = 1;
            run_event(ppu, ctx, EV_HBLANK_SHOW_MODE0);
        }
        if (cgb_early) {
            ppu->dot = static_cast<uint32_t>(hb - 4);
            run_event(ppu, ctx, EV_HBLANK_CGB_EARLY);
        }
        if (early) {
            ppu->dot = static_cast<uint32_t>(hb - 1);
            run_event(ppu, ctx, EV_HBLANK_EARLY);
        }
        ppu->dot = end;
        run_event(ppu, ctx, EV_HBLANK_END);
        return end - start;
    }
    case 1: {
        const bool ly0 = ppu->line == 153 && ppu->ly != 0 && start <= 4;
        const uint32_t end = start > kLineDots ? start : kLineDots;
        if (dots < end - start) return kNoPhase;
        if (ly0) {
            ppu->dot = 4;
            run_event(ppu, ctx, EV_LY153_DOT4);
        }
        ppu->dot = end;
        run_event(ppu, ctx, EV_VBLANK_LINE_END);
        return end - start;
    }
    default: return kNoPhase;
    }
}

// The HBlank of lines 0-142 from any dot before its last to the next line's
// start, with nothing traced: STAT shows mode 0 from dot 1 (`show`) with a
// fresh coincidence bit; from the last dot LY shows the next line, the bit may
// only stay set and the OAM source is on; the line change after it keeps all
// of that. The events of run_whole_phase in closed form.
inline void finish_hblank(PPUState* ppu, GBContext* ctx, bool show) {
    uint8_t stat = ppu->stat;
    if (show) stat = static_cast<uint8_t>((stat & 0xF8) | (ppu->ly == ppu->lyc ? 0x04 : 0));
    const uint8_t next = static_cast<uint8_t>(ppu->line + 1);
    if (next != ppu->lyc) stat &= 0xFB;
    stat &= 0xFC;
    const uint8_t level = (stat & 0x20) || ((stat & 0x04) && (stat & 0x40)) ? 1 : 0;
    if (level && ppu->stat_line != 1) ctx->io[0x0F] |= 0x02;
    ppu->stat_line = level;
    ppu->stat = stat;
    ppu->ly = ppu->line = next;
    ppu->mode = 2;
    ppu->stat_mode = 0;
    ppu->irq_mode = 2;
    ppu->dot = 0;
    mirror_stat_ly(ppu, ctx);
}

// finish_hblank where the controller's HBlank allows it and `dots` cover it.
// Returns the dots used, or kNoPhase (nothing done).
inline uint32_t run_hblank_to_next_line(PPUState* ppu, GBContext* ctx, uint32_t dots) {
    const uint32_t hb = ppu->hblank_length, start = ppu->dot;
    const bool show = ppu->stat_mode == 3 && start == 0;
    if (ppu->line > 142 || ppu->startup_phase != 0 || ppu->irq_mode == 2 || hb < 2 || start >= hb ||
        (show ? 1 : start) > hb - 1 || dots < hb - start)
        return kNoPhase;
    finish_hblank(ppu, ctx, show);
    return hb - start;
}

// VBlank lines from a line 144-152 to the next line's start, as many as
// `dots` cover up to line 153's start, nothing traced: the events of
// run_whole_phase in closed form. Each line start shows STAT mode 1 with a
// fresh coincidence bit and checks the STAT line, where only the VBlank and
// coincidence sources can be on. Returns the dots used, or kNoPhase
// (nothing done).
inline uint32_t run_vblank_lines(PPUState* ppu, GBContext* ctx, uint32_t dots) {
    const uint32_t start = ppu->dot;
    if (ppu->line < 144 || ppu->line > 152 || start > kLineDots || ppu->vblank_oam_pending || dots < kLineDots - start)
        return kNoPhase;
    uint32_t lines = 1 + (dots - (kLineDots - start)) / kLineDots;
    if (lines > 153u - ppu->line) lines = 153u - ppu->line;
    const bool vblank_source = ppu->stat & 0x10, lyc_source = ppu->stat & 0x40;
    uint8_t level = ppu->stat_line;
    for (uint32_t n = ppu->line + 1u; n <= ppu->line + lines; ++n) {
        const uint8_t now = vblank_source || (lyc_source && n == ppu->lyc) ? 1 : 0;
        if (now && level != 1) ctx->io[0x0F] |= 0x02;
        level = now;
    }
    ppu->stat_line = level;
    ppu->ly = ppu->line = static_cast<uint8_t>(ppu->line + lines);
    ppu->dot = 0;
    ppu->stat_mode = 1;
    ppu->irq_mode = 1;
    show_stat(ppu, ctx, 1);
    return (kLineDots - start) + (lines - 1) * kLineDots;
}

// A visible line from its first dot, when `dots` cover it and it has neither
// sprites nor window: OAM scan, a transfer of its fetch wait and 160 columns,
// HBlank, then the next line's start; the events of run_whole_phase and
// run_transfer in the same order. Stops after the transfer start when the line
// turns out to have sprites or a window. Returns the dots used, 0 when the
// line is not such a line.
// The lines OAM entries cover, worked out once per ppu_tick call where it
// runs several lines: nothing writes OAM or LCDC inside a call.
struct SpriteLines {
    // Filled only once known: most calls are short catch-ups that never look.
    uint64_t lines[3];
    bool known = false;
    // Bit l set where line l's entries differ from line l - 1's.
    uint64_t changes[3];

    // Until they are known every line may have sprites.
    bool none_on(int ly) const { return known && ly < 192 && !((lines[ly >> 6] >> (ly & 63)) & 1); }
};

// ppu_begin_transfer_without_sprites for the line after one whose transfer
// began within the same ppu_tick call and was drawn with neither sprites nor
// window: the registers and cartridge RAM it snapshots cannot have changed.
// `native`: the other renderer's mode is on (it cannot change inside a call).
inline void begin_transfer_after_plain_line(PPUState* ppu, GBContext* ctx, bool native) {
    // The snapshot, camera and sprite height stand as the last start took
    // them; sprite_count, stall and the window and sprite fields as that line
    // left them, which is as a start sets them.
    ppu->transfer_length = 0;
    ppu->dot = 0;
    ppu->pixel_x = 0;
    ppu->fetch_delay = static_cast<uint8_t>(12 + (ppu->scx & 7));
    ppu->fetch_latch[0] = 0;
    if (ppu->wy == ppu->ly) ppu->wy_matched = 1;
    ppu_native_begin_line(ppu, ctx);
    if (native) {
        ctx->ppu_argb_current = 0;
        ppu_note_rows_written(ctx);
    }
}

// A transfer that run_plan took to its last column ends, and its HBlank runs
// to the next line's start when `dots` cover it: end_transfer and
// run_hblank_to_next_line in closed form, for a line 0-142 after the first
// after LCD on, nothing traced. STAT is mirrored once, at the end or where
// the controller stops (or before an HBlank DMA block); nothing in between
// reads it. Returns the HBlank's dots, or kNoPhase when it is left to
// tick_through_events.
__attribute__((always_inline)) inline uint32_t end_line_at_once(PPUState* ppu, GBContext* ctx, uint32_t dots) {
    hand_over_line(ppu, ctx);
    const uint32_t end = ppu->dot;
    ppu->transfer_length = static_cast<uint16_t>(end);
    const uint32_t hb = end >= 376 ? 0 : 376 - end;
    ppu->hblank_length = static_cast<uint16_t>(hb);
    if (ppu->window_used) ppu->window_line++;
    ppu->mode = 0;
    ppu->irq_mode = 0;
    ppu->dot = 0;
    // Without sprites STAT keeps showing mode 3 for one more dot.
    if (ppu->sprite_count > 0) ppu->stat_mode = 0;
    ppu->stat = static_cast<uint8_t>((ppu->stat & 0xF8) | (ppu->stat_mode & 3) | (ppu->ly == ppu->lyc ? 0x04 : 0));
    // The HBlank source comes on.
    const uint8_t hblank_level = (ppu->stat & 0x08) || ((ppu->stat & 0x04) && (ppu->stat & 0x40)) ? 1 : 0;
    if (hblank_level && ppu->stat_line != 1) ctx->io[0x0F] |= 0x02;
    ppu->stat_line = hblank_level;
    if (ctx->hdma.hblank_mode) {
        mirror_stat_ly(ppu, ctx);
        gbrt_hdma_hblank_block(ctx);
    }
    // run_hblank_to_next_line from the HBlank's dot 0.
    if (ppu->line > 142 || hb < 2 || dots < hb) {
        mirror_stat_ly(ppu, ctx);
        return kNoPhase;
    }
    finish_hblank(ppu, ctx, ppu->stat_mode == 3);
    return hb;
}

// The STAT checks of run_plain_line's line up to its transfer start, where
// the coincidence source is the only one that can rise: the OAM source is on
// from the line's start, before the compare at dot 4 (lines 1-143), and off
// from the transfer start. Returns whether LY matches LYC.
inline bool plain_start_check(PPUState* ppu, GBContext* ctx) {
    const bool coincidence = ppu->ly == ppu->lyc;
    const uint8_t start_level = coincidence && (ppu->stat & 0x40) ? 1 : 0;
    if (start_level && ppu->stat_line != 1) ctx->io[0x0F] |= 0x02;
    ppu->stat_line = start_level;
    return coincidence;
}

// Lines that run_plain_line would take one after another, each as the line
// before it: from the start of a line 0-142 after a line of the same call
// that ran to this one's start, up to `most` lines, each covered by the same
// OAM entries as the line before and with the same window start, with
// no widescreen line to hand over nor an HBlank DMA (the caller's checks).
// Such a line's start finds the same sprite list and its transfer the same
// plan, so it ends in the state the line before left, but for LY, the window
// line and the STAT line level in between; only its pixels are its own. (The
// list stays as the sprite search of ppu_begin_later_transfer left it.)
// Returns the lines run, 0 when none is such a line.
inline uint32_t run_alike_lines(PPUState* ppu, GBContext* ctx, PPUPictureMode mode, uint32_t most, bool draws,
                                SpriteLines* sprite_lines, bool window_shown) {
    const int first = ppu->line;
    int end = first + static_cast<int>(most);
    if (end > 143) end = 143;
    // The window starts from line WY on.
    if (window_shown && !ppu->wy_matched && ppu->wy >= first && ppu->wy < end) end = ppu->wy;
    // Up to the next line whose entries differ from the line before's.
    for (int w = first >> 6; w < 3 && w * 64 < end; ++w) {
        uint64_t bits = sprite_lines->changes[w];
        if (w == first >> 6) bits &= ~uint64_t(0) << (first & 63);
        if (bits) {
            const int at = w * 64 + std::countr_zero(bits);
            if (at < end) end = at;
            break;
        }
    }
    if (end <= first) return 0;
    const uint32_t count = static_cast<uint32_t>(end - first);
    const int last = end - 1;
    if (ppu->wy >= first && ppu->wy <= last) ppu->wy_matched = 1;
    // The STAT line through each line: from dot 4 the OAM and coincidence
    // sources, at the transfer start the coincidence source alone, in the
    // HBlank the HBlank source too, from the next line's start the OAM source
    // alone (the coincidence bit, fresh at the HBlank, clears at the line
    // change, as LY cannot match LYC on two lines). So a line other than
    // LYC's rises in its HBlank or at its end when either of those sources is
    // on; LYC's line rises at its dot 4 unless the line before left the level
    // high.
    const uint8_t stat = ppu->stat;
    const bool hblank_source = stat & 0x08, oam_source = stat & 0x20;
    const bool lyc_line = (stat & 0x40) && ppu->lyc >= first && ppu->lyc <= last;
    bool request = (hblank_source || oam_source) && count > (lyc_line ? 1u : 0u);
    if (lyc_line) request |= (ppu->lyc == first ? ppu->stat_line : oam_source) != 1;
    if (request) ctx->io[0x0F] |= 0x02;
    ppu->stat_line = oam_source;
    // The pieces PendingPixels handed over for the line before.
    const bool window = ppu->window_used;
    if (draws) {
        PPULayerPiece pieces[2];
        int piece_count = 1;
        pieces[0] = PPULayerPiece{0, PPU_SCREEN_WIDTH, false, 0};
        if (window) {
            const int column = window_start_column(ppu);
            const uint8_t origin = static_cast<uint8_t>(ppu->wx <= 6 ? 7 - ppu->wx : 0);
            if (column > 0) {
                pieces[0].to = column;
                piece_count = 2;
            }
            pieces[piece_count - 1] = PPULayerPiece{column, PPU_SCREEN_WIDTH, true, origin};
        }
        ppu_render_alike_lines(ppu, ctx, mode, pieces, piece_count, first, static_cast<int>(count), window);
    }
    if (ppu_native_get_mode() != 0) {
        // The native renderer's line starts and ends for the same lines.
        ppu_native_alike_lines(ppu, ctx, first, static_cast<int>(count), window);
        ctx->ppu_argb_current = 0;
        ppu_note_rows_written(ctx);
    }
    // Each line ended as the one before it; STAT shows mode 0 with the
    // coincidence bit clear, as at every line change here.
    if (window) ppu->window_line = static_cast<uint8_t>(ppu->window_line + count);
    ppu->ly = ppu->line = static_cast<uint8_t>(end);
    mirror_stat_ly(ppu, ctx);
    return count;
}

__attribute__((always_inline)) inline uint32_t run_plain_line(PPUState* ppu, GBContext* ctx, PPUPictureMode mode, uint32_t dots, bool draws,
                               SpriteLines* sprite_lines, bool* fell_short) {
    if (ppu->mode != 2 || ppu->dot != 0 || dots < kLineDots || ppu->line > 142 || ppu->startup_phase != 0 ||
        ppu->irq_mode != 2 || ppu->vblank_oam_pending || (ppu->stat_mode != 0 && ppu->stat_mode != 2))
        return 0;
    // Each plain line ends at the next line's dot 0 in the state checked above,
    // so as long as `dots` cover whole lines they follow one another here.
    uint32_t used = 0;
    bool after_plain = false;
    uint64_t listed = ~uint64_t(0);  // no list made here yet
    // window_enabled_on_line's terms that registers alone decide.
    const bool window_shown = (ppu->lcdc & 0x20) && (mode == PPU_PICTURE_COLOUR || (ppu->lcdc & 0x01)) && ppu->wx <= 166;
    const bool native = ppu_native_get_mode() != 0;
    // The widescreen renderer takes its lines one by one.
    const bool line_runs = !gbrt_exact.line_by_line && !(ppu->ws_enabled && ppu->ws_buffer) && !ctx->hdma.hblank_mode;
    for (;;) {
        // STAT shows mode 2 from dot 4; the transfer start shows it again, with
        // the same LY, before anything reads it.
        ppu->stat_mode = 2;
        ppu->dot = 80;
        ppu->mode = 3;
        ppu->irq_mode = 3;
        if (!sprite_lines->known && dots - used >= 2 * kLineDots && ctx->oam) {
            ppu_sprite_line_maps(ctx->oam, (ppu->lcdc & 0x04) ? 16 : 8, sprite_lines->lines, sprite_lines->changes);
            sprite_lines->known = true;
        }
        const bool find_sprites = !sprite_lines->none_on(ppu->ly);
        if (after_plain && !find_sprites)
            begin_transfer_after_plain_line(ppu, ctx, native);
        else if (used != 0)
            ppu_begin_later_transfer(ppu, ctx, find_sprites, &listed);
        else if (find_sprites)
            ppu_begin_dot_transfer(ppu, ctx);
        else
            ppu_begin_transfer_without_sprites(ppu, ctx);
        if (ppu->sprite_count != 0 || (window_shown && !ppu->window_active && ppu->wy_matched) ||
            ppu->fetch_delay < 3 || ppu->stall != 0) {
            // STAT shows mode 2 with a fresh coincidence bit.
            const bool coincidence = plain_start_check(ppu, ctx);
            ppu->stat = static_cast<uint8_t>((ppu->stat & 0xF8) | 2 | (coincidence ? 0x04 : 0));
            used += 80;
            // The transfer and HBlank that tick_through_events would run next,
            // when the dots cover them; otherwise it takes over from here.
            TransferPlan plan;
            if (!find_plan(ppu, dots - used, mode, &plan)) {
                mirror_stat_ly(ppu, ctx);
                *fell_short = true;
                return used;
            }
            // finish_transfer_at_once's, with STAT worked out in closed form:
            // a transfer lasts 160 dots or more, so STAT shows mode 3 by its
            // end, with this LY's coincidence bit (show_stat above set it).
            ppu->stat_mode = 3;
            ppu->stat = static_cast<uint8_t>((ppu->stat & 0xFC) | 3);
            run_plan(ppu, ctx, mode, draws, plan);
            used += plan.rest;
            const uint32_t hb = end_line_at_once(ppu, ctx, dots - used);
            if (hb == kNoPhase) return used;
            used += hb;
            if (dots - used < kLineDots || ppu->line > 142) return used;
            // This line left window and sprite fields a start resets.
            after_plain = false;
            if (line_runs && sprite_lines->known) {
                used += kLineDots * run_alike_lines(ppu, ctx, mode, (dots - used) / kLineDots, draws, sprite_lines,
                                                    window_shown);
                if (dots - used < kLineDots || ppu->line > 142) return used;
            }
            continue;
        }
        // STAT shows mode 3 from dot 3, inside the fetch wait.
        const bool coincidence = plain_start_check(ppu, ctx);
        const uint8_t start_level = ppu->stat_line;
        const uint32_t transfer = ppu->fetch_delay + static_cast<uint32_t>(PPU_SCREEN_WIDTH);
        // STAT shows mode 3; the register mirror is left to finish_hblank
        // below, as nothing in between reads it.
        ppu->stat_mode = 3;
        ppu->stat = static_cast<uint8_t>((ppu->stat & 0xF8) | 3 | (coincidence ? 0x04 : 0));
        // The line's one piece, as PendingPixels would hand it over: the
        // start left the column, the window and its column at 0.
        static constexpr PPULayerPiece piece{0, PPU_SCREEN_WIDTH, false, 0};
        ppu->dot = transfer;
        ppu->fetch_delay = 0;
        ppu->pixel_x = PPU_SCREEN_WIDTH;
        if (draws) ppu_render_segment(ppu, ctx, mode, &piece, 1);
        // end_transfer for this line: STAT already shows mode 3 (kept for one
        // more dot) with this LY's coincidence bit; the HBlank source comes on.
        hand_over_line(ppu, ctx);
        ppu->transfer_length = static_cast<uint16_t>(transfer);
        ppu->hblank_length = static_cast<uint16_t>(376 - transfer);
        ppu->mode = 0;
        ppu->irq_mode = 0;
        ppu->dot = 0;
        const uint8_t hblank_level = (ppu->stat & 0x08) || start_level ? 1 : 0;
        if (hblank_level && ppu->stat_line != 1) ctx->io[0x0F] |= 0x02;
        ppu->stat_line = hblank_level;
        gbrt_hdma_hblank(ctx);
        // An HBlank of 197 dots or more from its dot 0, STAT still showing mode 3.
        finish_hblank(ppu, ctx, true);
        used += kLineDots;
        if (dots - used < kLineDots || ppu->line > 142) return used;
        after_plain = true;
        if (line_runs && sprite_lines->known) {
            used += kLineDots * run_alike_lines(ppu, ctx, mode, (dots - used) / kLineDots, draws, sprite_lines,
                                                window_shown);
            if (dots - used < kLineDots || ppu->line > 142) return used;
        }
    }
}

__attribute__((noinline)) void tick_through_events(PPUState* ppu, GBContext* ctx, uint32_t dots, bool model1) {
    const bool whole_phases = !gbrt_exact.event_ppu && !gbrt_exact.dot_ppu;
    const bool plain_lines = whole_phases && ctx && ctx->io && !ctx->ppu_trace_file;
    const PPUPictureMode mode = ppu_picture_mode(ctx);
    // The renderers' modes cannot change inside a call.
    const bool draws = ppu_native_get_mode() != 1;
    SpriteLines sprite_lines;
    // A one-pass transfer that fell short of `dots` would again.
    bool fell_short = false;
    while (ppu->lcdc & 0x80) {
        if (ppu->mode == 3) {
            if (dots == 0) break;
            if (plain_lines && !fell_short && ppu->startup_phase == 0 && ppu->pixel_x < PPU_SCREEN_WIDTH &&
                dots > static_cast<uint32_t>(ppu->fetch_delay) + ppu->stall) {
                // finish_transfer_at_once with the line's end in closed form.
                TransferPlan plan;
                if (find_plan(ppu, dots, mode, &plan) && (ppu->stat_mode == 3 || ppu->dot + plan.rest >= 3)) {
                    if (ppu->stat_mode != 3) {
                        ppu->stat_mode = 3;
                        show_stat(ppu, ctx, 3);
                    }
                    run_plan(ppu, ctx, mode, draws, plan);
                    dots -= plan.rest;
                    const uint32_t hb = end_line_at_once(ppu, ctx, dots);
                    if (hb != kNoPhase) dots -= hb;
                    continue;
                }
                fell_short = true;
            }
            dots -= gbrt_exact.dot_ppu ? run_transfer<true>(ppu, ctx, dots, false, false)
                                       : run_transfer<false>(ppu, ctx, dots, whole_phases, !fell_short);
            fell_short = false;
            continue;
        }
        if (ppu->mode > 3) {
            // Only a damaged block gets here; resume from an HBlank.
            ppu->mode = 0;
            ppu->dot = 0;
        }
        // A whole phase or line ends at or after the next event: when `dots`
        // fall short of that, only the dot moves.
        NextEvent next = next_event(ppu, model1);
        if (ppu->dot < next.dot && next.dot - ppu->dot > dots) {
            ppu->dot += dots;
            break;
        }
        if (plain_lines && ppu->mode == 2) {
            uint32_t used = run_plain_line(ppu, ctx, mode, dots, draws, &sprite_lines, &fell_short);
            if (used != 0) {
                dots -= used;
                continue;
            }
        }
        if (whole_phases && dots > 0) {
            uint32_t used = !plain_lines      ? kNoPhase
                            : ppu->mode == 0 ? run_hblank_to_next_line(ppu, ctx, dots)
                            : ppu->mode == 1 ? run_vblank_lines(ppu, ctx, dots)
                                             : kNoPhase;
            if (used == kNoPhase) used = run_whole_phase(ppu, ctx, dots, model1);
            if (used != kNoPhase) {
                dots -= used;
                continue;
            }
        }
        if (ppu->dot < next.dot) {
            dots -= next.dot - ppu->dot;
            ppu->dot = next.dot;
        }
        run_event(ppu, ctx, next.event);
    }
}

// A step of `dots` inside the transfer that reaches neither a column where a
// sprite is fetched or the window may start, nor the transfer's end, nothing
// traced: the dots pay the fetch wait, the stall, then columns, which are
// drawn as one piece; STAT shows mode 3 from dot 3. What run_transfer comes
// to for such a step. False (nothing done) for any other step.
inline bool step_inside_transfer(PPUState* ppu, GBContext* ctx, uint32_t dots) {
    if (ppu->pixel_x >= PPU_SCREEN_WIDTH || ppu->startup_phase != 0 || trace_open(ctx)) return false;
    const uint32_t waits = static_cast<uint32_t>(ppu->fetch_delay) + ppu->stall;
    uint32_t columns = 0;
    if (dots > waits) {
        columns = dots - waits;
        if (ppu->sprite_count != 0 || columns >= static_cast<uint32_t>(PPU_SCREEN_WIDTH - ppu->pixel_x)) return false;
        const PPUPictureMode mode = ppu_picture_mode(ctx);
        if (window_enabled_on_line(ppu, mode) && window_start_column(ppu) >= ppu->pixel_x) return false;
        const PPULayerPiece piece{ppu->pixel_x, ppu->pixel_x + static_cast<int>(columns), ppu->window_active != 0,
                                  ppu->window_x};
        ppu->pixel_x = static_cast<uint16_t>(ppu->pixel_x + columns);
        if (ppu->window_active) ppu->window_x = static_cast<uint8_t>(ppu->window_x + columns);
        if (ppu_native_get_mode() != 1) ppu_render_segment(ppu, ctx, mode, &piece, 1);
    }
    pass_transfer_dots(ppu, ctx, dots);
    return true;
}

// A catch-up from a waiting mode that reaches `next`: most are short ones
// around a program's own timing of the controller (STAT or LY polled, a
// raster split). The events one by one as tick_through_events looks for them
// without its whole-phase shortcuts, a transfer start with a step inside the
// transfer after it; runs of lines and the rest of a transfer are left to
// tick_through_events.
__attribute__((noinline)) void step_events(PPUState* ppu, GBContext* ctx, uint32_t dots, bool model1, NextEvent next) {
    for (;;) {
        if (next.event == EV_STARTUP_DRAW) break;
        if (ppu->dot < next.dot) {
            dots -= next.dot - ppu->dot;
            ppu->dot = next.dot;
        }
        run_event(ppu, ctx, next.event);
        if (ppu->mode == 3) {
            if (step_inside_transfer(ppu, ctx, dots)) return;
            break;
        }
        next = next_event(ppu, model1);
        if (ppu->dot < next.dot && next.dot - ppu->dot > dots) {
            ppu->dot += dots;
            return;
        }
    }
    tick_through_events(ppu, ctx, dots, model1);
}
} // namespace

void ppu_tick(PPUState* ppu, GBContext* ctx, uint32_t dots) {
    if (!ppu || !(ppu->lcdc & 0x80)) return;
    bool model1 = ctx && ctx->config.model == 1;
    // Most calls only wait inside a mode: no event is reached.
    if (ppu->mode < 3) {
        const NextEvent next = next_event(ppu, model1);
        if (ppu->dot + dots < next.dot) {
            ppu->dot += dots;
            return;
        }
        if (dots < kLineDots && !gbrt_exact.general_catch_up && !gbrt_exact.event_ppu && !gbrt_exact.dot_ppu) {
            step_events(ppu, ctx, dots, model1, next);
            return;
        }
    } else if (ppu->mode == 3 && !gbrt_exact.general_catch_up && !gbrt_exact.event_ppu && !gbrt_exact.dot_ppu &&
               step_inside_transfer(ppu, ctx, dots)) {
        return;
    }
    tick_through_events(ppu, ctx, dots, model1);
}

uint32_t ppu_cycles_until_next_event(const PPUState* ppu, const GBContext* ctx) {
    if (!ppu || !(ppu->lcdc & 0x80)) return 0xFFFFFFFFu;
    if (ppu->mode == 3) return 1;
    if (ppu->mode > 3) return 0;
    NextEvent next = next_event(ppu, ctx && ctx->config.model == 1);
    return next.dot > ppu->dot ? next.dot - ppu->dot : 0;
}

uint32_t ppu_dots_until_register_change(const PPUState* ppu, const GBContext* ctx) {
    if (!ppu || !(ppu->lcdc & 0x80)) return 0xFFFFFFFFu;
    if (ppu->mode == 3) {
        // STAT shows mode 3 from dot 3 on.
        if (ppu->stat_mode != 3) return ppu->dot < 3 ? 3 - ppu->dot : 1;
        // Every column still to come costs a dot, after the waits already known.
        uint32_t columns = ppu->pixel_x < PPU_SCREEN_WIDTH ? PPU_SCREEN_WIDTH - ppu->pixel_x : 1;
        return columns + ppu->fetch_delay + ppu->stall;
    }
    if (ppu->mode > 3) return 1;
    const NextEvent next = next_event(ppu, ctx && ctx->config.model == 1);
    if (next.dot <= ppu->dot) return 1;
    const uint32_t h = next.dot - ppu->dot;
    if (gbrt_exact.event_ppu) return h;
    // Once LY shows the next line the line change alters nothing outside the
    // controller: STAT shows mode 2 from the next line's dot 4. (The transfer
    // start is not such an event: it reads the camera from cartridge RAM.)
    if (next.event == EV_HBLANK_END && ppu->line <= 142 && ppu->startup_phase == 0 && ppu->irq_mode == 2 &&
        ppu->stat_mode == 0 && ppu->ly == ppu->line + 1)
        return h + 4;
    return h;
}

namespace {
// No STAT interrupt can be requested before the horizon below: every source
// off, or only the coincidence source on. That one rises only where a fresh
// LY=LYC compare is followed by a check: at dot 4 of lines 1-143, at transfer
// starts, the VBlank entry and the VBlank line starts (LY 0 from line 153's
// dot 4); a line change keeps the bit set or clears it. So within VBlank LYC
// must not name a line still to come, nor 0.
inline bool stat_quiet_to_horizon(const PPUState* ppu) {
    const uint8_t sources = ppu->stat & 0x78;
    if (sources == 0) return true;
    if (sources != 0x40) return false;
    return ppu->mode != 1 || (ppu->lyc != 0 && (ppu->lyc <= ppu->line || ppu->lyc > 153));
}

// The horizon that stops at every transfer start: each reads the camera from
// cartridge RAM, which the horizon below leaves to the RAM write itself.
uint32_t dots_to_next_transfer(const PPUState* ppu, const GBContext* ctx) {
    const bool last = ppu->line == 143;
    // With the coincidence source on, the next line's compare at dot 4 comes
    // before its transfer start when that line is LYC's.
    const bool lyc_next = (ppu->stat & 0x40) && ppu->lyc == ppu->line + 1 && ppu->lyc <= 143;
    uint32_t reach = 0;
    switch (ppu->mode) {
    case 2:
        // The next event is at dot 80 at the latest: no earlier change shows.
        if ((ppu->stat & 0x40) && ppu->lyc == ppu->line && ppu->line != 0 && ppu->dot < 4) return 4 - ppu->dot;
        if (ppu->dot < 80) return 80 - ppu->dot;
        break;
    case 3: {
        const uint32_t rest = last ? 376u : lyc_next ? 380u : 456u;
        reach = ppu->dot < rest ? rest - ppu->dot : 0;
        break;
    }
    case 0:
        // The events up to the line change, and that change itself, show no
        // sooner than the register horizon says.
        if (ppu->line <= 143 && ppu->dot < ppu->hblank_length)
            return ppu->hblank_length - ppu->dot + (last ? 0u : lyc_next ? 4u : 80u);
        break;
    case 1:
        // VBlank lines up to line 0's transfer start.
        if (ppu->line >= 144 && ppu->line <= 153 && ppu->dot < kLineDots)
            return (153u - ppu->line) * kLineDots + (kLineDots - ppu->dot) + 80;
        break;
    default: break;
    }
    const uint32_t shown = ppu_dots_until_register_change(ppu, ctx);
    return reach > shown ? reach : shown;
}

// Dots to the end of the current line, at least (a transfer and its HBlank
// last 376 dots or more); 0 where the position is not an ordinary one.
inline uint32_t dots_to_line_end(const PPUState* ppu) {
    switch (ppu->mode) {
    case 2: return ppu->line <= 143 && ppu->dot < 80 ? kLineDots - ppu->dot : 0;
    case 3: return ppu->line <= 143 && ppu->dot < 376 ? 376 - ppu->dot : 0;
    case 0: return ppu->line <= 143 && ppu->dot < ppu->hblank_length ? ppu->hblank_length - ppu->dot : 0;
    case 1: return ppu->line >= 144 && ppu->line <= 153 && ppu->dot < kLineDots ? kLineDots - ppu->dot : 0;
    default: return 0;
    }
}

// The dots to the next transfer end, or fewer. The widescreen renderer draws
// each row there from the game's RAM, of which only camera writes catch the
// controller up: a row drawn later would read the level as it is then.
uint32_t dots_to_next_transfer_end(const PPUState* ppu, const GBContext* ctx) {
    // A transfer takes a dot a column at least.
    constexpr uint32_t kShortestTransfer = PPU_SCREEN_WIDTH;
    if (ppu->startup_phase == 0) {
        switch (ppu->mode) {
        case 2:
            if (ppu->line <= 143 && ppu->dot < 80) return 80 - ppu->dot + kShortestTransfer;
            break;
        case 0:
            if (ppu->line <= 143 && ppu->dot < ppu->hblank_length) {
                const uint32_t vblank = ppu->line == 143 ? 10 * kLineDots : 0;
                return ppu->hblank_length - ppu->dot + vblank + 80 + kShortestTransfer;
            }
            break;
        case 1:
            if (ppu->line >= 144 && ppu->line <= 153 && ppu->dot < kLineDots)
                return (153u - ppu->line) * kLineDots + (kLineDots - ppu->dot) + 80 + kShortestTransfer;
            break;
        default: break;
        }
    }
    // Inside a transfer, or where the position is not an ordinary one: the
    // next change of STAT comes first.
    return ppu_dots_until_register_change(ppu, ctx);
}

// Outside a transfer this looks at no scroll X, window position or LCDC bit
// but the switch: writes of those keep the horizon (ppu_write_register).
uint32_t visible_change_horizon(const PPUState* ppu, const GBContext* ctx) {
    // With no STAT interrupt to come and no HBlank DMA, the lines change
    // nothing outside the controller but STAT and LY, which are read through a
    // catch-up, up to the VBlank entry. Transfer starts read the camera from
    // cartridge RAM; a write that changes it catches the controller up first.
    // Lines last 456 dots or more.
    if (!ppu || !(ppu->lcdc & 0x80) || !ctx || gbrt_exact.stat_horizon || gbrt_benchmark_fast_tick_enabled ||
        !stat_quiet_to_horizon(ppu) || ppu->startup_phase != 0 || ctx->hdma.hblank_mode)
        return ppu_dots_until_register_change(ppu, ctx);
    const uint32_t end = dots_to_line_end(ppu);
    if (gbrt_exact.transfer_horizon || end == 0) return dots_to_next_transfer(ppu, ctx);
    const uint32_t line = ppu->line;
    uint32_t reach;
    if (ppu->mode != 1) {
        // The VBlank entry; with the coincidence source on, line LYC's
        // compare at dot 4 (line 0: its transfer start) comes first.
        reach = end + (143 - line) * kLineDots;
        const uint32_t lyc = ppu->lyc;
        // (On lines 1-143 that compare is the last chance on the line; line
        // 0's LY matched from line 153 on, its transfer start checks again.)
        if ((ppu->stat & 0x40) && lyc <= 143) {
            if (lyc > line) reach = end + (lyc - line - 1) * kLineDots + 4;
            else if (lyc == line && ppu->mode == 2 && line != 0 && ppu->dot < 4) reach = 4 - ppu->dot;
            else if (lyc == line && ppu->mode == 2 && line == 0) reach = 80 - ppu->dot;
        }
    } else {
        // The next frame's VBlank entry, or line LYC's compare at dot 4 in
        // it (LYC names no VBlank line still to come, nor 0).
        reach = end + (153 - line) * kLineDots;
        const uint32_t lyc = ppu->lyc;
        reach += (ppu->stat & 0x40) && lyc <= 143 ? lyc * kLineDots + 4 : 144 * kLineDots;
    }
    // The register horizon never reaches past a line.
    if (reach > kLineDots) return reach;
    const uint32_t shown = ppu_dots_until_register_change(ppu, ctx);
    return reach > shown ? reach : shown;
}
} // namespace

uint32_t ppu_dots_until_visible_change(const PPUState* ppu, const GBContext* ctx) {
    const uint32_t h = visible_change_horizon(ppu, ctx);
    // While the widescreen is on, every row is drawn at its line's end.
    if (!ppu || !(ppu->ws_enabled && ppu->ws_buffer) || !(ppu->lcdc & 0x80)) return h;
    const uint32_t end = dots_to_next_transfer_end(ppu, ctx);
    return end < h ? end : h;
}

void check_stat_interrupt(PPUState* ppu, GBContext* ctx, const char* label) {
    uint8_t active = stat_sources(ppu);
    uint8_t enable = static_cast<uint8_t>((ppu->stat >> 3) & 0x0F);
    uint8_t line = (active & enable) ? 1 : 0;
    uint8_t previous = ppu->stat_line;
    uint8_t* io = io_of(ctx);
    bool tracing = trace_open(ctx);
    if (tracing)
        gbrt_log_stat_irq_check(ctx, label, ppu->ly, static_cast<int>(ppu->mode), ppu->stat,
                                static_cast<uint8_t>(active & enable), enable, active, previous, line);
    // Only a rising edge of the combined line requests the interrupt.
    if (line && previous != 1 && io) {
        uint8_t before = io[0x0F];
        io[0x0F] |= 0x02;
        if (tracing)
            gbrt_log_stat_irq_request(ctx, label, ppu->ly, static_cast<int>(ppu->mode), ppu->stat,
                                      static_cast<uint8_t>(active & enable), before, io[0x0F]);
    }
    ppu->stat_line = line;
}

int ppu_read_register(const PPUState* ppu, uint16_t addr) {
    switch (addr) {
    case 0xFF40: return ppu->lcdc;
    case 0xFF41: return ppu->stat | 0x80;
    case 0xFF42: return ppu->scy;
    case 0xFF43: return ppu->scx;
    case 0xFF44: return ppu->ly;
    case 0xFF45: return ppu->lyc;
    case 0xFF46: return ppu->dma;
    case 0xFF47: return ppu->bgp;
    case 0xFF48: return ppu->obp0;
    case 0xFF49: return ppu->obp1;
    case 0xFF4A: return ppu->wy;
    case 0xFF4B: return ppu->wx;
    case 0xFF68: return ppu->bcps | 0x40;
    case 0xFF69: return ppu->stat_mode == 3 ? 0xFF : ppu->bg_palette_ram[ppu->bcps & 0x3F];
    case 0xFF6A: return ppu->ocps | 0x40;
    case 0xFF6B: return ppu->stat_mode == 3 ? 0xFF : ppu->obj_palette_ram[ppu->ocps & 0x3F];
    default: return 0xFF;
    }
}

namespace {
// Whether a write of `value` over `old` changes bits `taken` of a register
// the fetcher reads while a transfer runs: the reads before it then keep
// what they read.
inline bool fetch_input_changes(const PPUState* ppu, uint8_t old, uint8_t value, uint8_t taken) {
    return __builtin_expect(ppu->mode == 3, 0) && ((old ^ value) & taken) && (ppu->lcdc & 0x80);
}

// Palette data port: the write is lost during pixel transfer, but an
// auto-incrementing index advances anyway.
void write_palette_port(PPUState* ppu, GBContext* ctx, uint8_t* index, uint8_t* ram, uint16_t index_addr,
                        uint8_t value) {
    uint8_t& at = ram[*index & 0x3F];
    if (ppu->mode != 3 && at != value) {
        at = value;
        ppu_note_palette_changed(ctx);
    }
    if (*index & 0x80) *index = static_cast<uint8_t>(((*index + 1) & 0x3F) | 0x80);
    if (uint8_t* io = io_of(ctx)) io[index_addr - 0xFF00] = static_cast<uint8_t>(*index | 0x40);
}
} // namespace

void ppu_write_register(PPUState* ppu, GBContext* ctx, uint16_t addr, uint8_t value) {
    // The controller's next event may move: have it looked for again. The
    // scroll Y, palettes and palette ports only colour pixels: they cannot
    // move the horizon. Nor can scroll X, the window position and LCDC but
    // its switch outside a transfer: the horizon looks at them only through
    // the transfer under way.
    const bool colours_only = addr == 0xFF42 || (addr >= 0xFF47 && addr <= 0xFF49) || (addr >= 0xFF68 && addr <= 0xFF6B);
    const bool layout_only = addr == 0xFF43 || addr == 0xFF4A || addr == 0xFF4B ||
                             (addr == 0xFF40 && !((value ^ ppu->lcdc) & 0x80));
    const bool keeps_horizon = colours_only || (layout_only && ppu->mode < 3 && !gbrt_exact.fresh_horizon);
    if (ctx && !keeps_horizon) ctx->ppu_horizon = 0;
    if (ctx) ctx->lcd_read_room = 0;
    // The value before the write only goes to the trace.
    const bool traced = gbrt_ppu_trace_frame_selected(ctx);
    const int old = traced ? ppu_read_register(ppu, addr) : 0;
    switch (addr) {
    case 0xFF40: {
        uint8_t old_lcdc = ppu->lcdc;
        if (fetch_input_changes(ppu, old_lcdc, value, 0x58)) ppu_latch_fetches(ppu, ctx);
        ppu->lcdc = value;
        // The colour model forgets that WY matched this frame when the window goes off.
        if ((old_lcdc & ~value & 0x20) && ctx && ctx->config.model == 1) ppu->wy_matched = 0;
        bool was_on = old_lcdc & 0x80, now_on = value & 0x80;
        if (ctx && was_on != now_on) ctx->lcd_wait_room = 0;
        if (was_on && !now_on) {
            reset_line_state_for_lcd_switch(ppu);
            std::memset(ppu->reserved_b, 0, sizeof(ppu->reserved_b));
            ppu->stat &= 0xFC;
            mirror_stat_ly(ppu, ctx);
            if (ctx) gbrt_note_lcd_transition(ctx, false, old_lcdc, value, ppu->ly, static_cast<int>(ppu->mode));
        } else if (!was_on && now_on) {
            reset_line_state_for_lcd_switch(ppu);
            ppu->startup_phase = 1;
            ppu->stat = static_cast<uint8_t>((ppu->stat & 0xF8) | (ppu->lyc == 0 ? 0x04 : 0));
            mirror_stat_ly(ppu, ctx);
            // The HBlank source is active right away.
            stat_check(ppu, ctx, "lcd-enable-lyc");
            if (ctx) gbrt_note_lcd_transition(ctx, true, old_lcdc, value, ppu->ly, static_cast<int>(ppu->mode));
        }
        break;
    }
    case 0xFF41:
        ppu->stat = static_cast<uint8_t>((value & 0x78) | (ppu->stat & 0x07));
        if (ppu->lcdc & 0x80) {
            show_stat(ppu, ctx, ppu->stat_mode);
            stat_check(ppu, ctx, "stat-write");
        }
        break;
    case 0xFF42:
        if (fetch_input_changes(ppu, ppu->scy, value, 0xFF)) ppu_latch_fetches(ppu, ctx);
        ppu->scy = value;
        break;
    case 0xFF43:
        if (fetch_input_changes(ppu, ppu->scx, value, 0xF8)) ppu_latch_fetches(ppu, ctx);
        ppu->scx = value;
        break;
    case 0xFF44: break;
    case 0xFF45:
        ppu->lyc = value;
        if (ppu->lcdc & 0x80) {
            show_stat(ppu, ctx, ppu->stat_mode);
            stat_check(ppu, ctx, "lyc-write");
        }
        break;
    case 0xFF46: ppu->dma = value; break;
    case 0xFF47: ppu->bgp = value; break;
    case 0xFF48: ppu->obp0 = value; break;
    case 0xFF49: ppu->obp1 = value; break;
    case 0xFF4A: ppu->wy = value; break;
    case 0xFF4B: ppu->wx = value; break;
    case 0xFF68: ppu->bcps = value & 0xBF; break;
    case 0xFF6A: ppu->ocps = value & 0xBF; break;
    case 0xFF69: write_palette_port(ppu, ctx, &ppu->bcps, ppu->bg_palette_ram, 0xFF68, value); break;
    case 0xFF6B: write_palette_port(ppu, ctx, &ppu->ocps, ppu->obj_palette_ram, 0xFF6A, value); break;
    default: return;  // FF4C-FF67 and anything else: nothing stored
    }
    bool mirrored = (addr >= 0xFF40 && addr <= 0xFF4B) || addr == 0xFF68 || addr == 0xFF6A;
    if (mirrored) {
        if (uint8_t* io = io_of(ctx)) io[addr - 0xFF00] = static_cast<uint8_t>(ppu_read_register(ppu, addr));
    }
    if (traced)
        gbrt_log_ppu_register_write(ctx, addr, static_cast<uint8_t>(old),
                                    static_cast<uint8_t>(ppu_read_register(ppu, addr)), ppu->ly,
                                    static_cast<int>(ppu->mode));
}

void ppu_invalidate_line_cache(GBContext* ctx) {
    if (!ctx) return;
    ctx->ppu_vram_epoch = 0;
    ctx->ppu_tile_data_name = 0;
    for (uint64_t& name : ctx->ppu_map_row_names) name = 0;
    ctx->ppu_palette_id = 0;
    ppu_note_rows_written(ctx);
    ctx->ppu_argb_current = 0;
    ppu_native_invalidate_all(ctx);
}

bool ppu_frame_ready(const PPUState* ppu) { return ppu && ppu->frame_ready; }

void ppu_clear_frame_ready(PPUState* ppu) {
    if (ppu) ppu->frame_ready = 0;
}

uint32_t* ppu_get_framebuffer(PPUState* ppu) { return ppu ? ppu->frame_argb : nullptr; }

uint32_t ppu_get_dmg_shade_rgb(int shade) {
    return ppu_rgb555_to_argb(dmg_palette_rgb555[shade & 3]);
}

void ppu_set_native_render_enabled(PPUState* ppu, bool on) {
    if (ppu) ppu->native_flag = on ? 1 : 0;
    ppu_native_set_mode(on ? 1 : 0);
}

bool ppu_get_native_render_enabled(const PPUState*) { return ppu_native_get_mode() != 0; }

bool ppu_validate_state(const PPUState* ppu, const char** reason) {
    const char* why = nullptr;
    if (!ppu) why = "no LCD controller block";
    else if (ppu->mode > 3) why = "LCD mode out of range";
    else if (ppu->line > 153) why = "LCD line out of range";
    else if (ppu->ly > 153) why = "LY out of range";
    else if (ppu->mode != 1 && ppu->line > 143) why = "visible-line mode on a VBlank line";
    else if (ppu->pixel_x > PPU_SCREEN_WIDTH) why = "pixel column out of range";
    else if (ppu->sprite_count > 40) why = "sprite count out of range";
    else if (ppu->sprite_height != 8 && ppu->sprite_height != 16) why = "sprite height not 8 or 16";
    // Switches kept as bytes: anything but 0 or 1 is no state the unit makes.
    else if (ppu->ws_enabled > 1) why = "widescreen switch not 0 or 1";
    else if (ppu->ws_fade_enabled > 1) why = "widescreen fade switch not 0 or 1";
    else if (ppu->frame_ready > 1) why = "frame-ready flag not 0 or 1";
    else if (ppu->native_flag > 1) why = "native renderer switch not 0 or 1";
    else if (ppu->fetch_latch[0] > 2) why = "fetch latch out of range";
    else {
        for (int n = 0; n < ppu->sprite_count; ++n) {
            if (ppu->sprite_oam_index[n] >= 40) {
                why = "sprite OAM index out of range";
                break;
            }
        }
    }
    if (reason) *reason = why;
    return why == nullptr;
}
