// Lines whose inputs have not changed since they were last drawn are not
// drawn again, and only lines drawn since the last frame are converted to
// ARGB. Runs must match drawing and converting everything: the same pictures
// in both buffers, controller state, cycles and memories, frame by frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "ppu/ppu_internal.h"
#include "runtime/gbrt_internal.h"
#include "ppu_frame_records.h"
#include "ppu_machine.h"
#include "support/shared_files.h"

namespace {

class LineCache : public testing::TestWithParam<PlayCase> {};

TEST_P(LineCache, MatchesDrawingEveryLine) {
  const PlayCase& c = GetParam();
  GB_REQUIRE_SHARED(path, c.file);
  expect_same_frames_with_switch(path, c.model, c.frames, &gbrt_exact.uncached_lines, c.input);
}

// The games change palettes between lines (tobudx from HBlank on its title
// screen), scroll, and move sprites and the window once played.
INSTANTIATE_TEST_SUITE_P(Roms, LineCache,
                         testing::Values(PlayCase{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 0, 300, {}},
                                         PlayCase{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 1, 300, {}},
                                         PlayCase{"testroms/blargg/instr_timing/instr_timing.gb", 1, 200, {}},
                                         PlayCase{"games/tobudx.gb", -1, 1700, kTobuPlay},
                                         PlayCase{"games/tobudx.gb", 0, 1700, kTobuPlay},
                                         PlayCase{"games/aevilia.gbc", -1, 2300, kAeviliaPlay}),
                         play_case_name);

// A still scene (the program only loops) that the test changes between and
// in the middle of frames through every path that writes what lines are
// drawn from: VRAM through the bus, general and HBlank DMA, a raw store
// followed by the invalidation call, palette data (new and repeated values),
// OAM DMA, registers, a save state loaded over a changed picture.
constexpr uint8_t kLoop[] = {0x18, 0xFE};  // JR -2

std::vector<uint8_t> scene_rom(int model) {
  std::vector<uint8_t> rom(0x8000, 0x00);
  const uint8_t entry[4] = {0x00, 0xC3, 0x50, 0x01};
  std::memcpy(&rom[0x100], entry, 4);
  rom[0x143] = model == 1 ? 0x80 : 0x00;
  std::memcpy(&rom[0x150], kLoop, sizeof kLoop);
  return rom;
}

void set_up_scene(GBContext* ctx, int model) {
  for (int i = 0; i < 0x200; ++i) gb_write8(ctx, static_cast<uint16_t>(0x8000 + i), static_cast<uint8_t>(i * 37));
  for (int i = 0; i < 0x400; ++i) gb_write8(ctx, static_cast<uint16_t>(0x9800 + i), static_cast<uint8_t>(i % 29));
  if (model == 1) {
    gb_write8(ctx, 0xFF4F, 1);  // attributes: palettes, flips, bank, priority
    for (int i = 0; i < 0x400; ++i) gb_write8(ctx, static_cast<uint16_t>(0x9800 + i), static_cast<uint8_t>(i * 11));
    gb_write8(ctx, 0xFF4F, 0);
    for (uint16_t port : {uint16_t(0xFF68), uint16_t(0xFF6A)}) {
      gb_write8(ctx, port, 0x80);
      for (int i = 0; i < 64; ++i) gb_write8(ctx, static_cast<uint16_t>(port + 1), static_cast<uint8_t>(i * 53 + port));
    }
  }
  for (int i = 0; i < 160; ++i) gb_write8(ctx, static_cast<uint16_t>(0xC000 + i), static_cast<uint8_t>(i * 7 + 16));
  gb_write8(ctx, 0xFF46, 0xC0);
  gb_write8(ctx, 0xFF4A, 70);
  gb_write8(ctx, 0xFF4B, 90);
  gb_write8(ctx, 0xFF40, 0xF3);  // window from 9C00, sprites, tiles at 8000
}

// The change made during frame n.
void change_scene(GBContext* ctx, int model, int n) {
  const uint8_t v = static_cast<uint8_t>(n * 29 + 3);
  switch (n % 8) {
  case 0: gb_write8(ctx, static_cast<uint16_t>(0x8000 + (n * 37) % 0x200), v); break;
  case 1:
    if (model == 1) {
      gb_write8(ctx, 0xFF68, static_cast<uint8_t>(n % 64));
      gb_write8(ctx, 0xFF69, (n / 8) % 2 ? v : 0x00);  // every other time the value it already has
    } else {
      gb_write8(ctx, 0xFF47, v);
    }
    break;
  case 2:
    for (int i = 0; i < 8; ++i) gb_write8(ctx, static_cast<uint16_t>(0xC000 + (n * 4 + i) % 160), static_cast<uint8_t>(v + i));
    gb_write8(ctx, 0xFF46, 0xC0);
    break;
  case 3:
    for (int i = 0; i < 32; ++i) gb_write8(ctx, static_cast<uint16_t>(0xC100 + i), static_cast<uint8_t>(v ^ i));
    if (model == 1) {
      // Two blocks into the map, now (general) or one per HBlank.
      gb_write8(ctx, 0xFF51, 0xC1);
      gb_write8(ctx, 0xFF52, 0x00);
      gb_write8(ctx, 0xFF53, 0x18);
      gb_write8(ctx, 0xFF54, static_cast<uint8_t>(n * 16));
      gb_write8(ctx, 0xFF55, (n / 8) % 2 ? 0x81 : 0x01);
    }
    break;
  case 4:
    ctx->vram[0x1800 + (n * 5) % 0x400] ^= 0x01;
    ppu_invalidate_line_cache(ctx);
    break;
  case 5: gb_write8(ctx, 0xFF43, v); break;
  case 6: gb_write8(ctx, 0xFF4B, static_cast<uint8_t>(7 + n % 100)); break;
  default: break;  // nothing: the lines come from the cache
  }
}

std::vector<GBFrameRecord> play_scene(int model, bool uncached) {
  std::vector<GBFrameRecord> out;
  bool saved = gbrt_exact.uncached_lines;
  gbrt_exact.uncached_lines = uncached;
  std::vector<uint8_t> rom = scene_rom(model);
  GBConfig config{};
  config.model = static_cast<uint32_t>(model);
  GBContext* ctx = gb_context_create(&config);
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return out;
  EXPECT_EQ(gb_context_load_rom(ctx, rom.data(), rom.size()), 1);
  gb_context_reset(ctx, true);
  ctx->pc = 0x0150;
  set_up_scene(ctx, model);
  // The process id keeps two builds testing at once off each other's file.
  std::string state = testing::TempDir() + "ppu_line_cache_" + std::to_string(getpid()) + "_" +
                      std::to_string(model) + "_" + std::to_string(uncached) + ".state";
  for (int n = 0; n < 120; ++n) {
    gb_reset_frame(ctx);
    // Changes land on varying lines, some while the controller draws.
    uint32_t ran = gb_run_cycles(ctx, 1000u + static_cast<uint32_t>(n * 5711 % 68000));
    if (n % 3 != 2) change_scene(ctx, model, n);
    if (n == 40) {
      EXPECT_TRUE(gb_context_save_state_file(ctx, state.c_str()));
    } else if (n == 70) {
      EXPECT_TRUE(gb_context_load_state_file(ctx, state.c_str()));
    }
    if (!ctx->frame_done) ran += gb_run_cycles(ctx, 0);
    out.push_back(gb_frame_record(ctx, ran));
  }
  std::remove(state.c_str());
  gb_context_destroy(ctx);
  gbrt_exact.uncached_lines = saved;
  return out;
}

TEST(LineCacheScene, EveryWriterOfLineInputsIsSeen) {
  for (int model : {0, 1}) {
    SCOPED_TRACE(model);
    std::vector<GBFrameRecord> cached = play_scene(model, false);
    std::vector<GBFrameRecord> uncached = play_scene(model, true);
    ASSERT_EQ(cached.size(), 120u);
    EXPECT_TRUE(gb_same_frames(cached, uncached));
    EXPECT_NE(cached[10].screen, cached[100].screen);
  }
}

// Random VRAM, palettes and OAM; background, window and sprites on, the
// background scrolled by 3.
void fill_scene(PpuMachine& m, unsigned seed) {
  std::mt19937 fill(seed);
  for (uint8_t& b : m.vram) b = static_cast<uint8_t>(fill());
  for (uint8_t& b : m.ppu.bg_palette_ram) b = static_cast<uint8_t>(fill());
  for (uint8_t& b : m.ppu.obj_palette_ram) b = static_cast<uint8_t>(fill());
  for (int i = 0; i < 160; ++i) m.oam[i] = static_cast<uint8_t>(fill());
  m.ppu.lcdc = 0xF3;
  m.ppu.bgp = 0xE4;
  m.ppu.obp0 = 0x1B;
  m.ppu.obp1 = 0x93;
  m.ppu.scx = 3;
  m.ppu.sprite_height = 8;
}

// Segments of a few lines split at random, some from the window at one of a
// few origins, with stray writes into the frame buffers in between: a
// drawing that lies inside earlier ones or continues one may be skipped
// only when its columns would come out the same.
TEST(LineCacheSegments, SplitLinesMatchDrawingEverySegment) {
  for (int model : {0, 1}) {
    SCOPED_TRACE(model);
    auto cached = std::make_unique<PpuMachine>(model);
    auto drawn = std::make_unique<PpuMachine>(model);
    std::mt19937 rng(1234u + static_cast<unsigned>(model));
    for (PpuMachine* m : {cached.get(), drawn.get()}) fill_scene(*m, 99);
    const PPUPictureMode mode = ppu_picture_mode(&cached->ctx);
    const uint8_t origins[] = {0, 3, 8, 200};
    int line_end[3] = {0, 0, 0};
    for (int step = 0; step < 4000; ++step) {
      const int ly = static_cast<int>(rng() % 3);
      // Often the rest of the line after the last segment drawn on it.
      const bool rest = rng() % 2 && line_end[ly] < 160;
      const int x0 = rest ? line_end[ly] : static_cast<int>(rng() % 150);
      const int x1 = x0 + 1 + static_cast<int>(rng() % (160 - x0));
      const int split = x0 + static_cast<int>(rng() % (x1 - x0 + 1));
      const uint8_t origin = origins[rng() % 4];
      const int shape = static_cast<int>(rng() % 3);  // background, window, background then window
      PPULayerPiece pieces[2];
      int count = 1;
      if (shape == 0) {
        pieces[0] = PPULayerPiece{x0, x1, false, 0};
      } else if (shape == 1) {
        pieces[0] = PPULayerPiece{x0, x1, true, static_cast<uint8_t>(x0 + origin)};
      } else {
        pieces[0] = PPULayerPiece{x0, split, false, 0};
        pieces[1] = PPULayerPiece{split, x1, true, static_cast<uint8_t>(split + origin)};
        count = 2;
      }
      const bool sprites = rng() % 4 == 0;
      const int stray = rng() % 8 == 0 ? ly * 160 + static_cast<int>(rng() % 160) : -1;
      for (PpuMachine* m : {cached.get(), drawn.get()}) {
        PPUState& ppu = m->ppu;
        ppu.ly = static_cast<uint8_t>(ly);
        ppu.window_line = static_cast<uint8_t>(ly * 5);
        ppu.sprite_count = sprites ? 2 : 0;
        for (int n = 0; n < 2; ++n) {
          ppu.sprite_oam_index[n] = static_cast<uint8_t>(n);
          ppu.sprite_x[n] = static_cast<uint8_t>(20 + 50 * n);
          ppu.sprite_y[n] = static_cast<uint8_t>(ly + 12);
        }
        if (stray >= 0) {
          // Another writer of the frame buffers (the picture or the plane alone), as it must tell.
          if (step % 2) ppu.frame_rgb555[stray] ^= 0x0421;
          else ppu.color_plane[stray] ^= 1;
          ppu_note_row_written(&m->ctx, ly);
        }
        gbrt_exact.uncached_lines = m == drawn.get();
        ppu_render_segment(&ppu, &m->ctx, mode, pieces, count);
      }
      gbrt_exact.uncached_lines = false;
      line_end[ly] = x1;
      ASSERT_EQ(std::memcmp(cached->ppu.frame_rgb555, drawn->ppu.frame_rgb555, 160 * 3 * 2), 0) << "step " << step;
      ASSERT_EQ(std::memcmp(cached->ppu.color_plane, drawn->ppu.color_plane, 160 * 3), 0) << "step " << step;
    }
  }
}

// Lines drawn in pieces again and again while the found sprites change now
// and then: the list's length, an entry's number, X or Y, the OAM tile and
// attributes (priority, flips, palette), the sprite height, OPRI, sprites
// switched off; and sometimes what the layer under them is drawn from (the
// scroll, VRAM stored as the bus does, a background palette colour). Values
// come from small sets, so earlier lists and layers come back and are found
// in the cache; more than 16 sprites sometimes.
TEST(LineCacheSegments, ChangedSpritesAreDrawnAgain) {
  for (int model : {0, 1}) {
    SCOPED_TRACE(model);
    auto cached = std::make_unique<PpuMachine>(model);
    auto drawn = std::make_unique<PpuMachine>(model);
    std::mt19937 rng(77u + static_cast<unsigned>(model));
    for (PpuMachine* m : {cached.get(), drawn.get()}) fill_scene(*m, 5);
    struct Found {
      uint8_t index, x, dy;  // Y is LY + dy
    };
    Found found[20];
    for (int n = 0; n < 20; ++n) found[n] = Found{static_cast<uint8_t>(n), static_cast<uint8_t>(8 + 8 * n), 12};
    int count = 3;
    const uint8_t xs[] = {0, 5, 20, 21, 90, 167};
    const uint8_t dys[] = {9, 12, 16, 30};  // the last misses the line
    const uint8_t attrs[] = {0x00, 0x20, 0x80, 0x10, 0x4B, 0xE7};
    for (int step = 0; step < 3000; ++step) {
      const int ly = static_cast<int>(rng() % 2);
      const int n = static_cast<int>(rng() % 20);
      const int entry = found[n].index % 40;
      switch (rng() % 15) {
      case 0: count = static_cast<int>(rng() % 3 ? rng() % 5 : 17 + rng() % 4); break;
      case 1: found[n].x = xs[rng() % 6]; break;
      case 2: found[n].dy = dys[rng() % 4]; break;
      case 3: found[n].index = static_cast<uint8_t>(rng() % 3 ? n : 39); break;
      case 4: {
        const uint8_t tile = static_cast<uint8_t>(rng() % 2 ? n : n + 1);
        for (PpuMachine* m : {cached.get(), drawn.get()}) m->oam[entry * 4 + 2] = tile;
        break;
      }
      case 5: {
        const uint8_t attr = attrs[rng() % 6];
        for (PpuMachine* m : {cached.get(), drawn.get()}) m->oam[entry * 4 + 3] = attr;
        break;
      }
      case 6: {
        const uint8_t height = rng() % 2 ? 8 : 16;
        for (PpuMachine* m : {cached.get(), drawn.get()}) m->ppu.sprite_height = height;
        break;
      }
      case 7:
        for (PpuMachine* m : {cached.get(), drawn.get()}) m->ppu.opri ^= 1;
        break;
      case 8:
        if (rng() % 4 == 0) {
          for (PpuMachine* m : {cached.get(), drawn.get()}) m->ppu.lcdc ^= 0x02;
        }
        break;
      case 9: {
        const uint8_t scx = static_cast<uint8_t>(rng() % 2 ? 3 : 11);
        for (PpuMachine* m : {cached.get(), drawn.get()}) m->ppu.scx = scx;
        break;
      }
      case 10: {
        // Into the tile data or the rows of the background map the lines read.
        const uint32_t at = rng() % 2 ? static_cast<uint32_t>(rng() % 0x1800) : 0x1800 + static_cast<uint32_t>(rng() % 64);
        const uint8_t value = static_cast<uint8_t>(rng() % 4);
        for (PpuMachine* m : {cached.get(), drawn.get()}) gbrt_store_vram(&m->ctx, at, value);
        break;
      }
      case 11: {
        const int at = static_cast<int>(rng() % 64);
        const uint8_t value = static_cast<uint8_t>(rng() % 2 ? 0x1F : 0x00);
        for (PpuMachine* m : {cached.get(), drawn.get()}) {
          if (model == 1) {
            m->ppu.bg_palette_ram[at] = value;  // as the data port stores it
            ppu_note_palette_changed(&m->ctx);
          } else {
            m->ppu.bgp = static_cast<uint8_t>(value ? 0xE4 : 0x1B);
          }
        }
        break;
      }
      default: break;  // the same list: found in the cache
      }
      // The whole line, or split in two at a random column.
      const int split = rng() % 2 ? static_cast<int>(rng() % 161) : 160;
      for (PpuMachine* m : {cached.get(), drawn.get()}) {
        PPUState& ppu = m->ppu;
        ppu.ly = static_cast<uint8_t>(ly);
        ppu.sprite_count = static_cast<uint8_t>(count);
        for (int i = 0; i < 20; ++i) {
          ppu.sprite_oam_index[i] = found[i].index;
          ppu.sprite_x[i] = found[i].x;
          ppu.sprite_y[i] = static_cast<uint8_t>(ly + found[i].dy);
        }
        gbrt_exact.uncached_lines = m == drawn.get();
        const PPUPictureMode mode = ppu_picture_mode(&m->ctx);
        for (const PPULayerPiece& piece : {PPULayerPiece{0, split, false, 0}, PPULayerPiece{split, 160, false, 0}}) {
          if (piece.from < piece.to) ppu_render_segment(&ppu, &m->ctx, mode, &piece, 1);
        }
      }
      gbrt_exact.uncached_lines = false;
      ASSERT_EQ(std::memcmp(cached->ppu.frame_rgb555, drawn->ppu.frame_rgb555, 160 * 2 * 2), 0) << "step " << step;
      ASSERT_EQ(std::memcmp(cached->ppu.color_plane, drawn->ppu.color_plane, 160 * 2), 0) << "step " << step;
    }
  }
}

// Writers of what a frame-buffer row or a line's inputs hold other than the
// drawing itself, and VRAM stores, run between or inside frames of a still
// scene. Each case
// leaves a line cached under inputs that come back later while the row was
// written over meanwhile, or brings back earlier palette contents: the
// cached machine must show what drawing every line shows.
struct WriterCase {
  const char* name;
  int model;
  void (*frame)(PpuMachine& m, int n);  // draws frame n, the change included
};

// To dot 0 of line 0, unless the machine is there already; the frame to
// come is handed over (converted) at VBlank, as after the run loop's reset.
void at_frame_start(PpuMachine& m) {
  if (m.ppu.line != 0 || m.ppu.mode != 2 || m.ppu.dot != 0) m.to_frame_start();
  m.ppu.frame_ready = 0;
}

// Colour 1 of BG palette 0 through the data port.
void write_bg_colour1(PpuMachine& m, uint8_t lo, uint8_t hi) {
  m.write(0xFF68, 0x82);
  m.write(0xFF69, lo);
  m.write(0xFF69, hi);
}

void frame_with_restored_palette(PpuMachine& m, int n) {
  at_frame_start(m);
  if (n % 3 == 1) write_bg_colour1(m, 0x1F, 0x00);
  if (n % 3 == 2) write_bg_colour1(m, 0x00, 0x7C);
  if (n % 3 == 0) write_bg_colour1(m, 0xE0, 0x03);  // the first frame's colour again
  m.tick(70224);
}

void frame_with_palette_inside(PpuMachine& m, int n) {
  // From line 60 to the frame's end on every other frame.
  at_frame_start(m);
  m.tick(60 * 456 + 300);
  write_bg_colour1(m, n % 2 ? 0x1F : 0xE0, n % 2 ? 0x00 : 0x03);
  m.tick(70224 - (60 * 456 + 300));
}

void frame_by_dots_between(PpuMachine& m, int n) {
  // Every third frame drawn dot by dot under another palette, which the next
  // frame takes back.
  at_frame_start(m);
  const bool by_dots = n % 3 == 1;
  write_bg_colour1(m, by_dots ? 0x1F : 0xE0, by_dots ? 0x00 : 0x03);
  const bool saved = gbrt_exact.dot_ppu;
  gbrt_exact.dot_ppu = by_dots || saved;
  m.tick(70224);
  gbrt_exact.dot_ppu = saved;
}

void frame_on_another_thread(PpuMachine& m, int n) {
  // Every third frame, under another palette, on a thread with caches of its own.
  at_frame_start(m);
  const bool away = n % 3 == 1;
  write_bg_colour1(m, away ? 0x1F : 0xE0, away ? 0x00 : 0x03);
  if (!away) {
    m.tick(70224);
    return;
  }
  std::thread other([&m] { m.tick(70224); });
  other.join();
}

void frame_with_vram_parts(PpuMachine& m, int n) {
  // Background (scrolled) from 9800, the window from 9C00 over the lower
  // right; VRAM stored as the bus does, into the map rows some lines read,
  // back again, into tile data, and where no line reads.
  at_frame_start(m);
  if (n == 0) {
    m.write(0xFF42, 13);
    m.write(0xFF4A, 64);
    m.write(0xFF4B, 47);
    m.write(0xFF40, 0xF1);
  }
  const uint32_t bg_cell = 0x1800 + 3 * 32 + 5, window_cell = 0x1C00 + 2 * 32 + 1;
  switch (n % 4) {
  case 1:
    gbrt_store_vram(&m.ctx, bg_cell, static_cast<uint8_t>(n * 5 + 1));
    gbrt_store_vram(&m.ctx, window_cell, static_cast<uint8_t>(n * 3 + 2));
    break;
  case 2:
    gbrt_store_vram(&m.ctx, bg_cell, static_cast<uint8_t>((bg_cell - 0x1800) % 23));
    gbrt_store_vram(&m.ctx, window_cell, 0);
    break;
  case 3: gbrt_store_vram(&m.ctx, static_cast<uint32_t>(n * 37 % 0x1800), static_cast<uint8_t>(n)); break;
  default:
    gbrt_store_vram(&m.ctx, 0x1C00 + 30 * 32 + n % 32, static_cast<uint8_t>(n));  // below the window's rows
    break;
  }
  m.tick(70224);
}

void frame_then_whole_lines(PpuMachine& m, int n) {
  at_frame_start(m);
  m.tick(70224);
  if (n % 2) {
    // The whole-line variant over every row, from a snapshot with other
    // shades and scroll.
    const bool saved = gbrt_rgb_framebuffer_enabled;
    gbrt_rgb_framebuffer_enabled = true;
    const uint8_t ly = m.ppu.ly, window_line = m.ppu.window_line;
    uint8_t snapshot[8];
    std::memcpy(snapshot, m.ppu.line_snapshot, 8);
    m.ppu.line_snapshot[2] = static_cast<uint8_t>(snapshot[2] + 3);
    m.ppu.line_snapshot[3] = static_cast<uint8_t>(~snapshot[3]);
    for (int y = 0; y < 144; ++y) {
      m.ppu.ly = static_cast<uint8_t>(y);
      ppu_render_scanline(&m.ppu, &m.ctx);
    }
    m.ppu.ly = ly;
    m.ppu.window_line = window_line;
    std::memcpy(m.ppu.line_snapshot, snapshot, 8);
    gbrt_rgb_framebuffer_enabled = saved;
  }
}

void frame_after_reset(PpuMachine& m, int n) {
  // A reset whitens the picture and palettes; the scene's palette comes back.
  if (n % 3 == 1) ppu_reset(&m.ppu, &m.ctx);
  at_frame_start(m);
  write_bg_colour1(m, 0xE0, 0x03);
  m.tick(70224);
}

void frame_then_raw_rows(PpuMachine& m, int n) {
  at_frame_start(m);
  m.tick(70224);
  if (n % 2) {
    // Rows replaced from outside (as a state load does), then the call.
    for (int i = 0; i < 160 * 144; i += 3) m.ppu.frame_rgb555[i] ^= 0x1234;
    std::memset(m.ppu.color_plane + 160 * 20, 2, 160 * 10);
    ppu_invalidate_line_cache(&m.ctx);
  }
}

void frame_with_one_line_scrolled(PpuMachine& m, int n) {
  // Every third frame line 60 alone under another scroll: its drawing under
  // either scroll is in the cache, so the lines around it are found as they
  // were while line 60 goes back and forth between its two.
  at_frame_start(m);
  if (n % 3 != 1) {
    m.tick(70224);
    return;
  }
  m.tick(60 * 456);
  m.write(0xFF43, 5);
  m.tick(456);
  m.write(0xFF43, 0);
  m.tick(70224 - 61 * 456);
}

class LineCacheWriters : public testing::TestWithParam<WriterCase> {};

TEST_P(LineCacheWriters, RowsAndPalettesWrittenMeanwhileAreDrawnAgain) {
  const WriterCase& c = GetParam();
  auto cached = std::make_unique<PpuMachine>(c.model);
  auto drawn = std::make_unique<PpuMachine>(c.model);
  for (PpuMachine* m : {cached.get(), drawn.get()}) {
    std::mt19937 fill(7);
    for (int i = 0; i < 0x1800; ++i) m->vram[i] = static_cast<uint8_t>(fill());
    for (int i = 0x1800; i < 0x1C00; ++i) m->vram[i] = static_cast<uint8_t>(i % 23);
    if (c.model == 1) {
      for (int i = 0x3800; i < 0x3C00; ++i) m->vram[i] = static_cast<uint8_t>(fill() & 0x60);  // flips only
      write_bg_colour1(*m, 0xE0, 0x03);
    }
    ppu_invalidate_line_cache(&m->ctx);
  }
  for (int n = 0; n < 9; ++n) {
    for (PpuMachine* m : {cached.get(), drawn.get()}) {
      const bool saved = gbrt_exact.uncached_lines;
      gbrt_exact.uncached_lines = m == drawn.get();
      c.frame(*m, n);
      gbrt_exact.uncached_lines = saved;
    }
    ASSERT_EQ(std::memcmp(&cached->ppu, &drawn->ppu, sizeof(PPUState)), 0) << "frame " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, LineCacheWriters,
    testing::Values(WriterCase{"PaletteRestored", 1, frame_with_restored_palette},
                    WriterCase{"PaletteInsideFrame", 1, frame_with_palette_inside},
                    WriterCase{"DotRendererFrame", 1, frame_by_dots_between},
                    WriterCase{"OtherThreadFrame", 1, frame_on_another_thread},
                    WriterCase{"VramPartsMono", 0, frame_with_vram_parts},
                    WriterCase{"VramPartsColour", 1, frame_with_vram_parts},
                    WriterCase{"WholeLineVariantMono", 0, frame_then_whole_lines},
                    WriterCase{"WholeLineVariantColour", 1, frame_then_whole_lines},
                    WriterCase{"Reset", 1, frame_after_reset},
                    WriterCase{"RawRowsThenCall", 0, frame_then_raw_rows},
                    WriterCase{"OneLineScrolled", 0, frame_with_one_line_scrolled}),
    [](const testing::TestParamInfo<WriterCase>& i) { return std::string(i.param.name); });

}  // namespace
