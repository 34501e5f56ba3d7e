// Memory bus and cartridge mappers: the handheld's memory map, the I/O
// registers the bus owns, OAM DMA bus conflicts and the LCD access windows.
#include "audio/audio.h"
#include "ppu/ppu.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt_commit.h"
#include "runtime/gbrt_internal.h"

// Serves the CPU's reads and writes over the 16-bit address space, choosing among ROM, video RAM,
// cartridge RAM, work RAM, OAM, I/O registers and high RAM. gbrt_read8_impl and gbrt_write8_impl
// first settle whether an OAM DMA holds the bus, then take a short path for common addresses or
// fall through to bus_read and bus_write. The int-returning readers use -1 for a read that gets no
// data, which becomes 0xFF when cut to a byte. Accesses that depend on the LCD or sound state
// catch that hardware up first, because it runs behind the CPU's cycle count.
uint8_t g_joypad_dpad = 0xFF;
// Both bytes start with every bit set, meaning nothing pressed: selected_joypad ANDs them in, so a
// pressed key is a 0 bit.
uint8_t g_joypad_buttons = 0xFF;

// ---------------------------------------------------------------------------
// Bank resolution

static inline uint16_t resolve_bank(const GBContext* ctx, uint16_t address) {
  // 0000-3FFF is bank 0 except in the first mapper's mode 1.
  if (address < 0x4000 && (ctx->mbc_mode == 0 || gbrt_mapper_family(ctx->mbc_type) != GB_MAPPER_MBC1)) return 0;
  // Banks are 16 KiB. A ROM shorter than one bank resolves to bank 0, which also keeps the modulo
  // at the end from dividing by zero.
  uint32_t n = static_cast<uint32_t>(ctx->rom_size >> 14);
  if (ctx->rom_size < 0x4000 || n == 0) return 0;
  uint32_t bank;
  switch (gbrt_mapper_family(ctx->mbc_type)) {
    case GB_MAPPER_MBC1: {
      // The two upper bits sit above five low bits, or above four on a multicart: upper 2 with low
      // 3 is bank 0x43 normally and 0x23 on a multicart.
      unsigned shift = ctx->mbc1_multicart ? 4 : 5;
      if (address < 0x4000) {
        if (ctx->mbc_mode == 0) return 0;
        // In mode 1 the upper bits reach the lower window too, so upper 1 maps bank 0x20 at 0000.
        bank = static_cast<uint32_t>(ctx->rom_bank_upper) << shift;
      } else {
        uint32_t low = ctx->mbc1_multicart ? (ctx->rom_bank_lower & 0x0F) : (ctx->rom_bank_lower & 0x1F);
        // Only the full five-bit register reads 0 as 1; a multicart's 0x10 is sub-bank 0.
        if ((ctx->rom_bank_lower & 0x1F) == 0) low = 1;
        bank = low | (static_cast<uint32_t>(ctx->rom_bank_upper) << shift);
      }
      break;
    }
    case GB_MAPPER_NONE:
      if (address < 0x4000) return 0;
      bank = 1;
      break;
    case GB_MAPPER_MBC2:
      if (address < 0x4000) return 0;
      bank = ctx->rom_bank_lower & 0x0F;
      if (bank == 0) bank = 1;
      break;
    case GB_MAPPER_MBC3:
      if (address < 0x4000) return 0;
      bank = ctx->rom_bank_lower & 0x7F;
      if (bank == 0) bank = 1;
      break;
    case GB_MAPPER_MBC5:
      if (address < 0x4000) return 0;
      // Nine bits in all, and 0 is not turned into 1: this mapper can show bank 0 in the upper
      // window.
      bank = (static_cast<uint32_t>(ctx->rom_bank_upper & 1) << 8) | ctx->rom_bank_lower;
      break;
    default:
      if (address < 0x4000) return 0;
      bank = ctx->rom_bank;
      break;
  }
  // Bank numbers past the end wrap: bank 0x43 in a ROM of 64 banks reads bank 3.
  if (bank >= n) bank %= n;
  return static_cast<uint16_t>(bank);
}

// The checked form of the lookup. mapper_write calls it with 0x4000 to refresh the cached rom_bank
// after a register change.
uint16_t gb_resolve_rom_bank(GBContext* ctx, uint16_t address) {
  if (!ctx || address >= 0x8000) return 0;
  return resolve_bank(ctx, address);
}

static inline int rom_read(GBContext* ctx, uint16_t address) {
  // In mode 0 the lower window is bank 0, so the address is already the ROM offset and the mapper
  // lookup can be skipped.
  if (address < 0x4000 && ctx->mbc_mode == 0) return gbrt_rom_byte(ctx, address);
  // Bank 5 at address 0x4123 gives 5 * 0x4000 + 0x123 = 0x14123.
  uint64_t offset = static_cast<uint64_t>(resolve_bank(ctx, address)) * 0x4000 + (address & 0x3FFF);
  return gbrt_rom_byte(ctx, offset);
}

// ---------------------------------------------------------------------------
// LCD access windows (without a PPUState the I/O copy of STAT decides)

static inline bool vram_read_blocked(const GBContext* ctx) {
  // The two mode fields can disagree, and a read is refused if either of them says transfer.
  if (ctx->ppu) return ctx->ppu->mode == 3 || ctx->ppu->stat_mode == 3;
  return (ctx->io[0x41] & 3) == 3;
}

