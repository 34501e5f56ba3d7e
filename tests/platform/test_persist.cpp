// Saves folder, persistence file names and the transactional battery and
// clock writes: every failing stage keeps the old file and says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "platform/host_internal.h"
#include "runtime/gbrt.h"
#include "support/read_meter.h"

namespace fs = std::filesystem;

namespace {
// Every test gets its own temporary folder as the persistence folder. The file operations table,
// the pending fault and the folder are process-wide globals, so both SetUp and TearDown put the
// first two back; otherwise a fault armed in one test could fire in the next.
class PersistTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/gbhost_persist_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ASSERT_TRUE(gb_platform_set_persistence_dir(dir.c_str()));
    g_persistence_file_ops = kDefaultPersistenceFileOps;
    g_persistence_test_fault = 0;
  }
  // The folder is deselected before it is deleted, so the global never names a folder that is
  // gone. The error_code overload keeps a failed cleanup from throwing out of the fixture.
  void TearDown() override {
    g_persistence_file_ops = kDefaultPersistenceFileOps;
    g_persistence_test_fault = 0;
    gb_platform_set_persistence_dir(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path sav() const { return dir / "game_one.sav"; }
};

// Old and new contents have the same length and differ in every byte, so a comparison tells a kept
// file from a replaced or partly written one.
const std::vector<uint8_t> kOld = {1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint8_t> kNew = {9, 9, 9, 9, 9, 9, 9, 9};
// The replacements below set errno and return a failure value without touching the file, so the
// save code sees a failed call while the disk itself is fine.
int fail_flush(FILE*) { errno = ENOSPC; return EOF; }
int fail_sync(FILE*) { errno = EIO; return -1; }
// For the 8-byte buffer used here it reports 5 bytes written, and nothing reaches the stream.
size_t short_write(const void*, size_t size, FILE*) { return size ? size - 3 : 0; }
FILE* fail_open(const char*, const char*) { errno = EACCES; return nullptr; }
// EXDEV is what rename reports when source and target lie on different file systems.
int fail_replace(const char*, const char*) { errno = EXDEV; return -1; }
}  // namespace

TEST_F(PersistTest, EveryFailingStageKeepsTheOldFileAndReportsIt) {
  // The lambdas convert to a plain function pointer only because they capture nothing; they act on
  // globals alone. stage_left says whether the temporary file should outlive the failed save.
  struct Case {
    const char* stage;
    void (*arm)();
    const char* message;
    bool stage_left;
  };
  // Rows fail in one of two ways: an injected fault number tied to the battery target, or one
  // swapped entry in the operations table. With 8 bytes to write, "one byte short" must report 7
  // and "half" must report 4.
  const Case cases[] = {
      {"before staging", [] { gb_platform_test_inject_persistence_fault(GB_PERSISTENCE_TARGET_BATTERY_RAM, 2); },
       "battery RAM transaction v1 failed before staging", false},
      {"open", [] { g_persistence_file_ops.open = fail_open; },
       "battery RAM transaction v1 could not stage", false},
      {"write", [] { g_persistence_file_ops.write = short_write; },
       "rejected staged write", false},
      {"write one byte short", [] { gb_platform_test_inject_persistence_fault(GB_PERSISTENCE_TARGET_BATTERY_RAM, 1); },
       "(expected 8 bytes, wrote 7); previous file retained", false},
      {"write half", [] { gb_platform_test_inject_persistence_fault(GB_PERSISTENCE_TARGET_BATTERY_RAM, 4); },
       "(expected 8 bytes, wrote 4)", false},
      {"flush", [] { g_persistence_file_ops.flush = fail_flush; }, "rejected staged write", false},
      {"commit", [] { g_persistence_file_ops.sync = fail_sync; }, "rejected staged write", false},
      {"interrupted after stage", [] { gb_platform_test_inject_persistence_fault(GB_PERSISTENCE_TARGET_BATTERY_RAM, 3); },
       "interrupted after staging", true},
      {"replace", [] { g_persistence_file_ops.replace = fail_replace; },
       "could not atomically replace", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    // The old file is written afresh for each row, so a row that wrongly replaced it cannot spoil
    // the rows after it.
    write_all(sav(), kOld);
    // The reset has to come before arm(): the previous row's swapped function would otherwise stay
    // in the table and fail at the wrong stage.
    g_persistence_file_ops = kDefaultPersistenceFileOps;
    c.arm();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sdl_save_battery_ram(nullptr, "game_one", kNew.data(), kNew.size()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_NE(log.find("previous file retained"), std::string::npos) << log;
    EXPECT_EQ(read_all(sav()), kOld);
    // The stage lies in the same folder as the final file, which lets a rename swap it in without
    // crossing file systems.
    const fs::path stage = dir / "game_one.sav.tmp-v1";
    EXPECT_EQ(fs::exists(stage), c.stage_left);
    // The interruption comes after the stage is complete, so the leftover must hold all of the new
    // bytes while the final name still holds the old ones.
    if (c.stage_left) {
      EXPECT_EQ(read_all(stage), kNew);
    }
    // Clears the leftover of the interrupted row, which would make the next row's exists check
    // fail. Removing a missing file is no error.
    fs::remove(stage);
    EXPECT_EQ(g_persistence_test_fault, 0) << "an injected fault is used once";
  }
  // The last row left fail_replace in the table. With the defaults back, the same call must
  // succeed, which shows that none of the failures above blocks later saves.
  g_persistence_file_ops = kDefaultPersistenceFileOps;
  EXPECT_TRUE(sdl_save_battery_ram(nullptr, "game_one", kNew.data(), kNew.size()));
  EXPECT_EQ(read_all(sav()), kNew);
  EXPECT_FALSE(fs::exists(dir / "game_one.sav.tmp-v1"));
}

// Reaches two of the same failures through the real file system, with the default operations in
// place.
TEST_F(PersistTest, RealFailuresOfOpenAndReplace) {
  write_all(sav(), kOld);
  // A folder under the stage name cannot be opened as a file for writing, so the save stops before
  // the old file is involved.
  fs::create_directory(dir / "game_one.sav.tmp-v1");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(sdl_save_battery_ram(nullptr, "game_one", kNew.data(), kNew.size()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("could not stage"), std::string::npos);
  EXPECT_EQ(read_all(sav()), kOld);
  fs::remove(dir / "game_one.sav.tmp-v1");

  // A final name held by a non-empty folder cannot be replaced.
  fs::create_directories(dir / "blocked.rtc" / "inside");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(sdl_save_rtc_data(nullptr, "blocked", kNew.data(), kNew.size()));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("RTC data transaction v1 could not atomically replace"), std::string::npos) << log;
  // When the replace fails, the finished stage is deleted again; only the simulated interruption
  // leaves one behind.
  EXPECT_FALSE(fs::exists(dir / "blocked.rtc.tmp-v1"));
}

// A pending fault belongs to one target. The battery save must neither trip over it nor use it up,
// so the value is still 2 until the clock save consumes it.
TEST_F(PersistTest, FaultForOneTargetLeavesTheOtherAlone) {
  gb_platform_test_inject_persistence_fault(GB_PERSISTENCE_TARGET_RTC_DATA, 2);
  EXPECT_TRUE(sdl_save_battery_ram(nullptr, "game_one", kNew.data(), kNew.size()));
  EXPECT_EQ(g_persistence_test_fault, 2);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(sdl_save_rtc_data(nullptr, "game_one", kNew.data(), kNew.size()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("RTC data transaction v1 failed before staging"),
            std::string::npos);
}

TEST_F(PersistTest, LoadsNeedTheExactSize) {
  struct Case {
    size_t file_size;
    bool loads;
  };
  // The buffer is 8 bytes, so the rows cover the exact size, one byte over, one byte under and an
  // empty file.
  const Case cases[] = {{8, true}, {9, false}, {7, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_size);
    const std::vector<uint8_t> stored(c.file_size, 0x5A);
    write_all(sav(), stored);
    GBContext ctx = {};
    // The filler 0x11 differs from the stored 0x5A, so even a single byte copied by a refused load
    // shows up.
    std::vector<uint8_t> dst(8, 0x11);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sdl_load_battery_ram(&ctx, "game_one", dst.data(), dst.size()), c.loads);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx.persistence_rejected, 0) << "a refused file is set aside, so saving goes on";
    EXPECT_EQ(dst, std::vector<uint8_t>(8, c.loads ? 0x5A : 0x11)) << "a refused load leaves the buffer";
    if (!c.loads) {
      const fs::path kept = dir / "game_one.sav.refused";
      // The whole log is compared, not searched, so an extra message would fail the test as well.
      EXPECT_EQ(log, "[GBRT] Rejected battery RAM '" + sav().string() + "': expected exactly 8 bytes, found " +
                         std::to_string(c.file_size) + "; kept as '" + kept.string() +
                         "', a new file will be saved\n");
      EXPECT_FALSE(fs::exists(sav()));
      EXPECT_EQ(read_all(kept), stored);
      // Frees the plain ".refused" name for the next row; while it is taken, a later refusal gets
      // a numbered name instead.
      fs::remove(kept);
    } else {
      EXPECT_EQ(log, "");
    }
  }
  // A missing file is no refusal.
  GBContext ctx = {};
  uint8_t clock[40] = {};
  testing::internal::CaptureStderr();
  // The result is false, just as for a refusal. Only the empty log and the unset flag tell a
  // missing file from a bad one.
  EXPECT_FALSE(sdl_load_rtc_data(&ctx, "nothing_here", clock, sizeof clock));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ctx.persistence_rejected, 0);
  // One byte more than the 40-byte clock buffer.
  write_all(dir / "game_one.rtc", std::vector<uint8_t>(41, 0));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(sdl_load_rtc_data(&ctx, "game_one", clock, sizeof clock));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[GBRT] Rejected RTC data '" + (dir / "game_one.rtc").string() +
                                                        "': expected exactly 40 bytes, found 41; kept as '"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "game_one.rtc.refused"));
}

