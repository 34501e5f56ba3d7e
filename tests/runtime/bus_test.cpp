// Memory bus: mapper bank resolution and registers, external RAM and clock
// registers, LCD access windows, OAM DMA bus conflicts, I/O registers.
#include <gtest/gtest.h>

#include <utility>

#include "ppu/ppu.h"
#include "runtime/gbrt_commit.h"
#include "runtime_fixtures.h"

namespace {

using Writes = std::vector<std::pair<uint16_t, uint8_t>>;

// The writes are played in order, then both windows are checked. For a multicart the image is
// built from the size alone, and `type` just steers the check of rom_bank at the end.
struct BankCase {
  const char* name;
  size_t size;
  uint8_t type;
  bool multicart;
  Writes writes;
  unsigned bank_0000;
  unsigned bank_4000;
};

TEST(Bus, BankResolution) {
  // MBC1 joins a five-bit low register, where 0 counts as 1, with two upper bits: low 0x20 keeps
  // 0, becomes 1, and upper 1 gives 0x20 + 1 = 0x21. A multicart shifts the upper bits by four and
  // keeps four low bits, but the zero test still sees five: low 0x10 is not bumped, so upper 1
  // gives 0x10, while low 0 with upper 2 gives 0x21. Banks past the image wrap: 0x45 on 64 banks
  // is 5.
  const BankCase cases[] = {
      {"MBC1 low bits 0 with upper 1", 0x200000, 0x01, false, {{0x2000, 0x20}, {0x4000, 0x01}}, 0, 0x21},
      {"MBC1 mode 1 maps the upper bits at 0000", 0x200000, 0x01, false, {{0x6000, 1}, {0x4000, 1}, {0x2000, 3}}, 0x20,
       0x23},
      {"MBC1 bank 0 reads as 1", 0x80000, 0x02, false, {{0x2000, 0}}, 0, 1},
      {"MBC1 32 KiB wraps bank 5", 0x8000, 0x01, false, {{0x2000, 5}}, 0, 1},
      {"MBC1 multicart 0x10 is sub-bank 0", 0x100000, 0x01, true, {{0x2000, 0x10}, {0x4000, 1}}, 0, 0x10},
      {"MBC1 multicart mode 1", 0x100000, 0x01, true, {{0x2000, 0x10}, {0x4000, 1}, {0x6000, 1}}, 0x10, 0x10},
      {"MBC1 multicart low 0 reads 1", 0x100000, 0x01, true, {{0x2000, 0x00}, {0x4000, 2}}, 0, 0x21},
      {"MBC2 bank from address bit 8", 0x40000, 0x05, false, {{0x2100, 0x03}}, 0, 3},
      {"MBC2 bit 8 clear is RAM enable", 0x40000, 0x05, false, {{0x2100, 0x03}, {0x2000, 0x05}}, 0, 3},
      {"MBC2 bank 0 reads 1", 0x40000, 0x06, false, {{0x0100, 0x00}}, 0, 1},
      {"MBC2 ignores 4000-7FFF", 0x40000, 0x05, false, {{0x2100, 0x02}, {0x4100, 0x05}}, 0, 2},
      {"MBC3 seven bits", 0x200000, 0x13, false, {{0x2000, 0xFF}}, 0, 0x7F},
      {"MBC3 bank 0 reads 1", 0x200000, 0x11, false, {{0x2000, 0x00}}, 0, 1},
      {"MBC5 bank 0 allowed", 0x100000, 0x19, false, {{0x2000, 0x00}}, 0, 0},
      {"MBC5 ninth bit", 0x800000, 0x1B, false, {{0x2000, 0x05}, {0x3000, 0x01}}, 0, 0x105},
      {"MBC5 wraps modulo the size", 0x100000, 0x1A, false, {{0x2000, 0x45}}, 0, 0x05},
      {"no mapper", 0x10000, 0x00, false, {{0x2000, 0x03}}, 0, 1},
      {"generic register", 0x40000, 0x20, false, {{0x2000, 0x03}}, 0, 3},
      {"generic register 0 reads 1", 0x40000, 0x20, false, {{0x2000, 0x00}}, 0, 1},
  };
  for (const BankCase& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<uint8_t> rom = t.multicart ? make_multicart_rom(t.size) : make_rom(t.size, t.type);
    ContextPtr ctx = make_context(0, rom);
    // The wiring is picked when the image is loaded, and the expected banks depend on it: low 0x10
    // with upper 1 is bank 0x10 on a multicart but would be 0x30 on a plain MBC1.
    ASSERT_EQ(ctx->mbc1_multicart, t.multicart);
    for (auto [address, value] : t.writes) gb_write8(ctx.get(), address, value);
    EXPECT_EQ(gb_resolve_rom_bank(ctx.get(), 0x0000), t.bank_0000);
    // The resolver is asked at the last address of the upper window and bank_at at its first, so
    // the whole window must agree on one bank.
    EXPECT_EQ(gb_resolve_rom_bank(ctx.get(), 0x7FFF), t.bank_4000);
    EXPECT_EQ(bank_at(ctx.get(), 0x0000), t.bank_0000);
    EXPECT_EQ(bank_at(ctx.get(), 0x4000), t.bank_4000);
    // With a mapper, rom_bank must already hold the bank after the zero rule and the wrap, not the
    // raw register value. The cartridge without a mapper and the generic one are left out.
    if (t.type >= 0x01 && t.type <= 0x1E) {
      EXPECT_EQ(ctx->rom_bank, t.bank_4000);
    }
  }
}

TEST(Bus, BankResolutionWithoutAUsableImage) {
  ContextPtr ctx = make_context(0);
  EXPECT_EQ(gb_resolve_rom_bank(nullptr, 0x4000), 0);
  EXPECT_EQ(gb_resolve_rom_bank(ctx.get(), 0x4000), 0);
  EXPECT_EQ(gb_read8(ctx.get(), 0x4000), 0xFF);
  // 8 KiB is half a bank, so there is no whole bank to wrap onto and the resolver must answer 0.
  // Reads within the image still work, up to its last byte at 1FFF.
  std::vector<uint8_t> rom = make_rom(0x2000, 0x01);
  gb_context_load_rom(ctx.get(), rom.data(), rom.size());
  EXPECT_EQ(gb_resolve_rom_bank(ctx.get(), 0x4000), 0);
  EXPECT_EQ(gbrt_read8_impl(ctx.get(), 0x1FFF, false), 0);
  EXPECT_EQ(gbrt_read8_impl(ctx.get(), 0x2000, false), -1);  // beyond the image
  EXPECT_EQ(gb_resolve_rom_bank(ctx.get(), 0x8000), 0);
}

struct RamCase {
  const char* name;
  uint8_t type;
  uint8_t ram_code;
  Writes setup;
  uint16_t address;
  uint8_t value;
  // An int, since -1 means that nothing answered the read, which a stored 0xFF could not be told
  // from.
  int expected;  // read back at `address` after writing `value`
};

TEST(Bus, ExternalRam) {
  // MBC2 RAM holds 512 half-bytes, and the upper nibble reads as ones: 0x05 comes back as 0xF5 and
  // 0x0C as 0xFC. The enable register looks at the low nibble alone, so 0x1A opens the RAM just as
  // 0x0A does.
  const RamCase cases[] = {
      {"MBC2 keeps the low nibble", 0x06, 0, {{0x0000, 0x0A}}, 0xA000, 0x05, 0xF5},
      {"MBC2 upper nibble of the write is lost", 0x06, 0, {{0x0000, 0x0A}}, 0xA1FF, 0xF5, 0xF5},
      {"MBC2 mirrors every 512 bytes", 0x06, 0, {{0x0000, 0x0A}}, 0xA203, 0x0C, 0xFC},
      {"disabled RAM reads FF", 0x03, 3, {}, 0xA000, 0x12, -1},
      {"enable needs 0x0A in the low nibble", 0x03, 3, {{0x0000, 0x1A}}, 0xA000, 0x12, 0x12},
      {"MBC1 RAM bank 0 in mode 0", 0x03, 3, {{0x0000, 0x0A}, {0x4000, 2}}, 0xA010, 0x34, 0x34},
      {"MBC5 bank 3", 0x1B, 3, {{0x0000, 0x0A}, {0x4000, 3}}, 0xBFFF, 0x77, 0x77},
      {"no RAM", 0x19, 0, {{0x0000, 0x0A}}, 0xA000, 0x12, -1},
  };
  for (const RamCase& t : cases) {
    SCOPED_TRACE(t.name);
    ContextPtr ctx = make_context(0, make_rom(0x8000, t.type, t.ram_code));
    for (auto [address, value] : t.setup) gb_write8(ctx.get(), address, value);
    // The write passes the same enable gate as the read.
    gb_write8(ctx.get(), t.address, t.value);
    EXPECT_EQ(gbrt_read8_impl(ctx.get(), t.address, true), t.expected);
  }
}

// A RAM chip has only the address lines its size needs: bank numbers past
// the fitted RAM wrap onto it, in either MBC1 banking mode and on MBC3 and
// MBC5 alike; 32 KiB keeps its four banks apart.
TEST(Bus, ExternalRamBanksWrapToTheFittedRam) {
  struct Case {
    const char* name;
    uint8_t type, ram_code;
    Writes select;      // after a write of 0x5A at A123 with bank 0 selected
    // 0x5A means the selection landed on bank 0 again, 0x00 that it reached another bank, still
    // blank. With 32 KiB there are four banks, so bank 4 wraps to 0 and bank 5 to 1; with 8 KiB
    // any number is bank 0. MBC1 in mode 0 stays on bank 0 whatever the size.
    int expected;       // read at A123
  } cases[] = {
      {"MBC1 8 KiB, mode 1, bank 1", 0x03, 2, {{0x6000, 1}, {0x4000, 1}}, 0x5A},
      {"MBC1 8 KiB, mode 1, bank 3", 0x03, 2, {{0x6000, 1}, {0x4000, 3}}, 0x5A},
      {"MBC1 8 KiB, mode 0, bank 2", 0x03, 2, {{0x4000, 2}}, 0x5A},
      {"MBC1 32 KiB, mode 1, bank 1", 0x03, 3, {{0x6000, 1}, {0x4000, 1}}, 0x00},
      {"MBC1 32 KiB, mode 0, bank 1", 0x03, 3, {{0x4000, 1}}, 0x5A},
      {"MBC3 8 KiB, bank 3", 0x13, 2, {{0x4000, 3}}, 0x5A},
      {"MBC3 32 KiB, bank 2", 0x13, 3, {{0x4000, 2}}, 0x00},
      {"MBC5 8 KiB, bank 15", 0x1B, 2, {{0x4000, 0x0F}}, 0x5A},
      {"MBC5 32 KiB, bank 4", 0x1B, 3, {{0x4000, 4}}, 0x5A},
      {"MBC5 32 KiB, bank 5", 0x1B, 3, {{0x4000, 5}}, 0x00},
      {"MBC5 128 KiB, bank 9", 0x1B, 4, {{0x4000, 9}}, 0x00},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    ContextPtr ctx = make_context(0, make_rom(0x8000, t.type, t.ram_code));
    gb_write8(ctx.get(), 0x0000, 0x0A);
    // The marker goes in before any selection, while the mapper is still on bank 0.
    gb_write8(ctx.get(), 0xA123, 0x5A);
    for (auto [address, value] : t.select) gb_write8(ctx.get(), address, value);
    EXPECT_EQ(gbrt_read8_impl(ctx.get(), 0xA123, true), t.expected);
    // OAM DMA reads cartridge RAM through the same wiring.
    EXPECT_EQ(gb_direct_read_dma_source(ctx.get(), 0xA123), t.expected);
  }
}

TEST(Bus, Mbc1RamBanksFollowTheMode) {
  ContextPtr ctx = make_context(0, make_rom(0x80000, 0x03, 3));
  GBContext* c = ctx.get();
  gb_write8(c, 0x0000, 0x0A);
  // The register keeps the 2 although mode 0 holds the RAM at bank 0. The switch to mode 1 below
  // brings it into force without a new write to 4000, so both registers must update ram_bank.
  gb_write8(c, 0x4000, 2);
  EXPECT_EQ(c->ram_bank, 0);  // mode 0
  gb_write8(c, 0x6000, 1);
  EXPECT_EQ(c->ram_bank, 2);
  gb_write8(c, 0xA000, 0x99);
  // Bank 2 starts at 0x4000 in the RAM array, at 8 KiB a bank.
  EXPECT_EQ(c->eram[2 * 0x2000], 0x99);
  gb_write8(c, 0x4000, 1);
  EXPECT_EQ(c->ram_bank, 1);
  gb_write8(c, 0x6000, 0);
  EXPECT_EQ(c->ram_bank, 0);
}

// MBC3 clock registers: latch sequences and register writes.
TEST(Bus, Mbc3ClockLatch) {
  // The cases fit a latch with two states. 00 arms it when idle; when armed, 01 latches, and any
  // other value, a second 00 included, puts it back to idle. So 00 00 01 fails, while in 00 00 00
  // 01 the third 00 arms it again.
  struct {
    const char* name;
    std::vector<uint8_t> latch_writes;
    bool latched;
  } cases[] = {
      {"00 01 latches", {0x00, 0x01}, true},
      {"00 00 01 does not", {0x00, 0x00, 0x01}, false},
      {"01 alone does not", {0x01}, false},
      {"00 02 01 does not", {0x00, 0x02, 0x01}, false},
      {"00 00 00 01 latches", {0x00, 0x00, 0x00, 0x01}, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ContextPtr ctx = make_context(0, make_rom(0x8000, 0x10, 3));
    GBContext* c = ctx.get();
    gb_write8(c, 0x0000, 0x0A);
    // These are the running registers. Reads through A000 return the latched copy instead, which
    // is still 0 where no latch took place.
    c->rtc.s = 12;
    c->rtc.m = 34;
    c->rtc.h = 5;
    c->rtc.dl = 0x67;
    c->rtc.dh = 0x01;
    for (uint8_t v : t.latch_writes) gb_write8(c, 0x6000, v);
    const uint8_t expected[5] = {12, 34, 5, 0x67, 0x01};
    // Selecting 08 to 0C at 4000 puts seconds, minutes, hours, the day's low byte and the day's
    // high byte with its flags at A000, in the order of the array above. The RAM enable written
    // earlier opens the clock registers too.
    for (uint8_t reg = 0x08; reg <= 0x0C; reg++) {
      gb_write8(c, 0x4000, reg);
      EXPECT_EQ(gb_read8(c, 0xA000), t.latched ? expected[reg - 8] : 0) << static_cast<int>(reg);
    }
  }
}

TEST(Bus, Mbc3ClockRegisterWrites) {
  struct {
    uint8_t reg;
    uint8_t value;
    uint8_t stored;
  } cases[] = {{0x08, 0x3F, 3}, {0x08, 59, 59}, {0x09, 60, 0}, {0x0A, 0x19, 1}, {0x0B, 0xFF, 0xFF}, {0x0C, 0xC1, 0xC1}};
  for (const auto& t : cases) {
    SCOPED_TRACE(static_cast<int>(t.reg));
    ContextPtr ctx = make_context(0, make_rom(0x8000, 0x10, 3));
    GBContext* c = ctx.get();
    gb_write8(c, 0x0000, 0x0A);
    gb_write8(c, 0x4000, t.reg);
    EXPECT_EQ(c->rtc_mode, 1);
    gb_write8(c, 0xA000, t.value);
    // A write changes the running register, so the 00 01 latch is needed before the read can show
    // it.
    gb_write8(c, 0x6000, 0);
    gb_write8(c, 0x6000, 1);
    EXPECT_EQ(gb_read8(c, 0xA000), t.stored);
  }
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0x10, 3));
  GBContext* c = ctx.get();
  gb_write8(c, 0x0000, 0x0A);
  gb_write8(c, 0x4000, 0x0C);
  gb_write8(c, 0xA000, 0x40);
  EXPECT_EQ(c->rtc.active, 0);  // halt bit
  gb_write8(c, 0xA000, 0x00);
  EXPECT_EQ(c->rtc.active, 1);
  gb_write8(c, 0x4000, 0x0D);  // neither a RAM bank nor a clock register
  EXPECT_EQ(c->rtc_reg, 0x0C);
  // Choosing a RAM bank leaves the clock mode, so A000 is RAM again.
  gb_write8(c, 0x4000, 0x02);
  EXPECT_EQ(c->rtc_mode, 0);
  EXPECT_EQ(c->ram_bank, 2);
}