static inline bool oam_read_blocked(const GBContext* ctx) {
  if (ctx->ppu) return ctx->ppu->mode == 2 || ctx->ppu->stat_mode == 2 || ctx->ppu->stat_mode == 3;
  return (ctx->io[0x41] & 3) >= 2;
}

static inline bool oam_write_blocked(const GBContext* ctx) {
  // Writes are refused in fewer cases than reads: mode 2 must show in both fields before a write
  // is dropped, while one field is enough to block a read.
  if (ctx->ppu) return ctx->ppu->stat_mode == 3 || (ctx->ppu->stat_mode == 2 && ctx->ppu->mode == 2);
  return (ctx->io[0x41] & 3) >= 2;
}

// ---------------------------------------------------------------------------
// External RAM and clock registers

// The byte of external RAM at A000-BFFF. The chip has only the address lines
// its size needs, so bank numbers (in either MBC1 banking mode) and offsets
// beyond it wrap to what is fitted: 8 KiB shows one bank for every number.
static inline uint64_t eram_offset(const GBContext* ctx, uint16_t address) {
  const uint64_t offset = static_cast<uint64_t>(ctx->ram_bank) * 0x2000 + (address - 0xA000u);
  const uint64_t size = ctx->eram_size;
  if ((size & (size - 1)) == 0) return offset & (size - 1);
  return offset % size;
}

static int eram_read(GBContext* ctx, uint16_t address) {
  if (!ctx->ram_enabled) return -1;
  if (ctx->rtc_mode) {
    switch (ctx->rtc_reg) {
      case 0x08: return ctx->rtc.latched_s;
      case 0x09: return ctx->rtc.latched_m;
      case 0x0A: return ctx->rtc.latched_h;
      case 0x0B: return ctx->rtc.latched_dl;
      case 0x0C: return ctx->rtc.latched_dh;
      default: return -1;
    }
  }
  if (gbrt_mapper_family(ctx->mbc_type) == GB_MAPPER_MBC2) {
    uint32_t offset = address & 0x1FF;
    if (!ctx->eram || offset >= ctx->eram_size) return -1;
    return ctx->eram[offset] | 0xF0;  // only the low nibble exists
  }
  if (!ctx->eram || !ctx->eram_size) return -1;
  return ctx->eram[eram_offset(ctx, address)];
}

static void eram_write(GBContext* ctx, uint16_t address, uint8_t value) {
  if (!ctx->ram_enabled) return;
  if (ctx->rtc_mode) {
    switch (ctx->rtc_reg) {
      case 0x08: ctx->rtc.s = value % 60; break;
      case 0x09: ctx->rtc.m = value % 60; break;
      case 0x0A: ctx->rtc.h = value % 24; break;
      case 0x0B: ctx->rtc.dl = value; break;
      case 0x0C:
        ctx->rtc.dh = value;
        ctx->rtc.active = (value & 0x40) == 0;
        gbrt_quiet_reset(ctx);  // the clock starts or stops
        break;
      default: break;
    }
    return;
  }
  if (gbrt_mapper_family(ctx->mbc_type) == GB_MAPPER_MBC2) {
    uint32_t offset = address & 0x1FF;
    if (ctx->eram && offset < ctx->eram_size) ctx->eram[offset] = value & 0x0F;
    return;
  }
  if (!ctx->eram || !ctx->eram_size) return;
  const uint64_t offset = eram_offset(ctx, address);
  // Transfer starts read the camera there: the LCD controller is caught up first.
  if (offset - 0x900 < 4 && ctx->eram[offset] != value) gb_sync(ctx);
  // So are the sound unit's samples when a channel gate reads the byte.
  if (ctx->apu && gb_audio_get_gate_enabled() && ctx->eram[offset] != value) gbrt_audio_sync(ctx);
  ctx->eram[offset] = value;
}

// ---------------------------------------------------------------------------
// Mapper registers (writes to 0000-7FFF)

