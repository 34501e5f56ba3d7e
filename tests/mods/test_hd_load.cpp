// Loading HD tiles from the sources: what each source adds, its info text,
// the status line and the terminal lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mods/hd_pack_io.h"
#include "mods/hd_pack_io_internal.h"
#include "mods_fixtures.h"

namespace fs = std::filesystem;

namespace {

// Messages are compared word for word, so a changed wording in the loader has to be changed here
// as well.
const char k_ignored[] = "(precisa ser PNG quadrado, lado multiplo de 8)";

Bytes text_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Returns the loader's tile count and hands back what it printed.
int load(std::string& log) {
  int tiles = 0;
  log = stderr_of([&] { tiles = hd_pack_io_load_pack(); });
  return tiles;
}

// The newline pins the end of the line, so a message that runs on does not match; text in front of
// it is allowed.
bool has_line(const std::string& log, const std::string& line) { return log.find(line + "\n") != std::string::npos; }

TEST(HdLoad, AFolderSourceTakesTileFilesAtAnyDepthAndSaysWhatItIgnored) {
  ModsBase m;
  const Bytes tile = flat_png(16, 0xFF336699);
  // Prefix, hex digits and extension are in upper case, and the file is still expected to load.
  m.put("hd/B_0123456789ABCDEF.PNG", tile);
  m.put("hd/deep/er/o_00000000000000aa.png", tile);
  // Not tile names: skipped without a word.
  m.put("hd/b_0123.png", tile);
  // These names fail on one point each: the kind letter, the separator after it, and the
  // extension.
  m.put("hd/c_0123456789abcdef.png", tile);
  m.put("hd/b-0123456789abcdef.png", tile);
  m.put("hd/b_0123456789abcdef.txt", tile);
  // Tile names, but not tile pictures.
  PngSpec wide;
  wide.width = 16;
  // 16x8 is a multiple of 8 both ways but not square.
  wide.height = 8;
  wide.sample = [](uint32_t, uint32_t, int) { return 1; };
  m.put("hd/b_1111111111111111.png", png_file(wide));
  // 12 is square but no multiple of 8; the 1024 after it is a multiple of 8 but too large.
  m.put("hd/b_2222222222222222.png", flat_png(12, 0xFF000000));
  m.put("hd/b_3333333333333333.png", flat_png(1024, 0xFF000000));
  m.put("hd/b_4444444444444444.png", "not a picture");

  std::string log;
  // The upper-case b tile and the o tile two folders down.
  EXPECT_EQ(load(log), 2);
  ASSERT_EQ(hd_pack_io_mod_count(), 1);
  EXPECT_STREQ(hd_pack_io_mod_info(0), "2 tiles, alguns ignorados (veja o terminal), alguns sem paleta de referencia");
  EXPECT_STREQ(hd_pack_io_pack_status(), "2 tiles HD de 1 mod(s) ligado(s)");
  for (const char* stem : {"b_1111111111111111", "b_2222222222222222", "b_4444444444444444"})
    EXPECT_TRUE(has_line(log, std::string("[HD] hd/: ignorado ") + stem + ".png " + k_ignored)) << log;
  // A side above 512 goes without a line.
  EXPECT_EQ(log.find("3333333333333333"), std::string::npos) << log;
  EXPECT_TRUE(has_line(log, "[HD] 2 tiles HD de 1 mod(s) ligado(s)")) << log;
}

TEST(HdLoad, PackJsonGivesReferenceColoursToLowerCaseNames) {
  ModsBase m;
  const Bytes tile = flat_png(8, 0xFF000000);
  m.put("hd/b_00000000000000a1.png", tile);
  m.put("hd/sub/b_00000000000000a2.png", tile);
  // The file is found whatever the case of its name, and it covers tiles outside its own folder:
  // this one in hd/other serves a tile in hd/.
  m.put("hd/other/PACK.JSON", R"({"b_00000000000000a1": {"palette": [1, 2, 3, 4]},
                                  "b_00000000000000A2": {"palette": [1, 2, 3, 4]}})");
  std::string log;
  EXPECT_EQ(load(log), 2);
  // The second name is written in upper case and never matches.
  EXPECT_STREQ(hd_pack_io_mod_info(0), "2 tiles, alguns sem paleta de referencia");

  // This text has no braces or colons and is still understood. It adds to PACK.JSON without
  // replacing it: a1 keeps its colours from there and a2 gets its own here, so the note about
  // missing palettes goes away.
  m.put("hd/pack.json", R"("b_00000000000000a2" "palette" [5,6,7,8])");
  EXPECT_EQ(load(log), 2);
  EXPECT_STREQ(hd_pack_io_mod_info(0), "2 tiles");
  // Comparing the whole log shows that nothing else was printed.
  EXPECT_EQ(log, "[HD] 2 tiles HD de 1 mod(s) ligado(s)\n");
}

