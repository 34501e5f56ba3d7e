// Native line renderer: each visible line drawn at once, at its transfer
// start, from the registers as they stand then and from decoded tiles;
// compare mode checks every line against the dot renderer's.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PPU_NATIVE_AVX2 1
#endif

#include "ppu/ppu_native_internal.h"
#include "runtime/gbrt_hash.h"

namespace {

int g_mode = 0;
// Goes up at every mode change; a context's state made for another epoch
// closes its frame and drops its caches when it next draws.
uint32_t g_mode_epoch = 1;
// The context that last opened a frame: the one the context-free readers
// answer for.
const GBContext* g_current = nullptr;

// Made when the program is built: a program that runs only a few seconds
// touches only the pages of the colours it shows.
struct RgbLut {
    uint32_t argb[32768];
    constexpr RgbLut() : argb{} {
        for (uint32_t c = 0; c < 32768; ++c) argb[c] = ppu_rgb555_to_argb(c);
    }
};
constexpr RgbLut k_rgb_lut;

const uint32_t* rgb_lut() { return k_rgb_lut.argb; }

// out[k] = colours[mix[k] & 31] for k < n: a layer row's pixels in the
// current colours, as a line is drawn.
void lookup_colours_plain(const uint8_t* mix, int n, const uint32_t* colours, uint32_t* out) {
    for (int k = 0; k < n; ++k) out[k] = colours[mix[k] & 31];
}

#if defined(PPU_NATIVE_AVX2)
// Each byte of the 32 colours as two 16-entry byte tables: table[h][b] is
// byte b of colours 16h..16h+15.
__attribute__((target("avx2"))) inline void colour_byte_tables(const uint32_t* colours, __m128i table[2][4]) {
    // Colours 4q..4q+3 with their bytes gathered by position: b0 x4, b1 x4, ...
    const __m128i gather = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    for (int h = 0; h < 2; ++h) {
        __m128i g[4];
        for (int i = 0; i < 4; ++i)
            g[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(colours + 16 * h + 4 * i)), gather);
        const __m128i b01a = _mm_unpacklo_epi32(g[0], g[1]), b01b = _mm_unpacklo_epi32(g[2], g[3]);
        const __m128i b23a = _mm_unpackhi_epi32(g[0], g[1]), b23b = _mm_unpackhi_epi32(g[2], g[3]);
        table[h][0] = _mm_unpacklo_epi64(b01a, b01b);
        table[h][1] = _mm_unpackhi_epi64(b01a, b01b);
        table[h][2] = _mm_unpacklo_epi64(b23a, b23b);
        table[h][3] = _mm_unpackhi_epi64(b23a, b23b);
    }
}

// Thirty-two pixels at a time: each byte looked up with a byte shuffle, then
// the four bytes interleaved into words (the shuffles and interleaves work
// within each 16-byte half, so the halves' words are put in order at the end).
__attribute__((target("avx2"))) void lookup_colours_avx2(const uint8_t* mix, int n, const uint32_t* colours,
                                                           uint32_t* out) {
    __m128i narrow[2][4];
    colour_byte_tables(colours, narrow);
    __m256i table[2][4];
    for (int h = 0; h < 2; ++h)
        for (int b = 0; b < 4; ++b) table[h][b] = _mm256_broadcastsi128_si256(narrow[h][b]);
    const __m256i low5 = _mm256_set1_epi8(31), bias = _mm256_set1_epi8(0x70),
                  top = _mm256_set1_epi8(static_cast<char>(0x80));
    int k = 0;
    for (; k + 32 <= n; k += 32) {
        const __m256i index =
            _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mix + k)), low5);
        // Indices 0-15 keep bit 7 clear in `lo` and set in `hi`; 16-31 the other way.
        const __m256i lo = _mm256_add_epi8(index, bias);
        const __m256i hi = _mm256_xor_si256(lo, top);
        __m256i plane[4];
        for (int b = 0; b < 4; ++b)
            plane[b] = _mm256_or_si256(_mm256_shuffle_epi8(table[0][b], lo), _mm256_shuffle_epi8(table[1][b], hi));
        const __m256i p01a = _mm256_unpacklo_epi8(plane[0], plane[1]), p01b = _mm256_unpackhi_epi8(plane[0], plane[1]);
        const __m256i p23a = _mm256_unpacklo_epi8(plane[2], plane[3]), p23b = _mm256_unpackhi_epi8(plane[2], plane[3]);
        // Pixels 0-3 | 16-19, 4-7 | 20-23, 8-11 | 24-27, 12-15 | 28-31.
        const __m256i w0 = _mm256_unpacklo_epi16(p01a, p23a), w1 = _mm256_unpackhi_epi16(p01a, p23a);
        const __m256i w2 = _mm256_unpacklo_epi16(p01b, p23b), w3 = _mm256_unpackhi_epi16(p01b, p23b);
        __m256i* dst = reinterpret_cast<__m256i*>(out + k);
        _mm256_storeu_si256(dst + 0, _mm256_permute2x128_si256(w0, w1, 0x20));
        _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(w2, w3, 0x20));
        _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(w0, w1, 0x31));
        _mm256_storeu_si256(dst + 3, _mm256_permute2x128_si256(w2, w3, 0x31));
    }
    lookup_colours_plain(mix + k, n - k, colours, out + k);
}

const bool g_have_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

inline void lookup_colours(const uint8_t* mix, int n, const uint32_t* colours, uint32_t* out) {
#if defined(PPU_NATIVE_AVX2)
    if (g_have_avx2 && n >= 32) return lookup_colours_avx2(mix, n, colours, out);
#endif
    lookup_colours_plain(mix, n, colours, out);
}

// Names for the context's VRAM and palette contents, taken where the
// context holds none; never one the dot renderer gives (its count starts
// at 1 and cannot reach the top bit).
std::atomic<uint64_t> g_names{0};
inline uint64_t take_name(uint64_t& name) {
    if (name == 0) name = (g_names.fetch_add(1, std::memory_order_relaxed) + 1) | (uint64_t(1) << 63);
    return name;
}

const PPUNativeLineState k_no_lines[kNativeHeight] = {};
const PPUNativeCompareStats k_no_stats = {0, 0, 0, 0, -1, 0, 0, 0};
const PPUNativeHdStats k_no_hd_stats = {0, 0, 0, -1};

inline PPUNativeContext* state(const GBContext* ctx) { return ctx ? ctx->ppu_native : nullptr; }

// Whether `n` bytes (a multiple of 4) at `a` and `b` are equal: the keys'
// short compares, inline where they are made on every line start.
inline bool same_words(const void* a, const void* b, size_t n) {
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    uint32_t differ = 0;
    for (size_t i = 0; i < n; i += 4) {
        uint32_t u, v;
        std::memcpy(&u, x + i, 4);
        std::memcpy(&v, y + i, 4);
        differ |= u ^ v;
    }
    return differ == 0;
}

void reset_compare_stats(PPUNativeCompareStats* stats) {
    *stats = PPUNativeCompareStats{};
    stats->first_difference_position = -1;
}

// The state of `ctx`, made on first use and brought up to the current mode.
PPUNativeContext* acquire(GBContext* ctx) {
    PPUNativeContext* s = ctx->ppu_native;
    if (!s) {
        // Zeroed by calloc, whose large blocks are untouched zero pages: the
        // parts a run never uses cost it nothing. Aligned for the line keys
        // (a cache line each).
        void* block = std::calloc(1, sizeof(PPUNativeContext) + alignof(PPUNativeContext));
        if (!block) return nullptr;
        const uintptr_t at = (reinterpret_cast<uintptr_t>(block) + alignof(PPUNativeContext) - 1) &
                             ~uintptr_t(alignof(PPUNativeContext) - 1);
        s = reinterpret_cast<PPUNativeContext*>(at);
        s->allocation = block;
        s->layers = static_cast<NativeLayerRow*>(std::calloc(2 * 256, sizeof(NativeLayerRow)));
        if (!s->layers) {
            std::free(block);
            return nullptr;
        }
        s->mode_epoch = g_mode_epoch;
        s->lut = rgb_lut();
        s->output_epoch = 1;
        reset_compare_stats(&s->stats);
        s->hd_stats.first_difference_position = -1;
        s->hd_cur_x = s->hd_cur_y = -1;
        s->cur_first_x = s->cur_first_y = -1;
        for (double& key : s->fade_key) key = -1.0;
        s->hd_scale = 1;
        std::memset(s->run_of, kNoRun, sizeof s->run_of);
        // Colour numbers and hashes follow the (zero) shadows from the start.
        const uint8_t zero[16] = {};
        for (uint64_t& hash : s->tile_hash) hash = gbrt_fnv1a64(zero, 16);
        ctx->ppu_native = s;
    } else if (s->mode_epoch != g_mode_epoch) {
        s->mode_epoch = g_mode_epoch;
        s->frame_open = false;
        s->cache_ready = false;
        ++s->output_epoch;
    }
    return s;
}

inline const uint8_t* vram_tile(const GBContext* ctx, int index) {
    const int bank = index >= 384 ? 1 : 0;
    return ctx->vram + bank * 0x2000 + (index - bank * 384) * 16;
}

// Byte `b`'s bits as eight bytes of 0 or 1, bit 7 in the lowest.
struct SpreadTable {
    uint64_t bytes[256];
    constexpr SpreadTable() : bytes{} {
        for (int b = 0; b < 256; ++b)
            for (int i = 0; i < 8; ++i) bytes[b] |= static_cast<uint64_t>((b >> (7 - i)) & 1) << (8 * i);
    }
};
constexpr SpreadTable k_spread_table;
constexpr const uint64_t* k_spread = k_spread_table.bytes;