static void mapper_write(GBContext* ctx, uint16_t address, uint8_t value) {
  // The address range picks the register, not the exact address. Where a branch changes the ROM
  // bank it also refreshes rom_bank, so that the cached number matches what is mapped at
  // 4000-7FFF. Where RAM can be gated, a low nibble of 0xA opens it and any other value closes it.
  switch (gbrt_mapper_family(ctx->mbc_type)) {
    case GB_MAPPER_MBC1:
      if (address < 0x2000) {
        ctx->ram_enabled = (value & 0x0F) == 0x0A;
      } else if (address < 0x4000) {
        ctx->rom_bank_lower = value & 0x1F;
      } else if (address < 0x6000) {
        ctx->rom_bank_upper = value & 3;
        // In mode 1 the same two bits also select the RAM bank. In mode 0 they wait in
        // rom_bank_upper and the RAM bank is left alone.
        if (ctx->mbc_mode == 1) ctx->ram_bank = value & 3;
      } else {
        ctx->mbc_mode = value & 1;
        // Entering mode 1 applies the upper bits written earlier, so the bank and mode writes can
        // come in either order; going back to mode 0 returns RAM to bank 0.
        ctx->ram_bank = ctx->mbc_mode ? ctx->rom_bank_upper : 0;
      }
      ctx->rom_bank = gb_resolve_rom_bank(ctx, 0x4000);
      break;
    case GB_MAPPER_MBC2:
      if (address >= 0x4000) return;
      // Address bit 8 selects the register: 0x2100 sets the ROM bank, 0x2000 the RAM gate.
      if (address & 0x100) {
        ctx->rom_bank_lower = value & 0x0F;
        ctx->rom_bank = gb_resolve_rom_bank(ctx, 0x4000);
      } else {
        ctx->ram_enabled = (value & 0x0F) == 0x0A;
      }
      break;
    case GB_MAPPER_MBC3:
      if (address < 0x2000) {
        ctx->ram_enabled = (value & 0x0F) == 0x0A;
      } else if (address < 0x4000) {
        ctx->rom_bank_lower = value & 0x7F;
        ctx->rom_bank = gb_resolve_rom_bank(ctx, 0x4000);
      } else if (address < 0x6000) {
        // 0 to 3 select a RAM bank and 08 to 0C a clock register. Other values leave the selection
        // as it was.
        if (value <= 3) {
          ctx->rtc_mode = 0;
          ctx->ram_bank = value;
        } else if (value >= 0x08 && value <= 0x0C) {
          ctx->rtc_mode = 1;
          ctx->rtc_reg = value;
        }
      } else {
        // Latch: a 00 write arms, a following 01 copies the live registers.
        if (value == 0 && ctx->rtc.latch_state == 0) {
          ctx->rtc.latch_state = 1;
        } else {
          // The armed state is saved before it is cleared, so one arming write serves one copy at
          // most, and a 01 that arrives unarmed changes nothing.
          bool armed = ctx->rtc.latch_state == 1;
          ctx->rtc.latch_state = 0;
          if (value == 1 && armed) {
            // All five registers are copied at once, so a program reading them one by one sees a
            // single moment even while the clock runs on.
            ctx->rtc.latched_s = ctx->rtc.s;
            ctx->rtc.latched_m = ctx->rtc.m;
            ctx->rtc.latched_h = ctx->rtc.h;
            ctx->rtc.latched_dl = ctx->rtc.dl;
            ctx->rtc.latched_dh = ctx->rtc.dh;
          }
        }
      }
      break;
    case GB_MAPPER_MBC5:
      if (address < 0x2000) {
        ctx->ram_enabled = (value & 0x0F) == 0x0A;
      } else if (address < 0x3000) {
        // The low eight bits and bit 8 have separate registers: 0x2C here and 1 in the next range
        // select bank 0x12C.
        ctx->rom_bank_lower = value;
        ctx->rom_bank = gb_resolve_rom_bank(ctx, 0x4000);
      } else if (address < 0x4000) {
        ctx->rom_bank_upper = value & 1;
        ctx->rom_bank = gb_resolve_rom_bank(ctx, 0x4000);
      } else if (address < 0x6000) {
        ctx->ram_bank = value & 0x0F;
      }
      break;
    default:
      if (address >= 0x2000 && address < 0x4000) {
        ctx->rom_bank_lower = value & 0x1F;
        // resolve_bank's own default branch reads this value and wraps it to the ROM size.
        ctx->rom_bank = ctx->rom_bank_lower ? ctx->rom_bank_lower : 1;
      }
      break;
  }
}

// ---------------------------------------------------------------------------
// I/O registers

static inline uint8_t selected_joypad(const GBContext* ctx) {
  // An override pair, when present, replaces the global state: entry 0 holds the directions, entry
  // 1 the buttons.
  uint8_t dpad = ctx->joypad_override ? ctx->joypad_override[0] : g_joypad_dpad;
  uint8_t buttons = ctx->joypad_override ? ctx->joypad_override[1] : g_joypad_buttons;
  // Bits 6 and 7 and the four key lines start high. A 0 in bit 4 or 5 selects a group, and with
  // both selected a key line is low if either group pulls it low.
  uint8_t v = ctx->io[0x00] | 0xCF;
  if (!(v & 0x10)) v &= dpad;
  if (!(v & 0x20)) v &= buttons;
  return v;
}

// STAT and LY, which polling loops read, without the register switch.
static inline int lcd_register_value(const PPUState* ppu, uint16_t address) {
  if (address == 0xFF41) return ppu->stat | 0x80;
  if (address == 0xFF44) return ppu->ly;
  return ppu_read_register(ppu, address);
}

// Returns an LCD register without a catch-up while the stored value must still hold. The lag is
// the cycles run since the last catch-up, and lcd_read_room is how far it may grow before a
// register changes. A used-up room is worked out once more, and gb_sync runs only if the lag is
// beyond that too.
__attribute__((noinline)) static int ppu_register_read(GBContext* ctx, uint16_t address) {
  if (ctx->ppu && gbrt_lcd_reads_current(ctx)) {
    // Polling loops read again and again between the controller's changes.
    const uint32_t lag = ctx->cycles - ctx->last_sync_cycles;
    if (lag < ctx->lcd_read_room) return lcd_register_value(ctx->ppu, address);
    // The room counts from the last catch-up, as the lag does: with a room of 80, a lag of 79 is
    // served from the stored registers and a lag of 80 is not.
    ctx->lcd_read_room = ppu_dots_until_register_change(ctx->ppu, ctx);
    if (lag < ctx->lcd_read_room) return lcd_register_value(ctx->ppu, address);
  }
  gb_sync(ctx);
  if (!ctx->ppu) return ctx->io[address & 0x7F];
  return lcd_register_value(ctx->ppu, address);
}

