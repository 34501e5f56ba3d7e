// DMG OAM corruption: row selection and the read and write patterns.
#include <gtest/gtest.h>

#include <array>

#include "ppu/ppu.h"
#include "runtime_fixtures.h"

namespace {

using Oam = std::array<uint8_t, 160>;

// Low byte first: 0xF000 at offset 48 puts 0x00 in byte 48 and 0xF0 in byte 49.
void put_word(Oam& oam, int offset, uint16_t value) {
  oam[offset] = static_cast<uint8_t>(value);
  oam[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// Both offsets count bytes, not rows.
void copy_row(Oam& oam, int from, int to) {
  Oam before = oam;
  for (int i = 0; i < 8; i++) oam[to + i] = before[from + i];
}

struct Scan {
  uint32_t model = 0;
  uint8_t lcdc = 0x91;
  uint32_t mode = 2;
  uint8_t startup = 0;
  uint32_t dot = 20;
  uint8_t ly = 10;
};

ContextPtr scanning_context(const Scan& s) {
  ContextPtr ctx = make_context(s.model, make_rom(0x8000, 0));
  PPUState* ppu = ctx->ppu;
  ppu->lcdc = s.lcdc;
  ppu->mode = s.mode;
  ppu->stat_mode = static_cast<uint8_t>(s.mode);
  ppu->startup_phase = s.startup;
  ppu->dot = s.dot;
  ppu->ly = s.ly;
  // 7 is odd, so the 160 bytes are all different and a row copied over another shows.
  for (int i = 0; i < 160; i++) ctx->oam[i] = static_cast<uint8_t>(i * 7 + 3);
  return ctx;
}

Oam oam_of(const GBContext* ctx) {
  Oam oam;
  std::copy(ctx->oam, ctx->oam + 160, oam.begin());
  return oam;
}

// The row a write corrupts, found by where the OAM changed.
TEST(OamBug, RowSelection) {
  struct {
    const char* name;
    Scan scan;
    int row;  // -1: untouched
  } cases[] = {
      {"OAM scan dot 0", {0, 0x91, 2, 0, 0, 10}, 8},
      {"OAM scan dot 20", {0, 0x91, 2, 0, 20, 10}, 48},
      {"OAM scan dot 72", {0, 0x91, 2, 0, 72, 10}, 152},
      {"OAM scan dot 76 is past the last row", {0, 0x91, 2, 0, 76, 10}, -1},
      {"first line after LCD on, dot 5", {0, 0x91, 0, 1, 5, 0}, -1},
      {"first line after LCD on, dot 10", {0, 0x91, 0, 1, 10, 0}, 16},
      {"first line after LCD on, dot 13", {0, 0x91, 0, 1, 13, 0}, 16},
      {"first line after LCD on, dot 14", {0, 0x91, 0, 1, 14, 0}, 24},
      {"HBlank", {0, 0x91, 0, 0, 10, 10}, -1},
      {"transfer", {0, 0x91, 3, 0, 10, 10}, -1},
      {"LCD off", {0, 0x11, 2, 0, 20, 10}, -1},
      {"VBlank line", {0, 0x91, 2, 0, 20, 144}, -1},
      {"colour machine", {1, 0x91, 2, 0, 20, 10}, -1},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ContextPtr ctx = scanning_context(t.scan);
    Oam before = oam_of(ctx.get());
    // The address is the same in each case: the row follows from the scan position, not from where
    // the access points.
    gbrt_trigger_oam_bug_write(ctx.get(), 0xFE10);
    Oam after = oam_of(ctx.get());
    int first_changed = -1;
    for (int i = 0; i < 160; i++) {
      if (before[i] != after[i]) {
        first_changed = i;
        break;
      }
    }
    if (t.row < 0) {
      EXPECT_EQ(first_changed, -1);
    } else {
      // The first changed byte need not be the row's first, since the mixed word may happen to
      // keep a byte.
      EXPECT_GE(first_changed, t.row);
      EXPECT_LT(first_changed, t.row + 8);
    }
  }
}

TEST(OamBug, WritePattern) {
  ContextPtr ctx = scanning_context({});  // row 48
  GBContext* c = ctx.get();
  Oam expected = oam_of(c);
  // Each result bit keeps the preceding row's middle word unless both the
  // row's own word and the preceding row's first word differ from it.
  put_word(expected, 48, 0xFF00);
  put_word(expected, 40, 0xF0F0);
  put_word(expected, 44, 0x0000);
  std::copy(expected.begin(), expected.end(), c->oam);
  // With 0x0000 as the middle word, a bit is set only where both other words have it: 0xFF00 &
  // 0xF0F0 = 0xF000. The row's other three words come from the preceding row.
  put_word(expected, 48, 0xF000);
  for (int i = 0; i < 6; i++) expected[50 + i] = expected[42 + i];
  gbrt_trigger_oam_bug_write(c, 0xFE10);
  EXPECT_EQ(oam_of(c), expected);
}

struct ReadCase {
  const char* name;
  uint32_t dot;  // row = dot / 4 * 8 + 8
  std::vector<std::pair<int, uint16_t>> words;
  uint16_t new_q;
  std::vector<std::pair<int, int>> copies;  // whole rows, after Q is replaced
};

TEST(OamBug, ReadPatterns) {
  // In the first case 0x000F is 0x0001 | (0x0F0F & 0x00FF): the preceding row's first word, joined
  // with the bits that the row's first word shares with the preceding row's third. Row 16 takes in
  // the first word two rows back as well: 0xFF00 & (0x1100 | 0x1001 | 0x1003), or-ed with the bits
  // common to those three, gives 0x1100.
  const ReadCase cases[] = {
      {"row 8", 0, {{0, 0x0001}, {8, 0x0F0F}, {4, 0x00FF}}, 0x000F, {{0, 8}}},
      {"row 24", 8, {{16, 0x8000}, {24, 0x0FF0}, {20, 0x0180}}, 0x8180, {{16, 24}}},
      {"row 16", 4, {{8, 0xFF00}, {16, 0x1001}, {12, 0x1003}, {0, 0x1100}}, 0x1100, {{8, 0}, {8, 16}}},
      {"row 32", 12,
       {{24, 0x00F0}, {32, 0x1001}, {28, 0x1001}, {16, 0x1010}, {0, 0x1100}},
       0x1010,
       {{24, 16}, {24, 0}, {24, 32}}},
      {"row 96", 44,
       {{88, 0x0000}, {96, 0x0000}, {92, 0x0301}, {80, 0x0103}, {64, 0x0107}},
       0x0101,
       {{88, 80}, {88, 64}, {88, 96}}},
      {"row 128 also replaces row 0", 60,
       {{120, 0x0002}, {128, 0x0101}, {124, 0x0301}, {112, 0x0103}, {96, 0x0107}},
       0x0103,
       {{120, 112}, {120, 96}, {120, 128}, {128, 0}}},
      {"row 64 reads fixed words",
       28,
       {{0x38, 0x00FF}, {0x3A, 0x000F}, {0x32, 0x0033}, {0x30, 0x0101}, {0x20, 0x0100}, {0x3C, 0x0100}, {0x40, 0}},
       0x0131,
       {{0x38, 0x30}, {0x38, 0x20}, {0x38, 0x40}}},
  };
  for (const ReadCase& t : cases) {
    SCOPED_TRACE(t.name);
    Scan scan;
    scan.dot = t.dot;
    ContextPtr ctx = scanning_context(scan);
    GBContext* c = ctx.get();
    Oam expected = oam_of(c);
    for (auto [offset, value] : t.words) put_word(expected, offset, value);
    std::copy(expected.begin(), expected.end(), c->oam);
    int row = static_cast<int>(t.dot / 4 * 8 + 8);
    // Has to come before the copies, which carry the new word into other rows. They run in list
    // order: in the row 128 case, row 0 takes what row 128 has just received.
    put_word(expected, row - 8, t.new_q);
    for (auto [from, to] : t.copies) copy_row(expected, from, to);
    gbrt_trigger_oam_bug_read(c, 0xFE00);
    EXPECT_EQ(oam_of(c), expected);
  }
}

TEST(OamBug, OnlyFe00ToFeffTriggers) {
  ContextPtr ctx = scanning_context({});
  Oam before = oam_of(ctx.get());
  gbrt_trigger_oam_bug_write(ctx.get(), 0xFDFF);
  gbrt_trigger_oam_bug_read(ctx.get(), 0xFF00);
  EXPECT_EQ(oam_of(ctx.get()), before);
  // FEFF lies past the last OAM byte, FE9F, yet still counts: the range is the whole page.
  gbrt_trigger_oam_bug_read(ctx.get(), 0xFEFF);
  EXPECT_NE(oam_of(ctx.get()), before);
}

TEST(OamBug, BusAccessesTriggerOnlyWithTheCheck) {
  ContextPtr ctx = scanning_context({});
  Oam before = oam_of(ctx.get());
  EXPECT_EQ(gbrt_read8_impl(ctx.get(), 0xFE10, false), -1);  // mode 2 blocks the read
  gbrt_write8_impl(ctx.get(), 0xFEA0, 0x12, false);
  EXPECT_EQ(oam_of(ctx.get()), before);
  gb_read8(ctx.get(), 0xFEA0);
  EXPECT_NE(oam_of(ctx.get()), before);
  // A fresh context with the same fill, since the read above has already changed the first one;
  // the saved copy still describes its starting OAM.
  ContextPtr other = scanning_context({});
  gb_write8(other.get(), 0xFE00, 0x12);
  EXPECT_NE(oam_of(other.get()), before);
}

}  // namespace