TEST(HdLoad, ArchivesLoadInOrderAndSayWhatTheyCouldNotRead) {
  REQUIRE_ZIP_TOOL();
  ModsBase m;
  const Bytes red = flat_png(16, 0xFFFF0000), blue = flat_png(32, 0xFF0000FF);
  // Of the two tiles in a.o2r, tile 1 alone gets reference colours, so the source still reports
  // some without them.
  m.put("a.o2r", archive_of({{"hd/" + tile_name('b', 1), red},
                             {"deep/er/" + tile_name('b', 2), red},
                             {"readme.txt", Bytes{'h', 'i'}},
                             {"hd/Pack.json", text_of(R"("b_0000000000000001" "palette" [1,2,3,4])")}}));
  m.put("b.o2r", archive_of({{tile_name('b', 2), blue}, {tile_name('o', 2), blue}}));
  // An entry of method 12 whose name holds a terminal escape.
  Bytes damaged = archive_of({{tile_name('b', 7), red}, {"Xcolour/" + tile_name('b', 8), red}});
  const size_t record = find_directory_record(damaged, "Xcolour/" + tile_name('b', 8));
  ASSERT_NE(record, SIZE_MAX);
  // In a ZIP central directory record the name starts after 46 fixed bytes.
  std::memcpy(damaged.data() + record + 46, "\x1b[31m!!", 7);
  // The two bytes at offset 10 hold the compression method.
  set_le(damaged, record + 10, 2, 12);
  m.put("c.o2r", damaged);
  m.put("d.o2r", std::string("not a zip at all, though long enough to look for one"));
  // An empty loose folder still counts as a source, which makes five with the four archives.
  fs::create_directories(m.mods() / "hd");

  std::string log;
  // 1 and 2 from a, 2 again and o2 from b, 7 from c.
  EXPECT_EQ(load(log), 4);
  ASSERT_EQ(hd_pack_io_mod_count(), 5);
  EXPECT_STREQ(hd_pack_io_mod_info(0), "2 tiles, alguns sem paleta de referencia");
  EXPECT_STREQ(hd_pack_io_mod_info(1), "2 tiles, alguns sem paleta de referencia");
  EXPECT_STREQ(hd_pack_io_mod_info(2), "1 tiles, alguns ignorados (veja o terminal), alguns sem paleta de referencia");
  EXPECT_STREQ(hd_pack_io_mod_info(3), "erro: nao e um ZIP (fim do diretorio nao encontrado)");
  EXPECT_STREQ(hd_pack_io_mod_info(4), "0 tiles");
  // The sources report 2 + 2 + 1 tiles, but background tile 2 is in both a and b, so four distinct
  // ones remain and the status mentions the overlap.
  EXPECT_STREQ(hd_pack_io_pack_status(), "4 tiles HD de 5 mod(s) ligado(s) (alguns sobrepostos)");
  // The escape byte must come out as the visible text \x1B, so a file name cannot control the
  // terminal.
  EXPECT_TRUE(has_line(log, "[HD] c.o2r: nao consegui extrair \\x1B[31m!!/" + tile_name('b', 8))) << log;
  EXPECT_TRUE(has_line(log, "[HD] d.o2r: nao e um ZIP (fim do diretorio nao encontrado)")) << log;

  // Switching b off takes its tiles away at once, without a rescan.
  stderr_of([] { hd_pack_io_set_mod_enabled(1, 0); });
  // Tiles 1 and 2 from a and 7 from c; background tile 2 now comes from a, and nothing overlaps
  // any more.
  EXPECT_STREQ(hd_pack_io_pack_status(), "3 tiles HD de 4 mod(s) ligado(s)");

  // An archive gone since the scan.
  fs::remove(m.mods() / "a.o2r");
  // Switching b on loads the known sources again without looking at the folder, so a.o2r keeps its
  // place at index 0 and reports an error.
  log = stderr_of([] { hd_pack_io_set_mod_enabled(1, 1); });
  EXPECT_STREQ(hd_pack_io_mod_info(0), "erro: nao consegui ler o arquivo");
  EXPECT_TRUE(has_line(log, "[HD] a.o2r: nao consegui ler o arquivo")) << log;
}

TEST(HdLoad, OneBudgetPerLoadSkipsTheTilesPastIt) {
  REQUIRE_ZIP_TOOL();
  ModsBase m;
  // The budget is global and has to be set before the load it should limit; the ModsBase
  // destructor puts the default back.
  hd_mods::set_memory_budget_mib(1);
  // 256x256 pixels take 256 KiB: three fit in 1 MiB beside the files.
  std::vector<std::pair<std::string, Bytes>> files;
  // Each picture takes 256 * 256 * 4 = 262144 bytes once decoded. A fourth would bring the pixels
  // alone to the full 1 MiB, leaving nothing for the file data.
  for (uint64_t k = 1; k <= 5; ++k) files.push_back({tile_name('b', k), flat_png(256, 0xFF000000 | uint32_t(k))});
  m.put("z.o2r", archive_of(files));
  // This tile needs just 256 bytes of pixels. It is skipped all the same, because archives load
  // before the loose folders and z.o2r has already hit the limit.
  m.put("hd/" + tile_name('o', 9), flat_png(8, 0xFF000000));

  std::string log;
  EXPECT_EQ(load(log), 3);
  EXPECT_STREQ(hd_pack_io_mod_info(0), "3 tiles, alguns ignorados (veja o terminal), alguns sem paleta de referencia");
  EXPECT_STREQ(hd_pack_io_mod_info(1), "0 tiles, alguns ignorados (veja o terminal)");
  const std::string line = ": limite de memoria dos pacotes HD (1 MiB) atingido; tiles restantes ignorados";
  EXPECT_TRUE(has_line(log, "[HD] z.o2r" + line)) << log;
  EXPECT_TRUE(has_line(log, "[HD] hd/" + line)) << log;
  // Once per source.
  EXPECT_EQ(log.find("[HD] z.o2r" + line), log.rfind("[HD] z.o2r" + line));
  // The folder counts as switched on although it added no tile.
  EXPECT_STREQ(hd_pack_io_pack_status(), "3 tiles HD de 2 mod(s) ligado(s)");

  // The next load starts afresh.
  hd_mods::set_memory_budget_mib(hd_mods::k_memory_budget_mib);
  // Five tiles from the archive and one from the folder.
  EXPECT_EQ(load(log), 6);
  EXPECT_EQ(log.find("limite"), std::string::npos);
}

}  // namespace
