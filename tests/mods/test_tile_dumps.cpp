// Tile dumps: one 8x8 PNG per new tile, named as its replacement must be,
// written whole or not at all.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>

#include "mods/hd_pack_io.h"
#include "mods/hd_pack_io_files.h"
#include "mods_fixtures.h"
#include "scene_fixtures.h"

namespace fs = std::filesystem;
using namespace hd_mods;

namespace {

// Shared between the tests, which fill it, and take(), which drains it. It lives outside the
// fixture because take() is a plain function with no object to reach through.
std::deque<PPUNativeTileDump> s_queue;
// Counts the calls to take(), so a test can tell how a flush was split into batches, or that the
// queue was never asked.
int s_takes = 0;

// Moves at most max records out, oldest first, and returns how many. An empty queue gives 0, and
// so does a max of zero or less; out is then untouched.
int take(PPUNativeTileDump* out, int max) {
  ++s_takes;
  int n = 0;
  for (; n < max && !s_queue.empty(); ++n) {
    out[n] = s_queue.front();
    s_queue.pop_front();
  }
  return n;
}

// Pixel p gets colour number p % 8, so numbers 4 to 7 occur too. Pixel 5 holds 5, whose low two
// bits are 1, and must come out as colour1.
PPUNativeTileDump record(char kind, uint64_t hash, uint32_t colour1 = 0xFF112233) {
  PPUNativeTileDump r = {};
  r.kind = uint8_t(kind);
  r.tile_hash = hash;
  // Colour numbers past 3 count by their low two bits.
  for (int p = 0; p < 64; ++p) r.colors[p] = uint8_t(p % 8);
  // Four different colours, so a wrong index shows. The first has alpha 0 over white, which also
  // checks that the colour under full transparency is kept.
  const uint32_t argb[4] = {0x00FFFFFF, colour1, 0xFF445566, 0xFF778899};
  std::copy(argb, argb + 4, r.argb);
  return r;
}

class TileDumps : public ModsFolderTest {
 protected:
  fs::path dump;
  // The queue and the call count outlive each test object, so leftovers of one test have to be
  // cleared before the next.
  void SetUp() override {
    ModsFolderTest::SetUp();
    dump = hd_pack_io_dump_dir();
    s_queue.clear();
    s_takes = 0;
    set_dump_file_limit(k_max_dump_files);
  }
  // One test lowers the limit to 3. It is not a member of the fixture, so it is put back here.
  void TearDown() override {
    set_dump_file_limit(k_max_dump_files);
    ModsFolderTest::TearDown();
  }
  int flush(int max) { return flush_dumps_from(max, take); }
};

TEST_F(TileDumps, NamesFromKindAndHashAndPixelsFromTheColourNumbers) {
  // The total keeps running across tests, so only its difference can be checked.
  const uint32_t before = hd_pack_io_dumped_total();
  // Five records, two files: only a lower-case 'b' or 'o' is a kind that gets a file. The others
  // are passed over without a message.
  s_queue = {record('b', 0x0123456789abcdefull), record('o', 0xfedcba9876543210ull), record('x', 1),
             record('B', 2), record(0, 3)};
  std::string err;
  int written = 0;
  err = stderr_of([&] { written = flush(128); });
  EXPECT_EQ(written, 2);
  EXPECT_EQ(hd_pack_io_dumped_total(), before + 2);
  EXPECT_EQ(err, "");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dump)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. Comparing the whole sorted list also shows that no
  // temporary file was left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b_0123456789abcdef.png", "o_fedcba9876543210.png"}));

  ArgbPicture pic;
  ASSERT_TRUE(read_png((dump / "b_0123456789abcdef.png").string(), pic));
  ASSERT_EQ(pic.width, 8u);
  ASSERT_EQ(pic.height, 8u);
  const uint32_t expect[4] = {0x00FFFFFF, 0xFF112233, 0xFF445566, 0xFF778899};
  // Pixel 6 has colour number 6, and 6 & 3 is 2, so 0xFF445566 is expected.
  for (uint32_t p = 0; p < 64; ++p) EXPECT_EQ(pic.pixels[p], expect[(p % 8) & 3]) << "pixel " << p;
}

TEST_F(TileDumps, AFileThatExistsIsLeftAloneAndNotCounted) {
  base.put("dump/b_00000000000000aa.png", std::string("painted by hand"));
  // The same tile under another palette later in the queue: the first wins.
  s_queue = {record('b', 0xaa), record('o', 0xbb, 0xFF0000FF), record('o', 0xbb, 0xFF00FF00)};
  // Three records, one file: the first finds the text file in its place, and the third finds the
  // file just written for the second.
  EXPECT_EQ(flush(128), 1);
  EXPECT_EQ(read_text((dump / "b_00000000000000aa.png").string()), "painted by hand");
  ArgbPicture pic;
  ASSERT_TRUE(read_png((dump / "o_00000000000000bb.png").string(), pic));
  // Pixel 1 uses the second colour, the only one in which the two records for 0xbb differ.
  EXPECT_EQ(pic.pixels[1], 0xFF0000FFu);
}