// A FIFO as the battery file blocked start-up until a writer came (and was
// replaced by a new file at shutdown); a device or a huge file was read as far
// as the exact size. Each is refused at once, without being read, and set
// aside like any refused file.
TEST_F(PersistTest, FifosDevicesAndHugeFilesAreRefusedAtOnce) {
  // make returns void because the ASSERT macros can only be used in functions that do; a failed
  // one leaves just the lambda, not the test.
  struct Case {
    const char* what;
    void (*make)(const fs::path& p);
    std::string problem;
    bool regular;  // what lies under the kept name
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file", false},
      {"a link to an endless device",
       [](const fs::path& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }, "not a regular file", false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file", false},
      {"1 GiB, sparse",
       [](const fs::path& p) {
         write_all(p, {});
         // Truncating upwards sets the length to 1 << 30 = 1073741824 bytes without writing any
         // data, and that is the number the message must quote.
         ASSERT_EQ(truncate(p.c_str(), 1 << 30), 0);
       },
       "expected exactly 8 bytes, found 1073741824", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(sav());
    GBContext ctx = {};
    std::vector<uint8_t> dst(8, 0x11);
    // A negative count means no reading is available, and the check on bytes read is then skipped.
    const int64_t read_before = process_bytes_read();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sdl_load_battery_ram(&ctx, "game_one", dst.data(), dst.size()));
    const std::string log = testing::internal::GetCapturedStderr();
    if (read_before >= 0) {
      // The limit leaves room for small incidental reads, yet would catch a loader that read
      // through the big file before checking its size.
      EXPECT_LT(process_bytes_read() - read_before, 4096);
    }
    const fs::path kept = dir / "game_one.sav.refused";
    EXPECT_EQ(log, "[GBRT] Rejected battery RAM '" + sav().string() + "': " + c.problem + "; kept as '" +
                       kept.string() + "', a new file will be saved\n");
    EXPECT_EQ(ctx.persistence_rejected, 0);
    // symlink_status looks at the entry itself, so the link is judged as a link and not by the
    // device it points to.
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(kept)), c.regular);
    // The next save makes an ordinary file; the refused one stays as it was.
    EXPECT_TRUE(sdl_save_battery_ram(&ctx, "game_one", kNew.data(), kNew.size()));
    EXPECT_EQ(read_all(sav()), kNew);
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept)));
    fs::remove(sav());
    // The kept entry may be a folder, hence remove_all; for a link it deletes the link and not its
    // target.
    fs::remove_all(kept);
  }
}

