// DMG OAM corruption: accesses to FE00-FEFF while the LCD controller scans
// OAM damage the row it is reading. Colour machines are immune.
#include <cstring>

#include "ppu/ppu.h"
#include "runtime/gbrt_internal.h"

// Turns a processor access to the OAM page into the damage it does to ctx->oam. Both triggers
// ignore a null context and other addresses, sync the LCD controller, ask corrupted_row which
// 8-byte row is being scanned, and then rewrite that row from the rows before it. Rows are byte
// offsets from 8 to 152, so the row before always exists. Words are little-endian.
static inline uint16_t word_at(const uint8_t* oam, int offset) {
  return static_cast<uint16_t>(oam[offset] | (oam[offset + 1] << 8));
}

static inline void set_word(uint8_t* oam, int offset, uint16_t value) {
  oam[offset] = static_cast<uint8_t>(value);
  oam[offset + 1] = static_cast<uint8_t>(value >> 8);
}

static inline void copy_row(uint8_t* oam, int from, int to) { memmove(oam + to, oam + from, 8); }

// Byte offset of the OAM row being scanned, or -1 when nothing is at risk.
static int corrupted_row(const GBContext* ctx) {
  const PPUState* ppu = ctx->ppu;
  if (ctx->config.model != 0 || !ppu) return -1;
  if (!(ppu->lcdc & 0x80) || ppu->ly > 143) return -1;
  int row;
  if (ppu->mode == 2) {
    // A row lasts four dots: dots 0-3 give 8, dots 72-75 give 152, and dots 76-79 give 160, which
    // the last test rejects.
    row = static_cast<int>(ppu->dot / 4) * 8 + 8;
  } else if (ppu->mode == 0 && ppu->startup_phase == 1) {
    // The first line after LCD on scans OAM at twice the pace.
    if (ppu->dot < 6) return -1;
    // Dots 6-9 give row 8 and dots 10-13 row 16.
    row = static_cast<int>((ppu->dot * 2 - 12) & ~7u) + 8;
  } else {
    return -1;
  }
  return row > 159 ? -1 : row;
}

static void trace_trigger(const GBContext* ctx, const char* access, uint16_t address, int row) {
  const PPUState* ppu = ctx->ppu;
  unsigned ly = ppu ? ppu->ly : 0, mode = ppu ? ppu->mode : 0, startup = ppu ? ppu->startup_phase : 0;
  unsigned dot = ppu ? ppu->dot : 0;
  unsigned visible = ppu ? ((ppu->lcdc & 0x80) && ppu->ly <= 143) : 0;
  fprintf(stderr, "[OAM-BUG] access=%s addr=%04X model=%u ly=%u mode=%u visible=%u startup=%u dot=%u row=%s%zu cycles=%u pc=%04X\n",
          access, address, ctx->config.model, ly, mode, visible, startup, dot, row >= 0 ? "" : "none/",
          static_cast<size_t>(row >= 0 ? row : 0), ctx->cycles, ctx->pc);
}

void gbrt_trigger_oam_bug_write(GBContext* ctx, uint16_t address) {
  if (!ctx || address < 0xFE00 || address > 0xFEFF) return;
  // Commits can leave the controller lagging behind the processor, so its mode and dot are only
  // usable once it has caught up.
  gb_sync(ctx);
  int row = corrupted_row(ctx);
  if (gbrt_trace_enabled) trace_trigger(ctx, "write", address, row);
  if (row < 0) return;
  uint8_t* oam = ctx->oam;
  uint16_t a = word_at(oam, row), b = word_at(oam, row - 8), c = word_at(oam, row - 4);
  // A bitwise majority of the three words: where a and b agree their bit stays, elsewhere c
  // decides. With a=00FF, b=0F0F and c=3333 the result is 033F.
  set_word(oam, row, static_cast<uint16_t>(((a ^ c) & (b ^ c)) ^ c));
  // The other three words come unchanged from the row before.
  memmove(oam + row + 2, oam + row - 6, 6);
}

void gbrt_trigger_oam_bug_read(GBContext* ctx, uint16_t address) {
  if (!ctx || address < 0xFE00 || address > 0xFEFF) return;
  gb_sync(ctx);
  int row = corrupted_row(ctx);
  if (gbrt_trace_enabled) trace_trigger(ctx, "read", address, row);
  if (row < 0) return;
  uint8_t* oam = ctx->oam;
  uint16_t q = word_at(oam, row - 8), c = word_at(oam, row), d = word_at(oam, row - 4);
  // Rows are multiples of 8, so only 0, 8, 16 and 24 can occur here.
  switch (row & 31) {
    case 8:
    case 24:
      set_word(oam, row - 8, static_cast<uint16_t>(q | (c & d)));
      copy_row(oam, row - 8, row);
      return;
    case 16: {
      uint16_t p = word_at(oam, row - 16);
      set_word(oam, row - 8, static_cast<uint16_t>((q & (c | d | p)) | (c & d & p)));
      copy_row(oam, row - 8, row - 16);
      // The merged word is already in the row before, so these copies spread it to both
      // neighbours.
      copy_row(oam, row - 8, row);
      return;
    }
    default:
      break;
  }
  // Rows 32, 64, 96 and 128 mix in the rows two and four back.
  uint16_t p = word_at(oam, row - 16), t = word_at(oam, row - 32), value;
  switch (row) {
    case 32:
      value = static_cast<uint16_t>((q & (p | t | d | c)) | (c & p & t & d));
      break;
    case 64:
      // The fixed offsets are relative to row 64: 0x38 is q, 0x30 p, 0x20 t, 0x3C d and 0x40 c.
      value = static_cast<uint16_t>(
          (word_at(oam, 0x38) & ((~word_at(oam, 0x3A) & word_at(oam, 0x32)) | word_at(oam, 0x30) |
                                 word_at(oam, 0x20) | word_at(oam, 0x3C) | word_at(oam, 0x40))) |
          (word_at(oam, 0x30) & word_at(oam, 0x20) & word_at(oam, 0x3C)));
      break;
    case 96:
      value = static_cast<uint16_t>((q & (p | t | d | c)) | (p & t & d));
      break;
    default:  // 128
      value = static_cast<uint16_t>((c & p & t & d) | q);
      break;
  }
  set_word(oam, row - 8, value);
  copy_row(oam, row - 8, row - 16);
  copy_row(oam, row - 8, row - 32);
  copy_row(oam, row - 8, row);
  // Row 128 already holds the merged result here, so row 0 receives that too.
  if (row == 128) copy_row(oam, 128, 0);
}
