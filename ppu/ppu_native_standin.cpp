// Stand-in for the native line renderer until it is built: renderer mode is
// always 0, so the dot renderer draws the picture. Delete with the real one.
#include "ppu/ppu_native.h"

namespace {
PPUNativeLineState s_standin_lines[144];
// The position starts at -1 because 0 would name the top-left pixel as a difference.
PPUNativeCompareStats s_standin_stats = {0, 0, 0, 0, -1, 0, 0, 0};
uint32_t s_standin_generation = 0;
} // namespace

// Weak symbols: a normal definition of the same name elsewhere in the program takes over at link
// time without a duplicate-symbol error.
__attribute__((weak)) void ppu_native_set_mode(int) {}
// Mode 0 also keeps the dot renderer's transfer start from dropping its held rows on each line.
__attribute__((weak)) int ppu_native_get_mode() { return 0; }
__attribute__((weak)) const char* ppu_native_mode_name(int mode) {
    switch (mode) {
    case 0: return "Emulado (referencia)";
    case 1: return "Nativo";
    case 2: return "Comparar (nativo x emulado)";
    default: return "?";
    }
}
__attribute__((weak)) void ppu_native_begin_line(PPUState*, GBContext*) {}
__attribute__((weak)) void ppu_native_end_line(PPUState*, GBContext*) {}
__attribute__((weak)) void ppu_native_end_frame(PPUState*, GBContext*) {}
__attribute__((weak)) void ppu_native_on_vram_write(int, uint16_t offset) {
    // Only the tile maps count, in either bank: offset 0x1800 is address 0x9800, while 0x17FF is
    // still tile data.
    if (offset >= 0x1800) ++s_standin_generation;
}
__attribute__((weak)) void ppu_native_invalidate_all() { ++s_standin_generation; }
__attribute__((weak)) uint32_t ppu_native_vram_map_generation() { return s_standin_generation; }
__attribute__((weak)) const PPUNativeLineState* ppu_native_line_states() { return s_standin_lines; }
__attribute__((weak)) const PPUNativeCompareStats* ppu_native_compare_stats() { return &s_standin_stats; }
__attribute__((weak)) void ppu_native_reset_compare_stats() {
    // This zeroes the position too, so -1 must be put back afterwards.
    s_standin_stats = PPUNativeCompareStats{};
    s_standin_stats.first_difference_position = -1;
}