namespace {
// MBC1 + RAM + battery, 8 KiB of RAM, titled "TITLED".
std::vector<uint8_t> battery_cartridge() {
  // 32 KiB of zeros with three header fields filled in: title at 0x134, cartridge type at 0x147
  // and RAM size at 0x149. The RAM size code 0x02 gives the 8192 bytes that the session tests
  // expect in every save file.
  std::vector<uint8_t> rom(0x8000, 0);
  std::memcpy(&rom[0x134], "TITLED", 6);
  rom[0x147] = 0x03;
  rom[0x149] = 0x02;
  return rom;
}

// One start of the game with the host's callbacks: what it loaded, then the
// RAM as it played on and was saved at the end.
struct Session {
  std::vector<uint8_t> loaded;
  std::string log;  // standard error
};
// The ROM and the save id must be set before the callbacks, because registering the callbacks is
// what loads the save into eram. Destroying the context writes it back, so one call covers a whole
// start and shutdown. The played byte goes into eram[0] to mark which session wrote a file.
Session run_session(uint8_t played) {
  GBContext* ctx = gb_context_create(nullptr);
  const std::vector<uint8_t> rom = battery_cartridge();
  gb_context_load_rom(ctx, rom.data(), rom.size());
  gb_context_set_save_id(ctx, "game_one");
  GBPlatformCallbacks cb{};
  cb.load_battery_ram = sdl_load_battery_ram;
  cb.save_battery_ram = sdl_save_battery_ram;
  cb.load_rtc = sdl_load_rtc_data;
  cb.save_rtc = sdl_save_rtc_data;
  Session s;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  gb_set_platform_callbacks(ctx, &cb);
  // Copied before eram[0] is changed and while the context still owns the memory.
  s.loaded.assign(ctx->eram, ctx->eram + ctx->eram_size);
  ctx->eram[0] = played;
  // The final save happens here, so the context has to be destroyed before standard error is
  // collected or the save's messages would be missed.
  gb_context_destroy(ctx);
  s.log = testing::internal::GetCapturedStderr();
  // Ends the capture; the text itself is dropped.
  testing::internal::GetCapturedStdout();
  return s;
}
}  // namespace