// The LCD controller has only waited since its last catch-up: no transfer,
// no event between then and now, and no HDMA stall to pay; a catch-up would
// only move its dot.
static inline bool lcd_only_waited(GBContext* ctx) {
  const PPUState* ppu = ctx->ppu;
  if (ppu->mode >= 3 || ctx->hdma_stall_cycles || gbrt_exact.synced_lcd_reads) return false;
  const uint32_t lag = ctx->cycles - ctx->last_sync_cycles;
  if (lag < ctx->lcd_wait_room) return true;
  ctx->lcd_wait_room = ppu_cycles_until_next_event(ppu, ctx);
  return lag < ctx->lcd_wait_room;
}

// The catch-up before an LCD register write. While the controller waits (no
// transfer) short of its next event, the catch-up would only move the dot:
// what a write does depends on the mode, LY and the STAT sources, which only
// change at events, and the registers it sets are only looked at there. The
// scroll Y, palettes and palette ports only colour pixels; the rest wait for
// the LCD to be on and untraced, and switching it on or off catches up.
// True where it took none.
static inline bool lcd_write_sync(GBContext* ctx, uint16_t address, uint8_t value) {
  const bool colours_only = address == 0xFF42 || (address >= 0xFF47 && address <= 0xFF49) || address >= 0xFF68;
  const PPUState* ppu = ctx->ppu;
  // A scroll Y write can skip the catch-up even with the LCD off. An LCDC write can do so only if
  // bit 7 is set both before and after it and no trace is open.
  const bool waits =
      colours_only || ((ppu->lcdc & 0x80) && !ctx->ppu_trace_file && (address != 0xFF40 || (value & 0x80)));
  if (waits && lcd_only_waited(ctx)) return true;
  gb_sync(ctx);
  return false;
}

// Read and write masks of the I/O registers FF00-FF7F, one table per machine:
// the original model, the colour model running its own cartridges, and the
// colour model running an original cartridge. Unused bits read 1 (`read`
// is ORed into what a register shows); `write` keeps the bits a write
// stores. A read mask of FF with a write mask of 00 is a register that is
// absent on that machine, unmapped or write-only: nothing answers a read and
// a write is dropped. Registers with side effects keep their own code below,
// which the masks bound.
struct GBIoBits {
  uint8_t read;
  uint8_t write;
};

enum GBIoMachine { IO_DMG, IO_CGB, IO_COMPAT };

constexpr GBIoBits kIoAbsent = {0xFF, 0x00};

struct GBIoBitsTable {
  GBIoBits r[128];
  constexpr explicit GBIoBitsTable(GBIoMachine m) : r() {
    for (GBIoBits& b : r) b = kIoAbsent;
    r[0x00] = {0xC0, 0x30};                                 // P1
    r[0x01] = {0x00, 0xFF};                                 // SB
    r[0x02] = m == IO_DMG ? GBIoBits{0x7E, 0x81} : GBIoBits{0x7C, 0x83};  // SC
    r[0x04] = {0x00, 0xFF};                                 // DIV
    r[0x05] = {0x00, 0xFF};                                 // TIMA
    r[0x06] = {0x00, 0xFF};                                 // TMA
    r[0x07] = {0xF8, 0x07};                                 // TAC
    r[0x0F] = {0xE0, 0x1F};                                 // IF
    // Sound: the unit keeps its registers; these are the bits it shows.
    constexpr uint8_t sound[0x20] = {
        0x80, 0x3F, 0x00, 0xFF, 0xBF, 0xFF, 0x3F, 0x00, 0xFF, 0xBF, 0x7F, 0xFF, 0x9F, 0xFF, 0xBF, 0xFF,
        0xFF, 0x00, 0x00, 0xBF, 0x00, 0x00, 0x70, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    };
    for (int i = 0; i < 0x20; ++i) r[0x10 + i] = {sound[i], sound[i] == 0xFF ? uint8_t(0x00) : uint8_t(0xFF)};
    r[0x13] = r[0x18] = r[0x1B] = r[0x1D] = r[0x20] = {0xFF, 0xFF};  // write-only
    for (int i = 0x30; i < 0x40; ++i) r[i] = {0x00, 0xFF};  // wave RAM
    for (int i = 0x40; i < 0x4C; ++i) r[i] = {0x00, 0xFF};  // LCD
    r[0x41] = {0x80, 0x78};                                 // STAT
    r[0x44] = {0x00, 0x00};                                 // LY
    if (m == IO_CGB) {
      r[0x4D] = {0x7E, 0x01};                               // KEY1
      r[0x4F] = {0xFE, 0x01};                               // VBK
      for (int i = 0x51; i < 0x55; ++i) r[i] = {0xFF, 0xFF};  // HDMA1-4, write-only
      r[0x55] = {0x00, 0xFF};                               // HDMA5
      r[0x56] = {0x3C, 0xC1};                               // RP
      r[0x68] = {0x40, 0xBF};                               // BCPS
      r[0x69] = {0x00, 0xFF};                               // BCPD
      r[0x6A] = {0x40, 0xBF};                               // OCPS
      r[0x6B] = {0x00, 0xFF};                               // OCPD
      r[0x6C] = {0xFE, 0x01};                               // OPRI
      r[0x70] = {0xF8, 0x07};                               // SVBK
      r[0x74] = {0x00, 0xFF};
    }
    if (m != IO_DMG) {
      r[0x72] = r[0x73] = {0x00, 0xFF};
      r[0x75] = {0x8F, 0x70};
      r[0x76] = r[0x77] = {0x00, 0x00};                     // PCM12, PCM34
    }
  }
};

