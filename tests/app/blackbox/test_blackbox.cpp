// The program run from outside, as a player starts it: a copy of kelvo in a
// scratch folder, SDL's dummy drivers, a synthetic cartridge, an IPS patch that
// changes one byte of its code and a manifest naming both. Each case checks
// the exit status and the exact lines on the stream they belong to.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "app/asset_archive.h"
#include "child_process.h"
#include "prep_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kReadyLine = "\xF0\x9F\x8E\xAE Native Kelvo Coast ready. Starting 60Hz main loop...";
const std::string kShutdownLine = "[GBRT] Saving progress and shutting down...";
const std::string kLauncherLine = "[Launcher] No usable kelvo.o2r. Opening the launcher...";
const std::string kCancelledLine = "[Launcher] Cancelled by user.";
const std::string kHostFailedLine = "\xE2\x9D\x8C Critical Error: Failed to initialize SDL2 platform.";
const std::string kSaveName = "kelvo_coast_ti3_vq_v12.sav";

// Generous: the program may run under the sanitizers on a busy machine.
constexpr auto kTimeout = 60s;

// --- The synthetic cartridge -------------------------------------------------

constexpr size_t kImageSize = 128 * 1024;  // larger than the archive's first four ranges
constexpr size_t kMarkOffset = 0x156;      // the immediate of "LD A,mark"
constexpr uint8_t kMark = 0x5A;
constexpr uint8_t kPatchedMark = 0xC3;
constexpr size_t kRamSize = 8 * 1024;

// MBC1 + RAM + battery, 128 KiB ROM, 8 KiB RAM. The program enables the RAM,
// stores the mark at A000, counts its starts at A001 and then spins.
Bytes make_cartridge() {
  Bytes rom(kImageSize, 0x00);
  const uint8_t entry[] = {0x00, 0xC3, 0x50, 0x01};  // NOP; JP 0150
  std::memcpy(&rom[0x100], entry, sizeof entry);
  const char title[] = "BLACKBOX";
  std::memcpy(&rom[0x134], title, sizeof title - 1);
  rom[0x143] = 0x80;  // colour-enhanced
  rom[0x147] = 0x03;  // MBC1 + RAM + battery
  rom[0x148] = 0x02;  // 128 KiB
  rom[0x149] = 0x02;  // 8 KiB
  const uint8_t code[] = {
      0x3E, 0x0A,        // 0150 LD A,0A
      0xEA, 0x00, 0x00,  // 0152 LD (0000),A   RAM on
      0x3E, kMark,       // 0155 LD A,mark
      0xEA, 0x00, 0xA0,  // 0157 LD (A000),A
      0xFA, 0x01, 0xA0,  // 015A LD A,(A001)
      0x3C,              // 015D INC A
      0xEA, 0x01, 0xA0,  // 015E LD (A001),A
      0x18, 0xFE,        // 0161 JR 0161
  };
  std::memcpy(&rom[0x150], code, sizeof code);
  uint8_t header_sum = 0;
  for (size_t i = 0x134; i <= 0x14C; ++i) header_sum = uint8_t(header_sum - rom[i] - 1);
  rom[0x14D] = header_sum;
  uint16_t global_sum = 0;
  for (size_t i = 0; i < rom.size(); ++i) {
    if (i != 0x14E && i != 0x14F) global_sum = uint16_t(global_sum + rom[i]);
  }
  rom[0x14E] = uint8_t(global_sum >> 8);
  rom[0x14F] = uint8_t(global_sum);
  return rom;
}

// One record that replaces the mark.
Bytes make_patch() {
  Bytes ips = {'P', 'A', 'T', 'C', 'H'};
  const uint8_t record[] = {0x00, uint8_t(kMarkOffset >> 8), uint8_t(kMarkOffset), 0x00, 0x01, kPatchedMark};
  ips.insert(ips.end(), record, record + sizeof record);
  ips.insert(ips.end(), {'E', 'O', 'F'});
  return ips;
}

Bytes patched(Bytes rom) {
  rom[kMarkOffset] = kPatchedMark;
  return rom;
}

struct ManifestFields {
  std::string input_sha256;
  std::string patch_sha256;
  std::string output_sha256;
};

