// Machine context: creation, post-boot state, cartridge header handling,
// save id and callback installation.
#include <gtest/gtest.h>

#include <string>

#include "runtime/gbrt_internal.h"
#include "runtime_fixtures.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer calls this at startup. The option makes an allocation it refuses come back as
// null instead of ending the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

TEST(Context, NullConfigurationIsADmgWithSoundAndSerial) {
  ContextPtr ctx(gb_context_create(nullptr));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->config.model, 0u);
  EXPECT_EQ(ctx->config.audio_enabled, 1);
  EXPECT_EQ(ctx->config.serial_enabled, 1);
  EXPECT_EQ(ctx->config.reserved_12, 100u);
  EXPECT_NE(ctx->apu, nullptr);
  EXPECT_NE(ctx->ppu, nullptr);
  EXPECT_EQ(ctx->rtc.active, 1);
  EXPECT_EQ(ctx->last_joypad, 0xFF);
}

TEST(Context, CompatibilityModeOnlyForTheColourModel) {
  // The flag is asked for on model 0 too, so the first context shows it being dropped and the
  // second, made with only the model changed, shows it kept.
  GBConfig config = make_config(0, true);
  ContextPtr dmg(gb_context_create(&config));
  EXPECT_EQ(dmg->config.cgb_compatibility_mode, 0);
  config.model = 1;
  ContextPtr cgb(gb_context_create(&config));
  EXPECT_EQ(cgb->config.cgb_compatibility_mode, 1);
  // A reset after the model changed clears it as well.
  cgb->config.model = 0;
  // Written straight into the context, past the check made at creation, so only the reset can
  // account for the flag going back to 0.
  cgb->config.cgb_compatibility_mode = 1;
  gb_context_reset(cgb.get(), true);
  EXPECT_EQ(cgb->config.cgb_compatibility_mode, 0);
}

// A header whose title sums to `checksum` with the console maker as licensee.
std::vector<uint8_t> titled_rom(uint8_t checksum, uint8_t licensee, size_t size = 0x8000) {
  std::vector<uint8_t> rom = make_rom(size, 0x00);
  rom[0x134] = checksum;
  rom[0x14B] = licensee;
  return rom;
}

// Expected state for one image. The flags appear twice because the context holds them both packed
// in f and as separate fields: f 0xB0 is binary 1011 0000, giving z 1, n 0, hf 1, cf 1, while 0x80
// leaves only z set.
struct PostBootCase {
  const char* name;
  uint32_t model;
  bool compatibility;
  std::vector<uint8_t> rom;
  uint8_t a, f, b, c, d, e, h, l;
  uint8_t z, n, hf, cf;
  uint16_t div;
};

// An image whose header checksum byte is `checksum`.
std::vector<uint8_t> checksummed_rom(uint8_t checksum) {
  std::vector<uint8_t> rom = make_rom(0x8000, 0x00);
  rom[0x14D] = checksum;
  return rom;
}