constexpr GBIoBitsTable kIoBits[3] = {GBIoBitsTable(IO_DMG), GBIoBitsTable(IO_CGB), GBIoBitsTable(IO_COMPAT)};

static inline bool io_absent(GBIoBits bits) { return bits.read == kIoAbsent.read && bits.write == kIoAbsent.write; }

static inline const GBIoBits* io_bits(const GBContext* ctx) {
  if (ctx->config.model != 1) return kIoBits[IO_DMG].r;
  return kIoBits[ctx->config.cgb_compatibility_mode ? IO_COMPAT : IO_CGB].r;
}

static int io_read(GBContext* ctx, uint16_t address) {
  const uint8_t index = address & 0x7F;
  const GBIoBits bits = io_bits(ctx)[index];
  if (bits.read == 0xFF) return -1;
  if (address >= 0xFF10 && address <= 0xFF3F) {
    gbrt_audio_sync(ctx);
    int v = gb_audio_read(ctx, address);
    return v < 0 ? v : (v | bits.read);
  }
  if ((address >= 0xFF40 && address <= 0xFF4B) || (address >= 0xFF68 && address <= 0xFF6B)) {
    return ppu_register_read(ctx, address) | bits.read;
  }
  switch (address) {
    case 0xFF00: return selected_joypad(ctx);
    case 0xFF04: return ctx->div_counter >> 8;
    case 0xFF4D: return bits.read | (ctx->io[0x4D] & 1) | (ctx->cgb_double_speed ? 0x80 : 0);
    case 0xFF4F: return bits.read | ctx->vram_bank;
    case 0xFF55: return gbrt_hdma_status(ctx);
    case 0xFF56: {
      // The receiver reads no light: bit 1 is 1 unless reading is switched on.
      const uint8_t rp = ctx->io[0x56];
      return bits.read | (rp & 0xC1) | ((rp & 0xC0) == 0xC0 ? 0x00 : 0x02);
    }
    case 0xFF6C: return bits.read | (ctx->ppu ? ctx->ppu->opri : ctx->io[0x6C]);
    case 0xFF76: case 0xFF77:
      if (!ctx->apu) return 0;
      gbrt_audio_sync(ctx);
      return address == 0xFF76 ? gb_audio_read_pcm12(ctx->apu) : gb_audio_read_pcm34(ctx->apu);
    default: return ctx->io[index] | bits.read;
  }
}

// TAC write: the timer counts falling edges of the selected divider bit
// ANDed with the enable bit, so switching the bit or the enable can make a
// falling edge of its own. Enabling never can (the AND output only rises).
// The colour model gates the enable after the edge detector: switching the
// timer off there counts nothing.
static void tac_write(GBContext* ctx, uint8_t value) {
  const uint8_t old = ctx->io[0x07];
  const uint16_t d = ctx->div_counter;
  const bool old_in = (old & 4) && (d & kTimerMasks[old & 3]);
  const bool new_in = (value & 4) && (d & kTimerMasks[value & 3]);
  if (old_in && !new_in && ((value & 4) || ctx->config.model != 1)) gbrt_timer_increment(ctx);
  ctx->io[0x07] = value;
}

static void div_write(GBContext* ctx) {
  gbrt_audio_sync(ctx);
  uint16_t old = ctx->div_counter;
  ctx->div_counter = 0;
  ctx->io[0x04] = 0;
  if (ctx->apu) gb_audio_div_reset(ctx->apu, old, ctx->cgb_double_speed);
  if (ctx->serial_active) gbrt_serial_div_reset(ctx, old);
  uint8_t tac = ctx->io[0x07];
  if ((tac & 4) && (old & kTimerMasks[tac & 3])) gbrt_timer_increment(ctx);
}

static void serial_control_write(GBContext* ctx, uint8_t value) {
  ctx->io[0x02] = value | (ctx->config.model == 1 ? 0x7C : 0x7E);
  ctx->serial_active = 0;
  ctx->serial_fast = 0;
  ctx->serial_cycles_remaining = 0;
  if ((value & 0x81) == 0x81 && ctx->config.serial_enabled) {
    ctx->serial_active = 1;
    ctx->serial_fast = gbrt_cgb_only(ctx) && (value & 2);
    ctx->serial_cycles_remaining = gbrt_serial_cycles_to_finish(ctx, 8);
  }
}

static void trace_dma_start(GBContext* ctx, uint8_t value) {
  if (!gbrt_ppu_trace_frame_selected(ctx)) return;
  // Code running outside ROM has no ROM bank and is logged with bank 0.
  unsigned bank = ctx->pc >= 0x8000 ? 0u : gb_resolve_rom_bank(ctx, ctx->pc);
  fprintf(ctx->ppu_trace_file, "[DMA-START] frame=%llu cyc=%u pc=%04X bank=%u ly=%u mode=%u src=%02X00\n",
          static_cast<unsigned long long>(ctx->completed_frames + 1), ctx->frame_cycles, ctx->pc, bank,
          ctx->io[0x44], ctx->io[0x41] & 3u, value);
}

