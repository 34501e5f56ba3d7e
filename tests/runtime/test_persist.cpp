// Battery RAM and the clock record through a fake host: what loads under
// which name, what the records hold, and that a refused record is never
// overwritten.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "persist_fixtures.h"

namespace {

constexpr uint8_t kMbc5Battery = 0x1B;  // MBC5 + RAM + battery
constexpr uint8_t kMbc3Clock = 0x10;    // MBC3 + timer + RAM + battery
// MBC3 + timer + battery, with no cartridge RAM.
constexpr uint8_t kMbc3ClockNoRam = 0x0F;
constexpr uint8_t kMbc5NoBattery = 0x1A;
// Header RAM size code for 8 KiB, hence the 8192-byte images in the tests.
constexpr uint8_t kRam8K = 2;

// Owns one context with a ROM loaded and reset, but without a host until install is called.
// Destroying it can trigger the automatic save, so a test declares its FakeHost first: locals are
// destroyed in reverse order, and the host is then still there.
struct Machine {
  GBContext* ctx = nullptr;
  explicit Machine(uint8_t type, uint8_t ram_code = kRam8K, const char* save_id = nullptr,
                   const char* title = "GAME", const GBConfig* config = nullptr) {
    GBConfig cfg{};
    if (config) {
      cfg = *config;
    } else {
      cfg.audio_enabled = 0;
    }
    ctx = gb_context_create(&cfg);
    gb_context_set_save_id(ctx, save_id);
    auto rom = persist_make_rom(type, ram_code, title);
    gb_context_load_rom(ctx, rom.data(), rom.size());
    gb_context_reset(ctx, true);
  }
  // Setting the callbacks is what makes the runtime load battery RAM and clock, so a test must
  // fill the host beforehand and start capturing output before this call.
  void install(const FakeHost& host) {
    GBPlatformCallbacks cb = host.callbacks();
    gb_set_platform_callbacks(ctx, &cb);
  }
  ~Machine() { gb_context_destroy(ctx); }
};

// Bytes rise by 7 modulo 256, so seed 3 gives 3, 10, 17 and so on. As 7 is odd, each run of 256
// bytes holds every value once, and shifted or cut data shows up.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A clock record as the file holds it, built from the documented offsets.
std::vector<uint8_t> clock_file(const char* magic, uint32_t version, uint64_t saved, uint64_t cycles,
                                std::vector<uint8_t> regs, std::vector<uint8_t> latched = {0, 0, 0, 0, 0},
                                uint8_t latch_state = 0) {
  // The record is 40 bytes: magic at 0, version at 4, time of saving at 8, cycles at 16, registers
  // at 24, latched registers at 29 and latch state at 34. The last five bytes stay zero. Numbers
  // are stored low byte first. Both register lists must have at least five entries, because five
  // are copied.
  std::vector<uint8_t> f(40, 0);
  std::memcpy(f.data(), magic, 4);
  for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<uint8_t>(version >> (8 * i));
  for (int i = 0; i < 8; ++i) f[8 + i] = static_cast<uint8_t>(saved >> (8 * i));
  for (int i = 0; i < 8; ++i) f[16 + i] = static_cast<uint8_t>(cycles >> (8 * i));
  std::memcpy(f.data() + 24, regs.data(), 5);
  std::memcpy(f.data() + 29, latched.data(), 5);
  f[34] = latch_state;
  return f;
}

// Replaces the wall clock by a constant, so the time that passes between saving and loading is
// chosen by the test.
GBConfig fixed_clock(uint64_t seconds) {
  GBConfig cfg{};
  cfg.rtc_fixed_time = 1;
  cfg.rtc_fixed_seconds = seconds;
  return cfg;
}

// The order s, m, h, dl, dh is that of the record, so the result compares directly with the bytes
// given to clock_file.
std::vector<uint8_t> rtc_registers(const GBContext* ctx) {
  const GBRtcState& r = ctx->rtc;
  return {r.s, r.m, r.h, r.dl, r.dh};
}
std::vector<uint8_t> rtc_latched(const GBContext* ctx) {
  const GBRtcState& r = ctx->rtc;
  return {r.latched_s, r.latched_m, r.latched_h, r.latched_dl, r.latched_dh};
}

// With an explicit id the runtime asks for that name first and then for the cartridge title;
// without one the title is the save name itself. Each row places a file under at most one name and
// checks both the message and the RAM contents.
TEST(BatteryRam, LoadsUnderTheSaveNameOrTheTitleFallback) {
  struct Case {
    const char* what;
    const char* save_id;
    const char* stored_under;  // null: no file
    const char* expected_line; // substring of standard output, "" for silence
    bool loaded;
  };
  const Case cases[] = {
      {"explicit id, file under it", "kc_game", "kc_game", "[GBRT] Loaded battery RAM for 'kc_game'\n", true},
      {"explicit id, file under the title", "kc_game", "GAME",
       "[GBRT] Loaded battery RAM for 'GAME' via legacy title fallback\n", true},
      {"no id, file under the title", nullptr, "GAME", "[GBRT] Loaded battery RAM for 'GAME'\n", true},
      {"no id, no file", nullptr, nullptr, "", false},
      {"explicit id equal to the title, no file", "GAME", nullptr, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    auto saved = pattern(8192, 3);
    if (c.stored_under) host.battery[c.stored_under] = saved;
    Machine m(kMbc5Battery, kRam8K, c.save_id);
    // Capturing starts after construction, so only output from loading is examined.
    testing::internal::CaptureStdout();
    m.install(host);
    std::string out = testing::internal::GetCapturedStdout();
    if (*c.expected_line) {
      EXPECT_NE(out.find(c.expected_line), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("[GBRT] Loaded"), std::string::npos) << out;
    }
    std::vector<uint8_t> eram(m.ctx->eram, m.ctx->eram + m.ctx->eram_size);
    EXPECT_EQ(eram == saved, c.loaded);
    if (!c.loaded) {
      // When no file is found the cartridge RAM must stay all zero after the reset.
      EXPECT_EQ(eram, std::vector<uint8_t>(8192, 0));
    }
    // The same name never gets asked twice.
    if (c.save_id && std::strcmp(c.save_id, "GAME") == 0) {
      EXPECT_EQ(host.calls, std::vector<std::string>{"load-sav GAME"});
    }
  }
}

TEST(BatteryRam, LoadsOnlyOnceAndOnlyForBatteryCartridges) {
  FakeHost host;
  host.battery["GAME"] = pattern(8192, 9);
  {
    Machine m(kMbc5NoBattery);
    m.install(host);
    EXPECT_TRUE(host.calls.empty());
    // Index 1 is a telling place to look: the stored file has 9 + 7 = 16 there, so a zero means it
    // was not loaded.
    EXPECT_EQ(m.ctx->eram[1], 0);
  }
  // Drops whatever the first machine may have logged up to its destruction, so the list below
  // belongs to the second one.
  host.calls.clear();
  Machine m(kMbc5Battery);
  m.install(host);
  m.install(host);  // the load slot was already there: nothing more is read
  EXPECT_EQ(host.calls, std::vector<std::string>{"load-sav GAME"});
}

TEST(BatteryRam, SaveWritesRamUnderTheSaveName) {
  FakeHost host;
  Machine m(kMbc5Battery, kRam8K, "kc_game");
  m.install(host);
  auto ram = pattern(8192, 1);
  // Writes straight into the context's RAM, past the cartridge's banking and enable logic.
  std::memcpy(m.ctx->eram, ram.data(), ram.size());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(gb_context_save_ram(m.ctx));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[GBRT] Saved battery RAM for 'kc_game'\n");
  EXPECT_EQ(host.battery["kc_game"], ram);
  EXPECT_EQ(host.clock.count("kc_game"), 0u);  // no clock on this cartridge

  // Now the host reports failure, which must reach the caller as false together with its own
  // message.
  host.saves_fail = true;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(gb_context_save_ram(m.ctx));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[GBRT] Failed to save battery RAM for 'kc_game'\n");
}

TEST(BatteryRam, WrongSizedFileBlocksEverySave) {
  FakeHost host;
  auto bad = pattern(8193, 5);  // one byte longer than the cartridge RAM
  host.battery["GAME"] = bad;
  // The clock record itself is acceptable. It is there to show that a rejected RAM file blocks
  // saving the clock too.
  host.clock["GAME"] = clock_file("CTRG", 2, 0, 0, {1, 2, 3, 4, 0});
  {
    Machine m(kMbc3Clock);
    m.install(host);
    EXPECT_EQ(m.ctx->persistence_rejected, 1);
    // Forgets the calls made by loading, so that what is logged from here on can only come from
    // attempts to save.
    host.calls.clear();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gb_context_save_ram(m.ctx));
    EXPECT_FALSE(gb_context_save_battery_snapshot(m.ctx, m.ctx->eram, 8192));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[GBRT] Refusing to overwrite persistence after a rejected load\n"),
              std::string::npos);
    // Started just before the scope closes, to catch what the context prints while it is
    // destroyed.
    testing::internal::CaptureStderr();
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[GBRT] Automatic persistence save suppressed because persisted data was "
                     "rejected during load\n"),
            std::string::npos)
      << err;
  // Neither the two explicit requests nor the automatic save reached the host. The front() call is
  // evaluated only when the check fails, that is, when the list has an entry.
  EXPECT_TRUE(host.calls.empty()) << host.calls.front();
  EXPECT_EQ(host.battery["GAME"], bad);
}

