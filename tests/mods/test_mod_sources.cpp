// Mod sources: which files of the mods folder are sources and in what order,
// switching them, and reading files across them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "mods/hd_pack_io.h"
#include "mods/hd_pack_io_internal.h"
#include "mods/music_replace.h"
#include "mods/music_replace_internal.h"
#include "mods_fixtures.h"
#include "ogg_tone.h"

namespace fs = std::filesystem;

namespace {

// An archive with no entries: the end record alone.
Bytes empty_zip() {
  // A ZIP end record without a comment is 22 bytes; with all counts at zero it describes an empty
  // directory.
  Bytes z(22, 0);
  set_le(z, 0, 4, 0x06054B50);
  return z;
}

std::vector<std::string> source_names() {
  std::vector<std::string> names;
  for (int i = 0; i < hd_pack_io_mod_count(); ++i) names.push_back(hd_pack_io_mod_name(i));
  return names;
}

std::vector<std::string> disabled_names() {
  std::vector<std::string> names;
  for (int i = 0; i < hd_pack_io_disabled_count(); ++i) names.push_back(hd_pack_io_disabled_name(i));
  return names;
}

// The log is dropped; tests that check it capture it themselves.
int load() {
  int tiles = 0;
  stderr_of([&] { tiles = hd_pack_io_load_pack(); });
  return tiles;
}

// Gives an archive entry another name of the same length in the central
// directory, which is where names are read from.
void rename_entry(Bytes& zip, const std::string& from, const std::string& to) {
  // The record stores the name's length and the next fields follow the name directly, so a name of
  // another length would damage the directory.
  ASSERT_EQ(from.size(), to.size());
  const size_t at = find_directory_record(zip, from);
  ASSERT_NE(at, SIZE_MAX) << from;
  // The name follows the record's 46 fixed bytes. The local header keeps the old name.
  std::memcpy(zip.data() + at + 46, to.data(), to.size());
}

TEST(ModSources, ArchivesByNameIgnoringCaseThenTheLooseFolders) {
  ModsBase m;
  // Put in out of order on purpose. The last name ends in .bak and is no source, while Extra.O2R
  // counts in spite of its upper-case extension.
  for (const char* name : {"b.o2r", "A.o2r", "a2.o2r", "Extra.O2R", "abc.o2r", "ab.o2r", "extra.o2r.bak"})
    m.put(name, empty_zip());
  m.put("readme.txt", "not a source");
  // A folder is not an archive, whatever its extension.
  fs::create_directories(m.mods() / "x.o2r");
  fs::create_directories(m.mods() / "hd");
  fs::create_directories(m.mods() / "music");
  // A link to an archive is a source of its own, listed under the link's name.
  fs::create_symlink(m.mods() / "b.o2r", m.mods() / "linked.o2r");

  EXPECT_EQ(load(), 0);
  // The dot sorts before digits and letters, so A.o2r comes before a2.o2r and ab.o2r before
  // abc.o2r; case plays no part.
  const std::vector<std::string> expected = {"A.o2r", "a2.o2r", "ab.o2r", "abc.o2r", "b.o2r",
                                             "Extra.O2R", "linked.o2r", "hd/", "music/"};
  EXPECT_EQ(source_names(), expected);
  for (int i = 0; i < hd_pack_io_mod_count(); ++i) {
    SCOPED_TRACE(hd_pack_io_mod_name(i));
    // Seven archives take indices 0 to 6, the two loose folders 7 and 8.
    EXPECT_EQ(hd_pack_io_mod_is_folder(i), i >= 7 ? 1 : 0);
    EXPECT_EQ(hd_pack_io_mod_enabled(i), 1);
    EXPECT_STREQ(hd_pack_io_mod_info(i), "0 tiles");
  }
  EXPECT_STREQ(hd_pack_io_pack_status(), "0 tiles HD de 9 mod(s) ligado(s)");
  // Nine sources end at index 8, so 9 is the first one past the end. Out of range, the getters
  // answer with an empty text or 0.
  for (int i : {-1, 9, 1000}) {
    EXPECT_STREQ(hd_pack_io_mod_name(i), "");
    EXPECT_STREQ(hd_pack_io_mod_info(i), "");
    EXPECT_EQ(hd_pack_io_mod_is_folder(i), 0);
    EXPECT_EQ(hd_pack_io_mod_enabled(i), 0);
  }
}

TEST(ModSources, NoModsFolderMeansNoSources) {
  ModsBase m;
  // The fixture makes the folder, so it has to be removed before the load.
  fs::remove_all(m.mods());
  std::string log;
  log = stderr_of([] { EXPECT_EQ(hd_pack_io_load_pack(), 0); });
  EXPECT_EQ(hd_pack_io_mod_count(), 0);
  const std::string status = "nenhum mod em " + (m.base() / "mods").string();
  EXPECT_EQ(hd_pack_io_pack_status(), status);
  EXPECT_EQ(log, "[HD] " + status + "\n");
}

TEST(ModSources, FoldersAreDerivedFromTheBase) {
  ModsBase m;
  struct Case {
    const char* base;
    std::string dump, scenes, hd, mods;
  };
  // A null base gives relative paths, and a trailing slash is not doubled. Dot components are
  // worked out from the text alone: /opt/./x/../game becomes /opt/game although no folder x need
  // exist.
  const Case cases[] = {
      {nullptr, "mods/dump", "mods/scenes", "mods/hd", "mods"},
      {"", "mods/dump", "mods/scenes", "mods/hd", "mods"},
      {"/opt/game/", "/opt/game/mods/dump", "/opt/game/mods/scenes", "/opt/game/mods/hd", "/opt/game/mods"},
      {"/opt/./x/../game", "/opt/game/mods/dump", "/opt/game/mods/scenes", "/opt/game/mods/hd", "/opt/game/mods"},
      {"rel/dir", "rel/dir/mods/dump", "rel/dir/mods/scenes", "rel/dir/mods/hd", "rel/dir/mods"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base ? c.base : "(null)");
    // The base is changed for the whole process; the ModsBase destructor sets it again before it
    // cleans up.
    hd_pack_io_set_base_dir(c.base);
    EXPECT_EQ(hd_pack_io_dump_dir(), c.dump);
    EXPECT_EQ(hd_pack_io_scene_dir(), c.scenes);
    EXPECT_EQ(hd_pack_io_pack_dir(), c.hd);
    EXPECT_EQ(hd_pack_io_mods_dir(), c.mods);
  }
}

TEST(ModSources, DisabledNamesSwitchSourcesOffByExactName) {
  ModsBase m;
  m.put("a.o2r", empty_zip());
  m.put("b.o2r", empty_zip());
  fs::create_directories(m.mods() / "hd");

  // Names can be added before any load. Null and the second gone.o2r leave nothing behind, a name
  // without a source is kept, and the order is that of first adding.
  hd_pack_io_add_disabled_name(nullptr);
  hd_pack_io_add_disabled_name("");
  hd_pack_io_add_disabled_name("gone.o2r");
  hd_pack_io_add_disabled_name("HD/");
  hd_pack_io_add_disabled_name("b.o2r");
  hd_pack_io_add_disabled_name("gone.o2r");
  EXPECT_EQ(disabled_names(), (std::vector<std::string>{"gone.o2r", "HD/", "b.o2r"}));
  // Three names end at index 2.
  EXPECT_STREQ(hd_pack_io_disabled_name(3), "");
  EXPECT_STREQ(hd_pack_io_disabled_name(-1), "");

  load();
  ASSERT_EQ(source_names(), (std::vector<std::string>{"a.o2r", "b.o2r", "hd/"}));
  // "HD/" is not "hd/".
  EXPECT_EQ(hd_pack_io_mod_enabled(2), 1);
  EXPECT_EQ(hd_pack_io_mod_enabled(1), 0);
  EXPECT_STREQ(hd_pack_io_mod_info(1), "desligado");
  // Of three sources, b.o2r is off.
  EXPECT_STREQ(hd_pack_io_pack_status(), "0 tiles HD de 2 mod(s) ligado(s)");

  // Off goes to the end of the list; on removes the name; absent names stay.
  const int generation = hd_pack_io_generation();
  // 0x100 is not zero but its low byte is, and the source is expected to be switched off.
  stderr_of([] { hd_pack_io_set_mod_enabled(0, 0x100); });
  EXPECT_EQ(hd_pack_io_mod_enabled(0), 0);
  EXPECT_EQ(disabled_names(), (std::vector<std::string>{"gone.o2r", "HD/", "b.o2r", "a.o2r"}));
  // Switching b.o2r on takes its name out of the middle and leaves the order of the others.
  stderr_of([] { hd_pack_io_set_mod_enabled(1, 1); });
  EXPECT_EQ(disabled_names(), (std::vector<std::string>{"gone.o2r", "HD/", "a.o2r"}));
  // Each of the two switches raised the generation by one.
  EXPECT_EQ(hd_pack_io_generation(), generation + 2);
  EXPECT_STREQ(hd_pack_io_mod_info(1), "0 tiles");

  // Out of range changes nothing and loads nothing.
  stderr_of([] {
    // With three sources, -1 and 3 lie just outside the valid indices.
    hd_pack_io_set_mod_enabled(-1, 0);
    hd_pack_io_set_mod_enabled(3, 0);
  });
  EXPECT_EQ(hd_pack_io_generation(), generation + 2);

  stderr_of([] {
    // a.o2r is already off, so these two leave nothing switched on.
    hd_pack_io_set_mod_enabled(1, 0);
    hd_pack_io_set_mod_enabled(2, 0);
  });
  EXPECT_STREQ(hd_pack_io_pack_status(), "0 tiles HD de 0 mod(s) ligado(s)");
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(hd_pack_io_mod_info(i), "desligado");

  // A rescan keeps the switches.
  load();
  // The load builds the source list anew and finds the switches in the list of disabled names.
  EXPECT_EQ(hd_pack_io_mod_enabled(0) + hd_pack_io_mod_enabled(1) + hd_pack_io_mod_enabled(2), 0);
  hd_pack_io_clear_disabled_names();
  EXPECT_EQ(hd_pack_io_disabled_count(), 0);
}

// A mods folder with files in both loose folders and in an archive, some of
// whose entries carry names that could leave it.
struct FilesAcrossSources {
  // Declared first, so the base folder exists before the constructor body writes into it.
  ModsBase m;
  Bytes tile = flat_png(16, 0xFF102030);
  std::string json = "{\"tiles\": []}";
  std::string ogg = "OggS not really";