static void dma_start_write(GBContext* ctx, uint8_t value) {
  gb_sync(ctx);
  if (ctx->ppu) ctx->ppu->dma = value;
  ctx->io[0x46] = value;
  trace_dma_start(ctx, value);
  // The machine cycle after the write sets the transfer up; the one after
  // that copies its first byte. The write lands 1 cycle before the end of
  // its own machine cycle.
  ctx->dma.source_high = value;
  ctx->dma.start_delay = 5;
  ctx->dma.start_pending = 1;
  // The transfer may take the bus from the next instruction's operand reads:
  // the running code returns, and what runs next reads them at their cycles.
  gbrt_stop_run(ctx);
}

static void io_write(GBContext* ctx, uint16_t address, uint8_t value) {
  const uint8_t index = address & 0x7F;
  if (address >= 0xFF10 && address <= 0xFF3F) {
    gbrt_audio_sync(ctx);
    gb_audio_write(ctx, address, value);
    return;
  }
  // The LCD registers are there on every machine, the palette ports where
  // the table has them.
  const bool lcd = address >= 0xFF40 && address <= 0xFF4B && address != 0xFF46;
  if (lcd || (address >= 0xFF68 && address <= 0xFF6B)) {
    if (!lcd && io_absent(io_bits(ctx)[index])) return;
    if (ctx->ppu) {
      const bool waited = lcd_write_sync(ctx, address, value);
      ppu_write_register(ctx->ppu, ctx, address, value);
      if (waited && !ctx->ppu_horizon && !gbrt_exact.late_write_horizon) gbrt_lcd_horizon(ctx);
    } else {
      ctx->io[index] = value;
    }
    return;
  }
  const GBIoBits bits = io_bits(ctx)[index];
  if (io_absent(bits)) return;
  // Serial, timer, OAM DMA and speed registers move the next event a
  // counters-only cycle commit must not step over.
  if ((address >= 0xFF02 && address <= 0xFF07) || address == 0xFF46 || address == 0xFF4D) gbrt_quiet_reset(ctx);
  switch (address) {
    case 0xFF02: serial_control_write(ctx, value & bits.write); return;
    case 0xFF04: div_write(ctx); return;
    case 0xFF05:
      if (ctx->tima_reload & 0x80) return;  // the reload cycle wins
      ctx->io[0x05] = value;
      ctx->tima_reload = 0;                  // cancels a pending reload
      return;
    case 0xFF06:
      ctx->io[0x06] = value;
      if (ctx->tima_reload & 0x80) ctx->io[0x05] = value;
      return;
    case 0xFF07: tac_write(ctx, value & bits.write); return;
    case 0xFF46: dma_start_write(ctx, value); return;
    case 0xFF4D: ctx->io[0x4D] = (ctx->io[0x4D] & 0xFE) | (value & 1); return;
    case 0xFF4F:
      ctx->vram_bank = value & 1;
      ctx->io[0x4F] = 0xFE | ctx->vram_bank;
      return;
    case 0xFF51:
      ctx->io[0x51] = value;
      ctx->hdma.source = static_cast<uint16_t>((value << 8) | (ctx->hdma.source & 0xFF));
      return;
    case 0xFF52:
      ctx->io[0x52] = value & 0xF0;
      ctx->hdma.source = static_cast<uint16_t>((ctx->hdma.source & 0xFF00) | (value & 0xF0));
      return;
    case 0xFF53:
      ctx->io[0x53] = value & 0x1F;
      ctx->hdma.dest = static_cast<uint16_t>(0x8000 | ((value & 0x1F) << 8) | (ctx->hdma.dest & 0xFF));
      return;
    case 0xFF54:
      ctx->io[0x54] = value & 0xF0;
      ctx->hdma.dest = static_cast<uint16_t>(0x8000 | (ctx->hdma.dest & 0xFF00) | (value & 0xF0));
      return;
    case 0xFF55:
      gb_sync(ctx);
      gbrt_hdma_write_control(ctx, value);
      return;
    case 0xFF6C:
      if (ctx->ppu) {
        gb_sync(ctx);
        ctx->ppu->opri = value & 1;
        ctx->io[0x6C] = 0xFE | (value & 1);
      }
      return;
    case 0xFF70:
      // Bank 0 is stored (and reads back) but maps bank 1.
      ctx->wram_bank = (value & 7) ? (value & 7) : 1;
      ctx->io[0x70] = 0xF8 | (value & 7);
      return;
    case 0xFF76: case 0xFF77:
      return;
    default:
      ctx->io[index] = value & bits.write;
      return;
  }
}

// ---------------------------------------------------------------------------
// The memory map