TEST(Bus, WorkRamBanksAndEcho) {
  ContextPtr ctx = make_context(1, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  gb_write8(c, 0xC123, 0x11);
  EXPECT_EQ(gb_read8(c, 0xE123), 0x11);
  gb_write8(c, 0xFF70, 0x03);
  EXPECT_EQ(c->wram_bank, 3);
  // Three bits hold the bank and the other five read 1: 0x03 | 0xF8 = 0xFB.
  EXPECT_EQ(gb_read8(c, 0xFF70), 0xFB);
  gb_write8(c, 0xD000, 0x33);
  EXPECT_EQ(c->wram[3 * 0x1000], 0x33);
  // The echo follows the selected bank: F000 mirrors D000, now bank 3, at 0x3000 in the array.
  EXPECT_EQ(gb_read8(c, 0xF000), 0x33);
  gb_write8(c, 0xFDFF, 0x44);  // echo of DDFF
  EXPECT_EQ(c->wram[3 * 0x1000 + 0xDFF], 0x44);
  // Bank 0 cannot be mapped at D000; writing 0 selects bank 1.
  gb_write8(c, 0xFF70, 0x00);
  EXPECT_EQ(c->wram_bank, 1);
}

TEST(Bus, VramAndOamAccessWindows) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  PPUState* ppu = c->ppu;
  ASSERT_NE(ppu, nullptr);
  c->vram[0x10] = 0xAB;
  c->oam[0x10] = 0xCD;
  // `mode` is where the controller stands and `stat_mode` what STAT shows; the two can differ for
  // a few dots. Reads go by the first: with {3, 2} VRAM is already locked, and with {2, 0} OAM is
  // locked although STAT still shows 0.
  struct {
    uint32_t mode;
    uint8_t stat_mode;
    int vram, oam;
  } reads[] = {
      {0, 0, 0xAB, 0xCD}, {1, 1, 0xAB, 0xCD}, {2, 2, 0xAB, -1}, {3, 3, -1, -1}, {3, 2, -1, -1}, {2, 0, 0xAB, -1},
  };
  for (const auto& t : reads) {
    SCOPED_TRACE(t.mode * 10 + t.stat_mode);
    ppu->mode = t.mode;
    ppu->stat_mode = t.stat_mode;
    EXPECT_EQ(gbrt_read8_impl(c, 0x8010, false), t.vram);
    EXPECT_EQ(gbrt_read8_impl(c, 0xFE10, false), t.oam);
  }
  // The loop ends in OAM scan, which locks OAM anyway. In VBlank the -1 can come just from FEA0
  // lying past the sprite table.
  ppu->mode = 1;
  ppu->stat_mode = 1;
  EXPECT_EQ(gbrt_read8_impl(c, 0xFEA0, false), -1);

  // VRAM writes follow the STAT copy in the I/O array.
  c->io[0x41] = 0x83;
  // The controller was left in mode 1 above, yet this write is dropped, because the low bits of
  // the STAT byte say 3.
  gb_write8(c, 0x8010, 0x01);
  EXPECT_EQ(c->vram[0x10], 0xAB);
  c->io[0x41] = 0x80;
  gb_write8(c, 0x8010, 0x01);
  EXPECT_EQ(c->vram[0x10], 0x01);

  // OAM writes: blocked in the transfer, and in OAM scan once STAT shows it.
  struct {
    uint32_t mode;
    uint8_t stat_mode;
    bool written;
  } writes[] = {{3, 3, false}, {2, 2, false}, {2, 0, true}, {0, 3, false}, {0, 0, true}, {1, 1, true}};
  // Unlike the reads, a write at {2, 0} still gets through, and one at {0, 3} is lost because STAT
  // still shows the transfer.
  for (const auto& t : writes) {
    SCOPED_TRACE(t.mode * 10 + t.stat_mode);
    ppu->mode = t.mode;
    ppu->stat_mode = t.stat_mode;
    // Cleared for each case, so that a 0x5A written by an earlier one cannot pass for this one's.
    c->oam[0x20] = 0;
    gbrt_write8_impl(c, 0xFE20, 0x5A, false);
    EXPECT_EQ(c->oam[0x20], t.written ? 0x5A : 0);
  }
}

