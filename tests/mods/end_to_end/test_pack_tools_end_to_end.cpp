// The pack author's round trip as gbrun runs it: tiles dumped from a game,
// repainted at 2x into a pack, and that pack changing the HD picture.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "blackbox/child_process.h"
#include "mods_fixtures.h"
#include "support/shared_files.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kPaint = 0xFFFF00FF;  // a colour none of the games shows

// The program path goes in front of the given arguments. The checks are EXPECTs, so a failed or
// slow run is reported and the test goes on; the returned text, standard output and then standard
// error, serves as a message for later checks.
std::string run(const ScratchDir& cwd, std::vector<std::string> argv) {
  argv.insert(argv.begin(), GBRUN_PROGRAM);
  ChildProcess child;
  EXPECT_TRUE(child.start(argv, environment_without({}, {}), cwd.path())) << child.error();
  EXPECT_TRUE(child.finish(std::chrono::seconds(120))) << child.describe();
  EXPECT_EQ(child.exit_status(), 0) << child.describe();
  return child.out() + child.err();
}

// An unreadable picture counts as 0 and leaves width and height as the caller set them. Alpha is
// forced to 0xFF before comparing, so a pixel of 0x00FF00FF counts as painted too.
size_t painted(const std::string& picture, uint32_t* width, uint32_t* height) {
  const std::vector<uint32_t> hd = read_png_argb(picture, width, height);
  size_t n = 0;
  for (uint32_t p : hd) n += (p | 0xFF000000u) == kPaint;
  return n;
}

}  // namespace

TEST(PackToolsEndToEnd, DumpedTilesRepaintedAt2xChangeTheHdPicture) {
  // A game when the shared folder is there, else the HD tile fixture.
  std::string image = gb_shared_path("games/tobudx.gb");
  const char* frames = "900";
  if (image.empty()) {
    image = FX_HD_TILE_ROM;
    frames = "10";
  }
  ASSERT_TRUE(fs::exists(image)) << image;

  ScratchDir work;
  const fs::path dumps_base = work / "dumps";
  // --mods names the base folder, so the dump lands in mods/dump below it.
  run(work, {"--renderer", "native", "--dump-tiles", "--mods", dumps_base.string(), "--frames", frames, image});
  std::vector<fs::path> backgrounds;
  size_t objects = 0;
  for (const auto& e : fs::directory_iterator(dumps_base / "mods" / "dump")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("b_", 0) == 0) backgrounds.push_back(e.path());
    else if (name.rfind("o_", 0) == 0) ++objects;
    EXPECT_EQ(e.path().extension(), ".png") << name << ": no stage left behind";
  }
  // With no background tile there is nothing to repaint, and the checks on the pack would mean
  // nothing.
  ASSERT_FALSE(backgrounds.empty());

  const fs::path pack_base = work / "pack";
  fs::create_directories(pack_base / "mods" / "hd");
  // An 8x8 tile at 2x is 16 pixels a side.
  const Bytes solid = flat_png(16, kPaint);
  for (const fs::path& b : backgrounds) {
    uint32_t w = 0, h = 0;
    // 64 pixels are one 8x8 tile at the game's own size.
    EXPECT_EQ(read_png_argb(b.string(), &w, &h).size(), 64u) << b;
    // The dumped file name carries over unchanged, since it is what ties a picture to its tile.
    write_file(pack_base / "mods" / "hd" / b.filename(), solid);
  }

  const std::string with_pack = (work / "with.png").string(), without = (work / "without.png").string();
  const std::string out = run(work, {"--renderer", "native", "--hd-scale", "2", "--mods", pack_base.string(),
                                     "--frames", frames, "--frame-out", with_pack, image});
  // The control run differs in its base folder, which does not exist, and in its output file; the
  // frame count must match for the two pictures to be comparable.
  run(work, {"--renderer", "native", "--hd-scale", "2", "--mods", (work / "empty").string(), "--frames", frames,
             "--frame-out", without, image});
  uint32_t w = 0, h = 0;
  const size_t changed = painted(with_pack, &w, &h);
  // The 160x144 screen doubled by --hd-scale 2.
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 288u);
  EXPECT_GT(changed, 0u) << out;
  // No painted pixel without the pack shows that those counted above came from it.
  EXPECT_EQ(painted(without, &w, &h), 0u);
  std::printf("dumped %zu background and %zu object tiles; the pack changed %.1f%% of the HD picture\n",
              backgrounds.size(), objects, 100.0 * double(changed) / (320.0 * 288.0));
}