// A save file of the wrong size used to block every save of the session, even
// when the title file loaded in its place: the player played on data that was
// never written. Now it is set aside and the session saves as usual.
TEST_F(PersistTest, ARefusedSaveIsSetAsideAndTheSessionStillSaves) {
  const std::vector<uint8_t> damaged = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<uint8_t> title_ram(8192, 0x3C);
  const fs::path own = dir / "game_one.sav";
  const fs::path title = dir / "TITLED.sav";

  // Only the refused file: nothing loads, the end of the session writes a new one.
  write_all(own, damaged);
  Session first = run_session(0x41);
  // With nothing loaded the cartridge RAM starts as zeros.
  EXPECT_EQ(first.loaded, std::vector<uint8_t>(8192, 0));
  EXPECT_NE(first.log.find("kept as '" + (dir / "game_one.sav.refused").string() + "'"), std::string::npos)
      << first.log;
  EXPECT_EQ(first.log.find("suppressed"), std::string::npos) << first.log;
  EXPECT_EQ(read_all(dir / "game_one.sav.refused"), damaged);
  std::vector<uint8_t> saved = read_all(own);
  // A fatal check, since the next line indexes the vector and an empty file would make that read
  // out of bounds.
  ASSERT_EQ(saved.size(), 8192u);
  EXPECT_EQ(saved[0], 0x41);

  // A second refusal on the next start takes the next free name; the first
  // kept file is not touched. The title file loads in its place and the
  // session's progress is saved under the game's own name.
  write_all(own, std::vector<uint8_t>{7, 7, 7});
  write_all(title, title_ram);
  // The file under the save id is tried first and refused, and only then does the file named after
  // the ROM title supply the RAM.
  Session second = run_session(0x42);
  EXPECT_EQ(second.loaded, title_ram) << second.log;
  EXPECT_EQ(read_all(dir / "game_one.sav.refused"), damaged);
  EXPECT_EQ(read_all(dir / "game_one.sav.refused-2"), (std::vector<uint8_t>{7, 7, 7}));
  saved = read_all(own);
  ASSERT_EQ(saved.size(), 8192u);
  EXPECT_EQ(saved[0], 0x42);
  // Everything past the marker byte must match the title file, which proves the session was saved
  // from the loaded data and not from blank RAM.
  EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 1, saved.end()), std::vector<uint8_t>(title_ram.begin() + 1, title_ram.end()));
  EXPECT_EQ(read_all(title), title_ram) << "the title file is only read";

  // The third start finds the good file it wrote.
  Session third = run_session(0x43);
  // 0x42 is the marker of the second session, read back before this one writes 0x43.
  EXPECT_EQ(third.loaded[0], 0x42);
  EXPECT_EQ(third.log, "");
}

