// Presentation for tools: a source binds a context to its exact cartridge
// image; a scene describes a wide view as 32x32-pixel cells taken from up to
// nine block maps over a shared pool of cell codes, plus up to 32 coloured
// rectangles; a capture freezes the machine's picture state (LCD controller,
// VRAM, sprites, palettes, RGB555 frame) with a scene and a port display
// list into one record; composition paints a capture's scene into an ARGB
// buffer wider than the screen.
//
// The records are exchanged with tools byte for byte (little-endian, natural
// alignment); the offsets below are part of the format. Flags are bytes: a
// tool's record may hold any value there, and any non-zero byte counts as set.
// Main thread only, between frames.
#pragma once
#include <cstddef>
#include <cstdint>

#include "extensions/gbrt_port.h"

struct GBContext;

enum : uint32_t {
  GB_PRESENTATION_KIND = 1,
  GB_PRESENTATION_CELL = 32,  // pixels per cell side
  GB_PRESENTATION_MAX_BLOCK_MAPS = 9,
  GB_PRESENTATION_MAX_POOL = 4096,
  GB_PRESENTATION_MAX_RECTS = 32,
  GB_PRESENTATION_MAX_REPLACEMENTS = 16,
};

struct GBPresentationSourceDescriptor {
  uint32_t kind;
  const char* rom_sha256_hex;  // exactly 64 hex digits
  uint64_t rom_size;
  uint8_t flag;  // carried through
};

struct GBPresentationSource {
  uint32_t kind;
  GBContext* context;
  char rom_sha256_hex[65];
  uint64_t rom_size;
  uint8_t flag;
  uint8_t ready;
  uint8_t reserved[6];
};
static_assert(sizeof(GBPresentationSource) == 104);
static_assert(offsetof(GBPresentationSource, context) == 8);
static_assert(offsetof(GBPresentationSource, rom_sha256_hex) == 16);
static_assert(offsetof(GBPresentationSource, rom_size) == 88);
static_assert(offsetof(GBPresentationSource, flag) == 96);
static_assert(offsetof(GBPresentationSource, ready) == 97);

// Cells x..x+w-1, y..y+h-1 take their codes from the pool, row by row from
// pool_offset.
struct GBPresentationBlockMap {
  int16_t x;
  int16_t y;
  uint16_t w;
  uint16_t h;
  uint32_t pool_offset;
  uint32_t count;  // w x h
  uint8_t reserved[4];
};
static_assert(sizeof(GBPresentationBlockMap) == 20);

struct GBPresentationRect {
  uint16_t reserved;
  int16_t x;  // scene pixels
  int16_t y;
  uint8_t w;
  uint8_t h;
  uint32_t color;  // ARGB
  uint32_t layer;  // 0-2, drawn in that order
  uint8_t enabled;
  uint8_t second_flag;  // composition refuses a rectangle with both flags set
  uint8_t reserved2[2];
};
static_assert(sizeof(GBPresentationRect) == 20);
static_assert(offsetof(GBPresentationRect, color) == 8);
static_assert(offsetof(GBPresentationRect, enabled) == 16);