// The original model's H and C follow the header checksum byte; the title
// checksum of the colour model's compatibility mode is left in B.
TEST(Context, PostBootRegisters) {
  // On the DMG a non-zero header checksum sets the H and C flags (0xE7 gives F 0xB0) and a zero
  // one clears them. In compatibility mode B takes the title sum only for the accepted licensee;
  // 0x58 and 0x43 also give HL 0x991A, whereas 0x12 reaches B but leaves HL at 0x007C.
  const PostBootCase cases[] = {
      {"dmg", 0, false, checksummed_rom(0xE7), 0x01, 0xB0, 0x00, 0x13, 0x00, 0xD8, 0x01, 0x4D, 1, 0, 1, 1, 0xABCC},
      {"dmg, header checksum 00", 0, false, checksummed_rom(0x00), 0x01, 0x80, 0x00, 0x13, 0x00, 0xD8, 0x01, 0x4D, 1,
       0, 0, 0, 0xABCC},
      {"cgb", 1, false, make_rom(0x8000, 0), 0x11, 0x80, 0x00, 0x00, 0xFF, 0x56, 0x00, 0x0D, 1, 0, 0, 0, 0},
      {"compat, maker title 0x58", 1, true, titled_rom(0x58, 0x01), 0x11, 0x80, 0x58, 0x00, 0x00, 0x08, 0x99, 0x1A,
       1, 0, 0, 0, 0},
      {"compat, maker title 0x43", 1, true, titled_rom(0x43, 0x01), 0x11, 0x80, 0x43, 0x00, 0x00, 0x08, 0x99, 0x1A,
       1, 0, 0, 0, 0},
      {"compat, maker title 0x12", 1, true, titled_rom(0x12, 0x01), 0x11, 0x80, 0x12, 0x00, 0x00, 0x08, 0x00, 0x7C,
       1, 0, 0, 0, 0},
      {"compat, other licensee", 1, true, titled_rom(0x58, 0x02), 0x11, 0x80, 0x00, 0x00, 0x00, 0x08, 0x00, 0x7C, 1,
       0, 0, 0, 0},
  };
  for (const PostBootCase& t : cases) {
    SCOPED_TRACE(t.name);
    ContextPtr ctx = make_context(t.model, t.rom, t.compatibility);
    GBContext* c = ctx.get();
    EXPECT_EQ(c->a, t.a);
    EXPECT_EQ(c->f, t.f);
    EXPECT_EQ(c->b, t.b);
    EXPECT_EQ(c->c, t.c);
    EXPECT_EQ(c->d, t.d);
    EXPECT_EQ(c->e, t.e);
    EXPECT_EQ(c->h, t.h);
    EXPECT_EQ(c->l, t.l);
    EXPECT_EQ(c->flag_z, t.z);
    EXPECT_EQ(c->flag_n, t.n);
    EXPECT_EQ(c->flag_h, t.hf);
    EXPECT_EQ(c->flag_c, t.cf);
    EXPECT_EQ(c->div_counter, t.div);
    EXPECT_EQ(c->sp, 0xFFFE);
    EXPECT_EQ(c->pc, 0x0100);
    // DIV is the high byte of the 16-bit counter: 0xABCC must read as 0xAB.
    EXPECT_EQ(c->io[0x04], t.div >> 8);
    EXPECT_EQ(c->rom_bank, 1);
    EXPECT_EQ(c->wram_bank, 1);
  }
}

TEST(Context, TitleLicenseeThirtyThreeNeedsTheNewLicenseeCode) {
  // Licensee 0x33 defers to the two characters at 0x144 and 0x145. Without them the title sum is
  // not used and B is 0; with "01" there the image counts like licensee 0x01, so B is 0x58.
  std::vector<uint8_t> rom = titled_rom(0x58, 0x33);
  ContextPtr without = make_context(1, rom, true);
  EXPECT_EQ(without->b, 0x00);
  rom[0x144] = '0';
  rom[0x145] = '1';
  ContextPtr with = make_context(1, rom, true);
  EXPECT_EQ(with->b, 0x58);
  EXPECT_EQ(with->hl, 0x991A);
}

// The checksum reads the licensee byte at 0x14B: an image that ends before it
// must not be read past its end.
TEST(Context, TitleChecksumOfAnImageEndingBeforeTheLicenseeByte) {
  // 0x146 ends just after the two-character licensee code, 0x14B has 0x14A as its last offset and
  // so misses the licensee byte by one, and 0x14C is the smallest image that holds it. The short
  // ones must give B 0, like a foreign licensee.
  for (size_t size : {size_t{0x146}, size_t{0x14B}, size_t{0x14C}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> rom(size, 0);
    rom[0x134] = 0x58;
    if (size > 0x14B) rom[0x14B] = 0x01;
    ContextPtr ctx = make_context(1, rom, true);
    EXPECT_EQ(ctx->b, size > 0x14B ? 0x58 : 0x00);
  }
}

// index is the offset from 0xFF00, except GB_IO_IE, the slot that holds the interrupt enable
// register of 0xFFFF.
struct IoExpectation {
  uint8_t index;
  uint8_t dmg, cgb;
};

TEST(Context, PostBootIoRegisters) {
  const IoExpectation table[] = {
      {0x00, 0xCF, 0xCF}, {0x02, 0x7E, 0x7F}, {0x07, 0xF8, 0xF8}, {0x0F, 0xE1, 0xE1}, {0x10, 0x80, 0x80},
      {0x11, 0xBF, 0xBF}, {0x12, 0xF3, 0xF3}, {0x14, 0xBF, 0xBF}, {0x16, 0x3F, 0x3F}, {0x1A, 0x7F, 0x7F},
      {0x1C, 0x9F, 0x9F}, {0x24, 0x77, 0x77}, {0x25, 0xF3, 0xF3}, {0x26, 0xF1, 0xF1}, {0x46, 0xFF, 0x00},
      {0x4D, 0x00, 0x7E}, {0x4F, 0x00, 0xFE}, {0x51, 0x00, 0xFF}, {0x55, 0x00, 0xFF}, {0x56, 0x00, 0x3E},
      {0x70, 0x00, 0xF8}, {0x01, 0x00, 0x00}, {0x05, 0x00, 0x00}, {GB_IO_IE, 0x00, 0x00},
  };
  ContextPtr dmg = make_context(0, make_rom(0x8000, 0));
  ContextPtr cgb = make_context(1, make_rom(0x8000, 0));
  ContextPtr compat = make_context(1, make_rom(0x8000, 0), true);
  for (const IoExpectation& r : table) {
    SCOPED_TRACE(static_cast<int>(r.index));
    EXPECT_EQ(dmg->io[r.index], r.dmg);
    EXPECT_EQ(cgb->io[r.index], r.cgb);
    EXPECT_EQ(compat->io[r.index], r.cgb);
  }
}

TEST(Context, ResetWithoutPostBootKeepsRegistersAndClearsIo) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  // The post-boot state has other values (A 0x01, PC 0x0100), so finding these again shows that
  // the reset left them alone.
  ctx->a = 0x42;
  ctx->pc = 0x1234;
  ctx->ime = 1;
  ctx->cycles = 999;
  ctx->completed_frames = 5;
  gb_context_reset(ctx.get(), false);
  EXPECT_EQ(ctx->a, 0x42);
  EXPECT_EQ(ctx->pc, 0x1234);
  EXPECT_EQ(ctx->ime, 0);
  EXPECT_EQ(ctx->cycles, 999u);
  EXPECT_EQ(ctx->completed_frames, 0u);
  // A post-boot reset would leave 0xF8 here and 0xE1 in 0x0F; zeros show the registers were
  // cleared and not then filled in.
  EXPECT_EQ(ctx->io[0x07], 0x00);
  EXPECT_EQ(ctx->io[0x0F], 0x00);
}

