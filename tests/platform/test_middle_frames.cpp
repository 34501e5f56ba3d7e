// Middle frames: what the capture finds moved between two frames (sprite
// owners and moves, line scroll steps), the holes the sprites leave, the
// decision whether a frame gets a middle picture, and when the pacer shows
// the real frame after one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/host_internal.h"
#include "platform/middle_frames.h"

namespace {
// A capture's storage and the inputs of one frame.
struct Capture {
  // The storage starts at a non-zero byte, which reads as "owned". Tests that expect 0 therefore
  // prove that the capture clears the picture area itself, even when it finds no sprite or gets no
  // OAM.
  std::vector<uint8_t> owner = std::vector<uint8_t>(kMidMaxBaseWidth * kMidLines, 0xEE);
  GBMidSprite spr[kMidSprites];
  // No initial value here: a local Capture holds indeterminate steps until ip_capture_frame writes
  // them, so a test must capture before it reads these.
  int8_t step_x[kMidLines];
  int8_t step_y[kMidLines];
  // Hands out pointers into this object. The view is good only while the Capture lives and its
  // owner vector keeps its storage.
  GBMidCapture view() { return {owner.data(), spr, step_x, step_y}; }
};

// Inputs for one capture, with `in` pointing at the arrays of the same object. A copied Frame
// would still point at the source's arrays, so tests build one in place and pass it by reference.
// in.lines and in.lines_prev stay null until a test sets them.
struct Frame {
  uint8_t oam[160] = {};
  uint8_t oam_prev[160] = {};
  std::vector<uint8_t> vram = std::vector<uint8_t>(0x4000, 0);
  PPUNativeLineState lines[kMidLines] = {};
  PPUNativeLineState lines_prev[kMidLines] = {};
  GBMidCaptureInputs in = {};

  Frame() {
    // Tile 1 solid (colour 3); tile 2 with its left four columns clear; tile
    // 3 with only its first row set; tiles 4 and 5 solid (one 8x16 pair).
    for (int row = 0; row < 8; ++row) {
      // The two bytes of a row are its colour bit planes, low then high, with bit 7 leftmost. For
      // tile 2, 0x0F and 0x00 give colour 0, transparent for objects, on the left four pixels and
      // colour 1 on the right four.
      set_row(1, row, 0xFF, 0xFF);
      set_row(2, row, 0x0F, 0x00);
      // Tile 4 is colour 1 and tile 5 colour 2. Each fills one plane, so both halves of the pair
      // are opaque though neither has both bits set.
      set_row(4, row, 0xFF, 0x00);
      set_row(5, row, 0x00, 0xFF);
    }
    set_row(3, 0, 0xFF, 0xFF);
    in.oam = oam;
    in.oam_prev = oam_prev;
    in.vram = vram.data();
    in.lcdc = 0x83;  // LCD, objects and background on; 8x8 objects
    // With oam_prev all zero each previous entry has y 0, which is hidden, so a sprite finds no
    // match and no move until a test places one there.
    in.have_prev = true;
    in.base_width = 160;
    in.xmin = 0;
    in.xmax = 160;
    // Zeroed snapshots would mean LCDC 0, with objects off. Setting 0x83 in both tables lets a
    // test change a single line and leave the rest equal between the frames.
    for (auto* table : {lines, lines_prev}) {
      for (int i = 0; i < kMidLines; ++i) table[i].lcdc = 0x83;
    }
  }
  void set_row(int tile, int row, uint8_t lo, uint8_t hi) {
    // A tile takes 16 bytes, two a row: tile 2, row 3 is bytes 38 and 39. The constructor fills
    // bank 0 alone; the second 0x2000 bytes stay zero, on which the "bank 1 on colour hardware is
    // empty" case relies.
    vram[tile * 16 + row * 2] = lo;
    vram[tile * 16 + row * 2 + 1] = hi;
  }
  // OAM entry by screen position (x, y = the sprite's top-left on screen).
  static void put(uint8_t* table, int index, int x, int y, uint8_t tile, uint8_t attr = 0) {
    // OAM keeps y + 16 and x + 8. Screen (60, 50) is stored as x 68, y 66, and screen y -16
    // becomes 0, a hidden sprite.
    table[index * 4 + 0] = static_cast<uint8_t>(y + 16);
    table[index * 4 + 1] = static_cast<uint8_t>(x + 8);
    table[index * 4 + 2] = tile;
    table[index * 4 + 3] = attr;
  }
};

void capture(const Frame& f, Capture& c) { ip_capture_frame(f.in, c.view()); }

// Rows are base_width apart, not kMidMaxBaseWidth. An owner is the OAM index plus one, which
// leaves 0 for "no sprite".
uint8_t owner_at(const Capture& c, const Frame& f, int x, int y) { return c.owner[y * f.in.base_width + x]; }
}  // namespace

