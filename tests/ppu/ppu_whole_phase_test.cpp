// The controller runs a waiting mode it is caught up across (OAM scan,
// HBlank, VBlank line) in one step. Runs must match those that look for
// every event on its own: the same controller state, STAT and LY, interrupt
// requests and frames.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ppu_frame_records.h"
#include "ppu_machine.h"
#include "ppu/ppu_internal.h"

namespace {

// cpu_instrs on both models, programs that time the controller to the dot,
// and both games played into scenes with sprites and a window.
const PlayCase kControllerCases[] = {
    {"testroms/blargg/cpu_instrs/cpu_instrs.gb", 0, 300, {}},
    {"testroms/blargg/cpu_instrs/cpu_instrs.gb", 1, 300, {}},
    {"testroms/blargg/oam_bug/rom_singles/2-causes.gb", 0, 200, {}},
    {"testroms/blargg/oam_bug/rom_singles/4-scanline_timing.gb", 0, 200, {}},
    {"testroms/blargg/interrupt_time/interrupt_time.gb", 1, 200, {}},
    {"testroms/blargg/mem_timing/mem_timing.gb", 0, 200, {}},
    {"games/tobudx.gb", -1, 1700, kTobuPlay},
    {"games/tobudx.gb", 0, 1700, kTobuPlay},
    {"games/aevilia.gbc", -1, 2300, kAeviliaPlay}};

// The controller's shortcuts, each against its exact path.
struct ControllerShortcut {
  const char* name;
  bool* exact;

  friend void PrintTo(const ControllerShortcut& s, std::ostream* os) { *os << s.name; }
};
const ControllerShortcut kShortcuts[] = {
    // Waiting modes and plain lines run in one step, not event by event.
    {"WholePhases", &gbrt_exact.event_ppu},
    // LCD register reads inside the lag the controller is allowed return what
    // it would show once caught up, without the catch-up; LCD register writes
    // short of the next event (but the LCD switch) take none either.
    {"LcdReads", &gbrt_exact.synced_lcd_reads},
    // With every STAT source off the controller may lag across STAT mode and
    // LY changes (reads of those catch it up) up to a transfer start or the VBlank.
    {"StatHorizon", &gbrt_exact.stat_horizon},
    // ... and across transfer starts, up to the VBlank entry: the camera
    // writes they would read catch it up.
    {"TransferHorizon", &gbrt_exact.transfer_horizon},
    // Lines alike to the line before them (the same sprites and window start)
    // run in one step, their pixels checked against the line cache in one pass.
    {"LineRuns", &gbrt_exact.line_by_line},
    // A catch-up short of the horizon's end keeps that end; so do scroll X,
    // window position and LCDC writes outside a transfer.
    {"KeptHorizon", &gbrt_exact.fresh_horizon},
    // Catch-ups short of a line step from event to event, or inside a transfer, on their own.
    {"ShortCatchUps", &gbrt_exact.general_catch_up}};

class ControllerShortcuts : public testing::TestWithParam<std::tuple<ControllerShortcut, PlayCase>> {};

TEST_P(ControllerShortcuts, MatchTheExactPath) {
  const auto& [shortcut, c] = GetParam();
  GB_REQUIRE_SHARED(path, c.file);
  expect_same_frames_with_switch(path, c.model, c.frames, shortcut.exact, c.input);
}

std::string shortcut_case_name(const testing::TestParamInfo<std::tuple<ControllerShortcut, PlayCase>>& info) {
  const ControllerShortcut& shortcut = std::get<0>(info.param);
  return std::string(shortcut.name) + "_" +
         play_case_name(testing::TestParamInfo<PlayCase>(std::get<1>(info.param), info.index));
}

INSTANTIATE_TEST_SUITE_P(Roms, ControllerShortcuts,
                         testing::Combine(testing::ValuesIn(kShortcuts), testing::ValuesIn(kControllerCases)),
                         shortcut_case_name);

// Random scenes, lines crowded with sprites (HBlanks of a few dots or none),
// STAT sources, LYC, window and LCD restarts written between catch-ups of random
// length; both controllers compared after every catch-up.
TEST(WholePhases, MatchLookingForEachEventOnRandomScenes) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const int model = seed % 2 ? 1 : 0;
    auto a = make_machine(model);
    auto b = make_machine(model);
    // Sprites gather on a band of lines, some at the same columns.
    const int band = static_cast<int>(rng() % 150);
    for (PpuMachine* m : {a.get(), b.get()}) {
      std::mt19937 scene(seed * 104729);
      for (auto& v : m->vram) v = static_cast<uint8_t>(scene());
      for (int i = 0; i < 40; ++i) {
        m->sprite(i, static_cast<uint8_t>(band + scene() % 12), static_cast<uint8_t>(scene() % 24 * 7),
                  static_cast<uint8_t>(scene()), static_cast<uint8_t>(scene()));
      }
    }
    auto write_both = [&](uint16_t addr, uint8_t v) {
      a->write(addr, v);
      b->write(addr, v);
    };
    auto random_write = [&] {
      switch (rng() % 7) {
      case 0: write_both(0xFF41, static_cast<uint8_t>(rng())); break;
      case 1: write_both(0xFF45, static_cast<uint8_t>(rng() % 3 ? rng() % 154 : rng())); break;
      case 2: write_both(0xFF43, static_cast<uint8_t>(rng())); break;
      case 3: write_both(0xFF40, static_cast<uint8_t>(0x83 | (rng() & 0x7C))); break;
      case 4:
        write_both(0xFF40, static_cast<uint8_t>(a->ppu.lcdc & 0x7F));
        write_both(0xFF40, static_cast<uint8_t>(a->ppu.lcdc | 0x80));
        break;
      case 5: write_both(0xFF4A, static_cast<uint8_t>(rng() % 150)); break;
      default: write_both(0xFF4B, static_cast<uint8_t>(rng() % 172)); break;
      }
    };
    write_both(0xFF41, 0x78);
    uint32_t total = 0;
    while (total < 4 * 70224) {
      uint32_t r = rng() % 4;
      uint32_t chunk = r == 0 ? rng() % 8 : r == 1 ? 1 + rng() % 500 : r == 2 ? 456 * (1 + rng() % 3) : 1 + rng() % 30000;
      a->tick(chunk);
      gbrt_exact.event_ppu = true;
      b->tick(chunk);
      gbrt_exact.event_ppu = false;
      total += chunk;
      ASSERT_EQ(std::memcmp(&a->ppu, &b->ppu, sizeof(PPUState)), 0) << "seed " << seed << " at " << total;
      ASSERT_EQ(std::memcmp(a->io, b->io, sizeof(a->io)), 0) << "seed " << seed << " at " << total;
      // Each catch-up's own requests show.
      a->if_reg() = b->if_reg() = 0;
      if (rng() % 4 == 0) random_write();
    }
  }
}

}  // namespace