void decode_tile(PPUNativeContext* s, const GBContext* ctx, int index) {
    const uint8_t* raw = vram_tile(ctx, index);
    if (std::memcmp(s->tile_shadow[index], raw, 16) != 0) {
        std::memcpy(s->tile_shadow[index], raw, 16);
        s->tile_changed_at[index] = s->group_changed_at[index >> kTileGroupShift] = ++s->tile_clock;
    }
    uint8_t* px = s->tile_px[index];
    for (int r = 0; r < 8; ++r) {
        const uint8_t lo = raw[2 * r], hi = raw[2 * r + 1];
        if constexpr (std::endian::native == std::endian::little) {
            const uint64_t row = k_spread[lo] | k_spread[hi] << 1;
            std::memcpy(px + r * 8, &row, 8);
            continue;
        }
        for (int p = 0; p < 8; ++p)
            px[r * 8 + p] = static_cast<uint8_t>(((hi >> (7 - p)) & 1) << 1 | ((lo >> (7 - p)) & 1));
    }
    s->tile_hash[index] = gbrt_fnv1a64(raw, 16);
    s->hd_for_gen[index] = s->hd_for_gen[kNativeTiles + index] = 0;
    s->tile_dirty[index] = 0;
}

// Tiles whose bytes changed without a write notification are counted and
// decoded again; VRAM then differs from what every cache took it to be.
// Dirty tiles are brought up to date too: those unchanged need no decoding
// (a tile's colour numbers and hash always follow its shadow), the others
// are decoded now rather than at their first use, so that the shadow
// follows VRAM and the next frames find it so at once. Each frame opening
// looks at a 48th of the tiles in turn (every writer notifies; this only
// catches what went behind its back, within 48 frames): reading all of VRAM
// at every frame cost a still picture more than drawing it, and even an
// eighth cost a still game more than the dot renderer's whole picture.
void recheck_tiles(PPUNativeContext* s, GBContext* ctx) {
    constexpr int kShare = kNativeTiles / kRecheckTurns;
    const int from = s->recheck_turn * kShare;
    s->recheck_turn = static_cast<uint8_t>((s->recheck_turn + 1) % kRecheckTurns);
    static_assert(kShare % 4 == 0 && 384 % kShare == 0);  // a share lies in one bank
    // Each bank's tiles lie one after another in VRAM as in the shadow: the
    // share is compared whole, then (where it differs) four tiles at a time,
    // and those one by one only where they differ.
    const uint8_t* share_vram = vram_tile(ctx, from);
    const uint8_t* share_shadow = s->tile_shadow[from];
#if defined(__SSE2__)
    __m128i differ = _mm_setzero_si128();
    for (int i = 0; i < kShare * 16; i += 16)
        differ = _mm_or_si128(differ, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(share_vram + i)),
                                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(share_shadow + i))));
    const bool share_same = _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xFFFF;
#else
    const bool share_same = std::memcmp(share_vram, share_shadow, kShare * 16) == 0;
#endif
    if (share_same) {
        std::memset(s->tile_dirty + from, 0, kShare);
        return;
    }
    uint64_t found = 0;
    for (int t = from; t < from + kShare; t += 4) {
        const uint8_t* vram = vram_tile(ctx, t);
        const uint8_t* shadow = s->tile_shadow[t];
#if defined(__SSE2__)
        __m128i same = _mm_set1_epi8(-1);
        for (int i = 0; i < 64; i += 16) {
            same = _mm_and_si128(same, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vram + i)),
                                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(shadow + i))));
        }
        const bool all_same = _mm_movemask_epi8(same) == 0xFFFF;
#else
        const bool all_same = std::memcmp(vram, shadow, 64) == 0;
#endif
        if (all_same) {
            std::memset(s->tile_dirty + t, 0, 4);
            continue;
        }
        for (int k = t; k < t + 4; ++k) {
            if (std::memcmp(vram_tile(ctx, k), s->tile_shadow[k], 16) == 0) {
                s->tile_dirty[k] = 0;
                continue;
            }
            if (!s->tile_dirty[k]) ++found;
            decode_tile(s, ctx, k);
        }
    }
    if (found) {
        s->stats.unnotified_tile_changes += found;
        ctx->ppu_vram_epoch = 0;
        ctx->ppu_tile_data_name = 0;
    }
}

__attribute__((noinline)) void open_frame(PPUNativeContext* s, GBContext* ctx, bool full) {
    s->picture_mode = static_cast<uint8_t>(ppu_picture_mode(ctx));
    s->frame_open = true;
    s->frame_full = full;
    s->cur_mismatch = 0;
    s->cur_first_x = s->cur_first_y = -1;
    s->cur_first_expected = s->cur_first_got = 0;
    ppu_native_hd_open_frame(s);
    ppu_native_scene_open_frame(ctx, ctx->ppu, full);
    recheck_tiles(s, ctx);
    g_current = ctx;
}

inline uint16_t palette_word(const uint8_t* ram, int index) {
    return static_cast<uint16_t>(ram[index * 2] | ram[index * 2 + 1] << 8);
}

// The colour tables of a line outside the colour mode: background palette,
// then object palettes.
void make_colours(const PPUNativeContext* s, const PPUState* ppu, PPUPictureMode mode, const NativeColourKey& key,
                  uint32_t bg[8][4], uint32_t obj[8][4]) {
    const uint32_t* lut = s->lut;
    const uint8_t obp[2] = {key.obp0, key.obp1};
    std::memset(bg, 0, sizeof(uint32_t) * 32);
    std::memset(obj, 0, sizeof(uint32_t) * 32);
    switch (mode) {
    case PPU_PICTURE_MONO:
        for (int c = 0; c < 4; ++c) {
            bg[0][c] = lut[dmg_palette_rgb555[(key.bgp >> (2 * c)) & 3]];
            for (int p = 0; p < 2; ++p) obj[p][c] = lut[dmg_palette_rgb555[(obp[p] >> (2 * c)) & 3]];
        }
        break;
    case PPU_PICTURE_COMPAT:
        for (int c = 0; c < 4; ++c) {
            bg[0][c] = lut[palette_word(ppu->bg_palette_ram, (key.bgp >> (2 * c)) & 3) & 0x7FFF];
            for (int p = 0; p < 2; ++p)
                obj[p][c] = lut[palette_word(ppu->obj_palette_ram, p * 4 + ((obp[p] >> (2 * c)) & 3)) & 0x7FFF];
        }
        break;
    default:  // the colour mode's follow palette memory (colours_of_palette_memory)
        break;
    }
}

// The name of colours `contents` among those met lately (`set`, `count`
// entries): the one they had, else a new one in place of the least
// recently met.
template <typename Entry>
uint32_t name_contents(PPUNativeContext* s, Entry* set, int count, const void* contents) {
    Entry* pick = &set[0];
    for (int i = 0; i < count; ++i) {
        Entry& n = set[i];
        if (n.name && std::memcmp(n.argb, contents, sizeof n.argb) == 0) {
            n.used = ++s->colour_uses;
            return n.name;
        }
        if (n.used < pick->used) pick = &n;
    }
    pick->name = ++s->colour_names;
    pick->used = ++s->colour_uses;
    std::memcpy(pick->argb, contents, sizeof pick->argb);
    return pick->name;
}

// Background palette `p`'s table changed: its name by its contents.
inline void name_background_palette(PPUNativeContext* s, int p) {
    const uint32_t name = name_contents(s, s->bg_names[p], kNativePaletteNames, s->bg_argb[p]);
    if (name != s->bg_palette[p]) ++s->bg_colours_epoch;
    s->bg_palette[p] = name;
}

// The colour mode's tables from palette memory, each palette (eight bytes)
// converted and named again only when its bytes changed: programs that
// rewrite palettes between lines change one colour at a time.
void colours_of_palette_memory(PPUNativeContext* s, const PPUState* ppu) {
    const uint32_t* lut = s->lut;
    const bool held = s->raw_colours;
    for (int p = 0; p < 8; ++p) {
        uint64_t word;
        std::memcpy(&word, ppu->bg_palette_ram + 8 * p, 8);
        if (held && word == s->bg_raw[p]) continue;
        s->bg_raw[p] = word;
        uint32_t c[4];
        for (int i = 0; i < 4; ++i) c[i] = lut[palette_word(ppu->bg_palette_ram, p * 4 + i) & 0x7FFF];
        // (Bit 15 is no colour.)
        if (s->bg_palette[p] != 0 && same_words(c, s->bg_argb[p], sizeof c)) continue;
        std::memcpy(s->bg_argb[p], c, sizeof c);
        name_background_palette(s, p);
    }
    bool obj_changed = !held || s->obj_colours == 0;
    for (int p = 0; p < 8; ++p) {
        uint64_t word;
        std::memcpy(&word, ppu->obj_palette_ram + 8 * p, 8);
        if (held && word == s->obj_raw[p]) continue;
        s->obj_raw[p] = word;
        obj_changed = true;
        for (int i = 0; i < 4; ++i) s->obj_argb[p][i] = lut[palette_word(ppu->obj_palette_ram, p * 4 + i) & 0x7FFF];
    }
    if (obj_changed) s->obj_colours = name_contents(s, s->obj_names, kNativeColourNames, s->obj_argb);
    s->raw_colours = true;
}