// A move is the position now minus the one before: (60, 50) after (56, 47) gives (4, 3). The rows
// fix the search order. The same slot wins if tile and flip agree and it lies within 6 px; then
// the nearest entry of the same look within 6 px; then the slot itself, whatever it shows, if
// within 6 px. Otherwise the move is 0.
TEST(MiddleFrameCapture, SpriteMoves) {
  // Sprite 0 of tile 1 sits at (60, 50) now; the previous OAM says where it was.
  struct Prev {
    int index, x, y;
    uint8_t tile, attr;
  };
  struct Case {
    const char* what;
    std::vector<Prev> prev;
    bool have_prev;
    int move_x, move_y;
  };
  const Case cases[] = {
      {"same slot, 4 px right and 3 down", {{0, 56, 47, 1, 0}}, true, 4, 3},
      {"same slot, 6 px left", {{0, 66, 50, 1, 0}}, true, -6, 0},
      {"7 px is not matched", {{0, 53, 50, 1, 0}}, true, 0, 0},
      {"7 px in the slot, the same tile within 6 elsewhere", {{0, 53, 50, 1, 0}, {5, 57, 50, 1, 0}}, true, 3, 0},
      {"the slot shows another tile: matched by tile", {{0, 58, 50, 9, 0}, {3, 56, 50, 1, 0}}, true, 4, 0},
      {"the nearest of two by tile", {{0, 58, 50, 9, 0}, {3, 55, 50, 1, 0}, {7, 58, 49, 1, 0}}, true, 2, 1},
      {"a tie goes to the first entry", {{0, 58, 50, 9, 0}, {2, 57, 50, 1, 0}, {4, 63, 50, 1, 0}}, true, 3, 0},
      // The slot flipped: only an entry of the same tile and flip counts, else the slot.
      {"flip differs, the same look elsewhere", {{0, 58, 50, 1, 0x20}, {6, 55, 50, 1, 0}}, true, 5, 0},
      {"flip differs and nothing else: the slot's move", {{0, 58, 50, 1, 0x20}}, true, 2, 0},
      {"another tile in the slot, none by tile: the slot's move", {{0, 57, 52, 9, 0}}, true, 3, -2},
      {"another tile in the slot, 7 px away", {{0, 67, 50, 9, 0}}, true, 0, 0},
      {"the slot was off screen (y 0)", {{0, 58, -16, 1, 0}}, true, 0, 0},
      {"no usable previous capture", {{0, 56, 47, 1, 0}}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f;
    Frame::put(f.oam, 0, 60, 50, 1);
    for (const Prev& p : c.prev) Frame::put(f.oam_prev, p.index, p.x, p.y, p.tile, p.attr);
    f.in.have_prev = c.have_prev;
    Capture cap;
    capture(f, cap);
    // A sprite without a match is still valid and merely has move 0. The assertion ends the test
    // before fields of an invalid entry are read.
    ASSERT_TRUE(cap.spr[0].valid);
    EXPECT_EQ(cap.spr[0].x, 60);
    EXPECT_EQ(cap.spr[0].y, 50);
    EXPECT_EQ(cap.spr[0].height, 8);
    EXPECT_EQ(cap.spr[0].move_x, c.move_x);
    EXPECT_EQ(cap.spr[0].move_y, c.move_y);
  }
}

// A valid sprite needs at least one opaque pixel inside [xmin, xmax). Its x counts columns of the
// base picture, which starts 48 columns left of the screen when 256 wide. OAM x 217 wraps to 217 -
// 256 - 8 = -47, hence base column 1, while 216 is screen 208, base 256, just past the right edge.
TEST(MiddleFrameCapture, SpriteOwners) {
  struct Case {
    const char* what;
    int oam_x, oam_y;
    uint8_t tile, attr;
    int base_width, xmin, xmax;
    uint8_t lcdc;
    bool cgb;
    // Expected: valid, base x, height, and the owned span of the first owned row.
    bool valid;
    int x, height;
    // Upside down, tile 3 has its one set row at the bottom, 50 + 7 = 57. With painted sides, a
    // sprite at base x 44 covers 44 to 51 and xmin 48 cuts the owned span to 48 to 51, while its x
    // stays 44.
    int row, first, last;  // owned columns [first, last] on screen row `row`
  };
  const Case cases[] = {
      {"solid tile", 68, 66, 1, 0, 160, 0, 160, 0x83, false, true, 60, 8, 50, 60, 67},
      {"left columns clear", 68, 66, 2, 0, 160, 0, 160, 0x83, false, true, 60, 8, 50, 64, 67},
      {"left columns clear, flipped across", 68, 66, 2, 0x20, 160, 0, 160, 0x83, false, true, 60, 8, 50, 60, 63},
      {"first row only, flipped up", 68, 66, 3, 0x40, 160, 0, 160, 0x83, false, true, 60, 8, 57, 60, 67},
      {"behind the background", 68, 66, 1, 0x80, 160, 0, 160, 0x83, false, false, 0, 0, 0, 0, 0},
      {"y 0 is hidden", 68, 0, 1, 0, 160, 0, 160, 0x83, false, false, 0, 0, 0, 0, 0},
      {"y 160 is hidden", 68, 160, 1, 0, 160, 0, 160, 0x83, false, false, 0, 0, 0, 0, 0},
      {"x 0 is hidden", 0, 66, 1, 0, 160, 0, 160, 0x83, false, false, 0, 0, 0, 0, 0},
      // OAM x 217 is screen x -47: in the wide picture base x 1.
      {"OAM x 217 wraps to the left", 217, 66, 1, 0, 256, 0, 256, 0x83, false, true, 1, 8, 50, 1, 8},
      {"OAM x 217 in the narrow picture is off screen", 217, 66, 1, 0, 160, 0, 160, 0x83, false, false, 0, 0, 0, 0, 0},
      {"OAM x 216 is screen x 208", 216, 66, 1, 0, 256, 0, 256, 0x83, false, false, 0, 0, 0, 0, 0},
      {"wide picture with painted sides", 4, 66, 1, 0, 256, 48, 208, 0x83, false, true, 44, 8, 50, 48, 51},
      {"8x16 takes the even tile of the pair", 68, 66, 5, 0, 160, 0, 160, 0x87, false, true, 60, 16, 50, 60, 67},
      {"bank 1 on colour hardware is empty", 68, 66, 1, 0x08, 160, 0, 160, 0x83, true, false, 0, 0, 0, 0, 0},
      {"bank bit without colour banks", 68, 66, 1, 0x08, 160, 0, 160, 0x83, false, true, 60, 8, 50, 60, 67},
  };
  for (const Case& c : cases) {
    // The object size can come from in.lcdc or from the line snapshots. The second pass keeps
    // in.lcdc at 0x83, 8x8 objects, so the 8x16 row passes only if the snapshots take precedence.
    for (bool snapshots : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (snapshots ? ", from the line snapshots" : ", from LCDC"));
      Frame f;
      f.oam[0] = static_cast<uint8_t>(c.oam_y);
      f.oam[1] = static_cast<uint8_t>(c.oam_x);
      f.oam[2] = c.tile;
      f.oam[3] = c.attr;
      f.in.base_width = c.base_width;
      f.in.xmin = c.xmin;
      f.in.xmax = c.xmax;
      f.in.cgb_banks = c.cgb;
      if (snapshots) {
        f.in.lcdc = 0x83;
        for (auto& line : f.lines) line.lcdc = c.lcdc;
        f.in.lines = f.lines;
      } else {
        f.in.lcdc = c.lcdc;
      }
      Capture cap;
      capture(f, cap);
      EXPECT_EQ(cap.spr[0].valid, c.valid);
      int owned = 0;
      // Counts base_width columns a line, the area the capture fills. Storage beyond it may still
      // hold the starting byte.
      for (int i = 0; i < c.base_width * kMidLines; ++i) owned += cap.owner[i] != 0;
      if (!c.valid) {
        // An invalid sprite must leave no owners behind. Its expected columns are just zeros in
        // the table, so the row ends here.
        EXPECT_EQ(owned, 0);
        continue;
      }
      EXPECT_EQ(cap.spr[0].x, c.x);
      EXPECT_EQ(cap.spr[0].y, c.oam_y - 16);
      EXPECT_EQ(cap.spr[0].height, c.height);
      for (int x = 0; x < c.base_width; ++x) {
        const bool inside = x >= c.first && x <= c.last;
        EXPECT_EQ(owner_at(cap, f, x, c.row), inside ? 1 : 0) << "column " << x;
      }
      // A stray owned pixel would leave a remainder. The solid tile owns 64 pixels, 64 % 8 = 0,
      // and the half-clear one 32, 32 % 4 = 0.
      EXPECT_EQ(owned % (c.last - c.first + 1), 0) << "rows of the same span";
    }
  }
}