struct HeaderCase {
  const char* name;
  size_t size;
  uint8_t type;
  uint8_t ram_code;
  uint8_t expected_type;
  uint64_t expected_ram;
};

TEST(Context, CartridgeHeader) {
  // The RAM size code sits at 0x149, which is offset 329, so 330 bytes is the shortest image whose
  // header is read; one byte less loads as type 0 with no RAM. The codes do not grow in order: 4
  // means 128 KiB and 5 means 64 KiB. 0x80 is -128 as a signed byte, so an upper bound alone would
  // not catch it.
  const HeaderCase cases[] = {
      {"329 bytes: header not read", 329, 0x1B, 3, 0x00, 0},
      {"330 bytes: MBC5 with 32 KiB", 330, 0x1B, 3, 0x1B, 32768},
      {"code 1", 0x8000, 0x03, 1, 0x03, 2048},
      {"code 2", 0x8000, 0x03, 2, 0x03, 8192},
      {"code 4", 0x8000, 0x1B, 4, 0x1B, 131072},
      {"code 5", 0x8000, 0x1B, 5, 0x1B, 65536},
      {"code 0", 0x8000, 0x1B, 0, 0x1B, 0},
      {"code 6", 0x8000, 0x1B, 6, 0x1B, 0},
      {"code 0x80 reads negative", 0x8000, 0x1B, 0x80, 0x1B, 0},
      {"MBC2 ignores the code", 0x8000, 0x05, 0, 0x05, 512},
      {"MBC2 with battery", 0x8000, 0x06, 4, 0x06, 512},
  };
  for (const HeaderCase& t : cases) {
    SCOPED_TRACE(t.name);
    ContextPtr ctx = make_context(0);
    std::vector<uint8_t> rom = make_rom(t.size, t.type, t.ram_code);
    EXPECT_EQ(gb_context_load_rom(ctx.get(), rom.data(), rom.size()), 1);
    EXPECT_EQ(ctx->rom_size, t.size);
    EXPECT_EQ(ctx->mbc_type, t.expected_type);
    EXPECT_EQ(ctx->eram_size, t.expected_ram);
    EXPECT_EQ(ctx->eram != nullptr, t.expected_ram != 0);
  }
}

TEST(Context, ReloadReplacesRamAndClearsTheClock) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0x10, 3));
  ASSERT_EQ(ctx->eram_size, 32768u);
  // Both values differ from a fresh clock, so the last two checks pass only if the load resets it.
  ctx->rtc.s = 30;
  ctx->rtc.active = 0;
  std::vector<uint8_t> rom = make_rom(0x8000, 0x01, 0);
  ASSERT_EQ(gb_context_load_rom(ctx.get(), rom.data(), rom.size()), 1);
  EXPECT_EQ(ctx->eram, nullptr);
  EXPECT_EQ(ctx->eram_size, 0u);
  EXPECT_EQ(ctx->rtc.s, 0);
  EXPECT_EQ(ctx->rtc.active, 1);
}