// The colour tables for the registers of `rec`, made again only when what
// they come from changed; each table is named by its contents.
void colours_for(PPUNativeContext* s, const PPUState* ppu, GBContext* ctx, PPUPictureMode mode,
                 const PPUNativeLineState& rec) {
    const uint64_t palette_name = mode != PPU_PICTURE_MONO ? take_name(ctx->ppu_palette_id) : 0;
    // Field by field: a key made on the stack and read back whole stalls.
    const NativeColourKey& was = s->colour_key;
    if (was.valid && was.mode == mode && was.bgp == rec.bgp && was.obp0 == rec.obp0 && was.obp1 == rec.obp1 &&
        was.palette_name == palette_name)
        return;
    NativeColourKey key{1, static_cast<uint8_t>(mode), rec.bgp, rec.obp0, rec.obp1, {}, palette_name};
    s->colour_key = key;
    if (mode == PPU_PICTURE_COLOUR) {
        colours_of_palette_memory(s, ppu);
        return;
    }
    s->raw_colours = false;
    uint32_t bg[8][4], obj[8][4];
    make_colours(s, ppu, mode, key, bg, obj);
    for (int p = 0; p < 8; ++p) {
        if (s->bg_palette[p] != 0 && same_words(bg[p], s->bg_argb[p], sizeof bg[p])) continue;
        std::memcpy(s->bg_argb[p], bg[p], sizeof bg[p]);
        name_background_palette(s, p);
    }
    if (s->obj_colours == 0 || std::memcmp(obj, s->obj_argb, sizeof obj) != 0) {
        std::memcpy(s->obj_argb, obj, sizeof obj);
        s->obj_colours = name_contents(s, s->obj_names, kNativeColourNames, s->obj_argb);
    }
}

// Line pixels as bytes: colour number in bits 0-1, palette in bits 2-4, map
// priority in bit 5.
constexpr uint8_t kMixPriority = 0x20;

// The cells whose 32 bytes at `a` and `b` differ, as bits.
inline uint32_t differing_cells(const uint8_t* a, const uint8_t* b) {
#if defined(__SSE2__)
    const __m128i lo = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const __m128i hi = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16)));
    return ~(static_cast<uint32_t>(_mm_movemask_epi8(lo)) | static_cast<uint32_t>(_mm_movemask_epi8(hi)) << 16);
#else
    uint32_t bits = 0;
    for (int i = 0; i < 32; ++i) bits |= static_cast<uint32_t>(a[i] != b[i]) << i;
    return bits;
#endif
}

// Whether a tile of the groups `groups` changed after tile clock `since`;
// their dirty tiles are decoded first.
bool groups_changed(PPUNativeContext* s, const GBContext* ctx, uint64_t groups, uint32_t since) {
    for (uint64_t pending = groups & s->dirty_groups; pending; pending &= pending - 1) {
        const int first = __builtin_ctzll(pending) << kTileGroupShift;
        for (int t = first; t < first + (1 << kTileGroupShift); ++t) {
            if (s->tile_dirty[t]) decode_tile(s, ctx, t);
        }
        s->dirty_groups &= ~(pending & (~pending + 1));
    }
    for (uint64_t m = groups; m; m &= m - 1) {
        if (s->group_changed_at[__builtin_ctzll(m)] > since) return true;
    }
    return false;
}

// Layer row `y` (0-255) of map `map` (0: 9800, 1: 9C00) in the current tiles
// and background colours: the cells whose map entry or tile changed since
// it was last drawn are drawn again (all of them the first time).
// Only the cells a line asks for (`need`, bit per cell) are drawn the first
// time: a row's other cells are drawn once a line shows them.
const NativeLayerRow& layer_row(PPUNativeContext* s, GBContext* ctx, PPUPictureMode mode, uint8_t lcdc, int map,
                                int y, uint32_t need) {
    NativeLayerRow& r = s->layers[map * 256 + y];
    uint64_t& map_name = ctx->ppu_map_row_names[map * 32 + (y >> 3)];
    const bool held = r.valid && r.output_epoch == s->output_epoch && r.tile_data_select == (lcdc & 0x10);
    if (!held) r.valid_cells = 0;
    bool drawn = false;
    const uint32_t fresh = need & ~r.valid_cells;
    if (!held || fresh || ctx->ppu_vram_epoch == 0 || r.vram_epoch != ctx->ppu_vram_epoch) {
        // Map cells can only differ where the map row's name changed, tiles
        // where the tile data's did: then the cells whose entries differ, and
        // those whose tiles changed, are looked at.
        const uint8_t* cells = ctx->vram + 0x1800 + map * 0x400 + (y >> 3) * 32;
        uint32_t new_cells = 0;  // cells drawn before whose entries changed
        bool tiles_changed = false;
        if (held) {
            if (map_name == 0 || r.map_name != map_name) {
                new_cells = differing_cells(cells, r.numbers);
                if (mode == PPU_PICTURE_COLOUR) new_cells |= differing_cells(cells + 0x2000, r.attrs);
                new_cells &= r.valid_cells;
            }
            tiles_changed = (ctx->ppu_tile_data_name == 0 || r.tile_data_name != ctx->ppu_tile_data_name) &&
                            groups_changed(s, ctx, r.tile_groups, r.drawn_at);
        }
        const int fine_y = y & 7;
        // Palettes and tile groups shown: those of the cells drawn added to
        // what the row showed (more than it shows, at worst, until drawn whole).
        uint8_t used = held ? r.palettes_used : 0;
        uint64_t groups = held ? r.tile_groups : 0;
        // The cells to draw: those drawn before whose entries or tiles
        // changed (the row's tiles are decoded: groups_changed), and those
        // asked for the first time.
        uint32_t redrawn = new_cells;
        if (tiles_changed) {
            for (uint32_t m = r.valid_cells; m; m &= m - 1) {
                const int cell = __builtin_ctz(m);
                redrawn |= static_cast<uint32_t>(s->tile_changed_at[r.tiles[cell]] > r.drawn_at) << cell;
            }
        }
        const uint32_t read = new_cells | fresh;  // cells whose map entries are read
        for (uint32_t todo = redrawn | fresh; todo; todo &= todo - 1) {
            const int cell = __builtin_ctz(todo);
            int index = r.tiles[cell];
            uint8_t attr = r.attrs[cell];
            if ((read >> cell) & 1) {
                const uint8_t number = cells[cell];
                attr = mode == PPU_PICTURE_COLOUR ? cells[cell + 0x2000] : 0;
                index = ((attr & 0x08) ? 384 : 0) + ((lcdc & 0x10) ? number : 256 + static_cast<int8_t>(number));
                r.numbers[cell] = number;
                r.tiles[cell] = static_cast<uint16_t>(index);
                r.attrs[cell] = attr;
            }
            const uint8_t* tile = ppu_native_tile(s, ctx, index);
            uint64_t pixels;
            std::memcpy(&pixels, tile + ((attr & 0x40) ? 7 - fine_y : fine_y) * 8, 8);
            // Byte k in memory is pixel k: an X flip reverses the bytes.
            if (attr & 0x20) pixels = __builtin_bswap64(pixels);
            const uint8_t tag = static_cast<uint8_t>((attr & 7) << 2 | ((attr & 0x80) ? kMixPriority : 0));
            const uint64_t mix = pixels | tag * 0x0101010101010101ull;
            std::memcpy(r.mix + cell * 8, &mix, 8);
            used = static_cast<uint8_t>(used | 1 << (attr & 7));
            groups |= uint64_t(1) << (index >> kTileGroupShift);
        }
        r.valid_cells |= fresh;
        // Cells drawn for the first time change nothing a line showed.
        drawn = !held || redrawn != 0;
        r.tile_groups = groups;
        if (!held) {
            r.valid = 1;
            r.output_epoch = s->output_epoch;
            r.tile_data_select = lcdc & 0x10;
            for (int p = 0; p < 8; ++p) r.palettes[p] = ((used >> p) & 1) ? s->bg_palette[p] : 0;
        }
        // Cells showing a palette the row did not show before were drawn in
        // its current colours.
        for (int p = 0; p < 8; ++p) {
            if (((used & ~r.palettes_used) >> p) & 1) r.palettes[p] = s->bg_palette[p];
        }
        r.palettes_used = used;
        r.drawn_at = s->tile_clock;
        r.map_name = take_name(map_name);
        r.tile_data_name = take_name(ctx->ppu_tile_data_name);
        r.vram_epoch = take_name(ctx->ppu_vram_epoch);
    }
    // The palettes it shows as drawn? (At once when no palette changed since.)
    bool colours_stand = r.colours_epoch == s->bg_colours_epoch;
    if (!colours_stand) {
        colours_stand = true;
        for (int p = 0; p < 8; ++p)
            colours_stand &= !((r.palettes_used >> p) & 1) || r.palettes[p] == s->bg_palette[p];
    }
    r.colours_epoch = s->bg_colours_epoch;
    if (!colours_stand) {
        // The row's pixels come out in other colours: lines showing it change.
        for (int p = 0; p < 8; ++p) r.palettes[p] = ((r.palettes_used >> p) & 1) ? s->bg_palette[p] : 0;
        drawn = true;
    }
    if (drawn) ++r.version;
    return r;
}