  FilesAcrossSources() {
    m.put("hd/sub/b_0123456789abcdef.png", tile);
    m.put("hd/pack.json", json);
    m.put("music/01 tema.ogg", ogg);
    m.put("music/empty.ogg", "");
    // Lies beside mods/, one step above it, so a name that climbs out of the folder would reach a
    // real file.
    write_file(m.base() / "secret.txt", std::string("outside"));

    ScratchDir in;
    // The entries are packed under harmless names of the right length and renamed in the archive
    // bytes afterwards, as files called ../evil.txt or /abs.txt would land outside the scratch
    // folder.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"music/02.ogg", "second"}, {"hd/x.png", "x"},       {"twin-a.txt", "first"}, {"twin-b.txt", "later"},
        {"XX/evil.txt", "evil"},   {"Xabs.txt", "abs"},     {"CXdrive.txt", "drive"}, {"aXb.txt", "back"}};
    for (const auto& [name, text] : entries) {
      fs::create_directories((in / name).parent_path());
      write_file(in / name, text);
    }
    EXPECT_TRUE(zip_folder(in.path(), in / "z.zip"));
    Bytes zip = read_file(in / "z.zip");
    // Gives the archive two entries of one name with different contents, to show which one reading
    // picks.
    rename_entry(zip, "twin-b.txt", "twin-a.txt");
    rename_entry(zip, "XX/evil.txt", "../evil.txt");
    rename_entry(zip, "Xabs.txt", "/abs.txt");
    rename_entry(zip, "CXdrive.txt", "C:drive.txt");
    rename_entry(zip, "aXb.txt", "a\\b.txt");
    m.put("z.o2r", zip);
    // Comes last, so the scan sees every file written above.
    load();
  }
};