std::string manifest_text(const ManifestFields& f) {
  return "{\n"
         "  \"schema\": \"kc-ti3.ips-rom-patch\",\n"
         "  \"version\": 1,\n"
         "  \"patch_format\": \"IPS\",\n"
         "  \"input_size\": " + std::to_string(kImageSize) + ",\n"
         "  \"input_sha256\": \"" + f.input_sha256 + "\",\n"
         "  \"patch_file\": \"kc_ti3_vq_v12.ips\",\n"
         "  \"patch_sha256\": \"" + f.patch_sha256 + "\",\n"
         "  \"patch_record_count\": 1,\n"
         "  \"output_size\": " + std::to_string(kImageSize) + ",\n"
         "  \"output_sha256\": \"" + f.output_sha256 + "\"\n"
         "}\n";
}

// --- One player's folder -----------------------------------------------------

// The program copy, its manifest and the manifest's own patch beside it, the
// player's ROM and patch in a folder of their own, and a working directory
// that holds nothing, so everything the program finds it finds beside itself.
class Sandbox {
 public:
  // Everything lies in `folder` inside a fresh scratch folder.
  explicit Sandbox(const std::string& folder = "game")
      : root_(scratch_.path() / fs::u8path(folder)), rom_(make_cartridge()), patch_(make_patch()),
        patched_(patched(rom_)) {
    fs::create_directories(work_dir());
    fs::create_directories(root_ / "home");
    fs::copy_file(KELVO_PROGRAM, program());
    write_file(rom_path(), rom_);
    write_file(patch_path(), patch_);
    write_file(root_ / "tools" / "kc_ti3_vq_v12.ips", patch_);
    write_manifest(good_manifest());
  }

  ManifestFields good_manifest() const { return {sha256_hex(rom_), sha256_hex(patch_), sha256_hex(patched_)}; }
  void write_manifest(const ManifestFields& f) {
    write_file(root_ / "tools" / "kc_ti3_vq_v12_patch.json", manifest_text(f));
  }
  void remove_tools() { fs::remove_all(root_ / "tools"); }

  fs::path program() const { return root_ / "kelvo"; }
  fs::path work_dir() const { return root_ / "work"; }
  fs::path rom_path() const { return root_ / "player" / "original.gb"; }
  fs::path patch_path() const { return root_ / "player" / "vq.ips"; }
  fs::path archive_path() const { return root_ / "kelvo.o2r"; }
  fs::path save_path() const { return root_ / "saves" / kSaveName; }
  const fs::path& dir() const { return root_; }
  const Bytes& patched_image() const { return patched_; }

  // Starts the program with these arguments; `env` adds to (or overrides)
  // the dummy drivers and the home folders.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                      const std::vector<std::string>& env = {}) const {
    std::vector<std::string> argv = {program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> extra = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                      "HOME=" + (root_ / "home").string(),
                                      "XDG_DATA_HOME=" + (root_ / "home" / "data").string(),
                                      "XDG_CONFIG_HOME=" + (root_ / "home" / "config").string()};
    std::vector<std::string> names = {"SDL_VIDEODRIVER", "SDL_AUDIODRIVER", "HOME", "XDG_DATA_HOME",
                                      "XDG_CONFIG_HOME", "HEXWEAVE_BENCHMARK", "GBRT_PPU_TRACE",
                                      "GBRT_PPU_TRACE_FRAMES"};
    for (const std::string& e : env) {
      const std::string name = e.substr(0, e.find('='));
      names.push_back(name);
      extra.erase(std::remove_if(extra.begin(), extra.end(),
                                 [&](const std::string& x) { return x.rfind(name + "=", 0) == 0; }),
                  extra.end());
      extra.push_back(e);
    }
    auto child = std::make_unique<ChildProcess>();
    EXPECT_TRUE(child->start(argv, environment_without(names, extra), work_dir())) << child->error();
    return child;
  }

 private:
  ScratchDir scratch_;
  fs::path root_;
  Bytes rom_, patch_, patched_;
};

void make_fifo(const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0) << p; }

bool has_line(const std::string& stream, const std::string& line) {
  const std::vector<std::string> lines = split_lines(stream);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Index of the first line that begins with `prefix`, or -1.
int line_starting(const std::string& stream, const std::string& prefix) {
  const std::vector<std::string> lines = split_lines(stream);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return int(i);
  }
  return -1;
}