TEST(MiddleFrameCapture, ObjectsSwitchedOffOnSomeLines) {
  Frame f;
  Frame::put(f.oam, 0, 60, 50, 1);
  f.lines[52].lcdc = 0x81;
  f.in.lines = f.lines;
  Capture cap;
  capture(f, cap);
  ASSERT_TRUE(cap.spr[0].valid);
  EXPECT_EQ(owner_at(cap, f, 60, 51), 1);
  EXPECT_EQ(owner_at(cap, f, 60, 52), 0);
  EXPECT_EQ(owner_at(cap, f, 60, 53), 1);
}

TEST(MiddleFrameCapture, OverlapGoesToTheLowerIndex) {
  Frame f;
  Frame::put(f.oam, 3, 10, 20, 1);
  Frame::put(f.oam, 1, 14, 22, 1);
  Capture cap;
  capture(f, cap);
  EXPECT_EQ(owner_at(cap, f, 12, 25), 4);
  EXPECT_EQ(owner_at(cap, f, 15, 25), 2) << "shared pixel";
  EXPECT_EQ(owner_at(cap, f, 15, 21), 4) << "above sprite 1";
  EXPECT_EQ(owner_at(cap, f, 20, 25), 2);
  EXPECT_TRUE(cap.spr[1].valid && cap.spr[3].valid);
  EXPECT_FALSE(cap.spr[0].valid || cap.spr[2].valid);
  // Without OAM or VRAM nothing is owned.
  for (bool no_vram : {false, true}) {
    // One input is missing per turn. The capture must still mark the sprite invalid and write
    // zeros over the starting owner bytes.
    Frame g;
    Frame::put(g.oam, 0, 10, 20, 1);
    if (no_vram) {
      g.in.vram = nullptr;
    } else {
      g.in.oam = nullptr;
    }
    Capture none;
    capture(g, none);
    EXPECT_FALSE(none.spr[0].valid);
    EXPECT_EQ(owner_at(none, g, 12, 25), 0);
  }
}