// A cell code: bits 0-1 pick one of four cell colours; bits 2-5 mark the
// quadrants (top-left, top-right, bottom-left, bottom-right).
struct GBPresentationScene {
  uint32_t kind;
  uint32_t mode;  // 0-3; composition takes mode 1
  char name[64];  // zero-terminated inside the 64 bytes
  uint8_t required_mode1;  // the scene is valid in mode 1 only when set
  uint8_t refuse_2;        // composition refuses with 2
  uint8_t refuse_3;        // composition refuses with 3
  uint8_t composable;      // composition requires it set
  uint8_t reserved_76[8];
  int16_t origin_x;  // scene pixel at the output's left edge
  int16_t origin_y;
  uint64_t block_map_count;
  uint8_t reserved_96[4];
  GBPresentationBlockMap block_maps[GB_PRESENTATION_MAX_BLOCK_MAPS];
  uint64_t pool_count;
  uint16_t pool[GB_PRESENTATION_MAX_POOL];
  uint64_t rect_count;
  GBPresentationRect rects[GB_PRESENTATION_MAX_RECTS];
  uint8_t required_mode2;  // the scene is valid in mode 2 only when set
  uint8_t reserved_9129[15];
};
static_assert(sizeof(GBPresentationScene) == 9144);
static_assert(offsetof(GBPresentationScene, name) == 8);
static_assert(offsetof(GBPresentationScene, required_mode1) == 72);
static_assert(offsetof(GBPresentationScene, composable) == 75);
static_assert(offsetof(GBPresentationScene, origin_x) == 84);
static_assert(offsetof(GBPresentationScene, block_map_count) == 88);
static_assert(offsetof(GBPresentationScene, block_maps) == 100);
static_assert(offsetof(GBPresentationScene, pool_count) == 280);
static_assert(offsetof(GBPresentationScene, pool) == 288);
static_assert(offsetof(GBPresentationScene, rect_count) == 8480);
static_assert(offsetof(GBPresentationScene, rects) == 8488);
static_assert(offsetof(GBPresentationScene, required_mode2) == 9128);

struct GBPresentationPalette {
  uint32_t kind;
  uint32_t background;
  uint32_t cells[4];
  uint32_t marker;
};

struct GBPresentationOutput {
  uint32_t* pixels;  // ARGB
  uint32_t width;    // above 160
  uint32_t height;   // at least 144
  uint64_t stride;   // pixels per row, at least the width
};

struct GBPresentationReplacement {
  char name[64];        // non-empty, zero-terminated, unique in the set
  char sha256_hex[65];  // of the data
  char type[32];        // non-empty, zero-terminated
  uint8_t pad[7];
  const void* data;
  uint64_t size;
};
static_assert(sizeof(GBPresentationReplacement) == 184);
static_assert(offsetof(GBPresentationReplacement, type) == 129);
static_assert(offsetof(GBPresentationReplacement, data) == 168);

struct GBPresentationReplacementSet {
  uint32_t kind;
  uint32_t requirement;  // 0 or 1; 1 demands at least one entry
  char rom_sha256_hex[65];
  uint32_t tag_a;  // two values the tool sets; both must be non-zero
  uint32_t tag_b;
  uint64_t entry_count;  // 0-16
  GBPresentationReplacement entries[GB_PRESENTATION_MAX_REPLACEMENTS];
};
static_assert(offsetof(GBPresentationReplacementSet, rom_sha256_hex) == 8);
static_assert(offsetof(GBPresentationReplacementSet, tag_a) == 76);
static_assert(offsetof(GBPresentationReplacementSet, tag_b) == 80);
static_assert(offsetof(GBPresentationReplacementSet, entry_count) == 88);
static_assert(offsetof(GBPresentationReplacementSet, entries) == 96);

struct GBPresentationSprite {
  uint8_t oam_index;
  uint8_t raw_y;
  uint8_t raw_x;
  uint8_t tile;
  uint8_t attributes;
  uint8_t zero;
  int16_t y;  // raw y - 16
  int16_t x;  // raw x - 8
  uint8_t height;  // 16 with LCDC bit 2, else 8
  uint8_t vram_bank;
  uint8_t palette;
  uint8_t x_flip;
  uint8_t y_flip;
  uint8_t behind_background;
};
static_assert(sizeof(GBPresentationSprite) == 16);