// Columns [x0, x1) of the line from layer row `r` from its column `column`
// on, wrapping at 256; with `mix`, their line_mix bytes too (read by the
// sprites and the pixels' sources only).
void copy_layer(PPUNativeContext* s, const NativeLayerRow& r, int x0, int x1, int column, uint32_t* out, bool mix) {
    int x = x0;
    column &= 0xFF;
    while (x < x1) {
        const int n = std::min(x1 - x, 256 - column);
        lookup_colours(r.mix + column, n, &s->bg_argb[0][0], out + x);
        if (mix) std::memcpy(s->line_mix + x, r.mix + column, static_cast<size_t>(n));
        x += n;
        column = 0;
    }
}

// Each pixel's source in columns [x0, x1) of layer row `row` of the map at
// VRAM offset `map` from layer column `column`, for the HD picture.
void layer_sources(PPUNativeContext* s, const GBContext* ctx, PPUPictureMode mode, uint8_t lcdc, int x0, int x1,
                   int column, int row, uint32_t map) {
    const uint32_t row_offset = map + static_cast<uint32_t>((row >> 3) & 31) * 32;
    const int fine_y = row & 7;
    for (int x = x0; x < x1; ++x, ++column) {
        const int lx = column & 0xFF;
        const uint32_t at = row_offset + static_cast<uint32_t>(lx >> 3);
        const uint8_t number = ctx->vram[at];
        const uint8_t attr = mode == PPU_PICTURE_COLOUR ? ctx->vram[at + 0x2000] : 0;
        const int index = ((attr & 0x08) ? 384 : 0) + ((lcdc & 0x10) ? number : 256 + static_cast<int8_t>(number));
        s->bg[x] = NativeBgPixel{static_cast<uint8_t>(s->line_mix[x] & 3), static_cast<uint8_t>(attr & 7),
                                 static_cast<uint8_t>(attr >> 7),
                                 static_cast<uint8_t>((lx & 7) | fine_y << 3 | (attr & 0x60) << 1),
                                 static_cast<uint16_t>(index + 1)};
    }
}

// Records sprite tile `index` as read by the line being drawn.
inline void note_tile(PPUNativeContext* s, NativeLineDetail& key, int index) {
    if (s->tile_mark[index] == s->mark_clock) return;
    s->tile_mark[index] = s->mark_clock;
    key.tiles[key.tile_count++] = static_cast<uint16_t>(index);  // at most 40: one per OAM entry
}

// The sprite pass over the OAM entries of `found`: per column the winning
// opaque pixel and the first transparent one. With `all_columns` every
// column is cleared first, else only those the sprites cover (the only ones
// read afterwards). Returns the entries with columns on screen.
uint64_t draw_sprites(PPUNativeContext* s, const PPUState* ppu, const GBContext* ctx, NativeLineDetail& key,
                      PPUPictureMode mode, int line, uint8_t lcdc, uint64_t found, bool all_columns) {
    if (all_columns) {
        std::memset(s->sprite, 0, sizeof s->sprite);
        std::memset(s->clear_sprite, 0, sizeof s->clear_sprite);
    }
    uint64_t shown = 0;
    for (uint64_t m = found; m; m &= m - 1) {
        const int x = ctx->oam[__builtin_ctzll(m) * 4 + 1];
        if (x < 1 || x > 167) continue;
        shown |= m & (~m + 1);
        if (all_columns) continue;
        for (int c = std::max(x - 8, 0); c < std::min(x, kNativeWidth); ++c) {
            s->sprite[c] = NativeSpritePixel{};
            s->clear_sprite[c] = NativeSpritePixel{};
        }
    }
    const int height = (lcdc & 0x04) ? 16 : 8;
    const bool by_x = mode != PPU_PICTURE_COLOUR || (ppu->opri & 1);
    for (uint64_t m = shown; m; m &= m - 1) {
        const uint8_t* e = ctx->oam + __builtin_ctzll(m) * 4;
        const uint8_t attr = e[3];
        const int screen_row = line - (e[0] - 16);
        const int row = (attr & 0x40) ? height - 1 - screen_row : screen_row;
        int tile = height == 16 ? (e[2] & 0xFE) + row / 8 : e[2];
        if (mode == PPU_PICTURE_COLOUR && (attr & 0x08)) tile += 384;
        note_tile(s, key, tile);
        const uint8_t* px = ppu_native_tile(s, ctx, tile) + (row & 7) * 8;
        const int sx = e[1] - 8;
        const NativeSpritePixel base{0,
                                     static_cast<uint8_t>(mode == PPU_PICTURE_COLOUR ? attr & 7 : (attr >> 4) & 1),
                                     static_cast<uint8_t>(attr >> 7),
                                     static_cast<uint8_t>((screen_row & 7) << 3 | (attr & 0x60) << 1),
                                     static_cast<int16_t>(sx), static_cast<uint16_t>(tile + 1)};
        for (int c = 0; c < 8; ++c) {
            const int x = sx + c;
            if (x < 0 || x >= kNativeWidth) continue;
            const uint8_t color = px[(attr & 0x20) ? 7 - c : c];
            if (color == 0) {
                if (!s->clear_sprite[x].tile) {
                    s->clear_sprite[x] = base;
                    s->clear_sprite[x].position = static_cast<uint8_t>(base.position | c);
                }
                continue;
            }
            NativeSpritePixel& won = s->sprite[x];
            if (won.color && !(by_x && sx < won.x)) continue;
            won = base;
            won.color = color;
            won.position = static_cast<uint8_t>(base.position | c);
        }
    }
    return shown;
}

// Whether the background keeps a column (`mix` as in line_mix) over an
// opaque sprite pixel.
inline bool behind_background(PPUPictureMode mode, uint8_t lcdc, uint8_t mix, const NativeSpritePixel& sp) {
    if ((mix & 3) == 0) return false;
    if (mode != PPU_PICTURE_COLOUR) return sp.priority != 0;
    return (lcdc & 0x01) && ((mix & kMixPriority) || sp.priority);
}

// The layer rows a line shows: its background's and its window's.
struct LineLayers {
    int bg_map, bg_row, window_map, window_row;  // map -1: none
    int window_from;                             // first window column (160: none)
    uint32_t bg_cells, window_cells;             // the cells of each row shown, bit per cell
};

// The cells of a layer row that columns [column, column + n) (wrapping at
// 256) fall in.
inline uint32_t cells_shown(int column, int n) {
    if (n <= 0) return 0;
    const int count = ((column & 7) + n + 7) >> 3;
    if (count >= 32) return ~uint32_t(0);
    return std::rotl((uint32_t(1) << count) - 1, (column & 0xFF) >> 3);
}

inline LineLayers line_layers(PPUPictureMode mode, const PPUNativeLineState& rec, int line) {
    LineLayers l{-1, 0, -1, 0, kNativeWidth, 0, 0};
    if (mode != PPU_PICTURE_COLOUR && !(rec.lcdc & 0x01)) return l;
    if (rec.flags & 1) l.window_from = rec.wx >= 7 ? rec.wx - 7 : 0;
    if (l.window_from > 0) {
        l.bg_map = (rec.lcdc >> 3) & 1;
        l.bg_row = (line + rec.scy) & 0xFF;
        l.bg_cells = cells_shown(rec.scx, l.window_from);
    }
    if (l.window_from < kNativeWidth) {
        l.window_map = (rec.lcdc >> 6) & 1;
        l.window_row = rec.window_line;
        l.window_cells = cells_shown(l.window_from - (rec.wx - 7), kNativeWidth - l.window_from);
    }
    return l;
}

void render_line(PPUNativeContext* s, PPUState* ppu, GBContext* ctx, int line, PPUPictureMode mode,
                 NativeLineDetail& key, uint64_t sprite_mask) {
    const PPUNativeLineState& rec = s->lines[line];
    if (++s->mark_clock == 0) {
        std::memset(s->tile_mark, 0, sizeof s->tile_mark);
        s->mark_clock = 1;
    }
    key.tile_count = 0;
    colours_for(s, ppu, ctx, mode, rec);
    // The HD picture with replacements (or its check), the tile dumps and the
    // scene capture need each pixel's source.
    const bool collect = ppu_native_collecting_now(ctx);
    const bool detail = collect || (s->hd_scale >= 2 && (ppu_native_hd_tiles_active() || ppu_native_get_hd_check()));
    // Lines are drawn into the picture the controller hands over; until
    // drawn again a line shows what it showed.
    uint32_t* out = ppu->frame_argb + line * kNativeWidth;

    const LineLayers l = line_layers(mode, rec, line);
    const bool mix = detail || sprite_mask != 0;
    key.bg_version = key.window_version = 0;
    if (l.bg_map < 0 && l.window_map < 0) {
        std::fill(out, out + kNativeWidth, s->bg_argb[0][0]);
        std::memset(s->line_mix, 0, sizeof s->line_mix);
        if (detail) std::memset(s->bg, 0, sizeof s->bg);
    }
    if (l.bg_map >= 0) {
        const NativeLayerRow& r = layer_row(s, ctx, mode, rec.lcdc, l.bg_map, l.bg_row, l.bg_cells);
        key.bg_version = r.version;
        copy_layer(s, r, 0, l.window_from, rec.scx, out, mix);
        if (detail)
            layer_sources(s, ctx, mode, rec.lcdc, 0, l.window_from, rec.scx, l.bg_row, 0x1800 + l.bg_map * 0x400);
    }
    if (l.window_map >= 0) {
        const int column = l.window_from - (rec.wx - 7);
        const NativeLayerRow& r = layer_row(s, ctx, mode, rec.lcdc, l.window_map, l.window_row, l.window_cells);
        key.window_version = r.version;
        copy_layer(s, r, l.window_from, kNativeWidth, column, out, mix);
        if (detail)
            layer_sources(s, ctx, mode, rec.lcdc, l.window_from, kNativeWidth, column, l.window_row,
                          0x1800 + l.window_map * 0x400);
    }

    const uint64_t shown = sprite_mask ? draw_sprites(s, ppu, ctx, key, mode, line, rec.lcdc, sprite_mask, detail) : 0;
    // The sprites' columns only: nothing else was cleared.
    for (uint64_t m = shown; m; m &= m - 1) {
        const int x = ctx->oam[__builtin_ctzll(m) * 4 + 1];
        for (int c = std::max(x - 8, 0); c < std::min(x, kNativeWidth); ++c) {
            const NativeSpritePixel& sp = s->sprite[c];
            if (sp.color && !behind_background(mode, rec.lcdc, s->line_mix[c], sp))
                out[c] = s->obj_argb[sp.palette][sp.color];
        }
    }
    if (!shown && detail) {
        std::memset(s->sprite, 0, sizeof s->sprite);
        std::memset(s->clear_sprite, 0, sizeof s->clear_sprite);
    }
    if (collect) ppu_native_collect_line(s, ppu, ctx, line, mode, sprite_mask);
    ++s->lines_drawn;
    // A kept run no longer stands for a line drawn anew.
    if (s->run_of[line] != kNoRun) s->runs[s->run_of[line]].valid = 0;
    if (s->hd_scale >= 2) ppu_native_hd_line(s, ppu, ctx, line);
}