int line_index(const std::string& stream, const std::string& line) {
  const std::vector<std::string> lines = split_lines(stream);
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : int(it - lines.begin());
}

// Runs until the ready line, then quits the way a window manager or a
// service stop does.
void run_game_then_sigterm(ChildProcess& child) {
  ASSERT_TRUE(child.wait_for_stdout(kReadyLine + "\n", kTimeout, kLauncherLine)) << child.describe();
  child.send_sigterm();
  ASSERT_TRUE(child.finish(kTimeout)) << child.describe();
}

// The launcher opens, then SIGTERM closes it as a window close would.
void cancel_launcher(ChildProcess& child) {
  ASSERT_TRUE(child.wait_for_stdout(kLauncherLine + "\n", kTimeout, kReadyLine)) << child.describe();
  ASSERT_TRUE(child.wait_for_sigterm_handler(kTimeout)) << child.describe();
  child.send_sigterm();
  ASSERT_TRUE(child.finish(kTimeout)) << child.describe();
}

void expect_clean_quit(const ChildProcess& child) {
  EXPECT_TRUE(child.exited()) << child.describe();
  EXPECT_EQ(child.exit_status(), 0) << child.describe();
  const int ready = line_index(child.out(), kReadyLine);
  const int shutdown = line_index(child.out(), kShutdownLine);
  EXPECT_GE(ready, 0) << child.describe();
  EXPECT_GT(shutdown, ready) << child.describe();
}

// The patched program ran: battery RAM holds the patched mark and its count
// of starts.
void expect_saved_ram(const Sandbox& box, uint8_t starts) {
  const Bytes save = read_file(box.save_path());
  ASSERT_EQ(save.size(), kRamSize) << box.save_path();
  EXPECT_EQ(save[0], kPatchedMark);
  EXPECT_EQ(save[1], starts);
}

// --- First start: the player's files on the command line ---------------------

struct FirstStartCase {
  const char* name;
  bool patch_argument;  // else the manifest's own patch is applied
  bool stale_archive;   // an unusable archive lies where the new one goes
  std::string folder = "game";
};

TEST(KelvoFirstStart, PatchesWritesArchiveRunsAndSavesBatteryRam) {
  const FirstStartCase cases[] = {
      {"ROM and patch given", true, false},
      {"only the ROM given", false, false},
      {"an unusable archive is neither read nor kept", true, true},
      {"a folder name with spaces and accents", true, false, "Jogos do Jo\xC3\xA3o \xC3\xA7\xC3\xA9"},
  };
  for (const FirstStartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box(c.folder);
    if (c.stale_archive) write_file(box.archive_path(), std::string("not an archive"));
    std::vector<std::string> args = {box.rom_path().string()};
    if (c.patch_argument) {
      args.push_back(box.patch_path().string());
      // The given patch is the one applied, not the manifest's own.
      write_file(box.dir() / "tools" / "kc_ti3_vq_v12.ips", std::string("PATCHEOF"));
    }
    auto child = box.start(args);
    run_game_then_sigterm(*child);
    expect_clean_quit(*child);

    const std::string& out = child->out();
    EXPECT_EQ(has_line(out, "Using IPS patch: " + box.patch_path().string()), c.patch_argument) << out;
    const int applied = line_index(out, "IPS patch applied in memory: " + box.rom_path().string() + " -> " +
                                            std::to_string(kImageSize) + " bytes");
    EXPECT_GE(applied, 0) << out;
    EXPECT_LT(applied, line_index(out, kReadyLine)) << out;
    EXPECT_TRUE(has_line(out, "[VFS] kelvo.o2r created (" + std::to_string(kImageSize) +
                                  " bytes of patched ROM). ROM, patch and manifest are no longer needed."))
        << out;
    EXPECT_EQ(line_starting(out, "[Launcher]"), -1) << out;
    EXPECT_EQ(line_starting(child->err(), "[VFS]"), -1) << child->err();
    EXPECT_EQ(line_starting(child->err(), "Failed"), -1) << child->err();

    // The archive lies beside the program, not in the working directory, and
    // holds the patched image.
    EXPECT_FALSE(fs::exists(box.work_dir() / "kelvo.o2r"));
    Bytes from_archive;
    std::string error;
    EXPECT_TRUE(AssetExtractor::load_from(box.archive_path(), from_archive, error)) << error;
    EXPECT_TRUE(from_archive == box.patched_image());
    expect_saved_ram(box, 1);
  }
}

