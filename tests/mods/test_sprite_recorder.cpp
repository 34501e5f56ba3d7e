// The sprite-pose recorder: one pose per arrangement of object tiles, mirror
// images and palettes alike, packed on shelves of one sheet.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "mods/hd_pack_io.h"
#include "mods/hd_pack_io_files.h"
#include "mods_fixtures.h"
#include "scene_fixtures.h"

namespace fs = std::filesystem;
using namespace hd_mods;

namespace {

// kRed and kBlue differ in colour values alone, so one hash drawn with both tests whether the
// palette matters. Number 0 is transparent in each, and in kClear so are the other three.
const std::array<uint32_t, 4> kRed = {0, 0xFFFF0000, 0xFF800000, 0xFF400000};
const std::array<uint32_t, 4> kBlue = {0, 0xFF0000FF, 0xFF000080, 0xFF000040};
const std::array<uint32_t, 4> kClear = {0, 0, 0, 0};

// Draws a sprite of `w` x `h` tiles of tile `t` with its top-left at (x, y).
void sprite(PPUNativeScene& s, uint16_t t, int x, int y, int w = 1, int h = 1, uint8_t flips = 0) {
  // The flips apply to each tile by itself and do not reorder the grid. To mirror a sprite made of
  // different tiles, the caller must also swap their places, as the mirror-pair case does.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) draw_tile(s, Layer::obj, t, x + 8 * c, y + 8 * r, flips);
}

// The recorder is reached through free functions and keeps its state between tests. The fixture
// therefore starts a recording with the rectangle switched off, and afterwards stops a recording
// still running and restores the same settings.
class SpriteRecorder : public ModsFolderTest {
 protected:
  void SetUp() override {
    ModsFolderTest::SetUp();
    hd_pack_io_sprite_rec_set_rect(0, 40, 24, 80, 96);
    hd_pack_io_sprite_rec_start();
  }
  void TearDown() override {
    // Stopping may write a sheet and print a message, so it happens before the base class tears
    // down, and its output is captured to keep the test log quiet.
    if (hd_pack_io_sprite_rec_active()) stderr_of([] { hd_pack_io_sprite_rec_stop(); });
    hd_pack_io_sprite_rec_set_rect(0, 40, 24, 80, 96);
    ModsFolderTest::TearDown();
  }
};

TEST_F(SpriteRecorder, PosesCountedOnceEach) {
  using Draw = std::function<void(PPUNativeScene&)>;
  // The frames of a case are fed to one recording in order, and `poses` is the total after the
  // last, so a repeated arrangement must not raise it.
  struct Case {
    const char* what;
    int width;
    bool rect;
    std::vector<Draw> frames;
    uint32_t poses;
  };
  const auto a_b = [](PPUNativeScene& s) {
    const uint16_t a = add_tile(s, 'o', 0xA, kRed), b = add_tile(s, 'o', 0xB, kRed);
    // Tile A at 20 and tile B at 28 touch, so they form a single pose of 16 x 8 pixels.
    sprite(s, a, 20, 20);
    sprite(s, b, 28, 20);
  };
  const auto at = [](int x, int width_in_tiles = 1) {
    // Row 60 keeps the sprite's vertical centre inside the rectangle, which leaves the horizontal
    // position to decide. The centre is the middle of the first and last column, rounded down: 116
    // to 123 gives 119.
    return [=](PPUNativeScene& s) { sprite(s, add_tile(s, 'o', 0xA, kRed), x, 60, width_in_tiles); };
  };
  // The widescreen cases add 48, half of 256 - 160, because the rectangle is given in the
  // coordinates of the middle 160 columns and moves with them. The last case has its centre at
  // 153, outside the rectangle, and must count because the rectangle is off.
  const Case cases[] = {
      {"a mirror pair", 160, false,
       {a_b,
        [](PPUNativeScene& s) {
          const uint16_t a = add_tile(s, 'o', 0xA, kBlue), b = add_tile(s, 'o', 0xB, kBlue);
          // B now stands left of A and both are flipped, the exact mirror of the first frame.
          // Position and palette change too, and the count must stay at one.
          sprite(s, b, 70, 90, 1, 1, 0x40);
          sprite(s, a, 78, 90, 1, 1, 0x40);
        }},
       1},
      {"a vertical flip is another pose", 160, false,
       {a_b,
        [](PPUNativeScene& s) {
          const uint16_t a = add_tile(s, 'o', 0xA, kRed), b = add_tile(s, 'o', 0xB, kRed);
          sprite(s, a, 20, 20, 1, 1, 0x80);
          sprite(s, b, 28, 20, 1, 1, 0x80);
        }},
       2},
      {"the same order elsewhere", 160, false,
       {a_b, [](PPUNativeScene& s) {
          const uint16_t a = add_tile(s, 'o', 0xA, kRed), b = add_tile(s, 'o', 0xB, kRed);
          sprite(s, a, 100, 5);
          sprite(s, b, 108, 5);
        }},
       1},
      {"a palette flash", 160, false,
       {[](PPUNativeScene& s) { sprite(s, add_tile(s, 'o', 0xC, kRed), 50, 50, 2, 2); },
        [](PPUNativeScene& s) { sprite(s, add_tile(s, 'o', 0xC, kBlue), 50, 50, 2, 2); }},
       1},
      {"two sprites touching diagonally", 160, false,
       {[](PPUNativeScene& s) {
         const uint16_t t = add_tile(s, 'o', 0xD, kRed);
         sprite(s, t, 10, 10);
         // The first tile ends at (17, 17) and the second starts at (18, 18), so they meet at a
         // corner alone. That is enough to join them into one pose.
         sprite(s, t, 18, 18);
       }},
       1},
      {"two sprites apart", 160, false,
       {[](PPUNativeScene& s) {
         sprite(s, add_tile(s, 'o', 0xD, kRed), 10, 10);
         // One empty column and row, 18, lies between the two. The tiles need different hashes:
         // two separate copies of one tile would be the same pose and count once.
         sprite(s, add_tile(s, 'o', 0xE, kRed), 19, 19);
       }},
       2},
      {"transparent pixels only", 160, false,
       {[](PPUNativeScene& s) { sprite(s, add_tile(s, 'o', 0xF, kClear), 10, 10, 3, 3); }}, 0},
      // The default rectangle holds centres 40 <= x < 120: an 8-wide sprite
      // from x 116 is centred at 119, from 117 at 120.
      {"centred at 119", 160, true, {at(116)}, 1},
      {"centred at 120", 160, true, {at(117)}, 0},
      {"centred at 119, widescreen", 256, true, {at(116 + 48)}, 1},
      {"centred at 120, widescreen", 256, true, {at(117 + 48)}, 0},
      {"centred at 40", 160, true, {at(37)}, 1},
      {"centred at 39", 160, true, {at(36)}, 0},
      {"off screen with the rectangle off", 160, false, {at(150)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 0x100 is not zero, yet it must mean "off". A test of the whole value would switch the
    // rectangle on in both cases.
    hd_pack_io_sprite_rec_set_rect(c.rect ? 0x101 : 0x100, 40, 24, 80, 96);  // the low byte switches
    // Starting again clears the poses and the frame count, so nothing carries over from the
    // previous case.
    hd_pack_io_sprite_rec_start();
    for (const Draw& draw : c.frames) {
      auto s = blank_scene(c.width, 144);
      draw(*s);
      hd_pack_io_sprite_rec_feed(s.get());
    }
    EXPECT_EQ(hd_pack_io_sprite_rec_pose_count(), c.poses);
    // A frame counts even when it yields no pose, as in the transparent and off-centre cases.
    EXPECT_EQ(hd_pack_io_sprite_rec_frames(), c.frames.size());
  }
}

TEST_F(SpriteRecorder, ShelvesFillLeftToRightThenDown) {
  SheetShelves shelves;
  // The arguments are the pose's width and height and the sheet's width. A margin of 4 surrounds
  // each pose, so the second starts at 4 + 100 + 4 = 108 and ends at 258.
  const SheetShelves::Place first = shelves.place(100, 30, 320);
  const SheetShelves::Place second = shelves.place(150, 50, 320);
  // The third would start at 262 and end at 362, past 320, so it opens a new shelf. The new shelf
  // lies below the tallest pose of the previous one, 50 rows, not the first, which has 30.
  const SheetShelves::Place third = shelves.place(100, 20, 320);
  EXPECT_EQ(first.x, 4);
  EXPECT_EQ(first.y, 4);
  EXPECT_EQ(second.x, 108);
  EXPECT_EQ(second.y, 4);
  EXPECT_EQ(third.x, 4);
  EXPECT_EQ(third.y, 4 + 50 + 4);
  EXPECT_EQ(shelves.height(), 58 + 20 + 4);

  SheetShelves wide;
  // 408 is just 4 + 400 + 4, the tightest width that holds this pose with its margins.
  EXPECT_EQ(wide.place(400, 10, 408).x, 4) << "the first pose always fits the first shelf";
  EXPECT_EQ(wide.height(), 18);
}

TEST_F(SpriteRecorder, TheSheetIsWrittenLikeAScene) {
  // Poses 104, 152 and 104 wide.
  const struct {
    uint64_t hash;
    int tiles_wide, tiles_high;
  } poses[] = {{0x1, 13, 2}, {0x2, 19, 4}, {0x3, 13, 1}};
  for (const auto& p : poses) {
    auto s = blank_scene();
    // The three hashes make three distinct poses and give three entries in the tile list, however
    // often each tile repeats within its pose.
    sprite(*s, add_tile(*s, 'o', p.hash, kRed), 0, 0, p.tiles_wide, p.tiles_high);
    hd_pack_io_sprite_rec_feed(s.get());
  }
  ASSERT_EQ(hd_pack_io_sprite_rec_pose_count(), 3u);
  int n = 0;
  const std::string err = stderr_of([&] { n = hd_pack_io_sprite_rec_stop(); });
  ASSERT_EQ(n, 1);
  // Shelves: 104 and 152 wide at x 4 and 112; the third at x 4 below the
  // taller (32 high) of the first two.
  const int sheet_h = 4 + 32 + 4 + 8 + 4;
  // The height comes to 52. The third pose would have to start at 112 + 152 + 4 = 268 and end at
  // 372, so it drops to a second shelf at y 40. The sheet is 320 wide although its fullest shelf
  // ends at 264.
  EXPECT_EQ(err, "[HD] Folha de sprites gravada: " + file("sprites_001") + " (3 poses, 3 tiles, 320x" +
                     std::to_string(sheet_h) + ", 3 frames)\n");
  EXPECT_EQ(hd_pack_io_sprite_rec_last(), file("sprites_001"));
  EXPECT_FALSE(hd_pack_io_sprite_rec_active());
  EXPECT_EQ(hd_pack_io_sprite_rec_pose_count(), 3u) << "poses stay until the next start";

  ArgbPicture obj, obj4, grade;
  ASSERT_TRUE(read_png(file("sprites_001_obj.png"), obj));
  ASSERT_TRUE(read_png(file("sprites_001_obj_4x.png"), obj4));
  ASSERT_TRUE(read_png(file("sprites_001_grade_4x.png"), grade));
  EXPECT_EQ(obj.width, 320u);
  EXPECT_EQ(obj.height, uint32_t(sheet_h));
  EXPECT_EQ(obj4.width, 1280u);
  EXPECT_EQ(grade.height, uint32_t(sheet_h) * 4);
  EXPECT_EQ(obj.at(4 + 1, 4), kRed[1]) << "pixel (1, 0) of the first pose: colour number 1";
  EXPECT_EQ(obj.at(112 + 1, 4), kRed[1]);
  EXPECT_EQ(obj.at(4 + 1, 40), kRed[1]);
  // The first pose covers columns 4 to 107 and the second starts at 112, so column 110 is in the
  // gap and must stay transparent.
  EXPECT_EQ(obj.at(110, 4), 0u) << "between poses";

  const std::string json = read_text(file("sprites_001.json"));
  EXPECT_EQ(json.rfind("{\n  \"version\": 1,\n  \"kind\": \"sprites\",\n  \"poses\": 3,\n  \"width\": 320,\n  \"height\": " +
                           std::to_string(sheet_h) + ",\n  \"tiles\": [\n    {\"name\": \"o_0000000000000001\"",
                       0),
            0u);
  // A sheet has no background, but its arrays are still written, filled with "none" and 0, which
  // keeps the array layout of a scene file.
  EXPECT_NE(json.find("\"bg_tile\": [-1,-1,"), std::string::npos);
  EXPECT_NE(json.find("\"bg_uvf\": [0,0,"), std::string::npos);
  EXPECT_EQ(json.substr(json.size() - 4), "]\n}\n");
}

TEST_F(SpriteRecorder, StoppingWithoutPosesWritesNothing) {
  int n = 0;
  std::string err = stderr_of([&] { n = hd_pack_io_sprite_rec_stop(); });
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, "[HD] Gravacao de sprites: nenhuma pose (nada gravado)\n");
  // Not even the folder may be created when there is nothing to save.
  EXPECT_FALSE(fs::exists(scenes));
  // The first stop ended the recording although it returned -1, so the second finds none running.
  EXPECT_EQ(hd_pack_io_sprite_rec_stop(), -1) << "not recording";
  // A capture fed after the stop is ignored.
  auto s = blank_scene();
  sprite(*s, add_tile(*s, 'o', 1, kRed), 0, 0);
  hd_pack_io_sprite_rec_feed(s.get());
  EXPECT_EQ(hd_pack_io_sprite_rec_pose_count(), 0u);
}

TEST_F(SpriteRecorder, RecordsPastWhatTheyHoldAreIgnored) {
  auto s = blank_scene(300, 144);
  sprite(*s, add_tile(*s, 'o', 1, kRed), 0, 0);
  hd_pack_io_sprite_rec_feed(s.get());
  s = blank_scene();
  sprite(*s, add_tile(*s, 'o', 1, kRed), 0, 0);
  // The tile is added and drawn before the count is overwritten, so this scene is valid in all but
  // that one field.
  s->tile_count = PPU_NATIVE_SCENE_MAX_TILES + 1;
  hd_pack_io_sprite_rec_feed(s.get());
  EXPECT_EQ(hd_pack_io_sprite_rec_pose_count(), 0u);
}

TEST_F(SpriteRecorder, ASheetPastItsRowsDropsThePosesAndSaysHowMany) {
  // 160 x 144 poses take a shelf each, 148 rows: 27 fit in 4,096.
  auto s = blank_scene();
  for (uint64_t i = 0; i < 30; ++i) {
    // Resetting the count makes the next tile take slot 0 again. Each round thus redraws the full
    // 160 x 144 screen with a new hash and yields one new pose without building another scene.
    s->tile_count = 0;
    sprite(*s, add_tile(*s, 'o', 0x100 + i, kRed), 0, 0, 20, 18);
    hd_pack_io_sprite_rec_feed(s.get());
    hd_pack_io_sprite_rec_feed(s.get());  // seen again: not dropped twice
  }
  // 27 shelves need 4 + 27 * 148 = 4000 rows; one more would need 4148, over the limit of 4096.
  EXPECT_EQ(hd_pack_io_sprite_rec_pose_count(), 27u);
  int n = 0;
  const std::string err = stderr_of([&] { n = hd_pack_io_sprite_rec_stop(); });
  EXPECT_EQ(n, 1);
  // Each dropped pose was fed twice, yet the message says 3 and not 6, so dropped poses must be
  // remembered as seen. All 60 frames still count, and the sheet is written with the poses that
  // fitted.
  EXPECT_NE(err.find("[HD] Gravacao de sprites: 3 poses novas descartadas"), std::string::npos) << err;
  EXPECT_NE(err.find("(27 poses, 27 tiles, 320x4000, 60 frames)"), std::string::npos) << err;
}

TEST_F(SpriteRecorder, ASheetWhoseJsonFailsIsNotRecorded) {
  auto s = blank_scene();
  sprite(*s, add_tile(*s, 'o', 1, kRed), 0, 0);
  hd_pack_io_sprite_rec_feed(s.get());
  // An earlier test may have left a path here, so the value is saved and compared instead of being
  // expected empty.
  const std::string last = hd_pack_io_sprite_rec_last();
  fail_commits_of(".json", ENOSPC);
  int n = 0;
  std::string err = stderr_of([&] { n = hd_pack_io_sprite_rec_stop(); });
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, "[HD] Falha ao gravar " + file("sprites_001.json") + "\n");
  EXPECT_FALSE(fs::exists(file("sprites_001.json")));
  EXPECT_EQ(hd_pack_io_sprite_rec_last(), last) << "the last sheet is still the last";

  // A failed picture: the sheet is written, marked.
  fail_commits_of("_grade_4x.png", EIO);
  // The failed stop ended the recording, so a new one has to be started and the scene fed again.
  hd_pack_io_sprite_rec_start();
  hd_pack_io_sprite_rec_feed(s.get());
  err = stderr_of([&] { n = hd_pack_io_sprite_rec_stop(); });
  // The number is 1 again because the failed sheet left no JSON to occupy it. As with scenes, a
  // lost picture is reported but the sheet still counts as written.
  EXPECT_EQ(n, 1);
  EXPECT_NE(err.find(" COM ERROS\n"), std::string::npos) << err;
}

}  // namespace