TEST(BatteryRam, SnapshotNeedsTheExactRamSize) {
  FakeHost host;
  Machine m(kMbc5Battery);
  m.install(host);
  auto image = pattern(8192, 4);
  // One byte short and a null image are both refused before anything reaches the host.
  EXPECT_FALSE(gb_context_save_battery_snapshot(m.ctx, image.data(), 8191));
  EXPECT_FALSE(gb_context_save_battery_snapshot(m.ctx, nullptr, 8192));
  // Uses count because indexing the map would create the entry it looks for.
  EXPECT_EQ(host.battery.count("GAME"), 0u);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(gb_context_save_battery_snapshot(m.ctx, image.data(), 8192));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(host.battery["GAME"], image);
  EXPECT_NE(std::vector<uint8_t>(m.ctx->eram, m.ctx->eram + 8192), image);  // live RAM untouched
}

// An accepted record must restore registers, latched registers, latch state and the cycle
// remainder. A refused one must leave the clock at zero and mark the context as rejected.
TEST(ClockRecord, AcceptsBothStoredVersionsAndRefusesOthers) {
  struct Case {
    const char* magic;
    uint32_t version;
    bool accepted;
  };
  const Case cases[] = {
      {"CTRG", 1, true}, {"CTRG", 2, true}, {"CTRG", 3, false}, {"CTRG", 0, false}, {"GRTC", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.magic) + " v" + std::to_string(c.version));
    FakeHost host;
    // Halted clock, so the stored registers load as they are.
    host.clock["GAME"] = clock_file(c.magic, c.version, 1000, 0x12345678, {10, 20, 5, 0x34, 0x41},
                                    {11, 21, 6, 0x35, 0x41}, 1);
    // The clock is 4000 seconds past the stored time, which would change the registers if the halt
    // bit (0x40, here within dh 0x41) did not stop it.
    GBConfig cfg = fixed_clock(5000);
    Machine m(kMbc3Clock, kRam8K, nullptr, "GAME", &cfg);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    m.install(host);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    if (c.accepted) {
      EXPECT_EQ(m.ctx->persistence_rejected, 0);
      EXPECT_EQ(rtc_registers(m.ctx), (std::vector<uint8_t>{10, 20, 5, 0x34, 0x41}));
      EXPECT_EQ(rtc_latched(m.ctx), (std::vector<uint8_t>{11, 21, 6, 0x35, 0x41}));
      EXPECT_EQ(m.ctx->rtc.latch_state, 1);
      // The remainder is cut to 22 bits, which keeps it below one second of 4194304 cycles:
      // 0x12345678 becomes 0x345678.
      EXPECT_EQ(m.ctx->rtc.last_time, 0x12345678u & 0x3FFFFFu);
      EXPECT_EQ(m.ctx->rtc.active, 0);
      EXPECT_NE(out.find("[GBRT] Loaded RTC data for 'GAME' (serialization v" +
                         std::to_string(c.version) + ")\n"),
                std::string::npos)
          << out;
    } else {
      EXPECT_EQ(m.ctx->persistence_rejected, 1);
      EXPECT_EQ(rtc_registers(m.ctx), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
      // After a refusal the clock is running, as on a cartridge with no stored record.
      EXPECT_EQ(m.ctx->rtc.active, 1);
      EXPECT_EQ(err,
                "[GBRT] Rejected RTC data for 'GAME': unsupported magic or version; automatic "
                "persistence overwrite suppressed\n");
    }
  }
}