// Where the refused file cannot be moved (a folder the program may not write)
// it is left in place and nothing overwrites it.
TEST_F(PersistTest, ARefusedSaveThatCannotBeMovedBlocksSaving) {
  const std::vector<uint8_t> damaged = {1, 2, 3};
  write_all(dir / "game_one.sav", damaged);
  // Renaming an entry needs write permission on its folder, not on the file, so this alone stops
  // the move. Read and search stay open to other users, which the switched user id below relies
  // on.
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  const bool as_superuser = geteuid() == 0;
  if (as_superuser) {
    // Only the effective id changes, so the process can take id 0 back afterwards.
    ASSERT_EQ(seteuid(65534), 0);  // the superuser writes anywhere
  }
  Session s = run_session(0x41);
  if (as_superuser) {
    // The id must be restored before the chmod below, because only the folder's owner or the
    // superuser may change its mode.
    ASSERT_EQ(seteuid(0), 0);
  }
  // Makes the folder writable again so that TearDown can delete its contents.
  chmod(dir.c_str(), 0755);
  EXPECT_NE(s.log.find("[GBRT] Rejected battery RAM '" + (dir / "game_one.sav").string() +
                       "': expected exactly 8192 bytes, found 3; it cannot be moved aside (Permission denied), so "
                       "automatic persistence overwrite is suppressed\n"),
            std::string::npos)
      << s.log;
  // This second message comes from the save at the end of the session, which sees the rejection
  // noted during loading and skips the write.
  EXPECT_NE(s.log.find("Automatic persistence save suppressed"), std::string::npos) << s.log;
  EXPECT_EQ(read_all(dir / "game_one.sav"), damaged);
}