// Record words: a record's bytes 0-7 and 8-13 (then zeros) as memcpy
// gives them. The alike-lines block writes and compares records through
// them, in registers: a record changed byte by byte on the stack and read
// back whole stalls at every line.
inline void record_words(uint64_t w[2], const PPUNativeLineState& rec) {
    // Loaded as store_record stores (8, 4 and 2 bytes): a wider load over
    // narrower stores just made cannot take their bytes from the stores.
    static_assert(sizeof(PPUNativeLineState) == 14);
    const uint8_t* in = reinterpret_cast<const uint8_t*>(&rec);
    uint32_t four;
    uint16_t two;
    std::memcpy(&w[0], in, 8);
    std::memcpy(&four, in + 8, 4);
    std::memcpy(&two, in + 12, 2);
    w[1] = std::endian::native == std::endian::little ? uint64_t(four) | uint64_t(two) << 32
                                                      : uint64_t(four) << 32 | uint64_t(two) << 16;
}

// Word `w` (8 bytes as memcpy gives them) with its byte `i` set to `b`.
inline uint64_t with_byte(uint64_t w, int i, uint8_t b) {
    const int shift = std::endian::native == std::endian::little ? 8 * i : 8 * (7 - i);
    return (w & ~(uint64_t(0xFF) << shift)) | uint64_t(b) << shift;
}

// Stores from the words' values (bytes 8-13 as a 4- and a 2-byte part).
inline void store_record(PPUNativeLineState& dst, uint64_t w0, uint64_t w1) {
    static_assert(sizeof(PPUNativeLineState) == 14);
    constexpr bool little = std::endian::native == std::endian::little;
    uint8_t* out = reinterpret_cast<uint8_t*>(&dst);
    const uint32_t four = static_cast<uint32_t>(little ? w1 : w1 >> 32);
    const uint16_t two = static_cast<uint16_t>(little ? w1 >> 32 : w1 >> 16);
    std::memcpy(out, &w0, 8);
    std::memcpy(out + 8, &four, 4);
    std::memcpy(out + 12, &two, 2);
}

inline bool same_record_words(const PPUNativeLineState& a, uint64_t w0, uint64_t w1) {
    uint64_t v[2];
    record_words(v, a);
    return ((v[0] ^ w0) | (v[1] ^ w1)) == 0;
}

// What a line start is given: its record, OPRI bit 0, then the picture
// mode (bits 0-1) and HD scale (bits 2-5). Equal raw bytes make equal keys.
constexpr int kRawBytes = 16;
inline void line_raw(uint8_t raw[kRawBytes], const PPUNativeLineState& rec, const PPUState* ppu, PPUPictureMode mode,
                     int hd_scale) {
    static_assert(sizeof(PPUNativeLineState) == kRawBytes - 2);
    std::memcpy(raw, &rec, sizeof rec);
    raw[14] = static_cast<uint8_t>(ppu->opri & 1);
    raw[15] = static_cast<uint8_t>((mode & 3) | (hd_scale & 15) << 2);
}

// Whether the window shows on the line starting now.
inline bool window_shown(const PPUState* ppu, PPUPictureMode mode) {
    return (ppu->lcdc & 0x20) && ppu->wx <= 166 && ppu->wy_matched && (mode == PPU_PICTURE_COLOUR || (ppu->lcdc & 0x01));
}

// Cartridge RAM 0x900-0x903 big-endian, 0 without it.
inline uint32_t record_camera(const GBContext* ctx) {
    if (!ctx->eram || ctx->eram_size <= 0x903) return 0;
    return static_cast<uint32_t>(ctx->eram[0x900]) << 24 | static_cast<uint32_t>(ctx->eram[0x901]) << 16 |
           static_cast<uint32_t>(ctx->eram[0x902]) << 8 | ctx->eram[0x903];
}

// line_raw's bytes as two little-endian words, straight from the live
// registers (on little-endian hosts).
inline void line_words(uint64_t words[2], const PPUState* ppu, const GBContext* ctx, PPUPictureMode mode, int hd_scale) {
    const bool window = window_shown(ppu, mode);
    const uint32_t camera = record_camera(ctx);
    static_assert(offsetof(PPUState, lcdc) == 0 && offsetof(PPUState, scy) == 2 && offsetof(PPUState, scx) == 3 &&
                  offsetof(PPUState, bgp) == 8 && offsetof(PPUState, obp0) == 9 && offsetof(PPUState, obp1) == 10 &&
                  offsetof(PPUState, wy) == 11 && offsetof(PPUState, wx) == 12);
    static_assert(offsetof(PPUNativeLineState, window_line) == 8 && offsetof(PPUNativeLineState, flags) == 9 &&
                  offsetof(PPUNativeLineState, camera) == 10);
    const uint8_t* block = reinterpret_cast<const uint8_t*>(ppu);
    uint64_t low, high;
    std::memcpy(&low, block, 8);
    std::memcpy(&high, block + 8, 8);
    // LCDC SCX SCY WX WY BGP OBP0 OBP1 from LCDC . SCY SCX . . . . BGP OBP0 OBP1 WY WX.
    words[0] = (low & 0xFF00FFull) | ((low >> 16) & 0xFF00ull) | ((high >> 8) & 0xFF000000ull) |
               ((high << 8) & 0xFF00000000ull) | ((high & 0xFFFFFFull) << 40);
    words[1] = uint64_t(ppu->window_line) | uint64_t(window ? 1 : 0) << 8 | uint64_t(camera) << 16 |
               uint64_t(ppu->opri & 1) << 48 | uint64_t((mode & 3) | (hd_scale & 15) << 2) << 56;
}

// The key's register bytes from the raw bytes: the record's less WY and
// the camera, then OPRI, mode and HD scale.
inline void key_registers_of_raw(uint8_t out[12], const uint8_t raw[kRawBytes]) {
    static_assert(offsetof(PPUNativeLineState, wy) == 4 && offsetof(PPUNativeLineState, window_line) == 8 &&
                  offsetof(PPUNativeLineState, flags) == 9);
    const uint8_t bytes[12] = {raw[0], raw[1], raw[2], raw[3], raw[5],   raw[6], raw[7],
                               raw[8], raw[9], raw[14], static_cast<uint8_t>(raw[15] & 3),
                               static_cast<uint8_t>(raw[15] >> 2)};
    std::memcpy(out, bytes, 12);
}

// The key's register bytes for a line of record `rec`.
inline void key_registers(uint8_t out[12], const PPUNativeLineState& rec, const PPUState* ppu, PPUPictureMode mode,
                          int hd_scale) {
    uint8_t raw[kRawBytes];
    line_raw(raw, rec, ppu, mode, hd_scale);
    key_registers_of_raw(out, raw);
}

// The map rows (as ppu_map_row_names counts them) that line `line` of
// `rec` shows, and the names of all the parts of VRAM and palette memory it
// reads.
void name_parts(NativeLineKey& k, GBContext* ctx, PPUPictureMode mode, const PPUNativeLineState& rec, int line) {
    const LineLayers l = line_layers(mode, rec, line);
    k.map_rows[0] = l.bg_map >= 0 ? static_cast<uint8_t>(l.bg_map * 32 + (l.bg_row >> 3)) : kNoMapRow;
    k.map_rows[1] = l.window_map >= 0 ? static_cast<uint8_t>(l.window_map * 32 + ((l.window_row >> 3) & 31)) : kNoMapRow;
    k.part_names[0] = take_name(ctx->ppu_tile_data_name);
    for (int i = 0; i < 2; ++i)
        k.part_names[1 + i] = k.map_rows[i] == kNoMapRow ? 0 : take_name(ctx->ppu_map_row_names[k.map_rows[i]]);
    k.part_names[3] = mode != PPU_PICTURE_MONO ? take_name(ctx->ppu_palette_id) : 0;
}