// Every combination of STAT sources with LYC on a visible line, the last
// visible line, VBlank lines and line 0: a frame in one catch-up, by lines and
// by lines off by one dot, each catch-up's requests compared on their own.
TEST(WholePhases, StatSourcesAndLycMatchLookingForEachEvent) {
  for (int model : {0, 1}) {
    for (uint8_t sources = 0; sources < 16; ++sources) {
      for (uint8_t lyc : {0, 1, 5, 143, 144, 153}) {
        for (uint32_t chunk : {70224u, 456u, 457u}) {
          auto a = make_machine(model);
          auto b = make_machine(model);
          for (PpuMachine* m : {a.get(), b.get()}) {
            m->to_frame_start();
            m->write(0xFF41, static_cast<uint8_t>(sources << 3));
            m->write(0xFF45, lyc);
            m->if_reg() = 0;
          }
          for (uint32_t total = 0; total < 2 * 70224; total += chunk) {
            a->tick(chunk);
            gbrt_exact.event_ppu = true;
            b->tick(chunk);
            gbrt_exact.event_ppu = false;
            ASSERT_EQ(std::memcmp(&a->ppu, &b->ppu, sizeof(PPUState)), 0)
                << "model " << model << " sources " << int(sources) << " lyc " << int(lyc) << " chunk " << chunk;
            ASSERT_EQ(std::memcmp(a->io, b->io, sizeof(a->io)), 0)
                << "model " << model << " sources " << int(sources) << " lyc " << int(lyc) << " chunk " << chunk;
            a->if_reg() = b->if_reg() = 0;
          }
        }
      }
    }
  }
}