// File names are the player's (or whoever named the download): the lines that
// echo them escape what a terminal would act on.
TEST(KelvoFirstStart, FileNamesWithTerminalEscapesAreEchoedEscaped) {
  Sandbox box;
  const fs::path rom = box.dir() / "player" / "game\x1b[2J.gb";
  const fs::path patch = box.dir() / "player" / "vq\x1b]0;x\x07.ips";
  fs::rename(box.rom_path(), rom);
  fs::rename(box.patch_path(), patch);
  auto child = box.start({rom.string(), patch.string()});
  run_game_then_sigterm(*child);
  expect_clean_quit(*child);
  const std::string folder = (box.dir() / "player").string();
  EXPECT_TRUE(has_line(child->out(), "Using IPS patch: " + folder + "/vq\\x1B]0;x\\x07.ips")) << child->out();
  EXPECT_TRUE(has_line(child->out(), "IPS patch applied in memory: " + folder + "/game\\x1B[2J.gb -> " +
                                         std::to_string(kImageSize) + " bytes"))
      << child->out();
}

// --- Second start: the archive alone -----------------------------------------

TEST(KelvoSecondStart, LoadsTheArchiveWithoutManifestRomOrLauncher) {
  // The archive is looked for beside the program, then in the working directory.
  for (const bool in_working_directory : {false, true}) {
    SCOPED_TRACE(in_working_directory ? "archive in the working directory" : "archive beside the program");
    Sandbox box;
    {
      auto first = box.start({box.rom_path().string(), box.patch_path().string()});
      run_game_then_sigterm(*first);
      expect_clean_quit(*first);
    }
    fs::path archive_path = box.archive_path();
    if (in_working_directory) {
      archive_path = box.work_dir() / "kelvo.o2r";
      fs::rename(box.archive_path(), archive_path);
    }
    const Bytes archive = read_file(archive_path);
    ASSERT_FALSE(archive.empty());
    box.remove_tools();
    fs::remove_all(box.rom_path().parent_path());

    auto second = box.start({});
    run_game_then_sigterm(*second);
    expect_clean_quit(*second);
    const std::string& out = second->out();
    const int loaded =
        line_index(out, "[VFS] Loaded patched ROM from kelvo.o2r (" + std::to_string(kImageSize) + " bytes).");
    EXPECT_GE(loaded, 0) << out;
    EXPECT_LT(loaded, line_index(out, kReadyLine)) << out;
    EXPECT_EQ(line_starting(out, "[Launcher]"), -1) << out;
    EXPECT_EQ(line_starting(out, "IPS patch applied"), -1) << out;
    EXPECT_EQ(line_starting(out, "[VFS] kelvo.o2r created"), -1) << out;
    EXPECT_TRUE(read_file(archive_path) == archive) << "the archive was rewritten";
    EXPECT_EQ(fs::exists(box.archive_path()), !in_working_directory);

    // Battery RAM came back from the first run's save and went out again.
    expect_saved_ram(box, 2);
  }
}

// --- The launcher -------------------------------------------------------------

TEST(KelvoLauncher, OpensWithoutArchiveAndSigtermCancelsIt) {
  Sandbox box;
  auto child = box.start({});
  cancel_launcher(*child);
  EXPECT_TRUE(child->exited()) << child->describe();
  EXPECT_EQ(child->exit_status(), 0) << child->describe();
  const std::string& out = child->out();
  EXPECT_LT(line_index(out, kLauncherLine), line_index(out, kCancelledLine)) << out;
  EXPECT_EQ(line_index(out, kReadyLine), -1) << out;
  EXPECT_EQ(line_index(out, kShutdownLine), -1) << out;
  EXPECT_FALSE(fs::exists(box.archive_path()));
}

struct DamagedArchiveCase {
  const char* name;
  void (*damage)(Bytes& archive, const Bytes& image);
  std::string reader_error;
};