static int bus_read(GBContext* ctx, uint16_t address, bool oam_bug_check) {
  // The top four address bits pick the region. Page F is left to the range tests after the switch,
  // because it mixes echo, OAM, I/O and high RAM.
  switch (address >> 12) {
    case 0x0: case 0x1: case 0x2: case 0x3:
    case 0x4: case 0x5: case 0x6: case 0x7:
      return rom_read(ctx, address);
    case 0x8: case 0x9:
      // The catch-up must precede the window test, or an outdated mode would decide whether the
      // read succeeds.
      gb_sync(ctx);
      if (vram_read_blocked(ctx)) return -1;
      return ctx->vram[ctx->vram_bank * 0x2000u + (address - 0x8000u)];
    case 0xA: case 0xB:
      return eram_read(ctx, address);
    case 0xC:
      return ctx->wram[address - 0xC000u];
    case 0xD:
      // Banks are 4 KiB, so bank 3 at D000 starts at offset 0x3000.
      return ctx->wram[ctx->wram_bank * 0x1000u + (address - 0xD000u)];
    case 0xE:
      // E000-FDFF repeats C000-DDFF. The recursion goes one level deep, since the lowered address
      // lands in C or D.
      return bus_read(ctx, static_cast<uint16_t>(address - 0x2000), oam_bug_check);
    default:
      break;
  }
  if (address < 0xFE00) return bus_read(ctx, static_cast<uint16_t>(address - 0x2000), oam_bug_check);
  if (address < 0xFF00) {
    gb_sync(ctx);
    // This runs ahead of the FEA0 cut and the mode test, so reads that end up returning -1 reach
    // it as well.
    if (oam_bug_check) gbrt_trigger_oam_bug_read(ctx, address);
    if (address >= 0xFEA0) return -1;
    if (oam_read_blocked(ctx)) return -1;
    return ctx->oam[address - 0xFE00u];
  }
  if (address < 0xFF80) return io_read(ctx, address);
  if (address < 0xFFFF) return ctx->hram[address - 0xFF80u];
  return ctx->io[GB_IO_IE];
}

// Wraps io_write so that its many early returns still end in gbrt_io_write_done.
__attribute__((noinline)) static void io_or_ie_write(GBContext* ctx, uint16_t address, uint8_t value) {
  if (address < 0xFF80) io_write(ctx, address, value);
  else ctx->io[GB_IO_IE] = value;
  gbrt_io_write_done(ctx);
}

// Everything but I/O and IE.
static void memory_write(GBContext* ctx, uint16_t address, uint8_t value, bool oam_bug_check) {
  switch (address >> 12) {
    case 0x0: case 0x1: case 0x2: case 0x3:
    case 0x4: case 0x5: case 0x6: case 0x7:
      mapper_write(ctx, address, value);
      return;
    case 0x8: case 0x9: {
      gb_sync(ctx);
      bool accepted = (ctx->io[0x41] & 3) != 3;
      if (accepted) {
        uint16_t offset = static_cast<uint16_t>(address - 0x8000);
        gbrt_store_vram(ctx, ctx->vram_bank * 0x2000u + offset, value);
        ppu_native_on_vram_write(ctx, ctx->vram_bank, offset);
      }
      if (ctx->ppu_trace_file) gbrt_log_vram_write(ctx, address, value, accepted, accepted ? "cpu" : "mode-blocked");
      return;
    }
    case 0xA: case 0xB:
      eram_write(ctx, address, value);
      return;
    case 0xC:
      ctx->wram[address - 0xC000u] = value;
      return;
    case 0xD:
      ctx->wram[ctx->wram_bank * 0x1000u + (address - 0xD000u)] = value;
      return;
    case 0xE:
      memory_write(ctx, static_cast<uint16_t>(address - 0x2000), value, oam_bug_check);
      return;
    default:
      break;
  }
  if (address < 0xFE00) {
    memory_write(ctx, static_cast<uint16_t>(address - 0x2000), value, oam_bug_check);
    return;
  }
  if (address < 0xFF00) {
    gb_sync(ctx);
    if (oam_bug_check) gbrt_trigger_oam_bug_write(ctx, address);
    if (address >= 0xFEA0) return;
    bool accepted = !oam_write_blocked(ctx);
    if (accepted) ctx->oam[address - 0xFE00u] = value;
    if (ctx->ppu_trace_file) gbrt_log_oam_write(ctx, address, value, accepted, accepted ? "cpu" : "mode-blocked");
    return;
  }
  ctx->hram[address - 0xFF80u] = value;
}

// I/O and IE apart from memory_write, which saves registers on its way in.
static inline void bus_write(GBContext* ctx, uint16_t address, uint8_t value, bool oam_bug_check) {
  if (address >= 0xFF00 && (address < 0xFF80 || address == 0xFFFF)) {
    io_or_ie_write(ctx, address, value);
    return;
  }
  memory_write(ctx, address, value, oam_bug_check);
}

// ---------------------------------------------------------------------------
// OAM DMA bus conflicts

// While a transfer runs, OAM is the transfer's (reads FF, writes are lost)
// and so is the bus its source page lies on; I/O, high RAM and IE stay the
// processor's on both models. The original model has two buses below FE00:
// video (8000-9FFF) and the external bus (everything else, work RAM
// included), and a read on the busy one sees the byte being moved. The colour
// model has three: cartridge (0000-7FFF, A000-BFFF), video, and work RAM
// (C000-FDFF, source pages C0 and above), and a read on the busy one gives FF.
enum GBBusId { BUS_MAIN, BUS_VIDEO, BUS_CART, BUS_WRAM };

// Video RAM has a bus of its own and everything else shares the main one, so a transfer out of
// work RAM also shuts the CPU out of ROM.
static inline GBBusId dmg_bus_of(uint16_t address) {
  return (address >= 0x8000 && address < 0xA000) ? BUS_VIDEO : BUS_MAIN;
}

static inline GBBusId cgb_bus_of(uint16_t address) {
  if (address < 0x8000 || (address >= 0xA000 && address < 0xC000)) return BUS_CART;
  if (address < 0xA000) return BUS_VIDEO;
  return BUS_WRAM;
}

// The bus a transfer source page sits on; pages C0 and above all count as
// work RAM.
static inline GBBusId cgb_source_bus(uint8_t page) {
  return page >= 0xC0 ? BUS_WRAM : cgb_bus_of(static_cast<uint16_t>(page << 8));
}

