/*
 * Turns the machine's finished picture into a self-contained record and draws a wider view from
 * such a record. A source must first be bound to a context whose image matches a digest; a capture
 * then checks that binding again and copies display memory, scene and port frame. Composing reads
 * only the capture, a palette and the output description, so it needs no running machine. The
 * check of replacement sets stands apart and shares only the digest rules.
 */
#include "extensions/gbrt_presentation.h"

#include <algorithm>
#include <cstring>

#include "ppu/ppu.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_hash.h"

namespace {

// Held in 64 bits so that products with columns and rows are computed wide.
constexpr int64_t kCell = GB_PRESENTATION_CELL;

// Division rounding toward minus infinity: scene positions left of or above
// the origin belong to negative cells.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  // C++ division rounds toward zero, so an inexact quotient of operands with different signs is
  // one too high: -5 / 4 gives -1, corrected to -2. Exact results such as -8 / 4 stay as they are.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// True if a zero lies within the array. It is asked before a field is treated as a string, so that
// strcmp and the like stay inside it.
bool terminated(const char* field, size_t capacity) { return std::memchr(field, 0, capacity) != nullptr; }

// Gates both capture and composing. Counts are held against the array capacities before the loops
// index by them, and null gives false. Disabled rectangles must be well formed too.
bool scene_valid(const GBPresentationScene* scene) {
  if (!scene || scene->kind != GB_PRESENTATION_KIND || scene->mode > 3 || !terminated(scene->name, sizeof scene->name) ||
      scene->block_map_count > GB_PRESENTATION_MAX_BLOCK_MAPS || scene->pool_count > GB_PRESENTATION_MAX_POOL ||
      scene->rect_count > GB_PRESENTATION_MAX_RECTS) {
    return false;
  }
  for (uint64_t i = 0; i < scene->rect_count; ++i) {
    const GBPresentationRect& r = scene->rects[i];
    if (r.w == 0 || r.h == 0 || r.layer > 2) return false;
  }
  for (uint64_t i = 0; i < scene->block_map_count; ++i) {
    const GBPresentationBlockMap& m = scene->block_maps[i];
    // A map's cells must lie wholly inside the pool: 4 by 3 needs a count of 12, and with offset
    // 20 a pool of at least 32. The sums and products are 64-bit, so large values cannot wrap into
    // range.
    if (m.w == 0 || m.h == 0 || uint64_t(m.w) * m.h != m.count ||
        uint64_t(m.pool_offset) + m.count > scene->pool_count) {
      return false;
    }
  }
  // Modes 1 and 2 each need their own field to be nonzero; modes 0 and 3 have no such condition.
  if (scene->mode == 1) return scene->required_mode1 != 0;
  if (scene->mode == 2) return scene->required_mode2 != 0;
  return true;
}

// The pool index of a cell: the first block map holding it.
bool cell_index(const GBPresentationScene& scene, int64_t column, int64_t row, uint64_t* index) {
  // Where maps overlap, the earlier one in the array wins.
  for (uint64_t i = 0; i < scene.block_map_count; ++i) {
    const GBPresentationBlockMap& m = scene.block_maps[i];
    if (column < m.x || column >= int64_t(m.x) + m.w || row < m.y || row >= int64_t(m.y) + m.h) continue;
    // Rows are stored one after another: in a map at column 10, row 5, 4 wide with offset 20, the
    // cell at column 12, row 6 is 1 * 4 + 20 + 2 = 26.
    const uint64_t at = uint64_t(row - m.y) * m.w + m.pool_offset + uint64_t(column - m.x);
    if (at >= scene.pool_count) return false;
    *index = at;
    return true;
  }
  return false;
}

// Fills [x0, x1) x [y0, y1) of the output, clipped to it.
void fill(const GBPresentationOutput& out, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t color) {
  x0 = std::max<int64_t>(x0, 0);
  y0 = std::max<int64_t>(y0, 0);
  x1 = std::min<int64_t>(x1, out.width);
  y1 = std::min<int64_t>(y1, out.height);
  // A rectangle wholly beside the output ends up with its bounds reversed, for instance -8 to -2
  // becomes 0 to -2, and std::fill must not get such a range. Rows need no test because their loop
  // then does not run.
  if (x0 >= x1) return;
  for (int64_t y = y0; y < y1; ++y) {
    // The stride counts pixels, not bytes.
    uint32_t* row = out.pixels + uint64_t(y) * out.stride;
    std::fill(row + x0, row + x1, color);
  }
}

bool context_has_picture(const GBContext* ctx) { return ctx->vram && ctx->oam && ctx->ppu && ctx->io; }

// Checks nothing itself: the caller has already validated source, scene and frame and synchronised
// the machine.
void fill_capture(GBPresentationCapture* out, const GBPresentationSource& source, const GBPresentationScene& scene,
                  const GBPortFrame& frame) {
  const GBContext* ctx = source.context;
  const PPUState& ppu = *ctx->ppu;
  std::memset(out, 0, sizeof *out);
  out->kind = GB_PRESENTATION_KIND;
  std::memcpy(out->rom_sha256_hex, source.rom_sha256_hex, sizeof out->rom_sha256_hex);
  out->rom_size = source.rom_size;
  out->source_flag = source.flag;
  out->scene = scene;
  out->port_frame = frame;
  out->completed_frames = ctx->completed_frames;
  out->total_cycles = ctx->total_cycles;
  out->frame_cycles = ctx->frame_cycles;
  out->double_speed = ctx->cgb_double_speed;
  out->line = ppu.line;
  out->mode = static_cast<uint8_t>(ppu.mode);
  out->dot = ppu.dot;
  out->one = 1;
  // Bit 7 of LCDC switches the display on; composing refuses a capture taken while it was off.
  out->lcd_on = (ppu.lcdc >> 7) & 1;
  const uint8_t registers[8] = {ppu.lcdc, ppu.stat, ppu.scy, ppu.scx, ppu.ly, ppu.lyc, ppu.wy, ppu.wx};
  std::memcpy(out->registers, registers, sizeof registers);
  out->mode_again = out->mode;
  out->dot_again = ppu.dot;
  out->mode3_length = ppu.transfer_length;
  out->hblank_length = ppu.hblank_length;
  out->current_x = ppu.pixel_x;
  // Each 8 KiB bank is copied as tile data and as two 32 by 32 maps, which start at 0x1800 and
  // 0x1C00 within the bank.
  for (int bank = 0; bank < 2; ++bank) {
    const uint8_t* vram = ctx->vram + bank * 0x2000;
    std::memcpy(out->tile_data[bank], vram, sizeof out->tile_data[bank]);
    std::memcpy(out->maps[bank][0], vram + 0x1800, 1024);
    std::memcpy(out->maps[bank][1], vram + 0x1C00, 1024);
  }
  for (int i = 0; i < 40; ++i) {
    const uint8_t* oam = ctx->oam + i * 4;
    GBPresentationSprite& s = out->sprites[i];
    s.oam_index = static_cast<uint8_t>(i);
    s.raw_y = oam[0];
    s.raw_x = oam[1];
    s.tile = oam[2];
    s.attributes = oam[3];
    // OAM stores positions with an offset so that sprites can slide in from the edge: raw Y 16 is
    // the top line and raw Y 0 gives -16, hence the signed type.
    s.y = static_cast<int16_t>(oam[0] - 16);
    s.x = static_cast<int16_t>(oam[1] - 8);
    // LCDC bit 2 selects 8 by 16 sprites for all of them at once.
    s.height = (ppu.lcdc & 0x04) ? 16 : 8;
    // The attribute byte is split as on the Color model: 0xAB gives bank 1, palette 3, horizontal
    // flip, no vertical flip, and behind the background. The raw byte is kept as well.
    s.vram_bank = (oam[3] >> 3) & 1;
    s.palette = oam[3] & 7;
    s.x_flip = (oam[3] >> 5) & 1;
    s.y_flip = (oam[3] >> 6) & 1;
    s.behind_background = (oam[3] >> 7) & 1;
  }
  std::memcpy(out->bg_palette_ram, ppu.bg_palette_ram, sizeof out->bg_palette_ram);
  std::memcpy(out->obj_palette_ram, ppu.obj_palette_ram, sizeof out->obj_palette_ram);
  std::memcpy(out->frame_rgb555, ppu.frame_rgb555, sizeof out->frame_rgb555);
}

}  // namespace