TEST(KelvoLauncher, DamagedArchiveIsReportedAndOpensTheLauncher) {
  const DamagedArchiveCase cases[] = {
      {"cut in half", [](Bytes& a, const Bytes&) { a.resize(a.size() / 2); }, "zip directory not found"},
      {"a few bytes", [](Bytes& a, const Bytes&) { a.assign({'P', 'K', 3, 4}); }, "not a zip file"},
      {"a byte of the program changed",
       [](Bytes& a, const Bytes& image) {
         // Entries are stored, so the program's code lies in the archive as it is.
         auto at = std::search(a.begin(), a.end(), image.begin() + 0x150, image.begin() + 0x163);
         ASSERT_NE(at, a.end());
         *at ^= 0xFF;
       },
       "CRC mismatch: data/bank0.bin"},
  };
  for (const DamagedArchiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Bytes archive = make_zip(archive_entries(box.patched_image(), archive_info(kImageSize)));
    c.damage(archive, box.patched_image());
    write_file(box.archive_path(), archive);

    auto child = box.start({});
    cancel_launcher(*child);
    EXPECT_TRUE(child->exited()) << child->describe();
    EXPECT_EQ(child->exit_status(), 0) << child->describe();
    EXPECT_TRUE(has_line(child->err(),
                         "[VFS] kelvo.o2r can't be used (" + c.reader_error + "). It will be rebuilt from the ROM."))
        << child->describe();
    EXPECT_EQ(line_starting(child->out(), "[VFS]"), -1) << child->out();
    EXPECT_LT(line_index(child->out(), kLauncherLine), line_index(child->out(), kCancelledLine)) << child->out();
    EXPECT_EQ(line_index(child->out(), kReadyLine), -1) << child->out();
  }
}

// --- Start-up failures --------------------------------------------------------

struct PreparationFailureCase {
  const char* name;
  void (*arrange)(Sandbox& box);
  std::vector<std::string> (*args)(const Sandbox& box);
  std::string (*message)(const Sandbox& box);
};

std::vector<std::string> rom_and_patch(const Sandbox& box) {
  return {box.rom_path().string(), box.patch_path().string()};
}