TEST(Bus, VramBankOnColourOnly) {
  ContextPtr cgb = make_context(1, make_rom(0x8000, 0));
  gb_write8(cgb.get(), 0xFF4F, 0x01);
  EXPECT_EQ(cgb->vram_bank, 1);
  EXPECT_EQ(gb_read8(cgb.get(), 0xFF4F), 0xFF);
  // Bank 1 of VRAM lies 0x2000 into the array.
  gb_write8(cgb.get(), 0x8000, 0x42);
  EXPECT_EQ(cgb->vram[0x2000], 0x42);
  // The third argument makes the colour model run an original cartridge: FF4F then ignores the
  // write and does not answer reads.
  ContextPtr compat = make_context(1, make_rom(0x8000, 0), true);
  gb_write8(compat.get(), 0xFF4F, 0x01);
  EXPECT_EQ(compat->vram_bank, 0);
  EXPECT_EQ(gbrt_read8_impl(compat.get(), 0xFF4F, false), -1);
}

// OAM DMA bus conflicts: a transfer from C100 (the external bus) on the DMG
// and from 4000 (cartridge bus) on the colour model. Times count from the
// FF46 write, which falls 1 cycle before the end of its machine cycle: the
// next machine cycle's access (at +4) still has the bus, the one after it
// (+8) meets byte 0, and the bus is free again 161 machine cycles after the
// write (+648), the last byte being moved at +644.
TEST(Bus, DmgOamDmaConflicts) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  // The source bytes count up from 0x40, so a conflicting read tells which byte is on the bus. At
  // +t that is byte (t - 8) / 4: 0x43 at +20 for byte 3, and 0xDF at +644 for byte 159.
  for (int i = 0; i < 160; i++) c->wram[0x100 + i] = static_cast<uint8_t>(0x40 + i);
  c->vram[0] = 0x77;
  c->hram[0] = 0x66;
  c->wram[0] = 0x55;
  c->oam[0x10] = 0x33;
  gb_write8(c, 0xFF40, 0x00);  // LCD off: only the transfer locks OAM
  gb_write8(c, 0xFF46, 0xC1);
  struct {
    uint32_t at;
    uint16_t address;
    int expected;
  } reads[] = {
      {4, 0xC000, 0x55},   {4, 0xFE10, 0x33},    // the set-up machine cycle
      {8, 0xC000, 0x40},                          // byte 0 being moved
      {20, 0xC000, 0x43}, {20, 0x0150, 0x43},   // ROM shares the external bus
      {20, 0x8000, 0x77},                         // the video bus is free
      {20, 0xFF80, 0x66},  {20, 0xFF46, 0xC1},  {20, 0xFF0F, 0xE1}, {20, 0xFFFF, 0x00},
      {20, 0xFE00, -1},    {20, 0xFEA0, -1},
      {644, 0xC000, 0xDF}, {644, 0xFE10, -1},   // the last byte
      {648, 0xC000, 0x55}, {648, 0xFE10, 0x50},
  };
  // Entries must stay in order of time, because the tick below is an unsigned difference that
  // would wrap if `at` went down. Entries with the same time tick by 0.
  uint32_t now = 0;
  for (const auto& r : reads) {
    SCOPED_TRACE(testing::Message() << "+" << r.at << " " << std::hex << r.address);
    gb_tick(c, r.at - now);
    now = r.at;
    // This runs again for each entry at +20, which does no harm as the same values are written.
    if (r.at == 20) {
      gb_write8(c, 0xC000, 0x99);  // lost on the busy bus
      gb_write8(c, 0x8001, 0x99);
      gb_write8(c, 0xFF81, 0x98);
      gb_write8(c, 0xFE11, 0x98);  // lost: OAM is the transfer's
      EXPECT_EQ(c->wram[0], 0x55);
      EXPECT_EQ(c->vram[1], 0x99);
      EXPECT_EQ(c->hram[1], 0x98);
      // This is byte 17 of the transfer, due at +76, so 0 shows that the processor's 0x98 was lost
      // and not overwritten later.
      EXPECT_EQ(c->oam[0x11], 0x00);
    }
    EXPECT_EQ(gbrt_read8_impl(c, r.address, false), r.expected);
  }
  EXPECT_EQ(c->dma.active, 0);
}