// Whether what changed since the parts were named lies only in parts the
// line does not read (the key's registers standing, so the same map rows).
// A name never comes back once retired. A line drawn has its parts named
// only once it stood through a change: most lines drawn are drawn again
// before that.
inline bool parts_stand(const NativeLineKey& k, const GBContext* ctx) {
    return k.part_names[0] != 0 && k.part_names[0] == ctx->ppu_tile_data_name &&
           (k.map_rows[0] == kNoMapRow || k.part_names[1] == ctx->ppu_map_row_names[k.map_rows[0]]) &&
           (k.map_rows[1] == kNoMapRow || k.part_names[2] == ctx->ppu_map_row_names[k.map_rows[1]]) &&
           (k.part_names[3] == 0 || k.part_names[3] == ctx->ppu_palette_id);
}

inline uint32_t hd_generation_now(const PPUNativeContext* s) {
    return s->hd_scale >= 2 && ppu_native_hd_tiles_active() ? ppu_native_hd_generation() : 0;
}

// line_stands once the parts the line read changed (or may have): what
// they hold now.
__attribute__((noinline)) bool line_stands_after_change(PPUNativeContext* s, const PPUState* ppu, GBContext* ctx,
                                                        int line, PPUPictureMode mode) {
    NativeLineKey& k = s->keys[line];
    NativeLineDetail& d = s->key_details[line];
    const uint64_t sprite_mask = k.sprite_mask;
    const PPUNativeLineState& rec = s->lines[line];
    colours_for(s, ppu, ctx, mode, rec);
    if (sprite_mask && d.obj_colours != s->obj_colours) return false;
    const LineLayers l = line_layers(mode, rec, line);
    if (l.bg_map >= 0 && layer_row(s, ctx, mode, rec.lcdc, l.bg_map, l.bg_row, l.bg_cells).version != d.bg_version)
        return false;
    if (l.window_map >= 0 &&
        layer_row(s, ctx, mode, rec.lcdc, l.window_map, l.window_row, l.window_cells).version != d.window_version)
        return false;
    for (int i = 0; i < d.tile_count; ++i) {
        const int t = d.tiles[i];
        if (s->tile_dirty[t]) decode_tile(s, ctx, t);
        if (s->tile_changed_at[t] > d.drawn_at) return false;
    }
    // It reads what it read: under today's names.
    name_parts(k, ctx, mode, rec, line);
    k.vram_epoch = take_name(ctx->ppu_vram_epoch);
    return true;
}

// Whether the line would come out as its last drawing, which the pictures
// still hold: registers, sprites, colours, layer rows and tiles unchanged.
inline bool line_stands(PPUNativeContext* s, const PPUState* ppu, GBContext* ctx, int line, PPUPictureMode mode,
                        const uint8_t raw[kRawBytes], const uint64_t raw_words[2], uint64_t sprite_mask) {
    NativeLineKey& k = s->keys[line];
    if (!k.valid || k.output_epoch != s->output_epoch || k.sprite_mask != sprite_mask ||
        k.hd_generation != hd_generation_now(s))
        return false;
    // The same raw bytes as when the key was last made or found standing
    // give the same key; others (WY, the camera) are looked at through it.
    uint64_t was[2];
    std::memcpy(was, k.raw, kRawBytes);
    if (((was[0] ^ raw_words[0]) | (was[1] ^ raw_words[1])) != 0) {
        uint8_t registers[12];
        key_registers_of_raw(registers, raw);
        if (!same_words(k.registers, registers, 12)) return false;
        std::memcpy(k.raw, raw, kRawBytes);
    }
    const NativeLineDetail& d = s->key_details[line];
    const uint8_t* oam = ctx->oam;
    int n = 0;
    for (uint64_t m = sprite_mask; m; m &= m - 1, ++n) {
        if (!same_words(d.sprites + n * 4, oam + __builtin_ctzll(m) * 4, 4)) return false;
    }
    const uint64_t epoch = ctx->ppu_vram_epoch;
    if (epoch != 0 && k.vram_epoch == epoch) return true;
    if (parts_stand(k, ctx)) {
        k.vram_epoch = take_name(ctx->ppu_vram_epoch);
        return true;
    }
    return line_stands_after_change(s, ppu, ctx, line, mode);
}

void make_key(PPUNativeContext* s, GBContext* ctx, const uint8_t registers[12], uint64_t sprite_mask,
              NativeLineKey& k, NativeLineDetail& d) {
    std::memcpy(k.registers, registers, 12);
    k.output_epoch = s->output_epoch;
    k.hd_generation = hd_generation_now(s);
    k.sprite_mask = sprite_mask;
    d.drawn_at = s->tile_clock;
    d.obj_colours = s->obj_colours;
    int n = 0;
    for (uint64_t m = sprite_mask; m; m &= m - 1, ++n) std::memcpy(d.sprites + n * 4, ctx->oam + __builtin_ctzll(m) * 4, 4);
    k.part_names[0] = 0;  // not named yet
    k.vram_epoch = take_name(ctx->ppu_vram_epoch);
    k.valid = 1;
}

// Whether lines may be kept from an earlier drawing at all: the HD
// self-check counts every sub-pixel of every frame, and the collectors look
// at every line drawn.
inline bool lines_kept(const PPUNativeContext* s, const GBContext* ctx) {
    return !(s->hd_scale >= 2 && ppu_native_get_hd_check()) && !ppu_native_collecting_now(ctx);
}

// The OAM entries on the line: those the transfer start just listed (the
// same entries the 40 would give, found by the same rule).
inline uint64_t listed_sprites(const PPUState* ppu) {
    uint64_t mask = 0;
    for (int n = 0; n < ppu->sprite_count && n < 40; ++n) mask |= uint64_t(1) << (ppu->sprite_oam_index[n] % 40);
    return mask;
}

// A line's record from the live registers.
inline void make_record(PPUNativeLineState& rec, const PPUState* ppu, const GBContext* ctx, PPUPictureMode mode) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t words[2];
        line_words(words, ppu, ctx, mode, 1);
        store_record(rec, words[0], words[1]);
        return;
    }
    rec.lcdc = ppu->lcdc;
    rec.scx = ppu->scx;
    rec.scy = ppu->scy;
    rec.wx = ppu->wx;
    rec.wy = ppu->wy;
    rec.bgp = ppu->bgp;
    rec.obp0 = ppu->obp0;
    rec.obp1 = ppu->obp1;
    rec.window_line = ppu->window_line;
    rec.flags = window_shown(ppu, mode) ? 1 : 0;
    rec.camera = record_camera(ctx);
}

// Line `line`'s record was written outside its kept run's.
inline void note_record(PPUNativeContext* s, int line) {
    if (s->run_of[line] != kNoRun) s->runs[s->run_of[line]].lines_hold = 0;
}

// A line that does not stand drawn, and its key made.
__attribute__((noinline)) void draw_line(PPUNativeContext* s, PPUState* ppu, GBContext* ctx, int line,
                                         PPUPictureMode mode, const uint8_t raw[kRawBytes], uint64_t sprite_mask) {
    NativeLineDetail& detail = s->key_details[line];
    render_line(s, ppu, ctx, line, mode, detail, sprite_mask);
    uint8_t registers[12];
    key_registers_of_raw(registers, raw);
    NativeLineKey& k = s->keys[line];
    make_key(s, ctx, registers, sprite_mask, k, detail);
    std::memcpy(k.raw, raw, kRawBytes);
}

// The line start for line `line` (LY): record, then the line drawn unless it
// stands. Inline in its two callers: most lines stand, and a call of its
// own cost them a fifth more.
__attribute__((always_inline)) inline void start_line(PPUNativeContext* s, PPUState* ppu, GBContext* ctx, int line) {
    if (!s->cache_ready) {
        ++ctx->ppu_map_generation;
        std::memset(s->tile_dirty, 1, sizeof s->tile_dirty);
        s->dirty_groups = kAllTileGroups;
        s->cache_ready = true;
    }
    if (line == 0 || !s->frame_open) open_frame(s, ctx, line == 0);

    // Made apart and stored whole: byte stores into the context's state
    // would make every field read again after each.
    const PPUPictureMode mode = static_cast<PPUPictureMode>(s->picture_mode);
    uint8_t raw[kRawBytes];
    uint64_t raw_words[2];
    if constexpr (std::endian::native == std::endian::little) {
        // Made in registers and only stored: bytes stored one by one and read
        // back as words stall the line start.
        line_words(raw_words, ppu, ctx, mode, s->hd_scale);
        std::memcpy(raw, raw_words, kRawBytes);
        store_record(s->lines[line], raw_words[0], raw_words[1]);
    } else {
        PPUNativeLineState rec;
        make_record(rec, ppu, ctx, mode);
        line_raw(raw, rec, ppu, mode, s->hd_scale);
        std::memcpy(raw_words, raw, kRawBytes);
        s->lines[line] = rec;
    }
    const uint64_t sprite_mask = (ppu->lcdc & 0x02) ? listed_sprites(ppu) : 0;
    // (A line drawn ends its kept run; one that stands only its run's record.)
    if (lines_kept(s, ctx) && line_stands(s, ppu, ctx, line, mode, raw, raw_words, sprite_mask)) {
        note_record(s, line);
        return;
    }
    draw_line(s, ppu, ctx, line, mode, raw, sprite_mask);
}

// start_line out of line, for the lines of a run that do not stand: kept
// out of the run's loop, which the game's own code competes with for the
// instruction cache.
__attribute__((noinline)) void start_line_apart(PPUNativeContext* s, PPUState* ppu, GBContext* ctx, int line) {
    start_line(s, ppu, ctx, line);
}