TEST(KelvoStartupFailure, PreparationFailureIsReportedWithUsage) {
  const PreparationFailureCase cases[] = {
      {"manifest missing", [](Sandbox& box) { box.remove_tools(); }, rom_and_patch,
       [](const Sandbox&) { return std::string("Manifest tools/kc_ti3_vq_v12_patch.json not found."); }},
      {"manifest names another ROM digest",
       [](Sandbox& box) {
         ManifestFields f = box.good_manifest();
         f.input_sha256 = sha256_hex(Bytes{1, 2, 3});
         box.write_manifest(f);
       },
       rom_and_patch,
       [](const Sandbox&) { return std::string("A ROM selecionada nao corresponde a ROM original esperada"); }},
      {"manifest's own patch is another file",
       [](Sandbox& box) { write_file(box.dir() / "tools" / "kc_ti3_vq_v12.ips", std::string("PATCHEOF")); },
       [](const Sandbox& box) { return std::vector<std::string>{box.rom_path().string()}; },
       [](const Sandbox&) { return std::string("O arquivo IPS nao corresponde ao manifesto"); }},
      {"ROM file missing", [](Sandbox& box) { fs::remove(box.rom_path()); }, rom_and_patch,
       [](const Sandbox& box) { return "Nao foi possivel abrir: " + box.rom_path().string(); }},
      // Files that never end, never come or are far too large: refused at
      // once, without reading them (the start would otherwise hang or fill
      // the memory).
      {"ROM is an endless device", [](Sandbox&) {},
       [](const Sandbox& box) { return std::vector<std::string>{"/dev/zero", box.patch_path().string()}; },
       [](const Sandbox&) { return std::string("Nao foi possivel abrir: /dev/zero (nao e um arquivo comum)"); }},
      {"ROM is a FIFO", [](Sandbox& box) { make_fifo(box.dir() / "player" / "pipe.gb"); },
       [](const Sandbox& box) {
         return std::vector<std::string>{(box.dir() / "player" / "pipe.gb").string(), box.patch_path().string()};
       },
       [](const Sandbox& box) {
         return "Nao foi possivel abrir: " + (box.dir() / "player" / "pipe.gb").string() + " (nao e um arquivo comum)";
       }},
      {"ROM of 1 GiB",
       [](Sandbox& box) {
         fs::remove(box.rom_path());
         write_file(box.rom_path(), std::string());
         fs::resize_file(box.rom_path(), 1u << 30);  // sparse: nothing written
       },
       rom_and_patch,
       [](const Sandbox&) { return std::string("A ROM selecionada nao corresponde a ROM original esperada"); }},
      {"patch is a FIFO",
       [](Sandbox& box) {
         fs::remove(box.patch_path());
         make_fifo(box.patch_path());
       },
       rom_and_patch,
       [](const Sandbox& box) { return "Nao foi possivel abrir: " + box.patch_path().string() + " (nao e um arquivo comum)"; }},
      {"manifest's own patch is a FIFO",
       [](Sandbox& box) {
         fs::remove(box.dir() / "tools" / "kc_ti3_vq_v12.ips");
         make_fifo(box.dir() / "tools" / "kc_ti3_vq_v12.ips");
       },
       [](const Sandbox& box) { return std::vector<std::string>{box.rom_path().string()}; },
       [](const Sandbox& box) {
         return "Nao foi possivel abrir: " + (box.dir() / "tools" / "kc_ti3_vq_v12.ips").string() +
                " (nao e um arquivo comum)";
       }},
  };
  for (const PreparationFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    c.arrange(box);
    auto child = box.start(c.args(box));
    ASSERT_TRUE(child->finish(kTimeout)) << child->describe();
    EXPECT_TRUE(child->exited()) << child->describe();
    EXPECT_EQ(child->exit_status(), 1) << child->describe();
    const std::string& err = child->err();
    const int failed = line_index(err, "Failed to prepare ROM: " + c.message(box));
    EXPECT_GE(failed, 0) << child->describe();
    EXPECT_EQ(line_index(err, "Usage: " + box.program().string() + " [rom.gb [patch.ips]]"), failed + 1)
        << child->describe();
    EXPECT_EQ(line_starting(child->out(), "Failed"), -1) << child->out();
    EXPECT_EQ(line_starting(child->out(), "IPS patch applied"), -1) << child->out();
    EXPECT_EQ(line_index(child->out(), kReadyLine), -1) << child->out();
    EXPECT_FALSE(fs::exists(box.archive_path()));
  }
}

// A FIFO where the battery file goes blocked the start until something wrote
// to it, and was replaced by a new file at shutdown. It is refused at once and
// kept under its own name, and the game saves as usual.
TEST(KelvoSaves, FifoAsTheBatteryFileIsSetAsideAndTheGameSaves) {
  Sandbox box;
  fs::create_directories(box.save_path().parent_path());
  make_fifo(box.save_path());
  auto child = box.start(rom_and_patch(box));
  run_game_then_sigterm(*child);
  expect_clean_quit(*child);
  const fs::path kept = box.save_path().string() + ".refused";
  EXPECT_TRUE(has_line(child->err(), "[GBRT] Rejected battery RAM '" + box.save_path().string() +
                                         "': not a regular file; kept as '" + kept.string() +
                                         "', a new file will be saved"))
      << child->describe();
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(kept)));
  expect_saved_ram(box, 1);
}

TEST(KelvoStartupFailure, ArchiveThatCannotBeWrittenStillStartsTheGame) {
  Sandbox box;
  // A folder that is not empty cannot be replaced by the new archive.
  write_file(box.archive_path() / "keep", std::string("x"));
  auto child = box.start(rom_and_patch(box));
  run_game_then_sigterm(*child);
  expect_clean_quit(*child);
  const std::string& err = child->err();
  const int warning = line_starting(err, "[VFS] Warning: could not create " + box.archive_path().string() + " (");
  ASSERT_GE(warning, 0) << child->describe();
  const std::string line = split_lines(err)[size_t(warning)];
  const std::string tail = "). The game will start, but the ROM will be needed again next time.";
  EXPECT_TRUE(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) << line;
  EXPECT_EQ(line_starting(child->out(), "[VFS] kelvo.o2r created"), -1) << child->out();
  expect_saved_ram(box, 1);
}