// A step is the scroll now minus before, taken as a signed byte: 0x02 - 0xFF wraps to 3. Steps up
// to 6 either way are kept. More than that on one axis zeroes both, as does a change in LCDC bit 3
// or 4, or a window shown at WX 7 in either frame, which covers the whole line. Bit 2 concerns
// objects and does not matter here.
TEST(MiddleFrameCapture, LineSteps) {
  struct Line {
    uint8_t lcdc, scx, scy, wx, flags;
  };
  struct Case {
    const char* what;
    Line before, now;
    int step_x, step_y;
  };
  const Line plain = {0x83, 0, 0, 0, 0};
  const Case cases[] = {
      {"unchanged", plain, plain, 0, 0},
      {"SCX +2", plain, {0x83, 2, 0, 0, 0}, 2, 0},
      {"SCX FF to 02 is +3", {0x83, 0xFF, 0, 0, 0}, {0x83, 0x02, 0, 0, 0}, 3, 0},
      {"SCX 02 to FF is -3", {0x83, 0x02, 0, 0, 0}, {0x83, 0xFF, 0, 0, 0}, -3, 0},
      {"SCY 10 to 7", {0x83, 0, 10, 0, 0}, {0x83, 0, 7, 0, 0}, 0, -3},
      {"SCX +6, SCY -6", {0x83, 10, 10, 0, 0}, {0x83, 16, 4, 0, 0}, 6, -6},
      {"SCX +7 is a new picture", plain, {0x83, 7, 0, 0, 0}, 0, 0},
      {"SCY +7 stops SCX +2 too", plain, {0x83, 2, 7, 0, 0}, 0, 0},
      {"window at WX 7 now", plain, {0x83, 2, 0, 7, 1}, 0, 0},
      {"window at WX 7 before", {0x83, 0, 0, 7, 1}, {0x83, 2, 0, 7, 0}, 0, 0},
      {"window at WX 8", plain, {0x83, 2, 0, 8, 1}, 2, 0},
      {"WX 7 with the window not shown", plain, {0x83, 2, 0, 7, 0}, 2, 0},
      {"background map changed (bit 3)", plain, {0x8B, 2, 0, 0, 0}, 0, 0},
      {"tile data changed (bit 4)", plain, {0x93, 2, 0, 0, 0}, 0, 0},
      {"object size changed (bit 2)", plain, {0x87, 2, 0, 0, 0}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f;
    auto fill = [](PPUNativeLineState& s, const Line& l) {
      s.lcdc = l.lcdc;
      s.scx = l.scx;
      s.scy = l.scy;
      s.wx = l.wx;
      s.flags = l.flags;
    };
    fill(f.lines_prev[70], c.before);
    fill(f.lines[70], c.now);
    f.in.lines = f.lines;
    f.in.lines_prev = f.lines_prev;
    Capture cap;
    capture(f, cap);
    EXPECT_EQ(cap.step_x[70], c.step_x);
    EXPECT_EQ(cap.step_y[70], c.step_y);
    EXPECT_EQ(cap.step_x[69], 0);
    EXPECT_EQ(cap.step_x[71], 0);
  }
  // Without both frames' snapshots, or without a usable previous capture, nothing moves.
  for (int missing = 0; missing < 3; ++missing) {
    Frame f;
    // SCX 0 to 2 would give a step of 2 if nothing were missing; each turn takes away one of the
    // three conditions.
    f.lines[70].scx = 2;
    f.in.lines = missing == 0 ? nullptr : f.lines;
    f.in.lines_prev = missing == 1 ? nullptr : f.lines_prev;
    f.in.have_prev = missing != 2;
    Capture cap;
    capture(f, cap);
    EXPECT_EQ(cap.step_x[70], 0) << missing;
  }
}

// A run of holes is split at its middle: the left part takes the colour left of the run, the rest
// the colour right of it. Owned c, d, e between b and f become b, f, f, and a run of one takes the
// right colour. At an edge the one neighbour fills the whole run; with no neighbour the row turns
// opaque black.
TEST(MiddleFrameCapture, HolesTakeTheirNeighboursColours) {
  // One row of a 10-wide base picture; owned base pixels marked 'o'.
  struct Case {
    const char* what;
    const char* owned;
    int scale;
    const char* expected;  // texture row: the filled pixels' colours, '.' where untouched, '#' opaque black
  };
  // The row before filling is a, b, c, ... (each base pixel repeated `scale` times).
  const Case cases[] = {
      {"a run of two", "..oo......", 1, "..be......"},
      {"a run of three splits at its middle", "..ooo.....", 1, "..bff....."},
      {"a run of two at scale 2", "..oo......", 2, "....bbee............"},
      {"a run at the left edge", "oo........", 1, "cc........"},
      {"a run at the right edge", "........oo", 1, "........hh"},
      {"two runs", ".o.oo.....", 1, ".c.cf....."},
      {"the whole row", "oooooooooo", 1, "##########"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int base = 10, s = c.scale, width = base * s;
    Capture cap;
    // Without this the 0xEE start value would make each base pixel count as a hole.
    std::fill(cap.owner.begin(), cap.owner.end(), 0);
    for (int x = 0; x < base; ++x) {
      for (int y = 0; y < 2; ++y) cap.owner[(3 + y) * base + x] = c.owned[x] == 'o' ? 7 : 0;
    }
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * 6 * s);
    for (int Y = 0; Y < 6 * s; ++Y) {
      // Each base column carries its own letter in the low byte, so a filled pixel tells which
      // column its colour came from.
      for (int X = 0; X < width; ++X) pixels[Y * width + X] = 0xFF000000u | ('a' + X / s);
    }
    const std::vector<uint32_t> before = pixels;
    ip_fill_holes(pixels.data(), width, width, cap.view(), base, s, {0, 3, base, 5});
    for (int Y = 3 * s; Y < 5 * s; ++Y) {
      std::string row;
      for (int X = 0; X < width; ++X) {
        const uint32_t p = pixels[Y * width + X];
        // An owned pixel prints its letter even when unchanged, so a hole left as it was shows 'c'
        // where 'b' is expected and fails the row.
        row += p == before[Y * width + X] && c.owned[X / s] != 'o' ? '.' : p == 0xFF000000u ? '#' : char(p & 0xFF);
      }
      EXPECT_EQ(row, c.expected) << "row " << Y;
    }
    // The first row and the rows directly above and below the box, at scale 2 rows 0, 5 and 10,
    // must come through unchanged.
    for (int Y : {0, 3 * s - 1, 5 * s}) {
      EXPECT_TRUE(std::equal(&pixels[Y * width], &pixels[Y * width] + width, &before[Y * width])) << "row " << Y;
    }
  }
}

TEST(MiddleFrameCapture, SpriteBoxIsTheUnionClippedToTheGameArea) {
  Capture cap;
  std::memset(cap.spr, 0, sizeof cap.spr);
  // The fields are valid, x, y, height and the two moves. This sprite spans columns 44 to 51 and
  // lines -4 to 11, the next one 203 to 210 and 100 to 107. Clipped, the union runs from (48, 0)
  // to (208, 108), ends exclusive.
  cap.spr[2] = {1, 44, -4, 16, 0, 0};
  cap.spr[9] = {1, 203, 100, 8, 0, 0};
  cap.spr[30] = {0, 0, 0, 8, 0, 0};  // not valid: left out
  const GBMidBox box = ip_sprite_box(cap.view(), 48, 208);
  EXPECT_EQ(box.x0, 48);
  EXPECT_EQ(box.y0, 0);
  EXPECT_EQ(box.x1, 208);
  EXPECT_EQ(box.y1, 108);
  std::memset(cap.spr, 0, sizeof cap.spr);
  cap.spr[0] = {1, 30, 10, 8, 0, 0};  // wholly in the painted side
  const GBMidBox none = ip_sprite_box(cap.view(), 48, 208);
  // An empty box may have either axis without extent; the exact corner values are left open.
  EXPECT_FALSE(none.x0 < none.x1 && none.y0 < none.y1);
}

// Rows with two reasons against a middle picture pin the order of the checks: a missing previous
// capture is reported before speed 99, and a low audio ring before the cooldown. A refresh rate of
// 0 means unknown and is accepted only without V-Sync.
TEST(MiddleFrameDecision, WhenAFrameGetsAMiddlePicture) {
  struct Case {
    const char* what;
    int refresh;
    bool vsync;
    int speed;
    bool fast_forward, max_speed, have_prev, layers, audio_low;
    int cooldown;
    GBMidSkip verdict;
  };
  const Case cases[] = {
      {"144 Hz", 144, false, 100, false, false, true, true, false, 0, GB_MID_USE},
      {"144 Hz with V-Sync", 144, true, 100, false, false, true, true, false, 0, GB_MID_USE},
      {"100 Hz", 100, true, 100, false, false, true, true, false, 0, GB_MID_USE},
      {"99 Hz", 99, false, 100, false, false, true, true, false, 0, GB_MID_SKIP_OFF},
      {"60 Hz", 60, false, 100, false, false, true, true, false, 0, GB_MID_SKIP_OFF},
      {"60 Hz with V-Sync", 60, true, 100, false, false, true, true, false, 0, GB_MID_SKIP_OFF},
      {"rate not reported, V-Sync off", 0, false, 100, false, false, true, true, false, 0, GB_MID_USE},
      {"rate not reported, V-Sync on", 0, true, 100, false, false, true, true, false, 0, GB_MID_SKIP_OFF},
      {"speed 99 %", 144, false, 99, false, false, true, true, false, 0, GB_MID_SKIP_OFF},
      {"speed 0 counts as 100 %", 144, false, 0, false, false, true, true, false, 0, GB_MID_USE},
      {"fast forward", 144, false, 100, true, false, true, true, false, 0, GB_MID_SKIP_OFF},
      {"max speed", 144, false, 100, false, true, true, true, false, 0, GB_MID_SKIP_OFF},
      {"no previous capture", 144, false, 99, false, false, false, true, false, 0, GB_MID_SKIP_NO_PREVIOUS},
      {"no layer textures", 144, false, 100, false, false, true, false, false, 0, GB_MID_SKIP_OFF},
      {"audio ring low", 144, false, 100, false, false, true, true, true, 3, GB_MID_SKIP_AUDIO},
      {"cooldown", 144, false, 100, false, false, true, true, false, 3, GB_MID_SKIP_NO_TIME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GBMidDecisionInputs in = {};
    in.have_prev = c.have_prev;
    in.have_layers = c.layers;
    in.speed_percent = c.speed;
    in.fast_forward = c.fast_forward;
    in.max_speed = c.max_speed;
    in.refresh_hz = c.refresh;
    in.vsync = c.vsync;
    in.audio_runs = true;
    in.low_watermark = 400;
    // The mark itself is enough: a fill of 400 passes and 399 is low.
    in.ring_fill = c.audio_low ? 399 : 400;
    int cooldown = c.cooldown;
    EXPECT_EQ(ip_decide(in, cooldown), c.verdict);
    // ip_decide takes the cooldown by reference and uses up a count only when the cooldown is the
    // reason: 3 becomes 2. In the low-ring row it stays 3.
    EXPECT_EQ(cooldown, c.verdict == GB_MID_SKIP_NO_TIME ? c.cooldown - 1 : c.cooldown);
  }
  // A low ring only counts while the audio output runs.
  GBMidDecisionInputs quiet = {};
  quiet.have_prev = quiet.have_layers = true;
  quiet.speed_percent = 100;
  quiet.refresh_hz = 120;
  // ring_fill is 0 here, far below the mark, but audio_runs is false.
  quiet.low_watermark = 400;
  int cooldown = 0;
  EXPECT_EQ(ip_decide(quiet, cooldown), GB_MID_USE);
  GBMidDecisionInputs other = quiet;
  other.benchmark = true;
  EXPECT_EQ(ip_decide(other, cooldown), GB_MID_SKIP_OFF);
  other = quiet;
  other.suspended = true;
  EXPECT_EQ(ip_decide(other, cooldown), GB_MID_SKIP_OFF);
}

namespace {
constexpr uint64_t kFrequency = 1000000000;  // 1 GHz counter: 1 ms = 1,000,000 ticks
// This is 16.742706 ms in those ticks. Half of it is 8,371,353 and, by integer division, a
// sixteenth is 1,046,419.
constexpr uint64_t kPeriod = 16742706;
}  // namespace

TEST(DelayedPresent, WhenTheRealFrameFollows) {
  struct Case {
    const char* what;
    double present_ms, average;
    bool ring_low;
    uint64_t frequency, t0, last_present;
    double gap_ms, new_average;
    bool wait;
    uint64_t target;
  };
  const uint64_t deadline = 100 * kPeriod;
  const Case cases[] = {
      // Half a period after the middle picture's present.
      {"presents of 1 ms", 1.0, 1.0, false, kFrequency, deadline - 15000000, deadline - 15500000, 15.0, 1.0, true,
       deadline - 15500000 + kPeriod / 2},
      // No later than a sixteenth of a period before the deadline.
      {"middle picture presented late", 1.0, 1.0, false, kFrequency, deadline - 2000000, deadline - 2500000, 2.0, 1.0,
       true, deadline - kPeriod / 16},
      {"presents of 2 ms wait for the display", 2.0, 2.0, false, kFrequency, deadline - 15000000,
       deadline - 15500000, 15.0, 2.0, false, 0},
      {"an average of 1.4 ms with one present of 2 ms", 2.0, 1.4, false, kFrequency, deadline - 15000000,
       deadline - 15500000, 15.0, 1.46, true, deadline - 15500000 + kPeriod / 2},
      {"audio ring low", 1.0, 1.0, true, kFrequency, deadline - 15000000, deadline - 15500000, 15.0, 1.0, false, 0},
      {"deadline already past", 1.0, 1.0, false, kFrequency, deadline + 5, deadline - 500, 0.0, 1.0, true,
       deadline - kPeriod / 16},
      {"no counter frequency", 1.0, 1.0, false, 0, 10, 5, 0.0, 1.0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared without braces, so a member with no default of its own is indeterminate until
    // assigned. A new input has to be set below as well.
    GBDelayedPresentInputs in;
    in.t0 = c.t0;
    in.deadline = deadline;
    in.period = kPeriod;
    in.frequency = c.frequency;
    in.last_present = c.last_present;
    in.present_ms = c.present_ms;
    in.present_avg_ms = c.average;
    in.ring_below_low = c.ring_low;
    const GBDelayedPresentPlan plan = delayed_present_plan(in);
    EXPECT_DOUBLE_EQ(plan.gap_ms, c.gap_ms);
    EXPECT_NEAR(plan.present_avg_ms, c.new_average, 1e-12);
    EXPECT_EQ(plan.wait, c.wait);
    // Where no wait is planned, the 0 in the row is a filler and is not compared.
    if (c.wait) {
      EXPECT_EQ(plan.target, c.target);
    }
  }
}

TEST(DelayedPresent, ThreeLateInARowStopMiddlePicturesFor120Frames) {
  const uint64_t deadline = 50 * kPeriod;
  // The limit is exclusive: exactly half a period past the deadline is in time, one tick more is
  // late.
  const uint64_t late = deadline + kPeriod / 2 + 1, in_time = deadline + kPeriod / 2;
  int streak = 0, cooldown = 0;
  // Two late, one in time, two late: no cooldown yet.
  for (uint64_t end : {late, late, in_time, late, late}) delayed_present_lateness(end, deadline, kPeriod, streak, cooldown);
  EXPECT_EQ(cooldown, 0);
  // The present in time set the streak back to 0, so it stands at 2 and not 4.
  EXPECT_EQ(streak, 2);
  delayed_present_lateness(late, deadline, kPeriod, streak, cooldown);
  EXPECT_EQ(cooldown, 120);
  EXPECT_EQ(streak, 0);

  // The next 120 eligible frames count as "no time"; the 121st gets its middle picture.
  GBMidDecisionInputs in = {};
  in.have_prev = in.have_layers = true;
  in.speed_percent = 100;
  in.refresh_hz = 144;
  // Each call takes one from the cooldown, from 120 down to 0, which is why the loop must run its
  // full length before the check after it.
  for (int frame = 0; frame < 120; ++frame) ASSERT_EQ(ip_decide(in, cooldown), GB_MID_SKIP_NO_TIME) << frame;
  EXPECT_EQ(ip_decide(in, cooldown), GB_MID_USE);
}

TEST(MiddleFrameStatistics, PresentsThatMissedARefresh) {
  // 144 Hz: more than 1.5 periods (10.42 ms) between presents, but less than
  // 100 ms (a stall, not a missed refresh), counts one.
  g_ip_refresh_hz = 144;
  g_ip_prev_present = 0;
  g_ip_missed = 0;
  g_ip_missed_window = 5000;
  const uint64_t ms = kFrequency / 1000;
  // The clock starts above 0 because a previous present of 0 means there was none.
  uint64_t t = 1000 * ms;
  ip_note_present(t, kFrequency, 5000);  // the first present has nothing before it
  // 7 and 10 ms stay under the limit; 100 and 250 ms are stalls, the upper bound being exclusive.
  // The time 5100 is 100 ms into the window opened at 5000, so the count does not roll over yet.
  for (uint64_t gap : {7, 10, 11, 50, 99, 100, 250}) {
    t += gap * ms;
    ip_note_present(t, kFrequency, 5100);
  }
  EXPECT_EQ(g_ip_missed, 3u);  // 11, 50 and 99 ms
  // A second later the count becomes the shown figure and starts again.
  ip_note_present(t + 5 * ms, kFrequency, 6000);
  EXPECT_EQ(g_ip_missed_shown, 3u);
  EXPECT_EQ(g_ip_missed, 0u);
  // Without a known rate nothing counts.
  g_ip_refresh_hz = 0;
  // This comes 35 ms after the last present, a gap that would count at 144 Hz.
  ip_note_present(t + 40 * ms, kFrequency, 6100);
  EXPECT_EQ(g_ip_missed, 0u);
  // The figures are globals that outlive the test; a leftover time would be taken as the previous
  // present by whatever runs next.
  g_ip_prev_present = 0;
}
