// Registering a context installs the host's callbacks: battery RAM is loaded
// from the saves folder at once and saved through the transaction at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/host_internal.h"
#include "runtime/gbrt.h"

namespace fs = std::filesystem;

namespace {
// MBC5 with RAM and battery, 8 KiB of cartridge RAM.
std::vector<uint8_t> battery_cartridge() {
  std::vector<uint8_t> rom(0x8000, 0);
  const char title[] = "HOSTTEST";
  // sizeof counts the closing zero, so minus one copies just the eight letters, into 0x134 to
  // 0x13B.
  std::memcpy(&rom[0x134], title, sizeof title - 1);
  rom[0x147] = 0x1B;
  rom[0x149] = 0x02;
  return rom;
}

// Gives each test a persistence folder of its own, so a save left by one test is never loaded by
// another.
class RegisterTest : public ::testing::Test {
 protected:
  fs::path dir;
  // Owned by the fixture: a test that destroys it early sets it to null, or TearDown would destroy
  // it a second time.
  GBContext* ctx = nullptr;
  void SetUp() override {
    char pattern[] = "/tmp/gbhost_register_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ASSERT_TRUE(gb_platform_set_persistence_dir(dir.c_str()));
  }
  void TearDown() override {
    // Destroying the context writes the battery save, so it comes while the persistence folder is
    // still set; the folder is deleted last.
    if (ctx) gb_context_destroy(ctx);
    gb_platform_set_persistence_dir(nullptr);
    g_registered_ctx = nullptr;
    fs::remove_all(dir);
  }
  // The save id must be set before registration, which loads hostsave.sav at once into the RAM
  // that the ROM's header sized. A failed ASSERT here leaves only start(), not the calling test.
  void start() {
    ctx = gb_context_create(nullptr);
    ASSERT_NE(ctx, nullptr);
    gb_context_set_save_id(ctx, "hostsave");
    const auto rom = battery_cartridge();
    ASSERT_EQ(gb_context_load_rom(ctx, rom.data(), rom.size()), 1);
    gb_context_reset(ctx, true);
    gb_platform_register_context(ctx);
  }
  // A file that can't be opened gives an empty vector, so the callers' size or content checks
  // catch it.
  std::vector<uint8_t> file(const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};
}  // namespace

TEST_F(RegisterTest, CallbackSlotsAreInstalled) {
  start();
  EXPECT_EQ(g_registered_ctx, ctx);
  EXPECT_EQ(ctx->callbacks.reserved0, nullptr);
  EXPECT_EQ(ctx->callbacks.reserved2, nullptr);
  EXPECT_EQ(ctx->callbacks.serial_byte_sent, nullptr);
  EXPECT_NE(ctx->callbacks.audio_sample, nullptr);
  EXPECT_EQ(ctx->callbacks.load_battery_ram, &sdl_load_battery_ram);
  EXPECT_EQ(ctx->callbacks.save_battery_ram, &sdl_save_battery_ram);
  EXPECT_EQ(ctx->callbacks.load_rtc, &sdl_load_rtc_data);
  EXPECT_EQ(ctx->callbacks.save_rtc, &sdl_save_rtc_data);
}

TEST_F(RegisterTest, MissingSaveLoadsNothingAndTheFinalSaveCreatesIt) {
  start();
  ASSERT_EQ(ctx->eram_size, 8192u);
  EXPECT_EQ(ctx->persistence_rejected, 0);
  // The first and the last byte are marked, so a save cut short or shifted would show.
  ctx->eram[0] = 0x42;
  ctx->eram[8191] = 0x24;
  gb_context_destroy(ctx);
  ctx = nullptr;
  const auto saved = file("hostsave.sav");
  ASSERT_EQ(saved.size(), 8192u);
  EXPECT_EQ(saved[0], 0x42);
  EXPECT_EQ(saved[8191], 0x24);
  EXPECT_FALSE(fs::exists(dir / "hostsave.sav.tmp-v1"));

  // The next start loads it back.
  start();
  EXPECT_EQ(ctx->eram[0], 0x42);
}

// The refused file keeps its bytes under a name of its own, and the session's
// progress is still saved.
TEST_F(RegisterTest, OversizedSaveIsSetAsideAndNeverOverwritten) {
  const std::vector<uint8_t> original(8193, 0x77);
  {
    // The block closes the stream, which flushes the file before start() reads it.
    std::ofstream out(dir / "hostsave.sav", std::ios::binary);
    out.write(reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(original.size()));
  }
  testing::internal::CaptureStderr();
  start();
  // The refusal concerns the file, not the session: the flag stays 0 and destroying the context
  // still writes a new hostsave.sav.
  EXPECT_EQ(ctx->persistence_rejected, 0);
  EXPECT_EQ(ctx->eram[0], 0) << "the refused file is not loaded";
  ctx->eram[0] = 0x01;
  gb_context_destroy(ctx);
  ctx = nullptr;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("expected exactly 8192 bytes, found 8193; kept as '" + (dir / "hostsave.sav.refused").string()),
            std::string::npos)
      << log;
  EXPECT_EQ(file("hostsave.sav.refused"), original);
  const std::vector<uint8_t> saved = file("hostsave.sav");
  ASSERT_EQ(saved.size(), 8192u);
  EXPECT_EQ(saved[0], 0x01);
}