TEST_F(PersistTest, FileNamesStayInsideTheSavesFolder) {
  struct Case {
    const char* save_name;
    const char* extension;
    const char* file;
  };
  // A missing name becomes "game" and an empty extension becomes ".sav". Normally just the last
  // path component is kept. "../" has none, so its slash turns into an underscore: ".._" plus
  // ".sav" gives ".._.sav". ".." plus ".sav" gives "...sav", an ordinary file name that no longer
  // climbs out of the folder.
  const Case cases[] = {
      {"kelvo", ".sav", "kelvo.sav"},
      {"", ".sav", "game.sav"},
      {nullptr, ".rtc", "game.rtc"},
      {"sub/folder/kelvo", ".sav", "kelvo.sav"},
      {"kelvo", "", "kelvo.sav"},
      // A name with no last component would name a folder or escape.
      {"../", ".sav", ".._.sav"},
      {"a/b/", ".rtc", "a_b_.rtc"},
      {"..", ".sav", "...sav"},
      {"BAD\\NAME:1", ".sav", "BAD_NAME_1.sav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save_name ? c.save_name : "(null)");
    char out[kPersistentPathSize];
    ASSERT_TRUE(sdl_get_persistent_path(out, c.save_name, c.extension));
    EXPECT_EQ(fs::path(out), dir / c.file);
  }
}

TEST_F(PersistTest, CartridgeTitleWithSeparatorsMakesASafeSaveStateName) {
  // 0x150 bytes is just enough to hold the whole cartridge header.
  std::vector<uint8_t> rom(0x150, 0);
  const char title[] = "../../EVIL/X";
  std::memcpy(&rom[0x134], title, sizeof title - 1);
  // The save id stays empty, so the name has to come from the title in the ROM.
  GBContext ctx = {};
  ctx.rom = rom.data();
  ctx.rom_size = rom.size();
  char out[kPersistentPathSize];
  ASSERT_TRUE(sdl_get_savestate_path(out, &ctx, 0));
  EXPECT_EQ(fs::path(out), dir / "X.state1");
  const char trailing[] = "TITLE/../";
  // The second title is shorter, 9 characters against 12, so the field is cleared first to keep
  // the tail of the old one out of it.
  std::memset(&rom[0x134], 0, 16);
  std::memcpy(&rom[0x134], trailing, sizeof trailing - 1);
  ASSERT_TRUE(sdl_get_savestate_path(out, &ctx, 0));
  // Only the parent folder is checked: what matters for a title ending in a slash is that the file
  // stays directly in the saves folder.
  EXPECT_EQ(fs::path(out).parent_path(), dir);
}

TEST_F(PersistTest, SaveStateSlotsAndNames) {
  struct Case {
    int slot;
    const char* suffix;
  };
  // Slots are limited to 0 through 9 and the suffix is the slot plus one: -3 is raised to 0 and
  // gives ".state1", 42 is lowered to 9 and gives ".state10".
  const Case cases[] = {{-3, ".state1"}, {0, ".state1"}, {4, ".state5"}, {9, ".state10"}, {42, ".state10"}};
  GBContext ctx = {};
  std::strcpy(ctx.save_id, "kelvo_coast_ti3_vq_v12");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    char out[kPersistentPathSize];
    ASSERT_TRUE(sdl_get_savestate_path(out, &ctx, c.slot));
    EXPECT_EQ(fs::path(out), dir / (std::string("kelvo_coast_ti3_vq_v12") + c.suffix));
  }
  char out[kPersistentPathSize];
  // Without a context there is neither id nor title, so the fallback name is used.
  ASSERT_TRUE(sdl_get_savestate_path(out, nullptr, 0));
  EXPECT_EQ(fs::path(out), dir / "game.state1");
  std::vector<uint8_t> rom(0x150, 0);
  rom[0x134] = 'A';
  rom[0x135] = 'B';
  // A control byte ends the title: the 'C' after it is dropped, and the name is "AB" and not
  // "ABC".
  rom[0x136] = 0x01;
  rom[0x137] = 'C';
  GBContext titled = {};
  titled.rom = rom.data();
  titled.rom_size = rom.size();
  ASSERT_TRUE(sdl_get_savestate_path(out, &titled, 1));
  EXPECT_EQ(fs::path(out), dir / "AB.state2");
}

TEST_F(PersistTest, PathsCutAtTheBufferAreRefused) {
  // Two names that differ only past the 511-byte limit would share a cut path.
  fs::path deep = dir;
  while (deep.string().size() < 470) deep /= "deeper_folder";
  // Each round adds 14 characters, so the folder path ends up 470 to 483 long. A slash, 60 letters
  // and ".sav" add 65 more, at least 535 in all and well past the limit.
  fs::create_directories(deep);
  ASSERT_TRUE(gb_platform_set_persistence_dir(deep.c_str()));
  const std::string long_name(60, 'n');
  char out[kPersistentPathSize];
  EXPECT_FALSE(sdl_get_persistent_path(out, long_name.c_str(), ".sav"));
  testing::internal::CaptureStderr();
  // A path that does not fit is reported as a failure to stage, the same way as a file that cannot
  // be opened.
  EXPECT_FALSE(sdl_save_battery_ram(nullptr, long_name.c_str(), kNew.data(), kNew.size()));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("battery RAM transaction v1 could not stage"), std::string::npos) << log;
  EXPECT_NE(log.find("previous file retained"), std::string::npos);
  // Nothing was written under any cut name.
  for (const auto& entry : fs::directory_iterator(deep)) ADD_FAILURE() << entry.path();
  GBContext ctx = {};
  std::vector<uint8_t> dst(8);
  EXPECT_FALSE(sdl_load_battery_ram(&ctx, long_name.c_str(), dst.data(), dst.size()));
  // Having no usable path is not a refusal of a file, so the flag that blocks saving stays clear.
  EXPECT_EQ(ctx.persistence_rejected, 0);
}