// The line maps a run of lines uses to skip the sprite search must name
// exactly the lines where the transfer start finds sprites, and those where
// it finds other sprites than on the line before: every Y value, both
// heights, random tables.
TEST(WholePhases, LinesWithSpritesMatchTheTransferStartSearch) {
  std::mt19937 rng(7);
  for (int table = 0; table < 300; ++table) {
    for (uint8_t lcdc : {uint8_t{0x91}, uint8_t{0x95}}) {
      auto m = make_machine(0);
      // A few entries per table, so that many lines have none.
      for (int i = 0; i < 40; ++i) m->oam[i * 4] = i < 1 + table % 6 ? static_cast<uint8_t>(rng()) : 200;
      m->oam[(table % 40) * 4] = static_cast<uint8_t>(table);  // every Y value at least once
      m->ppu.lcdc = lcdc;
      uint64_t lines[3], changes[3];
      ppu_sprite_line_maps(m->oam, (lcdc & 0x04) ? 16 : 8, lines, changes);
      std::vector<uint8_t> before;
      for (int ly = 0; ly < 154; ++ly) {
        m->ppu.ly = static_cast<uint8_t>(ly);
        ppu_begin_dot_transfer(&m->ppu, &m->ctx);
        const bool mapped = (lines[ly >> 6] >> (ly & 63)) & 1;
        ASSERT_EQ(mapped, m->ppu.sprite_count != 0) << "table " << table << " lcdc " << int(lcdc) << " line " << ly;
        // The line map of runs of lines alike: where the list is not the line before's.
        std::vector<uint8_t> found(m->ppu.sprite_oam_index, m->ppu.sprite_oam_index + m->ppu.sprite_count);
        const bool changed = (changes[ly >> 6] >> (ly & 63)) & 1;
        if (ly > 0) {
          ASSERT_EQ(changed, found != before) << "table " << table << " lcdc " << int(lcdc) << " line " << ly;
        }
        before = found;
      }
    }
  }
}

// A transfer a catch-up covers is worked out in one pass over its sprite
// columns and window start. It must match the dot-by-dot reference on lines
// full of sprites: clustered at column 0 (X 0-8), past the screen's right
// edge, sharing columns, anywhere; both heights, the window on or off, the
// sprite layer off on the monochrome model (fetches then cost nothing).
TEST(WholePhases, TransfersInOnePassMatchTheDotReference) {
  struct XSpread {
    const char* name;
    uint8_t (*x)(std::mt19937&);
  };
  const XSpread spreads[] = {
      {"column 0", [](std::mt19937& r) { return static_cast<uint8_t>(r() % 9); }},
      {"past the edge", [](std::mt19937& r) { return static_cast<uint8_t>(150 + r() % 106); }},
      {"shared columns", [](std::mt19937& r) { return static_cast<uint8_t>(8 + r() % 4 * 37); }},
      {"anywhere", [](std::mt19937& r) { return static_cast<uint8_t>(r()); }},
  };
  for (const XSpread& spread : spreads) {
    for (uint32_t seed = 1; seed <= 24; ++seed) {
      std::mt19937 rng(seed);
      const int model = seed % 2;
      auto a = make_machine(model);
      auto b = make_machine(model);
      const int band = static_cast<int>(rng() % 140);
      for (PpuMachine* m : {a.get(), b.get()}) {
        std::mt19937 scene(seed * 7919);
        for (auto& v : m->vram) v = static_cast<uint8_t>(scene());
        for (int i = 0; i < 40; ++i)
          m->sprite(i, static_cast<uint8_t>(band + scene() % 24), spread.x(scene), static_cast<uint8_t>(scene()),
                    static_cast<uint8_t>(scene()));
      }
      auto write_both = [&](uint16_t addr, uint8_t v) {
        a->write(addr, v);
        b->write(addr, v);
      };
      // LCD on; window, sprite height, sprite layer and background bits random.
      write_both(0xFF40, static_cast<uint8_t>(0x80 | (rng() & 0x7F)));
      write_both(0xFF4A, static_cast<uint8_t>(band + rng() % 30));
      write_both(0xFF4B, static_cast<uint8_t>(rng() % 168));
      write_both(0xFF43, static_cast<uint8_t>(rng()));
      write_both(0xFF41, static_cast<uint8_t>(rng() & 0x78));
      for (uint32_t total = 0; total < 2 * 70224;) {
        // Mostly catch-ups across whole transfers, some ending inside one.
        const uint32_t chunk = rng() % 3 ? 456 + rng() % 3000 : 1 + rng() % 300;
        a->tick(chunk);
        gbrt_exact.dot_ppu = true;
        b->tick(chunk);
        gbrt_exact.dot_ppu = false;
        total += chunk;
        ASSERT_EQ(std::memcmp(&a->ppu, &b->ppu, sizeof(PPUState)), 0) << spread.name << " seed " << seed << " at " << total;
        ASSERT_EQ(std::memcmp(a->io, b->io, sizeof(a->io)), 0) << spread.name << " seed " << seed << " at " << total;
        a->if_reg() = b->if_reg() = 0;
        if (rng() % 8 == 0) write_both(0xFF4B, static_cast<uint8_t>(rng() % 168));
        if (rng() % 8 == 0) write_both(0xFF43, static_cast<uint8_t>(rng()));
      }
    }
  }
}