struct HostFailureCase {
  const char* name;
  bool rom_argument;
  int status;
  std::string stderr_line_start;
  std::string stdout_line;  // empty: none expected
};

TEST(KelvoStartupFailure, VideoDriverThatDoesNotExist) {
  const HostFailureCase cases[] = {
      // The game's host cannot start: a start-up failure.
      {"host", true, 1, kHostFailedLine, ""},
      // The launcher cannot start: treated as a cancelled launcher.
      {"launcher", false, 0, "Failed to initialize SDL2 for Launcher: ", kCancelledLine},
  };
  for (const HostFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    auto child = box.start(c.rom_argument ? rom_and_patch(box) : std::vector<std::string>{},
                           {"SDL_VIDEODRIVER=no_such_video_driver"});
    ASSERT_TRUE(child->finish(kTimeout)) << child->describe();
    EXPECT_TRUE(child->exited()) << child->describe();
    EXPECT_EQ(child->exit_status(), c.status) << child->describe();
    EXPECT_GE(line_starting(child->err(), c.stderr_line_start), 0) << child->describe();
    if (!c.stdout_line.empty()) {
      EXPECT_TRUE(has_line(child->out(), c.stdout_line)) << child->describe();
    }
    EXPECT_EQ(line_index(child->out(), kReadyLine), -1) << child->describe();
    EXPECT_EQ(line_index(child->out(), kShutdownLine), -1) << child->describe();
  }
}

// --- Options for tools and tests ---------------------------------------------

std::string usage_line(const Sandbox& box) { return "Usage: " + box.program().string() + " [rom.gb [patch.ips]]"; }

struct BadOptionCase {
  const char* name;
  std::vector<std::string> (*args)(const Sandbox& box);
  std::string (*message)(const Sandbox& box);
};

std::vector<std::string> with_image(const Sandbox& box, std::vector<std::string> options) {
  options.push_back(box.rom_path().string());
  options.push_back(box.patch_path().string());
  return options;
}

TEST(KelvoOptions, BadOptionsEndBeforeTheGameStarts) {
  const BadOptionCase cases[] = {
      {"unknown option", [](const Sandbox& b) { return with_image(b, {"--bogus"}); },
       [](const Sandbox&) { return std::string("Unknown option: --bogus"); }},
      {"value missing", [](const Sandbox&) { return std::vector<std::string>{"--frames"}; },
       [](const Sandbox&) { return std::string("Option --frames needs a value"); }},
      {"frames not a number", [](const Sandbox& b) { return with_image(b, {"--frames", "ten"}); },
       [](const Sandbox&) { return std::string("Invalid frame number for --frames: ten"); }},
      {"frames negative", [](const Sandbox& b) { return with_image(b, {"--frames", "-1"}); },
       [](const Sandbox&) { return std::string("Invalid frame number for --frames: -1"); }},
      {"frames past the frame counter", [](const Sandbox& b) { return with_image(b, {"--frames", "4294967296"}); },
       [](const Sandbox&) { return std::string("Invalid frame number for --frames: 4294967296"); }},
      {"rejected script", [](const Sandbox& b) { return with_image(b, {"--input", "F10:S:5,120:a:2"}); },
       [](const Sandbox&) { return std::string("[AUTO] Invalid input token '120:a:2'"); }},
      {"empty script", [](const Sandbox& b) { return with_image(b, {"--input", ""}); },
       [](const Sandbox&) { return std::string("[AUTO] Invalid input script: empty token"); }},
      {"dump list past the frame counter",
       [](const Sandbox& b) { return with_image(b, {"--dump-frames", "300,4294967298"}); },
       [](const Sandbox&) { return std::string("[AUTO] Invalid frame list token '4294967298'"); }},
      {"present dump list with an empty token",
       [](const Sandbox& b) { return with_image(b, {"--dump-present-frames", "1,,2"}); },
       [](const Sandbox&) { return std::string("[AUTO] Invalid frame list token ''"); }},
      {"record file in a missing folder",
       [](const Sandbox& b) { return with_image(b, {"--record-input", (b.dir() / "none" / "rec.txt").string()}); },
       [](const Sandbox& b) {
         return "[AUTO] Failed to open input record file '" + (b.dir() / "none" / "rec.txt").string() + "'";
       }},
      {"option after the image",
       [](const Sandbox& b) { return std::vector<std::string>{b.rom_path().string(), "--frames", "5"}; },
       [](const Sandbox&) { return std::string("Options go before the image and the patch: --frames"); }},
  };
  for (const BadOptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    auto child = box.start(c.args(box));
    ASSERT_TRUE(child->finish(kTimeout)) << child->describe();
    EXPECT_TRUE(child->exited()) << child->describe();
    EXPECT_EQ(child->exit_status(), 1) << child->describe();
    const int message = line_index(child->err(), c.message(box));
    EXPECT_GE(message, 0) << child->describe();
    EXPECT_EQ(line_index(child->err(), usage_line(box)), message + 1) << child->describe();
    EXPECT_EQ(line_starting(child->out(), "IPS patch applied"), -1) << child->out();
    EXPECT_EQ(line_starting(child->out(), "[Launcher]"), -1) << child->out();
    EXPECT_FALSE(fs::exists(box.archive_path()));
  }
}