extern "C" {

int gbrt_presentation_source_init(GBPresentationSource* out, GBContext* ctx,
                                  const GBPresentationSourceDescriptor* descriptor) {
  if (!out || !ctx || !descriptor || !descriptor->rom_sha256_hex || !ctx->rom || !context_has_picture(ctx)) {
    return GB_PRESENTATION_INVALID_ARGUMENT;
  }
  // Null arguments leave `out` as it was, but every later failure leaves it zeroed, with `ready`
  // at 0, which a capture refuses.
  std::memset(out, 0, sizeof *out);
  if (descriptor->kind != GB_PRESENTATION_KIND) return GB_PRESENTATION_WRONG_KIND;
  // Looking at up to 65 bytes tells a 64-character digest from a longer one; the fixed 64-byte
  // copy below relies on that.
  if (strnlen(descriptor->rom_sha256_hex, 65) != 64 || descriptor->rom_size != ctx->rom_size ||
      !gbrt_sha256_matches_hex(ctx->rom, ctx->rom_size, descriptor->rom_sha256_hex)) {
    return GB_PRESENTATION_MISMATCH;
  }
  out->kind = GB_PRESENTATION_KIND;
  out->context = ctx;
  std::memcpy(out->rom_sha256_hex, descriptor->rom_sha256_hex, 64);
  out->rom_size = descriptor->rom_size;
  out->flag = descriptor->flag;
  out->ready = 1;
  return GB_PRESENTATION_OK;
}

int gbrt_presentation_capture(const GBPresentationSource* source, const GBPresentationScene* scene,
                              const GBPortFrame* frame, GBPresentationCapture* out) {
  if (!source || !out || !source->ready || !source->context || !context_has_picture(source->context)) {
    return GB_PRESENTATION_INVALID_ARGUMENT;
  }
  if (source->kind != GB_PRESENTATION_KIND) return GB_PRESENTATION_WRONG_KIND;
  GBContext* ctx = source->context;
  // The context may have been given another image since the source was bound, so the image is
  // hashed again for each capture.
  if (!ctx->rom || ctx->rom_size != source->rom_size || !terminated(source->rom_sha256_hex, sizeof source->rom_sha256_hex) ||
      !gbrt_sha256_matches_hex(ctx->rom, ctx->rom_size, source->rom_sha256_hex)) {
    return GB_PRESENTATION_MISMATCH;
  }
  gb_sync(ctx);  // the controller's state as of now, not as of its last catch-up
  // Tested after the synchronisation, which can change the answer. A half-drawn picture is refused
  // before the scene is even looked at.
  if (!ctx->frame_done) return GB_PRESENTATION_MID_FRAME;
  if (!scene_valid(scene)) {
    // The validity check gives only yes or no, so a wrong kind is told apart here; a null scene
    // counts as invalid.
    return scene && scene->kind != GB_PRESENTATION_KIND ? GB_PRESENTATION_WRONG_KIND : GB_PRESENTATION_INVALID_SCENE;
  }
  if (!frame) return GB_PRESENTATION_INVALID_FRAME;
  if (frame->kind != GB_PORT_FRAME_KIND) return GB_PRESENTATION_WRONG_KIND;
  if (frame->width == 0 || frame->height == 0 || frame->item_count > GB_PORT_FRAME_MAX_ITEMS) {
    return GB_PRESENTATION_INVALID_FRAME;
  }
  // The first write to `out`: a refused capture leaves the previous contents in place.
  fill_capture(out, *source, *scene, *frame);
  return GB_PRESENTATION_OK;
}

int gbrt_presentation_compose_widescreen(const GBPresentationCapture* capture, const GBPresentationPalette* palette,
                                         const GBPresentationOutput* output) {
  // The output must be wider than the 160-pixel screen and at least its 144 lines tall, so a width
  // of exactly 160 is refused. The scene is checked again because a capture is a plain record that
  // may have changed since it was taken.
  if (!capture || !palette || !output || !output->pixels || output->width <= 160 || output->height < 144 ||
      output->stride < output->width || capture->kind != GB_PRESENTATION_KIND ||
      palette->kind != GB_PRESENTATION_KIND || capture->scene.mode != 1 || !scene_valid(&capture->scene) ||
      !capture->scene.composable) {
    return GB_PRESENTATION_INVALID_ARGUMENT;
  }
  const GBPresentationScene& scene = capture->scene;
  if (scene.refuse_2) return GB_PRESENTATION_WRONG_KIND;
  if (scene.refuse_3) return GB_PRESENTATION_MISMATCH;
  if (!capture->lcd_on) return GB_PRESENTATION_MID_FRAME;
  for (uint64_t i = 0; i < scene.rect_count; ++i) {
    if (scene.rects[i].enabled && scene.rects[i].second_flag) return GB_PRESENTATION_INVALID_FRAME;
  }

  const GBPresentationOutput& out = *output;
  const int64_t ox = scene.origin_x, oy = scene.origin_y;
  // The last column is that of the last visible pixel, hence the minus 1: origin -10 and width 240
  // end at scene position 229. Without it, a view ending on a cell border would demand a cell
  // nobody sees.
  const int64_t first_column = floor_div(ox, kCell), last_column = floor_div(ox + out.width - 1, kCell);
  const int64_t first_row = floor_div(oy, kCell), last_row = floor_div(oy + out.height - 1, kCell);
  uint64_t index = 0;
  // A dry run over the visible cells: one that no map covers refuses the call before any pixel is
  // written. The drawing loop relies on this and ignores the lookup's result.
  for (int64_t row = first_row; row <= last_row; ++row) {
    for (int64_t column = first_column; column <= last_column; ++column) {
      if (!cell_index(scene, column, row, &index)) return GB_PRESENTATION_INVALID_SCENE;
    }
  }

  fill(out, 0, 0, out.width, out.height, palette->background);
  for (int64_t row = first_row; row <= last_row; ++row) {
    for (int64_t column = first_column; column <= last_column; ++column) {
      cell_index(scene, column, row, &index);
      const uint16_t code = scene.pool[index];
      // Cells at the left and top edges can start at negative positions; fill clips them.
      const int64_t x = column * kCell - ox, y = row * kCell - oy;
      // The low two bits pick the cell colour and the next four switch a marker per quadrant. Code
      // 0x26 draws colour 2 with markers in quadrants 0 and 3, at offsets 4,4 and 20,20 from the
      // cell's corner.
      fill(out, x, y, x + kCell, y + kCell, palette->cells[code & 3]);
      for (int quadrant = 0; quadrant < 4; ++quadrant) {
        if (!(code & (4u << quadrant))) continue;
        const int64_t qx = x + (quadrant & 1) * 16 + 4, qy = y + (quadrant >> 1) * 16 + 4;
        fill(out, qx, qy, qx + 8, qy + 8, palette->marker);
      }
    }
  }
  // One pass per layer, so layer 2 ends on top whatever the array order; within a layer, later
  // rectangles cover earlier ones. Colours overwrite and are not blended.
  for (uint32_t layer = 0; layer <= 2; ++layer) {
    for (uint64_t i = 0; i < scene.rect_count; ++i) {
      const GBPresentationRect& r = scene.rects[i];
      if (!r.enabled || r.layer != layer) continue;
      const int64_t x = int64_t(r.x) - ox, y = int64_t(r.y) - oy;
      fill(out, x, y, x + r.w, y + r.h, r.color);
    }
  }
  return GB_PRESENTATION_OK;
}

int gbrt_presentation_validate_replacements(const GBPresentationReplacementSet* set, const char* rom_sha256_hex) {
  if (!set || !rom_sha256_hex) return GB_PRESENTATION_INVALID_ARGUMENT;
  if (set->kind != GB_PRESENTATION_KIND) return GB_PRESENTATION_WRONG_KIND;
  // Both digests are compared as text, so they must agree in letter case too.
  if (strnlen(rom_sha256_hex, 65) != 64 || !terminated(set->rom_sha256_hex, sizeof set->rom_sha256_hex) ||
      std::strcmp(set->rom_sha256_hex, rom_sha256_hex) != 0) {
    return GB_PRESENTATION_MISMATCH;
  }
  if (set->requirement > 1 || set->tag_a == 0 || set->tag_b == 0 ||
      set->entry_count > GB_PRESENTATION_MAX_REPLACEMENTS) {
    return GB_PRESENTATION_INVALID_SET;
  }
  // An empty set passes unless `requirement` is 1; its entries are not looked at.
  if (set->entry_count == 0) return set->requirement == 1 ? GB_PRESENTATION_INVALID_SET : GB_PRESENTATION_OK;
  for (uint64_t i = 0; i < set->entry_count; ++i) {
    const GBPresentationReplacement& e = set->entries[i];
    // The order matters: pointer, size and string ends are confirmed before the data is hashed and
    // compared with the entry's digest.
    if (!e.data || e.size == 0 || !e.name[0] || !terminated(e.name, sizeof e.name) || !e.type[0] ||
        !terminated(e.type, sizeof e.type) || !terminated(e.sha256_hex, sizeof e.sha256_hex) ||
        !gbrt_sha256_matches_hex(e.data, e.size, e.sha256_hex)) {
      return GB_PRESENTATION_INVALID_SET;
    }
    // Names must be unique. Comparing with earlier entries covers each pair once, and those names
    // are already known to be terminated.
    for (uint64_t j = 0; j < i; ++j) {
      if (std::strcmp(set->entries[j].name, e.name) == 0) return GB_PRESENTATION_INVALID_SET;
    }
  }
  return GB_PRESENTATION_OK;
}

}  // extern "C"