TEST(Bus, DmgOamDmaFromVideoRamBlocksTheVideoBus) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  c->vram[0] = 0x11;
  c->vram[0x1000] = 0x33;
  c->wram[0] = 0x22;
  gb_write8(c, 0xFF46, 0x80);
  // At +8 byte 0 is moving, so 9000 returns the 0x11 from 8000 and not its own 0x33. Work RAM is
  // on the other bus and reads normally.
  gb_tick(c, 8);
  EXPECT_EQ(gbrt_read8_impl(c, 0x9000, false), 0x11);  // the byte being moved
  EXPECT_EQ(gbrt_read8_impl(c, 0xC000, false), 0x22);
}

TEST(Bus, CgbOamDmaConflicts) {
  ContextPtr ctx = make_context(1, make_rom(0x8000, 0x01));
  GBContext* c = ctx.get();
  c->wram[0] = 0x55;
  c->oam[0x50] = 0x12;
  gb_write8(c, 0xFF46, 0x40);
  gb_tick(c, 4);
  EXPECT_EQ(gbrt_read8_impl(c, 0x1000, false), 0x00);  // the set-up machine cycle
  EXPECT_EQ(gbrt_read8_impl(c, 0xFE50, false), 0x12);
  gb_tick(c, 4);
  ASSERT_EQ(c->dma.active, 1);
  EXPECT_EQ(gbrt_read8_impl(c, 0xC000, false), 0x55);
  // On the colour model a read from the busy bus gets no answer, where the DMG case above sees the
  // byte being moved.
  EXPECT_EQ(gbrt_read8_impl(c, 0x1000, false), -1);
  EXPECT_EQ(gbrt_read8_impl(c, 0xA000, false), -1);  // cartridge RAM shares the bus
  EXPECT_EQ(gbrt_read8_impl(c, 0xFE50, false), -1);  // OAM is the transfer's on every model
  gb_write8(c, 0xFE51, 0x77);
  EXPECT_EQ(c->oam[0x51], 0x00);
  EXPECT_EQ(gbrt_read8_impl(c, 0xFF0F, false), 0xE1);
  gb_write8(c, 0x2000, 0x03);  // mapper write dropped
  // The register still holds its starting 1: the mapper sits on the busy cartridge bus and missed
  // the 3. Work RAM has its own bus here, so the write below arrives.
  EXPECT_EQ(c->rom_bank_lower, 1);
  gb_write8(c, 0xC001, 0x66);
  EXPECT_EQ(c->wram[1], 0x66);
}