TEST(KelvoOptions, HelpListsTheOptions) {
  Sandbox box;
  auto child = box.start({"--help"});
  ASSERT_TRUE(child->finish(kTimeout)) << child->describe();
  EXPECT_TRUE(child->exited()) << child->describe();
  EXPECT_EQ(child->exit_status(), 0) << child->describe();
  EXPECT_GE(line_index(child->out(), usage_line(box)), 0) << child->out();
  for (const char* option : {"--input SCRIPT", "--record-input FILE", "--dump-frames LIST", "--dump-present-frames LIST",
                             "--dump-prefix PREFIX", "--frames N", "--help"}) {
    EXPECT_NE(child->out().find(std::string("  ") + option + " "), std::string::npos) << option;
  }
  EXPECT_EQ(child->err(), "");
  EXPECT_FALSE(fs::exists(box.archive_path()));
}

// After frame N the program quits as a player's quit does: the shutdown
// line, then battery RAM saved; frame N is dumped (the widescreen picture:
// the program starts 256 wide), frame N + 1 never runs.
TEST(KelvoOptions, FramesEndsTheRunThroughTheNormalShutdown) {
  for (const bool benchmark : {false, true}) {
    SCOPED_TRACE(benchmark ? "benchmark mode" : "window");
    Sandbox box;
    std::vector<std::string> env;
    if (benchmark) env.push_back("HEXWEAVE_BENCHMARK=1");
    auto child = box.start(with_image(box, {"--frames", "30", "--dump-frames", "30,31", "--dump-prefix", "shot"}), env);
    ASSERT_TRUE(child->finish(kTimeout)) << child->describe();
    expect_clean_quit(*child);
    EXPECT_TRUE(has_line(child->out(), "[AUTO] Saved screenshot: shot_00030.ppm")) << child->out();
    EXPECT_EQ(read_file(box.work_dir() / "shot_00030.ppm").size(), 15u + 256 * 144 * 3);
    EXPECT_FALSE(fs::exists(box.work_dir() / "shot_00031.ppm"));
    expect_saved_ram(box, 1);
  }
}

// In benchmark mode nothing reads events: SIGINT and SIGTERM still end the
// run through the shutdown, which saves battery RAM and closes the recording.
TEST(KelvoOptions, SignalsEndABenchmarkRunThroughTheShutdown) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    Sandbox box;
    auto child = box.start(with_image(box, {"--record-input", "rec.txt"}), {"HEXWEAVE_BENCHMARK=1"});
    ASSERT_TRUE(child->wait_for_stdout(kReadyLine + "\n", kTimeout)) << child->describe();
    ASSERT_TRUE(child->wait_for_signal_handler(signal, kTimeout)) << child->describe();
    child->send_signal(signal);
    ASSERT_TRUE(child->finish(kTimeout)) << child->describe();
    expect_clean_quit(*child);
    EXPECT_TRUE(has_line(child->out(), "[AUTO] Recording live input to rec.txt (cycle anchored)")) << child->out();
    EXPECT_EQ(read_file(box.work_dir() / "rec.txt"), Bytes{'\n'}) << "no live input: the empty recording";
    expect_saved_ram(box, 1);
  }
}

}  // namespace