// The map rows lines [first, end) of record `rec` show, the window line
// stepping with the line when `window_step` (rec's window line that of line
// 0 then), each layer's in order; returns how many.
int run_map_rows(PPUPictureMode mode, PPUNativeLineState rec, int first, int end, bool window_step,
                 uint8_t rows[kRunMapRows]) {
    const uint8_t base = rec.window_line;
    const LineLayers l = line_layers(mode, rec, first);
    int n = 0;
    if (l.bg_map >= 0) {
        for (int line = first; line < end;) {
            const int y = (line + rec.scy) & 0xFF;
            rows[n++] = static_cast<uint8_t>(l.bg_map * 32 + (y >> 3));
            line += 8 - (y & 7);
        }
    }
    if (l.window_map >= 0) {
        for (int line = first; line < end;) {
            const uint8_t y = static_cast<uint8_t>(base + (window_step ? line : 0));
            rows[n++] = static_cast<uint8_t>(l.window_map * 32 + ((y >> 3) & 31));
            if (!window_step) break;
            line += 8 - (y & 7);
        }
    }
    return n;
}

// Whether the parts the lines of `run` read kept the names they had when it
// was kept: then nothing they read changed.
inline bool run_parts_stand(const NativeRunMemo& run, const GBContext* ctx) {
    if (run.tile_data_name == 0 || run.tile_data_name != ctx->ppu_tile_data_name ||
        (run.palette_name != 0 && run.palette_name != ctx->ppu_palette_id))
        return false;
    for (int i = 0; i < run.row_count; ++i) {
        if (run.row_names[i] != ctx->ppu_map_row_names[run.rows[i]]) return false;
    }
    return true;
}

// Keeps lines [first, end) that stood under `run` as one kept run, in
// place of any they overlap, so that each line lies in one kept run at most.
// `rec` is the record of its lines (window line that of line 0 when it
// steps); what they read is named as it stands now.
void keep_run(PPUNativeContext* s, GBContext* ctx, PPUPictureMode mode, const NativeRunMemo& run,
              const PPUNativeLineState& rec, int first, int end) {
    NativeRunMemo& kept = s->runs[first];
    // Lines past a shorter new end no longer lie in it: a line there drawn
    // or standing on its own must not end it or mark its records stale.
    for (int at = end; at < kept.end; ++at) {
        if (s->run_of[at] == first) s->run_of[at] = kNoRun;
    }
    // What the run stood under (not all of the memo: its sprites only as
    // many as it has).
    kept.window_step = run.window_step;
    kept.window_base = run.window_base;
    std::memcpy(kept.registers, run.registers, sizeof kept.registers);
    kept.output_epoch = run.output_epoch;
    kept.hd_generation = run.hd_generation;
    kept.sprite_mask = run.sprite_mask;
    std::memcpy(kept.sprites, run.sprites, static_cast<size_t>(__builtin_popcountll(run.sprite_mask)) * 4);
    kept.lines_hold = 0;
    kept.valid = 1;
    kept.end = static_cast<uint8_t>(end);
    for (int at = first; at < end; ++at) {
        if (s->run_of[at] != kNoRun && s->run_of[at] != first) s->runs[s->run_of[at]].valid = 0;
        s->run_of[at] = static_cast<uint8_t>(first);
    }
    PPUNativeLineState base = rec;
    base.window_line = run.window_base;
    kept.row_count = static_cast<uint8_t>(run_map_rows(mode, base, first, end, run.window_step, kept.rows));
    kept.tile_data_name = take_name(ctx->ppu_tile_data_name);
    kept.palette_name = mode != PPU_PICTURE_MONO ? take_name(ctx->ppu_palette_id) : 0;
    for (int i = 0; i < kept.row_count; ++i) kept.row_names[i] = take_name(ctx->ppu_map_row_names[kept.rows[i]]);
    kept.vram_epoch = take_name(ctx->ppu_vram_epoch);
}

// Lines [first, first + count) of a run of alike lines, the block holding
// LY and the window line of the first: what they share is worked out once,
// and each line whose key finds nothing changed is only recorded.
void start_alike_lines(PPUNativeContext* s, PPUState* ppu, GBContext* ctx, int first, int count, bool window_step) {
    if (!s->cache_ready || !s->frame_open || !lines_kept(s, ctx) || ctx->ppu_vram_epoch == 0) {
        for (int line = first; line < first + count; ++line) {
            ppu->ly = static_cast<uint8_t>(line);
            start_line_apart(s, ppu, ctx, line);
            if (window_step) ++ppu->window_line;
        }
        return;
    }
    const PPUPictureMode mode = static_cast<PPUPictureMode>(s->picture_mode);
    PPUNativeLineState rec;
    make_record(rec, ppu, ctx, mode);
    NativeRunMemo now;
    key_registers(now.registers, rec, ppu, mode, s->hd_scale);
    now.registers[7] = 0;  // the window line goes by the line (window_base)
    uint64_t rec_w[2];  // the record's words, window line as it steps
    record_words(rec_w, rec);
    uint64_t reg_lo;  // key bytes 0-7 (7: the window line) and 8-11
    uint32_t reg_hi;
    std::memcpy(&reg_lo, now.registers, 8);
    std::memcpy(&reg_hi, now.registers + 8, 4);
    now.sprite_mask = (rec.lcdc & 0x02) ? listed_sprites(ppu) : 0;
    int sprite_bytes = 0;
    for (uint64_t m = now.sprite_mask; m; m &= m - 1, sprite_bytes += 4)
        std::memcpy(now.sprites + sprite_bytes, ctx->oam + __builtin_ctzll(m) * 4, 4);
    now.hd_generation = hd_generation_now(s);
    now.vram_epoch = ctx->ppu_vram_epoch;
    now.output_epoch = s->output_epoch;
    now.window_base = static_cast<uint8_t>(ppu->window_line - (window_step ? first : 0));
    now.window_step = window_step;
    now.lines_hold = 0;
    const int end = first + count;

    // Kept runs under the same registers, no line of them drawn since, stand
    // whole (where this run's split differs from theirs too); other lines
    // are looked at one by one, and stretches of them found standing are
    // kept as runs of their own. (Joining kept runs again once split cost
    // a game that scrolls, drawing lines every frame, far more than it
    // saved a still one.)
    int line = first;
    int stretch = -1;  // first line of the stretch found standing, -1 none
    const uint64_t epoch = now.vram_epoch;
    auto keep_stretch = [&](int upto) {
        if (stretch >= 0 && upto - stretch >= 2 && ctx->ppu_vram_epoch == epoch)
            keep_run(s, ctx, mode, now, rec, stretch, upto);
        stretch = -1;
    };
    while (line < end) {
        if (s->run_of[line] != kNoRun) {
            NativeRunMemo& kept = s->runs[s->run_of[line]];
            // (A run kept anew at the same first line may reach less far.)
            // (Registers, output epoch and HD generation lie together.)
            static_assert(offsetof(NativeRunMemo, output_epoch) == offsetof(NativeRunMemo, registers) + 12 &&
                          offsetof(NativeRunMemo, hd_generation) == offsetof(NativeRunMemo, registers) + 16);
            if (kept.valid && kept.end > line && same_words(kept.registers, now.registers, 20) &&
                kept.sprite_mask == now.sprite_mask && kept.window_base == now.window_base &&
                kept.window_step == now.window_step &&
                same_words(kept.sprites, now.sprites, static_cast<size_t>(sprite_bytes)) &&
                (kept.vram_epoch == epoch || (epoch != 0 && run_parts_stand(kept, ctx)))) {
                kept.vram_epoch = epoch;
                keep_stretch(line);
                const int upto = std::min<int>(kept.end, end);
                const uint64_t base_w1 = with_byte(rec_w[1], 0, now.window_base);
                if (kept.lines_hold && same_record_words(kept.record, rec_w[0], base_w1)) {
                    line = upto;
                    continue;
                }
                const bool whole = s->run_of[line] == line && upto == kept.end;
                for (; line < upto; ++line) {
                    const uint8_t wl = static_cast<uint8_t>(now.window_base + (window_step ? line : 0));
                    store_record(s->lines[line], rec_w[0], with_byte(rec_w[1], 0, wl));
                }
                if (whole) {
                    store_record(kept.record, rec_w[0], base_w1);
                    kept.lines_hold = 1;
                }
                continue;
            }
        }
        const uint8_t wl = static_cast<uint8_t>(now.window_base + (window_step ? line : 0));
        NativeLineKey& k = s->keys[line];
        uint64_t key_lo;
        uint32_t key_hi;
        std::memcpy(&key_lo, k.registers, 8);
        std::memcpy(&key_hi, k.registers + 8, 4);
        bool stood = k.valid && k.output_epoch == now.output_epoch && k.sprite_mask == now.sprite_mask &&
                     k.hd_generation == now.hd_generation && key_lo == with_byte(reg_lo, 7, wl) && key_hi == reg_hi &&
                     same_words(s->key_details[line].sprites, now.sprites, static_cast<size_t>(sprite_bytes)) &&
                     (k.vram_epoch == epoch || parts_stand(k, ctx));
        if (stood) {
            k.vram_epoch = epoch;
            note_record(s, line);
            store_record(s->lines[line], rec_w[0], with_byte(rec_w[1], 0, wl));
        } else {
            const uint64_t drawn = s->lines_drawn;
            ppu->ly = static_cast<uint8_t>(line);
            ppu->window_line = wl;
            start_line_apart(s, ppu, ctx, line);
            stood = s->lines_drawn == drawn;
        }
        if (!stood) keep_stretch(line);
        else if (stretch < 0) stretch = line;
        ++line;
    }
    keep_stretch(end);
    ppu->window_line = static_cast<uint8_t>(now.window_base + (window_step ? end : 0));
}