// Every source page from C0 up is on the colour model's work-RAM bus.
TEST(Bus, CgbOamDmaFromHighPagesBlocksWorkRam) {
  for (uint8_t page : {0xC0, 0xDF, 0xE0, 0xFE, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(page));
    ContextPtr ctx = make_context(1, make_rom(0x8000, 0x01));
    GBContext* c = ctx.get();
    c->wram[0] = 0x55;
    c->vram[0] = 0x66;
    gb_write8(c, 0xFF46, page);
    // Byte 0 is met at +8, and 8 cycles more put the reads well inside the transfer, at byte 2.
    gb_tick(c, 8 + 8);
    EXPECT_EQ(gbrt_read8_impl(c, 0xC000, false), -1);
    EXPECT_EQ(gbrt_read8_impl(c, 0xE000, false), -1);
    EXPECT_EQ(gbrt_read8_impl(c, 0x8000, false), 0x66);
    EXPECT_EQ(gbrt_read8_impl(c, 0x0000, false), 0x00);
  }
}

TEST(Bus, JoypadRegister) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  // The button states are globals that outlive this test, so they are put back at the end. The
  // checks are EXPECTs, which do not return early and skip that.
  uint8_t saved_dpad = g_joypad_dpad, saved_buttons = g_joypad_buttons;
  g_joypad_dpad = 0xFE;     // right
  g_joypad_buttons = 0xF7;  // start
  struct {
    uint8_t select;
    uint8_t expected;
  } cases[] = {{0x30, 0xFF}, {0x20, 0xEE}, {0x10, 0xD7}, {0x00, 0xC6}};
  for (const auto& t : cases) {
    gb_write8(c, 0xFF00, t.select);
    EXPECT_EQ(gb_read8(c, 0xFF00), t.expected) << static_cast<int>(t.select);
  }
  uint8_t override_bytes[2] = {0xFB, 0xFF};  // up
  c->joypad_override = override_bytes;
  gb_write8(c, 0xFF00, 0x20);
  // The override wins over the global, which still holds right: its low nibble 0x0B gives 0xC0 |
  // 0x20 | 0x0B = 0xEB.
  EXPECT_EQ(gb_read8(c, 0xFF00), 0xEB);
  // The context is destroyed after the local array it points to, so the pointer is cleared while
  // the array still exists.
  c->joypad_override = nullptr;
  g_joypad_dpad = saved_dpad;
  g_joypad_buttons = saved_buttons;
}

