// gbrun --data-mod and --peek as a user runs them, on a blargg ROM whose
// "Passed" a data mod turns into "Hacked".
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/data_mod_file.h"
#include "support/shared_files.h"

namespace {

const char* kRom = "testroms/blargg/cpu_instrs/individual/01-special.gb";
// Serves both as CPU address and as offset in the image, because bank 1 is mapped at 4000 and also
// starts at file offset 4000.
constexpr uint32_t kPassedAt = 0x4192;  // bank 1, 4192

struct Result {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the command through the shell and waits for it. Both streams go to fixed names in `dir`,
// which the next run overwrites, so they are read into the Result before returning.
Result run(const std::string& runner, const std::string& args, const DmTempFolder& dir) {
  Result r;
  const std::string cmd = "'" + runner + "' " + args + " >'" + dir.file("out") + "' 2>'" + dir.file("err") + "'";
  const int raw = std::system(cmd.c_str());
  // Anything but a normal exit becomes -1, which none of the expected statuses equals.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(dir.file("out"));
  r.err = slurp(dir.file("err"));
  return r;
}

std::vector<uint8_t> hacked(const std::vector<uint8_t>& rom) {
  return dm_file(rom, {{kPassedAt, {'H', 'a', 'c', 'k', 'e', 'd'}}});
}

class GbrunDataMod : public ::testing::Test {
 protected:
  void SetUp() override {
    rom_path = gb_shared_path(kRom);
    if (rom_path.empty()) GTEST_SKIP() << "shared file " << kRom << " is not beside the checkout";
    rom = gb_read_file(rom_path);
    // Checks that the image holds the expected text at the patched offset; with another build of
    // the ROM the mod would overwrite unrelated bytes. A failed assertion here also keeps the test
    // body from running.
    ASSERT_EQ(std::string(rom.begin() + kPassedAt, rom.begin() + kPassedAt + 6), "Passed");
    mod = dir.file("hacked.gbdmod");
    ASSERT_TRUE(dm_write(mod, hacked(rom)));
  }
  std::string rom_path, mod;
  std::vector<uint8_t> rom;
  DmTempFolder dir;
};

TEST_F(GbrunDataMod, TheProgramPrintsTheReplacement) {
  const Result r = run(GBRUN_BIN, "--data-mod '" + mod + "' --serial --frames 2000 '" + rom_path + "'", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Hacked"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Passed"), std::string::npos) << r.out;
  // The image on disk is untouched.
  EXPECT_EQ(gb_read_file(rom_path), rom);
}

TEST_F(GbrunDataMod, PeeksReadThroughTheOverlayOrPastIt) {
  // In order: the patched text, a bank beyond the two in the image, three header bytes from 0147,
  // and a length of zero. A refused peek still prints its line and leaves the exit status at 0.
  const std::string peeks = " --peek 0:1:4192:6 --peek 0:2:4000:1 --peek 0:0:0147:3 --peek 2:0:c000:0 ";
  Result r = run(GBRUN_BIN, "--data-mod '" + mod + "' --frames 10" + peeks + "'" + rom_path + "'", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  // "Hacked" in hex; the image has two banks; the header's type, sizes; a
  // read of nothing.
  EXPECT_EQ(r.out,
            "0:1:4192:6 4861636b6564\n0:2:4000:1 refused\n0:0:0147:3 010000\n2:0:c000:0 refused\n");
  // The mod is loaded again, but --peek-original reads past it. The run after this one has no mod
  // and must print the same bytes.
  r = run(GBRUN_BIN, "--data-mod '" + mod + "' --peek-original --frames 10 --peek 0:1:4192:6 '" + rom_path + "'", dir);
  EXPECT_EQ(r.out, "0:1:4192:6 506173736564\n");  // "Passed"
  r = run(GBRUN_BIN, "--frames 10 --peek 0:1:4192:6 '" + rom_path + "'", dir);
  EXPECT_EQ(r.out, "0:1:4192:6 506173736564\n");
}

TEST_F(GbrunDataMod, AFileForAnotherImageStopsTheRunBeforeItStarts) {
  std::vector<uint8_t> other = rom;
  // One flipped bit outside the cartridge header: size and header fields still agree, so the
  // refusal has to come from the rest of the contents.
  other[0x200] ^= 1;
  const std::string wrong = dir.file("other.gbdmod");
  ASSERT_TRUE(dm_write(wrong, hacked(other)));
  Result r = run(GBRUN_BIN, "--data-mod '" + wrong + "' --serial --frames 2000 '" + rom_path + "'", dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");  // the ROM printed nothing
  EXPECT_EQ(r.err, "gbrun: data mod '" + wrong + "' refused: ROM mismatch\n");

  r = run(GBRUN_BIN, "--data-mod '" + dir.file("absent") + "' '" + rom_path + "'", dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "gbrun: data mod '" + dir.file("absent") + "' refused: I/O error\n");
  // A differential run must refuse the mod with the same status and message as a plain one.
  r = run(GBRUN_BIN, "--diff --frames 10 --data-mod '" + wrong + "' '" + rom_path + "'", dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "gbrun: data mod '" + wrong + "' refused: ROM mismatch\n");
}

TEST_F(GbrunDataMod, BadPeeksAreBadArguments) {
  // Too few fields, too many, a space that is no number, a length above 65536, a bank above 65535,
  // an address one past FFFF (it is read as hex), a negative address and an empty one.
  for (const char* bad : {"0:1:4192", "0:1:4192:6:1", "x:1:4192:6", "0:1:4192:65537", "0:70000:4000:1",
                          "0:1:10000:1", "0:1:-1:1", "0:1::1"}) {
    const Result r = run(GBRUN_BIN, std::string("--frames 1 --peek ") + bad + " '" + rom_path + "'", dir);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("--peek takes SPACE:BANK:ADDRESS:LENGTH"), std::string::npos) << bad << ": " << r.err;
  }
  // This peek is well formed, as the test above shows; it is the combination with --diff that is
  // refused.
  const Result r = run(GBRUN_BIN, "--diff --peek 0:1:4192:6 '" + rom_path + "'", dir);
  EXPECT_EQ(r.status, 2);
}

// Both machines of a differential run read the overlay: had only one, the
// text it writes to the screen would differ.
TEST_F(GbrunDataMod, BothMachinesOfADifferentialRunReadTheOverlay) {
  const Result r = run(GBRUN_BIN, "--diff --frames 300 --data-mod '" + mod + "' '" + rom_path + "'", dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // rfind with position 0 tests for a prefix: the output must begin with MATCH, whatever details
  // follow.
  EXPECT_EQ(r.out.rfind("MATCH", 0), 0u) << r.out;
}

}  // namespace