TEST(Context, MulticartDetection) {
  // 262452 is 0x40134, so the smallest accepted image ends at 0x40133: offset 0x133 of bank 0x10,
  // where the logo area of a header placed in that bank ends. One byte less is not taken for a
  // multicart.
  struct {
    size_t size;
    uint8_t type;
    bool expected;
  } cases[] = {
      {262452, 0x01, true},
      {262451, 0x01, false},
      {262452, 0x13, false},  // only MBC1 types
      {0x100000, 0x03, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.size);
    std::vector<uint8_t> rom = make_multicart_rom(t.size);
    rom[0x147] = t.type;
    ContextPtr ctx = make_context(0, rom);
    EXPECT_EQ(ctx->mbc1_multicart, t.expected);
  }
}

// Counting host slots.
struct Loads {
  int battery = 0;
  int rtc = 0;
};
// The host slots take plain functions, so the counters have to be global; a test clears them
// before the load it wants to count.
Loads g_loads;

// Leaves the buffer alone and returns false, so no saved data enters the machine.
bool count_battery_load(GBContext*, const char*, uint8_t*, size_t) {
  g_loads.battery++;
  return false;
}
bool count_rtc_load(GBContext*, const char*, uint8_t*, size_t) {
  g_loads.rtc++;
  return false;
}

TEST(Context, BatteryLoadFollowsTheCartridgeType) {
  GBPlatformCallbacks callbacks{};
  callbacks.load_battery_ram = count_battery_load;
  callbacks.load_rtc = count_rtc_load;
  // 0x1B and 0x1A, like 0x13 and 0x12, are the same hardware with and without a battery; RAM alone
  // must not trigger a load.
  struct {
    uint8_t type;
    bool battery;
  } cases[] = {{0x1B, true}, {0x1A, false}, {0x03, true}, {0x06, true}, {0x13, true}, {0x12, false}};
  for (const auto& t : cases) {
    SCOPED_TRACE(static_cast<int>(t.type));
    ContextPtr ctx = make_context(0);
    gb_set_platform_callbacks(ctx.get(), &callbacks);
    g_loads = {};
    // The callbacks are already in place here, so gb_context_load_rom itself asks for the battery
    // data. 330 bytes is just enough for the type and RAM code to be read.
    std::vector<uint8_t> rom = make_rom(330, t.type, 3);
    gb_context_load_rom(ctx.get(), rom.data(), rom.size());
    EXPECT_EQ(g_loads.battery, t.battery ? 1 : 0);
  }
}

TEST(Context, InstallingCallbacksTwiceLoadsOnce) {
  // Here the cartridge comes first, so installing the callbacks is what starts the load. Loading
  // again could overwrite what a program had written to RAM since.
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0x03, 2));
  GBPlatformCallbacks callbacks{};
  callbacks.load_battery_ram = count_battery_load;
  g_loads = {};
  gb_set_platform_callbacks(ctx.get(), &callbacks);
  gb_set_platform_callbacks(ctx.get(), &callbacks);
  EXPECT_EQ(g_loads.battery, 1);
  gb_set_platform_callbacks(ctx.get(), nullptr);  // ignored
  EXPECT_EQ(ctx->callbacks.load_battery_ram, count_battery_load);
}

TEST(Context, SaveId) {
  ContextPtr ctx = make_context(0);
  char out[64];
  gb_context_get_save_id(ctx.get(), out);
  EXPECT_STREQ(out, "UNKNOWN_GAME");

  std::vector<uint8_t> rom = make_rom(0x8000, 0);
  rom[0x134] = 'A';
  rom[0x135] = 'B';
  // An unprintable byte ends the title, so the C after it is not part of the id.
  rom[0x136] = 0x01;
  rom[0x137] = 'C';
  gb_context_load_rom(ctx.get(), rom.data(), rom.size());
  gb_context_get_save_id(ctx.get(), out);
  EXPECT_STREQ(out, "AB");

  std::string long_id(80, 'x');
  gb_context_set_save_id(ctx.get(), long_id.c_str());
  gb_context_get_save_id(ctx.get(), out);
  EXPECT_EQ(std::string(out), long_id.substr(0, 63));

  gb_context_set_save_id(ctx.get(), "");
  // A title that starts with a zero byte yields no text, so the fallback name comes back.
  rom[0x134] = 0x00;
  gb_context_load_rom(ctx.get(), rom.data(), rom.size());
  gb_context_get_save_id(ctx.get(), out);
  EXPECT_STREQ(out, "UNKNOWN_GAME");
}