// Version 3 is not known, so the record is refused while the RAM file beside it is fine. Both
// files must survive, because one rejected part blocks saving as a whole.
TEST(ClockRecord, RejectedRecordIsNeverOverwritten) {
  FakeHost host;
  auto stored = clock_file("CTRG", 3, 1000, 0, {1, 2, 3, 4, 0});
  host.clock["GAME"] = stored;
  auto ram = pattern(8192, 2);
  host.battery["GAME"] = ram;
  {
    Machine m(kMbc3Clock);
    testing::internal::CaptureStderr();
    m.install(host);
    host.calls.clear();
    m.ctx->eram[0] ^= 0xFF;  // the game changed its RAM since
    // An explicit save request must not replace either file.
    EXPECT_FALSE(gb_context_save_ram(m.ctx));
    // Discards the message of the explicit request; the new capture then holds only what the
    // destructor prints.
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Automatic persistence save suppressed"), std::string::npos) << err;
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(host.clock["GAME"], stored);
  EXPECT_EQ(host.battery["GAME"], ram);
}

// On loading, the seconds between the stored time and now are added to the registers. The day
// count has nine bits: dl holds the low eight, bit 0 of dh the ninth, and bit 7 of dh is the
// carry. Day 511 plus 2 is 513, which wraps to day 1 with the carry set, so dl is 0x01 and dh
// 0x80.
TEST(ClockRecord, CatchesUpWithTheTimeItWasStored) {
  const uint64_t T = 1'700'000'000;
  struct Case {
    const char* what;
    uint64_t saved, now;
    std::vector<uint8_t> stored;    // s, m, h, dl, dh
    std::vector<uint8_t> expected;
    bool advanced;                  // the latched registers follow the catch-up
  };
  const Case cases[] = {
      {"midnight rolls into the next day", T, T + 15, {50, 59, 23, 10, 0}, {5, 0, 0, 11, 0}, true},
      {"halted clock keeps its registers", T, T + 15, {50, 59, 23, 10, 0x40}, {50, 59, 23, 10, 0x40}, false},
      {"day 511 plus two days wraps with the carry", T, T + 2 * 86400, {0, 0, 0, 0xFF, 0x01},
       {0, 0, 0, 0x01, 0x80}, true},
      {"carry already set stays set", T, T + 60, {0, 0, 0, 3, 0x80}, {0, 1, 0, 3, 0x80}, true},
      {"day 255 to day 256 sets bit 8", T, T + 86400, {0, 0, 0, 0xFF, 0}, {0, 0, 0, 0x00, 0x01}, true},
      {"stored in the future: unchanged", T + 100, T, {1, 2, 3, 4, 0}, {1, 2, 3, 4, 0}, false},
      {"no stored time: unchanged", 0, T, {1, 2, 3, 4, 0}, {1, 2, 3, 4, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    // The latched registers start as nines, values that none of the expected results contain, so
    // it is clear whether the catch-up replaced them.
    host.clock["GAME"] = clock_file("CTRG", 2, c.saved, 0, c.stored, {9, 9, 9, 9, 9});
    GBConfig cfg = fixed_clock(c.now);
    Machine m(kMbc3Clock, kRam8K, nullptr, "GAME", &cfg);
    testing::internal::CaptureStdout();
    m.install(host);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rtc_registers(m.ctx), c.expected);
    const std::vector<uint8_t> untouched = {9, 9, 9, 9, 9};
    // A catch-up copies the new time into the latched registers as well; in the rows without one
    // the nines must remain.
    EXPECT_EQ(rtc_latched(m.ctx), c.advanced ? c.expected : untouched);
  }
}

TEST(ClockRecord, IgnoreStoredClockReadsNothing) {
  FakeHost host;
  host.clock["GAME"] = clock_file("CTRG", 2, 1000, 0, {1, 2, 3, 4, 0});
  GBConfig cfg{};
  cfg.rtc_ignore_load = 1;
  Machine m(kMbc3Clock, kRam8K, nullptr, "GAME", &cfg);
  testing::internal::CaptureStdout();
  m.install(host);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[GBRT] RTC persistence load explicitly ignored\n"), std::string::npos) << out;
  // The host is asked for battery RAM only, so the clock record is not even read, and its
  // registers stay zero.
  EXPECT_EQ(host.calls, std::vector<std::string>{"load-sav GAME"});
  EXPECT_EQ(rtc_registers(m.ctx), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
}

TEST(ClockRecord, SaveWritesTheRecordWithTheFixedTime) {
  FakeHost host;
  // Eight different bytes, so a wrong byte order in the stored time would show.
  GBConfig cfg = fixed_clock(0x0102030405060708ull);
  Machine m(kMbc3Clock, kRam8K, "kc", "GAME", &cfg);
  m.install(host);
  GBRtcState& r = m.ctx->rtc;
  // Each field gets its own value, so two swapped fields cannot go unnoticed. In dh, 0xC1 combines
  // carry (0x80), halt (0x40) and day bit 8.
  r.s = 1; r.m = 2; r.h = 3; r.dl = 4; r.dh = 0xC1;
  r.latched_s = 5; r.latched_m = 6; r.latched_h = 7; r.latched_dl = 8; r.latched_dh = 9;
  r.latch_state = 1;
  r.last_time = 0x3ABCDE;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(gb_context_save_ram(m.ctx));
  // The exact text also fixes the order: battery RAM is written first, then the clock.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[GBRT] Saved battery RAM for 'kc'\n[GBRT] Saved RTC data for 'kc' (serialization v2)\n");
  const std::vector<uint8_t> expected = {
      'C', 'T', 'R', 'G', 2, 0, 0, 0,                  // magic, version
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // seconds at saving
      0xDE, 0xBC, 0x3A, 0, 0, 0, 0, 0,                 // cycles toward the next second
      1, 2, 3, 4, 0xC1, 5, 6, 7, 8, 9, 1,              // registers, latched, latch state
      0, 0, 0, 0, 0};
  EXPECT_EQ(host.clock["kc"], expected);

  // Saved and loaded again into a fresh machine at the same fixed time: equal.
  Machine again(kMbc3Clock, kRam8K, "kc", "GAME", &cfg);
  testing::internal::CaptureStdout();
  // Loads the record that the first machine just stored. The halt bit is set and the fixed time is
  // the same, so no catch-up alters the registers or the latched copy.
  again.install(host);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rtc_registers(again.ctx), rtc_registers(m.ctx));
  EXPECT_EQ(rtc_latched(again.ctx), rtc_latched(m.ctx));
}

TEST(ClockRecord, FailedClockSaveFailsTheWholeSave) {
  FakeHost host;
  Machine m(kMbc3Clock);
  m.install(host);
  // Both kinds of save fail now. The clock message shows that the clock is still attempted after
  // the battery RAM has failed.
  host.saves_fail = true;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(gb_context_save_ram(m.ctx));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[GBRT] Failed to save RTC data for 'GAME'\n"), std::string::npos) << out;
}

TEST(ClockRecord, WithoutTheBatterySlotOnlyTheClockIsSaved) {
  FakeHost host;
  Machine m(kMbc3Clock);
  GBPlatformCallbacks cb = host.callbacks();
  // A host may leave this slot empty. The save then reports failure, yet the clock record must
  // still be written, as the call list shows.
  cb.save_battery_ram = nullptr;
  gb_set_platform_callbacks(m.ctx, &cb);
  // Removes the load calls made while the callbacks were installed, so only the save is compared
  // below.
  host.calls.clear();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(gb_context_save_ram(m.ctx));  // the battery part failed
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(host.calls, std::vector<std::string>{"save-rtc GAME"});
  EXPECT_EQ(host.clock["GAME"].size(), 40u);
}

TEST(ClockRecord, CartridgeWithoutRamLoadsTheClockButNeverSavesIt) {
  FakeHost host;
  // The stored time of 0 counts as no time, so the registers load unchanged without any catch-up.
  host.clock["GAME"] = clock_file("CTRG", 2, 0, 0, {7, 8, 9, 1, 0});
  {
    Machine m(kMbc3ClockNoRam, 0);
    testing::internal::CaptureStdout();
    m.install(host);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rtc_registers(m.ctx), (std::vector<uint8_t>{7, 8, 9, 1, 0}));
    host.calls.clear();
    // With no cartridge RAM the request fails as a whole, and the clock is not written either.
    EXPECT_FALSE(gb_context_save_ram(m.ctx));
  }
  // Checked after the scope has ended, so it covers the automatic save on destruction too.
  EXPECT_TRUE(host.calls.empty());
}

}  // namespace