struct GBPresentationCapture {
  uint32_t kind;
  char rom_sha256_hex[65];
  uint64_t rom_size;
  uint8_t source_flag;
  GBPresentationScene scene;
  GBPortFrame port_frame;
  uint64_t completed_frames;
  uint64_t total_cycles;
  uint32_t frame_cycles;
  uint8_t double_speed;
  uint8_t line;  // the LCD controller's internal line counter
  uint8_t mode;
  uint32_t dot;
  uint8_t reserved_28740[4];
  uint32_t one;  // always 1
  uint8_t reserved_28748;
  uint8_t lcd_on;
  uint8_t registers[8];  // LCDC, STAT, SCY, SCX, LY, LYC, WY, WX
  uint8_t mode_again;
  uint32_t dot_again;
  uint16_t mode3_length;
  uint16_t hblank_length;
  uint16_t current_x;
  uint8_t tile_data[2][6144];  // 8000-97FF of VRAM banks 0 and 1
  uint8_t maps[2][2][1024];    // [bank][9800, 9C00]
  GBPresentationSprite sprites[40];
  uint8_t bg_palette_ram[64];
  uint8_t obj_palette_ram[64];
  uint16_t frame_rgb555[160 * 144];
};
static_assert(sizeof(GBPresentationCapture) == 92008);
static_assert(offsetof(GBPresentationCapture, rom_size) == 72);
static_assert(offsetof(GBPresentationCapture, source_flag) == 80);
static_assert(offsetof(GBPresentationCapture, scene) == 88);
static_assert(offsetof(GBPresentationCapture, port_frame) == 9232);
static_assert(offsetof(GBPresentationCapture, completed_frames) == 28712);
static_assert(offsetof(GBPresentationCapture, frame_cycles) == 28728);
static_assert(offsetof(GBPresentationCapture, double_speed) == 28732);
static_assert(offsetof(GBPresentationCapture, line) == 28733);
static_assert(offsetof(GBPresentationCapture, mode) == 28734);
static_assert(offsetof(GBPresentationCapture, dot) == 28736);
static_assert(offsetof(GBPresentationCapture, one) == 28744);
static_assert(offsetof(GBPresentationCapture, lcd_on) == 28749);
static_assert(offsetof(GBPresentationCapture, registers) == 28750);
static_assert(offsetof(GBPresentationCapture, mode_again) == 28758);
static_assert(offsetof(GBPresentationCapture, dot_again) == 28760);
static_assert(offsetof(GBPresentationCapture, mode3_length) == 28764);
static_assert(offsetof(GBPresentationCapture, current_x) == 28768);
static_assert(offsetof(GBPresentationCapture, tile_data) == 28770);
static_assert(offsetof(GBPresentationCapture, maps) == 41058);
static_assert(offsetof(GBPresentationCapture, sprites) == 45154);
static_assert(offsetof(GBPresentationCapture, bg_palette_ram) == 45794);
static_assert(offsetof(GBPresentationCapture, obj_palette_ram) == 45858);
static_assert(offsetof(GBPresentationCapture, frame_rgb555) == 45922);

enum GBPresentationStatus : int {
  GB_PRESENTATION_OK = 0,
  GB_PRESENTATION_INVALID_ARGUMENT = 1,
  GB_PRESENTATION_WRONG_KIND = 2,  // also composition: scene byte 73 set
  GB_PRESENTATION_MISMATCH = 3,    // hash or size; composition: scene byte 74 set
  GB_PRESENTATION_MID_FRAME = 4,   // capture; composition: the captured LCD was off
  GB_PRESENTATION_INVALID_SCENE = 5,  // capture; composition: a visible cell outside the maps
  GB_PRESENTATION_INVALID_FRAME = 6,  // capture; composition: a rectangle with both flags
  GB_PRESENTATION_INVALID_SET = 7,
};

extern "C" {

int gbrt_presentation_source_init(GBPresentationSource* out, GBContext* ctx,
                                  const GBPresentationSourceDescriptor* descriptor);
// Catches the LCD controller up first; refuses (4) in the middle of a frame.
// The capture is untouched unless the result is 0.
int gbrt_presentation_capture(const GBPresentationSource* source, const GBPresentationScene* scene,
                              const GBPortFrame* frame, GBPresentationCapture* out);
// Nothing is drawn unless the result is 0.
int gbrt_presentation_compose_widescreen(const GBPresentationCapture* capture, const GBPresentationPalette* palette,
                                         const GBPresentationOutput* output);
int gbrt_presentation_validate_replacements(const GBPresentationReplacementSet* set, const char* rom_sha256_hex);

}  // extern "C"