TEST_F(PersistTest, PersistenceFolderMustBeAFolder) {
  write_all(dir / "plain_file", kOld);
  EXPECT_FALSE(gb_platform_set_persistence_dir((dir / "plain_file").c_str()));
  // A failed call leaves the earlier folder selected.
  EXPECT_EQ(fs::path(g_persistence_dir), dir);
  EXPECT_FALSE(gb_platform_set_persistence_dir((dir / "missing").c_str()));
  EXPECT_EQ(fs::path(g_persistence_dir), dir);
  fs::create_directory(dir / "x");
  // The working directory belongs to the whole process, so it is saved here and restored for the
  // tests that follow.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  EXPECT_TRUE(gb_platform_set_persistence_dir("./x/../x"));
  fs::current_path(cwd);
  // Compared after the working directory has changed back, which shows that the relative path was
  // stored as an absolute, normalized one.
  EXPECT_EQ(fs::path(g_persistence_dir), dir / "x");
  // An empty path is accepted and clears the selection.
  EXPECT_TRUE(gb_platform_set_persistence_dir(""));
  EXPECT_TRUE(g_persistence_dir.empty());
}

// None of these paths has to exist: "." and ".." and doubled slashes are resolved in the text
// alone, and a relative path stays relative.
TEST(PersistPaths, ResolveWritablePath) {
  EXPECT_EQ(resolve_writable_path(nullptr), "");
  EXPECT_EQ(resolve_writable_path(""), "");
  EXPECT_EQ(resolve_writable_path("a/./b/../c.ppm"), "a/c.ppm");
  EXPECT_EQ(resolve_writable_path("/tmp//x"), "/tmp/x");
}

TEST_F(PersistTest, SavesFolderMigrationCopiesOldSaves) {
  const fs::path base = dir / "program";
  fs::create_directories(base / "saves");
  write_all(base / "kelvo.sav", kOld);
  write_all(base / "kelvo.state3", kOld);
  write_all(base / "kelvo.sav.tmp-v1", kOld);  // a stage is never migrated
  write_all(base / ".sav", kOld);              // too short a name
  write_all(base / "notes.txt", kOld);
  write_all(base / "kept.rtc", kOld);
  write_all(base / "saves" / "kept.rtc", kNew);  // already there: not overwritten
  testing::internal::CaptureStdout();
  // The trailing slash is deliberate here; the paths checked below must not contain a doubled one.
  android_bridge::prepare_storage_at(base.string() + "/");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Saves] " + (base / "saves").string() + "\n"), std::string::npos) << out;
  // Of the six files beside the folder only kelvo.sav and kelvo.state3 count. The exact number
  // also shows that notes.txt was passed over and that the clock file already present was not
  // counted.
  EXPECT_NE(out.find("[Saves] 2 save(s) antigo(s) copiado(s) para a pasta saves.\n"), std::string::npos) << out;
  EXPECT_EQ(read_all(base / "saves" / "kelvo.sav"), kOld);
  EXPECT_EQ(read_all(base / "saves" / "kelvo.state3"), kOld);
  EXPECT_EQ(read_all(base / "saves" / "kept.rtc"), kNew);
  EXPECT_FALSE(fs::exists(base / "saves" / "kelvo.sav.tmp-v1"));
  EXPECT_FALSE(fs::exists(base / "saves" / ".sav"));
  EXPECT_TRUE(fs::exists(base / "kelvo.sav")) << "files are copied, never moved";
  // The call also selects the new folder for all later saves.
  EXPECT_EQ(fs::path(g_persistence_dir), base / "saves");
}

TEST_F(PersistTest, SavesFolderThatCannotBeMadeKeepsTheOldFolder) {
  const fs::path base = dir / "program";
  fs::create_directories(base);
  // With the name taken by a plain file, creating the folder fails even for the superuser, so the
  // test needs no permission tricks.
  write_all(base / "saves", kOld);  // a file where the folder should be
  testing::internal::CaptureStderr();
  android_bridge::prepare_storage_at(base.string());
  const std::string log = testing::internal::GetCapturedStderr();
  // The accented letters are spelled as UTF-8 bytes. A hex escape runs on through any following
  // hex digit, so a letter from a to f right after one would be swallowed.
  EXPECT_NE(log.find("[Saves] N\xC3\xA3o foi poss\xC3\xADvel criar "), std::string::npos) << log;
  // The folder chosen in SetUp stays selected, so saving still has a place to go.
  EXPECT_EQ(fs::path(g_persistence_dir), dir);
}