// Compare mode: line `line` of the dot renderer's picture against ours.
void compare_line(PPUNativeContext* s, const PPUState* ppu, int line) {
    const uint16_t* expected = ppu->frame_rgb555 + line * kNativeWidth;
    const uint32_t* got = ppu->frame_argb + line * kNativeWidth;
    for (int x = 0; x < kNativeWidth; ++x) {
        const uint32_t want = s->lut[expected[x] & 0x7FFF];
        if (want == got[x]) continue;
        if (s->cur_mismatch == 0) {
            s->cur_first_x = static_cast<int16_t>(x);
            s->cur_first_y = static_cast<int16_t>(line);
            s->cur_first_expected = want;
            s->cur_first_got = got[x];
        }
        ++s->cur_mismatch;
    }
}

// The native picture into the centre of the widescreen picture.
void copy_to_widescreen(PPUState* ppu) {
    if (!ppu->ws_enabled || !ppu->ws_buffer) return;
    constexpr int kSide = (PPU_WIDESCREEN_WIDTH - PPU_SCREEN_WIDTH) / 2;
    for (int y = 0; y < kNativeHeight; ++y)
        std::memcpy(ppu->ws_buffer + y * PPU_WIDESCREEN_WIDTH + kSide, ppu->frame_argb + y * kNativeWidth,
                    kNativeWidth * sizeof(uint32_t));
}

void end_compared_frame(PPUNativeContext* s, const GBContext* ctx) {
    PPUNativeCompareStats& st = s->stats;
    ++st.frames_compared;
    st.last_frame_differing_pixels = s->cur_mismatch;
    if (s->cur_mismatch == 0) return;
    ++st.frames_with_differences;
    st.last_differing_frame = ctx ? ctx->completed_frames + 1 : 0;
    st.first_difference_position = s->cur_first_y << 16 | s->cur_first_x;
    st.first_expected_argb = s->cur_first_expected;
    st.first_got_argb = s->cur_first_got;
    if (st.frames_with_differences <= 30 || st.frames_with_differences % 300 == 0) {
        const PPUNativeLineState& r = s->lines[s->cur_first_y];
        std::fprintf(stderr,
                     "[NATIVE-CMP] frame=%llu px_diferentes=%u primeira=(%d,%d) esperado=%08X obtido=%08X | lcdc=%02X "
                     "scx=%u scy=%u wx=%u wy=%u win_line=%u win=%u\n",
                     static_cast<unsigned long long>(st.last_differing_frame), s->cur_mismatch, s->cur_first_x,
                     s->cur_first_y, st.first_expected_argb, st.first_got_argb, r.lcdc, r.scx, r.scy, r.wx, r.wy,
                     r.window_line, r.flags & 1);
    }
}

} // namespace

const uint8_t* ppu_native_tile(PPUNativeContext* s, const GBContext* ctx, int index) {
    if (s->tile_dirty[index]) decode_tile(s, ctx, index);
    return s->tile_px[index];
}

void ppu_native_set_mode(int mode) {
    if (mode < 0 || mode > 2) mode = 0;
    if (mode == g_mode) return;
    g_mode = mode;
    ++g_mode_epoch;
}

int ppu_native_get_mode() { return g_mode; }

const char* ppu_native_mode_name(int mode) {
    switch (mode) {
    case 0: return "Emulado (referencia)";
    case 1: return "Nativo";
    case 2: return "Comparar (nativo x emulado)";
    default: return "?";
    }
}

void ppu_native_begin_line(PPUState* ppu, GBContext* ctx) {
    if (!ppu || !ctx || ppu->ly >= kNativeHeight) return;
    // A state made for the current mode was made with the context's
    // memories in place (and in a mode other than 0): most lines go straight on.
    PPUNativeContext* s = ctx->ppu_native;
    if (!s || s->mode_epoch != g_mode_epoch) {
        if (g_mode == 0 || !ctx->vram || !ctx->oam) return;
        s = acquire(ctx);
        if (!s) return;
    }
    start_line(s, ppu, ctx, ppu->ly);
}

void ppu_native_end_line(PPUState* ppu, GBContext* ctx) {
    PPUNativeContext* s = state(ctx);
    if (g_mode != 2 || !ppu || !s || s->mode_epoch != g_mode_epoch || !s->frame_open || ppu->ly >= kNativeHeight)
        return;
    compare_line(s, ppu, ppu->ly);
}

void ppu_native_alike_lines(PPUState* ppu, GBContext* ctx, int first, int count, bool window_step) {
    if (g_mode == 0 || !ppu || !ctx || !ctx->vram || !ctx->oam || first < 0) return;
    PPUNativeContext* s = acquire(ctx);
    if (!s) return;
    if (first + count > kNativeHeight) count = kNativeHeight - first;
    if (count <= 0) return;
    const uint8_t ly = ppu->ly, window_line = ppu->window_line;
    ppu->ly = static_cast<uint8_t>(first);
    start_alike_lines(s, ppu, ctx, first, count, window_step);
    if (g_mode == 2 && s->frame_open) {
        for (int line = first; line < first + count; ++line) compare_line(s, ppu, line);
    }
    ppu->ly = ly;
    ppu->window_line = window_line;
}

void ppu_native_end_frame(PPUState* ppu, GBContext* ctx) {
    PPUNativeContext* s = state(ctx);
    if (g_mode == 0 || !ppu || !s) return;
    if (s->mode_epoch != g_mode_epoch) acquire(ctx);
    if (g_mode == 2 && s->frame_open) end_compared_frame(s, ctx);
    ppu_native_hd_end_frame(s);
    ppu_native_scene_end_frame(ctx, s->frame_open && s->frame_full);
    s->frame_open = false;
    copy_to_widescreen(ppu);
}

void ppu_native_on_vram_write(GBContext* ctx, int bank, uint16_t offset) {
    if (!ctx) return;
    // The widescreen renderer follows map writes in every mode.
    if (offset >= 0x1800) ++ctx->ppu_map_generation;
    PPUNativeContext* s = state(ctx);
    if (s && offset < 0x1800) {
        const int tile = (bank & 1) * 384 + offset / 16;
        if (!s->tile_dirty[tile]) {
            s->tile_dirty[tile] = 1;
            s->dirty_groups |= uint64_t(1) << (tile >> kTileGroupShift);
        }
    }
}

void ppu_native_invalidate_all(GBContext* ctx) {
    if (!ctx) return;
    ++ctx->ppu_map_generation;
    PPUNativeContext* s = state(ctx);
    if (!s) return;
    std::memset(s->tile_dirty, 1, sizeof s->tile_dirty);
    s->dirty_groups = kAllTileGroups;
    s->cache_ready = true;
    s->picture_mode = static_cast<uint8_t>(ppu_picture_mode(ctx));
    ++s->output_epoch;
}

void ppu_native_context_destroy(GBContext* ctx) {
    PPUNativeContext* s = state(ctx);
    if (g_current == ctx) g_current = nullptr;
    ppu_native_scene_forget(ctx);
    if (!s) return;
    ppu_native_hd_free(s);
    std::free(s->layers);
    std::free(s->allocation);
    ctx->ppu_native = nullptr;
}

uint32_t ppu_native_vram_map_generation_of(const GBContext* ctx) { return ctx ? ctx->ppu_map_generation : 0; }

const PPUNativeLineState* ppu_native_line_states_of(const GBContext* ctx) {
    const PPUNativeContext* s = state(ctx);
    return s ? s->lines : k_no_lines;
}

const PPUNativeCompareStats* ppu_native_compare_stats_of(const GBContext* ctx) {
    const PPUNativeContext* s = state(ctx);
    return s ? &s->stats : &k_no_stats;
}

const PPUNativeHdStats* ppu_native_hd_stats_of(const GBContext* ctx) {
    const PPUNativeContext* s = state(ctx);
    return s ? &s->hd_stats : &k_no_hd_stats;
}

uint32_t ppu_native_vram_map_generation() { return ppu_native_vram_map_generation_of(g_current); }
const PPUNativeLineState* ppu_native_line_states() { return ppu_native_line_states_of(g_current); }
const PPUNativeCompareStats* ppu_native_compare_stats() { return ppu_native_compare_stats_of(g_current); }
const PPUNativeHdStats* ppu_native_hd_stats() { return ppu_native_hd_stats_of(g_current); }

void ppu_native_reset_compare_stats() {
    if (PPUNativeContext* s = state(g_current)) reset_compare_stats(&s->stats);
}

void ppu_native_reset_hd_stats() {
    if (PPUNativeContext* s = state(g_current)) {
        s->hd_stats = PPUNativeHdStats{};
        s->hd_stats.first_difference_position = -1;
    }
}

const uint32_t* ppu_native_hd_frame(int* scale_out) { return ppu_native_hd_frame_of(g_current, scale_out); }

const uint32_t* ppu_native_hd_margin_frame(int* scale_out) {
    return ppu_native_hd_margin_frame_of(g_current, scale_out);
}

bool ppu_native_margins_wanted() { return ppu_native_margins_wanted_of(g_current); }