using Listed = std::tuple<int, std::string, std::string>;

// The strings are copied into the tuple, so the list does not depend on the lister's pointers
// staying valid.
void collect(int source, const char* source_name, const char* relpath, void* user) {
  static_cast<std::vector<Listed>*>(user)->emplace_back(source, source_name, relpath);
}

// "(null)" tells a refused read from an empty file, which gives an empty text. The size starts at
// 99 so that a test can see the call has set it. The block belongs to the caller and is released
// with free.
std::string read_text(int source, const char* name, size_t* size_out = nullptr) {
  size_t size = 99;
  void* block = hd_pack_io_read_file(source, name, &size);
  if (size_out) *size_out = size;
  if (!block) return "(null)";
  std::string text(static_cast<const char*>(block), size);
  std::free(block);
  return text;
}

TEST(ModSources, ListingGivesWhatReadingTakes) {
  REQUIRE_ZIP_TOOL();
  FilesAcrossSources f;
  ASSERT_EQ(source_names(), (std::vector<std::string>{"z.o2r", "hd/", "music/"}));
  std::vector<Listed> listed;
  hd_pack_io_list_files(collect, &listed);
  // A null visitor must be accepted and add nothing.
  hd_pack_io_list_files(nullptr, &listed);
  // Sources in order; inside one, the file system's or the directory's order.
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                             [](const Listed& a, const Listed& b) { return std::get<0>(a) < std::get<0>(b); }));
  // A multiset keeps both twin-a.txt entries and ignores the order inside a source, which the file
  // system decides for folders.
  const std::multiset<Listed> got(listed.begin(), listed.end());
  // Of the archive's eight entries four appear here; the four with names that could leave the
  // source are not listed.
  const std::multiset<Listed> expected = {
      {0, "z.o2r", "music/02.ogg"}, {0, "z.o2r", "hd/x.png"},  {0, "z.o2r", "twin-a.txt"},
      {0, "z.o2r", "twin-a.txt"},   {1, "hd/", "hd/pack.json"}, {1, "hd/", "hd/sub/b_0123456789abcdef.png"},
      {2, "music/", "music/01 tema.ogg"}, {2, "music/", "music/empty.ogg"}};
  EXPECT_EQ(got, expected);

  EXPECT_EQ(read_text(0, "music/02.ogg"), "second");
  EXPECT_EQ(read_text(0, "twin-a.txt"), "first");  // the first of one name
  EXPECT_EQ(read_text(1, "hd/pack.json"), f.json);
  // The size pointer may be null.
  void* tile = hd_pack_io_read_file(1, "hd/sub/b_0123456789abcdef.png", nullptr);
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(std::memcmp(tile, f.tile.data(), f.tile.size()), 0);
  std::free(tile);
  EXPECT_EQ(read_text(2, "music/01 tema.ogg"), f.ogg);
  size_t size = 99;
  // An empty file still gives a block, since a null one would read as "(null)".
  EXPECT_EQ(read_text(2, "music/empty.ogg", &size), "");
  EXPECT_EQ(size, 0u);

  // A switched-off source lists nothing.
  stderr_of([] { hd_pack_io_set_mod_enabled(0, 0); });
  listed.clear();
  hd_pack_io_list_files(collect, &listed);
  // Two files in hd/ and two in music/. The folders keep indices 1 and 2 although source 0 is off.
  EXPECT_EQ(listed.size(), 4u);
  for (const Listed& l : listed) EXPECT_NE(std::get<0>(l), 0);
}