// Unused bits read 1, unmapped and write-only registers read -1, and the
// colour model's registers read there as on the original model when it runs
// an original cartridge.
TEST(Bus, ModelSpecificRegisters) {
  struct {
    uint16_t address;
    uint8_t write;
    int dmg, cgb, compat;
  } cases[] = {
      {0xFF4D, 0x01, -1, 0x7F, -1},   {0xFF56, 0x01, -1, 0x3F, -1}, {0xFF56, 0xC0, -1, 0xFC, -1},
      {0xFF6C, 0x01, -1, 0xFF, -1},   {0xFF72, 0x5A, -1, 0x5A, 0x5A}, {0xFF74, 0x5A, -1, 0x5A, -1},
      {0xFF75, 0xFF, -1, 0xFF, 0xFF}, {0xFF75, 0x00, -1, 0x8F, 0x8F}, {0xFF76, 0x12, -1, 0x00, 0x00},
      {0xFF51, 0x12, -1, -1, -1},     {0xFF53, 0xFF, -1, -1, -1},   {0xFF70, 0x00, -1, 0xF8, -1},
      {0xFF70, 0x03, -1, 0xFB, -1},   {0xFF68, 0x3F, -1, 0x7F, -1}, {0xFF4F, 0x00, -1, 0xFE, -1},
      {0xFF0F, 0x3F, 0xFF, 0xFF, 0xFF}, {0xFF07, 0x05, 0xFD, 0xFD, 0xFD}, {0xFF02, 0x02, 0x7E, 0x7E, 0x7E},
      {0xFF03, 0x12, -1, -1, -1},     {0xFF4C, 0x12, -1, -1, -1},   {0xFF50, 0x01, -1, -1, -1},
      {0xFF7F, 0x12, -1, -1, -1},     {0xFF00, 0x30, 0xFF, 0xFF, 0xFF},
  };
  // One context per model serves the whole table, so a value written by one entry stays in force
  // for those after it.
  ContextPtr dmg = make_context(0, make_rom(0x8000, 0));
  ContextPtr cgb = make_context(1, make_rom(0x8000, 0));
  ContextPtr compat = make_context(1, make_rom(0x8000, 0), true);
  for (const auto& t : cases) {
    SCOPED_TRACE(t.address);
    gb_write8(dmg.get(), t.address, t.write);
    gb_write8(cgb.get(), t.address, t.write);
    gb_write8(compat.get(), t.address, t.write);
    EXPECT_EQ(gbrt_read8_impl(dmg.get(), t.address, false), t.dmg);
    EXPECT_EQ(gbrt_read8_impl(cgb.get(), t.address, false), t.cgb);
    EXPECT_EQ(gbrt_read8_impl(compat.get(), t.address, false), t.compat);
  }
}