// A one-pass transfer's plan is kept for later transfers with the same
// sprite columns, registers and picture mode, from any machine on the
// thread. Machines whose lines share the sprite columns but differ in one
// input of the plan are run by turns, line by line and across transfers,
// each against its own dot-by-dot reference.
TEST(WholePhases, TransferPlansAreNotSharedAcrossDifferentInputs) {
  struct Setup {
    const char* name;
    int model;
    uint8_t lcdc, scx, wx;
  };
  const Setup pairs[][2] = {
      {{"scx 0", 0, 0x93, 0, 200}, {"scx 5", 0, 0x93, 5, 200}},
      {{"wx off", 1, 0xB3, 3, 200}, {"wx 60", 1, 0xB3, 3, 60}},
      {{"sprites shown", 0, 0x93, 2, 200}, {"sprites hidden", 0, 0x91, 2, 200}},
      {{"monochrome", 0, 0x90, 1, 200}, {"colour", 1, 0x90, 1, 200}},
  };
  for (const auto& pair : pairs) {
    std::unique_ptr<PpuMachine> fast[2], exact[2];
    for (int k = 0; k < 2; ++k) {
      fast[k] = make_machine(pair[k].model);
      exact[k] = make_machine(pair[k].model);
      for (PpuMachine* m : {fast[k].get(), exact[k].get()}) {
        for (int i = 0; i < 10; ++i) m->sprite(i, static_cast<uint8_t>(16 + i * 12), static_cast<uint8_t>(9 + i * 15), 1, 0);
        m->write(0xFF40, pair[k].lcdc);
        m->write(0xFF43, pair[k].scx);
        m->write(0xFF4A, 0);
        m->write(0xFF4B, pair[k].wx);
      }
    }
    for (uint32_t total = 0, turn = 0; total < 70224; ++turn) {
      // Whole lines, and some catch-ups that stop inside a transfer.
      const uint32_t chunk = turn % 3 ? 456 : 90 + turn % 7;
      for (int k = 0; k < 2; ++k) {
        fast[k]->tick(chunk);
        gbrt_exact.dot_ppu = true;
        exact[k]->tick(chunk);
        gbrt_exact.dot_ppu = false;
        ASSERT_EQ(std::memcmp(&fast[k]->ppu, &exact[k]->ppu, sizeof(PPUState)), 0) << pair[k].name << " at " << total;
        ASSERT_EQ(std::memcmp(fast[k]->io, exact[k]->io, sizeof(fast[k]->io)), 0) << pair[k].name << " at " << total;
      }
      total += chunk;
    }
  }
}

// The lag the controller allows must end no later than its next interrupt
// request (and, while the horizon stops at transfer starts, the next of those),
// with no source, the coincidence source alone or others on, and LYC on
// visible lines, VBlank lines, 0 or no line: the frame is stepped dot by dot
// and every dot's horizon checked against what follows.
TEST(WholePhases, VisibleChangeHorizonEndsByTheNextRequest) {
  for (bool transfer_stops : {false, true}) {
    gbrt_exact.transfer_horizon = transfer_stops;
    for (int model : {0, 1}) {
      for (uint8_t sources : {uint8_t{0x00}, uint8_t{0x40}, uint8_t{0x48}, uint8_t{0x50}, uint8_t{0x60}}) {
        for (uint8_t lyc : {0, 1, 90, 143, 144, 150, 153, 200}) {
          auto m = make_machine(model);
          m->to_frame_start();
          m->write(0xFF41, sources);
          m->write(0xFF45, lyc);
          constexpr uint32_t kDots = 3 * 70224;
          std::vector<uint32_t> horizon(kDots);
          std::vector<uint32_t> events;  // dots at which a request (or a transfer start) happens
          for (uint32_t t = 0; t < kDots; ++t) {
            horizon[t] = ppu_dots_until_visible_change(&m->ppu, &m->ctx);
            m->if_reg() = 0;
            const uint32_t mode_before = m->ppu.mode;
            m->tick(1);
            const bool transfer_start = mode_before != 3 && m->ppu.mode == 3;
            if (m->if_reg() != 0 || (transfer_stops && transfer_start)) events.push_back(t + 1);
          }
          size_t next = 0;
          for (uint32_t t = 0; t < kDots; ++t) {
            while (next < events.size() && events[next] <= t) ++next;
            if (next == events.size()) break;
            ASSERT_GE(static_cast<uint64_t>(events[next]) - t, std::min<uint64_t>(horizon[t], kDots))
                << "transfer stops " << transfer_stops << " model " << model << " sources " << int(sources)
                << " lyc " << int(lyc) << " at " << t;
          }
        }
      }
    }
  }
  gbrt_exact.transfer_horizon = false;
}