TEST(ModSources, ReadingRefusesNamesThatCouldLeaveTheSource) {
  REQUIRE_ZIP_TOOL();
  FilesAcrossSources f;
  struct Case {
    int source;
    const char* name;
  };
  // Sources are 0 for z.o2r, 1 for hd/ and 2 for music/. Some names would lead to a real file,
  // such as music/../music/01 tema.ogg, and are refused for their form alone. The four renamed
  // entries do exist in the archive, so their refusal is not just a failed lookup.
  const Case cases[] = {
      {1, "../secret.txt"},
      {1, "hd/../../secret.txt"},
      {2, "music/../music/01 tema.ogg"},
      {1, "/etc/hostname"},
      {1, "C:/secret.txt"},
      {1, "c:secret.txt"},
      {1, "hd\\pack.json"},
      {1, "music/01 tema.ogg"},  // another folder's file
      {2, "hd/pack.json"},
      {1, "hd/"},
      {1, "hd"},
      {1, "pack.json"},
      {1, ""},
      {1, nullptr},
      {1, "hd/sub"},  // a folder
      {0, "../evil.txt"},
      {0, "/abs.txt"},
      {0, "C:drive.txt"},
      {0, "a\\b.txt"},
      {0, "HD/X.PNG"},  // archives match names exactly
      {0, "hd/missing.png"},
      {-1, "hd/pack.json"},
      {3, "hd/pack.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    // Starts at a value no refusal should leave, so the check for 0 shows that the call wrote it.
    size_t size = 99;
    void* block = hd_pack_io_read_file(c.source, c.name, &size);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(size, 0u);
    // Freeing null does nothing; this matters when a read wrongly succeeds.
    std::free(block);
  }
}

TEST(ModSources, MusicFindsItsTracksInTheEnabledSources) {
  REQUIRE_ZIP_TOOL();
  ModsBase m;
  OggTone tone;
  tone.frames = 4410;
  // The track is the two characters in front of the space or underscore: 1A here and 05 for
  // 05_boss.ogg in the archive.
  m.put("music/1A tema.ogg", make_ogg(tone));
  ScratchDir in;
  fs::create_directories(in / "music");
  write_file(in / "music" / "05_boss.ogg", make_ogg(tone));
  ASSERT_TRUE(zip_folder(in.path(), in / "z.zip"));
  m.put("z.o2r", read_file(in / "z.zip"));
  load();

  music::Sources sources;
  // The mod functions fit the player's callback types and are plugged in directly, so the player
  // sees the same files and indices as the tests above.
  sources.list_files = hd_pack_io_list_files;
  sources.read_file = hd_pack_io_read_file;
  music::set_sources(sources);
  music_replace_rescan();
  EXPECT_EQ(music_replace_track_count(), 2);
  EXPECT_STREQ(music_replace_track_list(), "05 1A");
  // Index 0 is z.o2r, which holds track 05.
  stderr_of([] { hd_pack_io_set_mod_enabled(0, 0); });
  music_replace_rescan();
  EXPECT_STREQ(music_replace_track_list(), "1A");

  // The player is global, so it is detached and rescanned before the mods folder goes away; no
  // track of this test is left in its table.
  music::set_sources(music::Sources{});
  music_replace_rescan();
  EXPECT_EQ(music_replace_track_count(), 0);
}

TEST(ModSources, SafePathsAreJudgedByComponent) {
  // Two dots are refused when they form a whole component, as in a/.., and allowed inside a longer
  // one, as in a..b/c. A leading slash, a backslash and a drive letter are refused too.
  const std::pair<const char*, bool> cases[] = {
      {"hd/b_0123456789abcdef.png", true}, {"music/1a..ogg", true}, {"a..b/c", true},  {"music/x y.ogg", true},
      {"..", false},                       {"a/../b", false},       {"a/..", false},   {"/a", false},
      {"a\\b", false},                     {"Z:a", false},          {"", false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(hd_mods::is_safe_relpath(name), safe) << name;
  // The explicit length of 3 carries the zero byte into the check; as a plain C string the name
  // would end after "a".
  EXPECT_FALSE(hd_mods::is_safe_relpath(std::string_view("a\0b", 3)));
}

}  // namespace