TEST(Bus, SixteenBitAccessIsLittleEndian) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  gb_write16(ctx.get(), 0xC010, 0xBEEF);
  EXPECT_EQ(ctx->wram[0x10], 0xEF);
  EXPECT_EQ(ctx->wram[0x11], 0xBE);
  EXPECT_EQ(gb_read16(ctx.get(), 0xC010), 0xBEEF);
  gb_write16(ctx.get(), 0xFFFF, 0x1234);  // IE, then wraps to 0000
  // The low byte 0x34 goes to FFFF first; the high byte 0x12 falls on 0000, in ROM, and must not
  // disturb IE.
  EXPECT_EQ(ctx->io[GB_IO_IE], 0x34);
}

TEST(Bus, DirectSourceReadHasNoSideEffects) {
  ContextPtr ctx = make_context(0, make_rom(0x10000, 0x03, 2));
  GBContext* c = ctx.get();
  c->eram[5] = 0x31;
  c->wram[0x1234] = 0x32;
  EXPECT_EQ(gb_direct_read_dma_source(c, 0xA005), -1);  // RAM disabled
  // The flag is set directly, so the two reads of A005 differ in nothing but the enable.
  c->ram_enabled = 1;
  EXPECT_EQ(gb_direct_read_dma_source(c, 0xA005), 0x31);
  EXPECT_EQ(gb_direct_read_dma_source(c, 0xD234), 0x32);
  // F234 is the echo of D234, so both find the byte at 0x1234 in the array, in work RAM bank 1.
  EXPECT_EQ(gb_direct_read_dma_source(c, 0xF234), 0x32);
  EXPECT_EQ(gb_direct_read_dma_source(c, 0x4000), 1);
  EXPECT_EQ(gb_direct_read_dma_source(c, 0xFE00), -1);
  // In this mode a processor read of VRAM gets -1, as VramAndOamAccessWindows checks. The direct
  // read must return the byte all the same.
  c->ppu->mode = 3;  // no blocking
  c->ppu->stat_mode = 3;
  c->vram[0x10] = 0x33;
  EXPECT_EQ(gb_direct_read_dma_source(c, 0x8010), 0x33);
}

}  // namespace