// The byte the running transfer moves in this machine cycle (it copied it at
// the cycle's start), as the CPU sees it on that bus.
static int dma_conflict_value(GBContext* ctx) {
  if (ctx->dma.progress == 0) return -1;
  uint16_t source = static_cast<uint16_t>((ctx->dma.active_source_high << 8) | (ctx->dma.progress - 1));
  if (source > 0xDFFF) source = static_cast<uint16_t>(source - 0x2000);
  return gb_direct_read_dma_source(ctx, source);
}

// Whether an access below FE00 meets the running transfer on its bus.
static inline bool dma_bus_busy(const GBContext* ctx, uint16_t address) {
  const uint8_t page = ctx->dma.active_source_high;
  if (ctx->config.model == 1) return cgb_bus_of(address) == cgb_source_bus(page);
  return dmg_bus_of(address) == dmg_bus_of(static_cast<uint16_t>(page << 8));
}

int gbrt_read8_impl(GBContext* ctx, uint16_t address, bool oam_bug_check) {
  if (__builtin_expect(!gbrt_dma_holds_bus(ctx), 1)) {
    // The common cases first: cartridge ROM and work RAM.
    if (address < 0x8000) return rom_read(ctx, address);
    if (address >= 0xC000 && address < 0xE000) {
      if (address < 0xD000) return ctx->wram[address - 0xC000u];
      return ctx->wram[ctx->wram_bank * 0x1000u + (address - 0xD000u)];
    }
    // Then the LCD registers the polling loops read, and high RAM.
    if (address >= 0xFF40 && address <= 0xFF4B) return ppu_register_read(ctx, address);
    if (address >= 0xFF80 && address != 0xFFFF) return ctx->hram[address - 0xFF80u];
    return bus_read(ctx, address, oam_bug_check);
  }
  if (address < 0xFE00) {
    if (dma_bus_busy(ctx, address)) return ctx->config.model == 1 ? -1 : dma_conflict_value(ctx);
  } else if (address < 0xFF00) {
    return -1;
  }
  return bus_read(ctx, address, oam_bug_check);
}

void gbrt_write8_impl(GBContext* ctx, uint16_t address, uint8_t value, bool oam_bug_check) {
  if (__builtin_expect(!gbrt_dma_holds_bus(ctx), 1)) {
    // Work RAM, the common case, straight to the bytes.
    if (address >= 0xC000 && address < 0xE000) {
      if (address < 0xD000) {
        ctx->wram[address - 0xC000u] = value;
      } else {
        ctx->wram[ctx->wram_bank * 0x1000u + (address - 0xD000u)] = value;
      }
      return;
    }
    if (address >= 0xFF80 && address != 0xFFFF) {
      ctx->hram[address - 0xFF80u] = value;
      return;
    }
  } else if (address < 0xFE00 ? dma_bus_busy(ctx, address) : address < 0xFF00) {
    return;
  }
  bus_write(ctx, address, value, oam_bug_check);
}

// A shortcut for callers that already know the address is an LCD register, since ppu_register_read
// does not check the range. While a DMA holds the bus, the full path applies the conflict rules.
uint8_t gbrt_lcd_read8(GBContext* ctx, uint16_t address) {
  if (__builtin_expect(!gbrt_dma_holds_bus(ctx), 1)) return static_cast<uint8_t>(ppu_register_read(ctx, address));
  return gb_read8(ctx, address);
}

uint8_t gb_read8(GBContext* ctx, uint16_t address) {
  // The CPU's normal read turns the OAM bug check on, and the cut to a byte makes -1 read as 0xFF.
  return static_cast<uint8_t>(gbrt_read8_impl(ctx, address, true));
}

void gb_write8(GBContext* ctx, uint16_t address, uint8_t value) {
  gbrt_write8_impl(ctx, address, value, true);
}

uint16_t gb_read16(GBContext* ctx, uint16_t address) {
  // The low byte is read first, and the order matters where a read has effects of its own. The
  // cast wraps the second address from FFFF to 0000.
  uint8_t low = gb_read8(ctx, address);
  uint8_t high = gb_read8(ctx, static_cast<uint16_t>(address + 1));
  return static_cast<uint16_t>(low | (high << 8));
}

void gb_write16(GBContext* ctx, uint16_t address, uint16_t value) {
  gb_write8(ctx, address, static_cast<uint8_t>(value));
  gb_write8(ctx, static_cast<uint16_t>(address + 1), static_cast<uint8_t>(value >> 8));
}

int gb_direct_read_dma_source(GBContext* ctx, uint16_t address) {
  if (address < 0x8000) return rom_read(ctx, address);
  if (address < 0xA000) return ctx->vram[ctx->vram_bank * 0x2000u + (address - 0x8000u)];
  if (address < 0xC000) {
    if (!ctx->ram_enabled || !ctx->eram || !ctx->eram_size) return -1;
    return ctx->eram[eram_offset(ctx, address)];
  }
  if (address < 0xD000) return ctx->wram[address - 0xC000u];
  if (address < 0xE000) return ctx->wram[ctx->wram_bank * 0x1000u + (address - 0xD000u)];
  if (address < 0xFE00) return gb_direct_read_dma_source(ctx, static_cast<uint16_t>(address - 0x2000));
  return -1;
}