TEST_F(TileDumps, AnEmptyQueueOrNoRoomWritesNothing) {
  EXPECT_EQ(flush(128), 0);
  // One call that brings nothing is enough to end the flush.
  EXPECT_EQ(s_takes, 1);
  s_queue = {record('b', 1)};
  // Without room the flush must return before calling take(), since a record taken out of the
  // queue could not be put back.
  for (int max : {0, -1, -128}) {
    s_takes = 0;
    EXPECT_EQ(flush(max), 0);
    EXPECT_EQ(s_takes, 0) << "max " << max << " must not touch the queue";
  }
  EXPECT_EQ(s_queue.size(), 1u);
}

TEST_F(TileDumps, AFlushTakesAtMostWhatItIsAskedInBatchesOf64) {
  // The hashes run from 1 to 200, all different; a repeated one would find its file already there
  // and not be counted.
  for (uint64_t i = 0; i < 200; ++i) s_queue.push_back(record('b', i + 1));
  EXPECT_EQ(flush(128), 128);
  // 128 is two batches of 64. There is no third call once the limit is reached, so 200 - 128 = 72
  // records stay queued.
  EXPECT_EQ(s_takes, 2);
  EXPECT_EQ(s_queue.size(), 72u);
  EXPECT_EQ(flush(1000), 72);
}

TEST_F(TileDumps, AFullDumpFolderStopsWithOneLine) {
  // Any file in the folder counts towards the limit, not just dumps: with this one there, a limit
  // of 3 leaves room for two.
  base.put("dump/notes.txt", std::string("x"));
  set_dump_file_limit(3);
  s_queue = {record('b', 1), record('b', 2), record('b', 3), record('b', 4)};
  int written = 0;
  const std::string err = stderr_of([&] { written = flush(128); });
  EXPECT_EQ(written, 2);
  EXPECT_NE(err.find("[HD] Pasta de dumps cheia (3 arquivos em "), std::string::npos) << err;
  // Two records are over the limit, yet the message comes once and not per record.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(fs::exists(dump / "b_0000000000000003.png"));
}

// Tests run as root, so a folder's permissions stop nothing: a file where
// the folder goes, and steps made to fail.
TEST_F(TileDumps, AFailedWriteLeavesNoFileAndIsWrittenOnALaterFlush) {
  struct Case {
    const char* what;
    void (*arm)(GBFileOps& ops);
  };
  // One case for each step: a write that stores half the bytes, a sync that fails, and a rename
  // that fails. None may leave the final file or its .tmp.
  const Case cases[] = {
      {"write", [](GBFileOps& o) { o.write = [](const void*, size_t n, FILE*) -> size_t { errno = ENOSPC; return n / 2; }; }},
      {"fsync", [](GBFileOps& o) { o.sync = [](FILE*) { errno = EIO; return -1; }; }},
      {"rename", [](GBFileOps& o) { o.replace = [](const char*, const char*) { errno = EIO; return -1; }; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t before = hd_pack_io_dumped_total();
    // A hash for each case, 0x5000 to 0x5002, so that the file written at the end of one case is
    // not found by the next.
    const uint64_t hash = 0x5000 + uint64_t(&c - cases);
    const PPUNativeTileDump r = record('o', hash);
    char name[64];
    std::snprintf(name, sizeof name, "o_%016llx.png", static_cast<unsigned long long>(hash));
    const fs::path path = dump / name;
    c.arm(g_file_ops);
    s_queue = {r};
    int written = -1;
    const std::string err = stderr_of([&] { written = flush(128); });
    // The table of operations is global. It is restored before the checks and before the second
    // flush, which has to succeed.
    g_file_ops = kGBFileOps;
    EXPECT_EQ(written, 0);
    EXPECT_EQ(hd_pack_io_dumped_total(), before);
    EXPECT_EQ(err, "[HD] Falha ao gravar " + path.string() + "\n");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    // The failed flush took the record out of the queue, so it is queued again by hand.
    s_queue = {r};
    EXPECT_EQ(flush(128), 1) << "a failed dump is not skipped later";
    EXPECT_TRUE(fs::exists(path));
  }
}

TEST_F(TileDumps, AFileWhereTheFolderGoesDropsTheBatch) {
  base.put("dump", std::string("not a folder"));
  s_queue = {record('b', 1), record('b', 2)};
  int written = -1;
  const std::string err = stderr_of([&] { written = flush(128); });
  EXPECT_EQ(written, 0);
  // rfind from position 0 tests the beginning only; what follows the colon is left open.
  EXPECT_EQ(err.rfind("[HD] Nao consegui criar " + dump.string() + ": ", 0), 0u) << err;
  EXPECT_TRUE(s_queue.empty()) << "the batch is dropped, not kept";
}

}  // namespace