TEST(Context, HostConfigurationService) {
  ContextPtr ctx = make_context(0);
  GBHostConfigurationService service{};
  service.abi = 1;
  service.version = 7;
  gb_context_set_host_configuration_service(ctx.get(), &service, "");
  EXPECT_EQ(ctx->host_configuration_service.version, 7u);
  EXPECT_EQ(ctx->host_configuration_path, nullptr);
  // A null service clears the stored copy, seen as version 0, while the path given in the same
  // call is still taken.
  gb_context_set_host_configuration_service(ctx.get(), nullptr, "cfg.json");
  EXPECT_EQ(ctx->host_configuration_service.version, 0u);
  EXPECT_STREQ(ctx->host_configuration_path, "cfg.json");
}

// Allocation failures, driven through the core's allocation hook.
size_t g_fail_size = 0;
void* failing_calloc(size_t count, size_t size) {
  if (count * size == g_fail_size) return nullptr;
  return calloc(count, size);
}

// Installs the failing allocator for the life of the object. It matches on total byte count alone,
// so every request of that size through the hook fails. The destructor puts back calloc, not a
// previous hook, so hooks must not be nested.
struct AllocationHook {
  explicit AllocationHook(size_t size) {
    g_fail_size = size;
    g_gbrt_calloc = failing_calloc;
  }
  ~AllocationHook() { g_gbrt_calloc = calloc; }
};

TEST(Context, FailedImageCopyKeepsTheOldCartridge) {
  std::vector<uint8_t> first = make_rom(0x8000, 0x01);
  ContextPtr ctx = make_context(0, first);
  std::vector<uint8_t> second = make_rom(0x10000, 0x01);
  {
    // The new image is 0x10000 bytes against 0x8000 for the old one, so the hook hits the copy of
    // the new image. The inner scope removes the hook before the checks run.
    AllocationHook hook(second.size());
    EXPECT_EQ(gb_context_load_rom(ctx.get(), second.data(), second.size()), 0);
  }
  ASSERT_NE(ctx->rom, nullptr);
  EXPECT_EQ(ctx->rom_size, first.size());
  EXPECT_EQ(bank_at(ctx.get(), 0x4000), 1u);
}

TEST(Context, FailedExternalRamIsReported) {
  ContextPtr ctx = make_context(0);
  std::vector<uint8_t> rom = make_rom(0x8000, 0x03, 3);
  AllocationHook hook(32768);
  EXPECT_EQ(gb_context_load_rom(ctx.get(), rom.data(), rom.size()), 0);
  EXPECT_EQ(ctx->eram, nullptr);
  EXPECT_EQ(ctx->eram_size, 0u);
}

TEST(Context, AudioCallbackForwardsToTheHostSlot) {
  static int calls;
  static int16_t last_left, last_right;
  calls = 0;
  GBPlatformCallbacks callbacks{};
  callbacks.audio_sample = [](GBContext*, int16_t left, int16_t right) {
    calls++;
    last_left = left;
    last_right = right;
  };
  ContextPtr ctx = make_context(0);
  // No slot is installed yet: the sample has to be dropped, not sent through a null pointer.
  gb_audio_callback(ctx.get(), 1, 2);
  EXPECT_EQ(calls, 0);
  gb_set_platform_callbacks(ctx.get(), &callbacks);
  // Unequal values, one of them negative, expose swapped channels or a lost sign.
  gb_audio_callback(ctx.get(), -5, 7);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last_left, -5);
  EXPECT_EQ(last_right, 7);
  gb_audio_callback(nullptr, 0, 0);
}

}  // namespace

namespace {

int g_battery_saves;
bool count_battery_save(GBContext*, const char*, const uint8_t*, size_t) {
  g_battery_saves++;
  return true;
}

// The final save at destruction, unless a refused record blocks it.
TEST(Context, DestructionSavesBatteryRamUnlessBlocked) {
  struct {
    const char* name;
    uint8_t ram_code;
    bool rejected;
    int saves;
  } cases[] = {{"battery RAM", 2, false, 1}, {"rejected load", 2, true, 0}, {"no RAM", 0, false, 0}};
  GBPlatformCallbacks callbacks{};
  callbacks.save_battery_ram = count_battery_save;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    g_battery_saves = 0;
    ContextPtr ctx = make_context(0, make_rom(0x8000, 0x03, t.ram_code));
    gb_set_platform_callbacks(ctx.get(), &callbacks);
    // Set by hand to stand for a load whose record was refused; saving then could overwrite the
    // record the host still holds.
    ctx->persistence_rejected = t.rejected;
    // Destroys the context now, inside the loop, because the save to be counted happens during its
    // destruction.
    ctx.reset();
    EXPECT_EQ(g_battery_saves, t.saves);
  }
}

}  // namespace
