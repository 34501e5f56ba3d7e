/*
 * Reads bytes by space, bank and address from a running machine or a save, and edits a machine's
 * RAM through a transaction. The init functions bind a reader to a target and a read function,
 * which gbrt_semantic_read calls once its checks pass. A transaction copies both RAMs at begin;
 * writes change the copies and note the touched ranges, validate shows the copies to a callback
 * through a reader, and commit moves just the noted ranges into the live buffers. The order is
 * begin, write, validate, commit, because a write cancels an earlier validation. However a
 * transaction ends, its outcome and ranges are left in the context.
 */
#include "extensions/gbrt_semantic.h"

#include <cstdlib>
#include <cstring>

#include "extensions/gbrt_data_mod.h"

namespace {

// Eight banks of 1000 hex bytes lie end to end in one buffer: WRAM0 is bank 0 and WRAMX banks 1 to
// 7, so bank 7 at DFFF is the last byte, offset 7FFF.
constexpr uint64_t kWramSize = 0x8000;

// Whether [offset, offset + length) lies inside `size` bytes, without
// forming the sum (which may wrap).
bool range_inside(uint64_t offset, uint64_t length, uint64_t size) {
  // The first test guards the subtraction, which would wrap for an offset past the end. With size
  // 8000 hex, offset 7FFF leaves 1 byte, so length 2 fails.
  return offset <= size && length <= size - offset;
}

// A range that starts at `address` must end by FFFF.
bool inside_address_space(uint16_t address, uint64_t length) { return length <= 0x10000u - address; }

// Offset into the space's buffer of the first byte, when the bank and address
// lie in the space's window. Not for the clock, which has no buffer.
bool window_offset(uint32_t space, uint16_t bank, uint16_t address, uint64_t* offset) {
  // Image and cartridge RAM banks have no upper limit here, so a true result does not yet mean
  // that the offset lies in the buffer; callers must still compare it with the size.
  switch (space) {
    case GB_SEMANTIC_SPACE_IMAGE:
      // Bank 0 is seen at 0000-3FFF and the others at 4000-7FFF. In hex, bank 3 at 4123 gives 3 x
      // 4000 + 123 = C123, while bank 0 at 4000 is refused.
      if (bank == 0) {
        if (address >= 0x4000) return false;
        *offset = address;
      } else {
        if (address < 0x4000 || address >= 0x8000) return false;
        *offset = uint64_t(bank) * 0x4000 + (address - 0x4000u);
      }
      return true;
    case GB_SEMANTIC_SPACE_CART_RAM:
      // In hex, bank 2 at A010 gives 4010. With 8000 bytes of RAM, bank 4 at A000 passes here with
      // offset 8000 and then fails in range_inside, as no byte is left.
      if (address < 0xA000 || address >= 0xC000) return false;
      *offset = uint64_t(bank) * 0x2000 + (address - 0xA000u);
      return true;
    case GB_SEMANTIC_SPACE_WRAM0:
      if (bank != 0 || address < 0xC000 || address >= 0xD000) return false;
      *offset = address - 0xC000u;
      return true;
    case GB_SEMANTIC_SPACE_WRAMX:
      // Bank 0 is refused because its bytes are reached through WRAM0. Bank 3 at D100 gives offset
      // 3100 hex.
      if (bank < 1 || bank > 7 || address < 0xD000 || address >= 0xE000) return false;
      *offset = uint64_t(bank) * 0x1000 + (address - 0xD000u);
      return true;
    default:
      return false;
  }
}

// Copies from `buffer` (of `size` bytes) when the range lies in the space's
// window and inside the buffer.
bool read_buffer(const uint8_t* buffer, uint64_t size, uint32_t space, uint16_t bank, uint16_t address,
                 void* destination, uint64_t length) {
  uint64_t offset = 0;
  // The offset has a meaning only after window_offset returns true, so the order of the tests
  // matters. A missing buffer counts as a failed read, and the destination is left untouched on
  // failure.
  if (!buffer || !window_offset(space, bank, address, &offset) || !range_inside(offset, length, size)) return false;
  std::memcpy(destination, buffer + offset, length);
  return true;
}

// The bank carries the clock register's number, 8 to 12, and the address plays no part. Bank 10
// picks registers[2], the hours. Each read gives one register, so any length but 1 fails.
bool read_clock(const GBContext* ctx, uint16_t bank, void* destination, uint64_t length) {
  if (length != 1 || bank < 8 || bank > 12) return false;
  const uint8_t registers[5] = {ctx->rtc.s, ctx->rtc.m, ctx->rtc.h, ctx->rtc.dl, ctx->rtc.dh};
  *static_cast<uint8_t*>(destination) = registers[bank - 8];
  return true;
}

// The live machine's bytes; the image through the overlay unless `original`.
bool read_context(GBContext* ctx, bool original, uint32_t space, uint16_t bank, uint16_t address,
                  void* destination, uint64_t length) {
  // These tests repeat those of gbrt_semantic_read because this code is also reached directly
  // through a reader's function pointer.
  if (!ctx || !destination || length == 0 || !inside_address_space(address, length)) return false;
  uint64_t offset = 0;
  switch (space) {
    case GB_SEMANTIC_SPACE_IMAGE:
      return window_offset(space, bank, address, &offset) &&
             gbrt_data_mod_copy_rom(ctx, offset, static_cast<uint8_t*>(destination), length, original);
    case GB_SEMANTIC_SPACE_CART_RAM:
      return read_buffer(ctx->eram, ctx->eram_size, space, bank, address, destination, length);
    case GB_SEMANTIC_SPACE_WRAM0:
    case GB_SEMANTIC_SPACE_WRAMX:
      return read_buffer(ctx->wram, ctx->wram ? kWramSize : 0, space, bank, address, destination, length);
    case GB_SEMANTIC_SPACE_CLOCK:
      return read_clock(ctx, bank, destination, length);
    default:
      return false;
  }
}

bool gbrt_semantic_read_live(void* target, uint32_t space, uint16_t bank, uint16_t address, void* destination,
                             uint64_t length) {
  return read_context(static_cast<GBContext*>(target), false, space, bank, address, destination, length);
}

bool gbrt_semantic_read_live_original(void* target, uint32_t space, uint16_t bank, uint16_t address,
                                      void* destination, uint64_t length) {
  return read_context(static_cast<GBContext*>(target), true, space, bank, address, destination, length);
}

// A save offers just the image and cartridge RAM; work RAM and clock reads fail. The image bytes
// come straight from the source's buffer, not through the overlay that live reads use.
bool gbrt_semantic_read_save(void* target, uint32_t space, uint16_t bank, uint16_t address, void* destination,
                             uint64_t length) {
  const auto* save = static_cast<const GBSemanticSaveSource*>(target);
  if (!save || !destination || length == 0 || !inside_address_space(address, length)) return false;
  if (space == GB_SEMANTIC_SPACE_IMAGE) {
    return read_buffer(save->image, save->image_size, space, bank, address, destination, length);
  }
  if (space == GB_SEMANTIC_SPACE_CART_RAM) {
    return read_buffer(save->cart_ram, save->cart_ram_size, space, bank, address, destination, length);
  }
  return false;
}

bool gbrt_semantic_read_transaction(void* target, uint32_t space, uint16_t bank, uint16_t address,
                                    void* destination, uint64_t length) {
  auto* tx = static_cast<const GBSemanticTransaction*>(target);
  // The open test makes a reader that outlives its transaction fail instead of reaching for the
  // freed copies.
  if (!tx || !tx->open || !tx->context || !destination || length == 0 || !inside_address_space(address, length)) {
    return false;
  }
  // RAM reads see the writes staged so far; bytes not written keep their values from begin, even
  // if the game has changed them since.
  switch (space) {
    case GB_SEMANTIC_SPACE_CART_RAM:
      return read_buffer(tx->staged_cart_ram, tx->staged_cart_ram_size, space, bank, address, destination, length);
    case GB_SEMANTIC_SPACE_WRAM0:
    case GB_SEMANTIC_SPACE_WRAMX:
      return read_buffer(tx->staged_wram, tx->staged_wram_size, space, bank, address, destination, length);
    default:  // the image and the clock cannot be edited: the live machine's
      return read_context(tx->context, false, space, bank, address, destination, length);
  }
}

// The reader borrows the identity string and the context, so both must outlive it. The read
// function must match the target's type, since it casts the untyped pointer back.
int init_reader(GBSemanticReader* out, GBContext* ctx, const char* identity, uint32_t source,
                bool (*read)(void*, uint32_t, uint16_t, uint16_t, void*, uint64_t)) {
  if (!out || !ctx || !identity || !ctx->rom || !ctx->rom_size || !ctx->wram) return 1;
  *out = GBSemanticReader{GB_SEMANTIC_ABI, identity, source, ctx, read};
  return 0;
}

// An open record of this ABI (whose range count the functions index by).
bool tx_usable(const GBSemanticTransaction* tx) {
  return tx->open && tx->abi == GB_SEMANTIC_ABI && tx->dirty_count <= GB_SEMANTIC_MAX_RANGES;
}

// The staged buffer of a writable space and its size.
uint8_t* staged_buffer(const GBSemanticTransaction* tx, uint32_t space, uint64_t* size) {
  if (space == GB_SEMANTIC_SPACE_CART_RAM) {
    *size = tx->staged_cart_ram_size;
    return tx->staged_cart_ram;
  }
  // Both work RAM spaces share one buffer; window_offset already places WRAMX banks behind bank 0.
  if (space == GB_SEMANTIC_SPACE_WRAM0 || space == GB_SEMANTIC_SPACE_WRAMX) {
    *size = tx->staged_wram_size;
    return tx->staged_wram;
  }
  *size = 0;
  return nullptr;
}

// The live buffer a staged one is committed to.
uint8_t* live_buffer(const GBContext* ctx, uint32_t space) {
  return space == GB_SEMANTIC_SPACE_CART_RAM ? ctx->eram : ctx->wram;
}

// Two ranges touch when they overlap or are adjacent.
bool touches(const GBSemanticTxRange& r, uint32_t space, uint16_t bank, uint64_t address, uint64_t end) {
  // Ends are exclusive. A range at C010 of width 4 ends at C014, so a write starting at C014
  // touches it and one at C015 does not. The sums are 64 bits wide because an end can be 10000
  // hex.
  return r.space == space && r.bank == bank && uint64_t(r.address) + r.width >= address && end >= r.address;
}

// Publishes the result in the context, where it can be read after the transaction record is gone.
void record_outcome(GBSemanticTransaction* tx, uint32_t outcome) {
  GBContext* ctx = tx->context;
  if (!ctx) return;
  ctx->semantic_outcome = outcome;
  ctx->semantic_sequence = tx->sequence;
  ctx->semantic_dirty_count = static_cast<uint8_t>(tx->dirty_count);
  // Clearing the whole array first keeps ranges of an earlier, longer result from showing behind
  // the new ones.
  std::memset(ctx->semantic_dirty_ranges, 0, sizeof ctx->semantic_dirty_ranges);
  for (uint64_t i = 0; i < tx->dirty_count && i < GB_SEMANTIC_MAX_RANGES; ++i) {
    const GBSemanticTxRange& r = tx->dirty[i];
    ctx->semantic_dirty_ranges[i] = {static_cast<uint8_t>(r.space), r.bank, r.address, static_cast<uint32_t>(r.width)};
  }
}

// Frees the staged copies and closes the record; its ranges and sequence stay
// for the caller to look at.
void close_transaction(GBSemanticTransaction* tx) {
  std::free(tx->staged_cart_ram);
  std::free(tx->staged_wram);
  // Null pointers and zero sizes keep a second close from freeing the copies twice.
  tx->staged_cart_ram = nullptr;
  tx->staged_cart_ram_size = 0;
  tx->staged_wram = nullptr;
  tx->staged_wram_size = 0;
  tx->open = false;
  tx->validated = false;
}

// Common end of commit, abort and a failed validation. The record is closed whatever the outcome,
// so after a failure the caller must begin again and repeat the writes.
int finish(GBSemanticTransaction* tx, uint32_t outcome, int status) {
  record_outcome(tx, outcome);
  close_transaction(tx);
  return status;
}

// The caller owns the copy and must free it; null means that memory ran out.
uint8_t* duplicate(const uint8_t* data, uint64_t size) {
  auto* copy = static_cast<uint8_t*>(std::malloc(size));
  if (copy) std::memcpy(copy, data, size);
  return copy;
}

}  // namespace

extern "C" {

int gbrt_semantic_reader_init_live(GBSemanticReader* out, GBContext* ctx, const char* identity) {
  return init_reader(out, ctx, identity, GB_SEMANTIC_SOURCE_LIVE, gbrt_semantic_read_live);
}

int gbrt_semantic_reader_init_live_original(GBSemanticReader* out, GBContext* ctx, const char* identity) {
  return init_reader(out, ctx, identity, GB_SEMANTIC_SOURCE_LIVE_ORIGINAL, gbrt_semantic_read_live_original);
}

int gbrt_semantic_reader_init_save(GBSemanticReader* out, const GBSemanticSaveSource* source, const char* identity) {
  // The image is not demanded: without one, image reads fail and cartridge RAM still works. The
  // const_cast just fits the reader's untyped target; gbrt_semantic_read_save turns it back to
  // const.
  if (!out || !source || !identity || !source->cart_ram || !source->cart_ram_size) return 1;
  *out = GBSemanticReader{GB_SEMANTIC_ABI, identity, GB_SEMANTIC_SOURCE_SAVE, const_cast<GBSemanticSaveSource*>(source),
                          gbrt_semantic_read_save};
  return 0;
}

int gbrt_semantic_read(const GBSemanticReader* reader, const char* identity, uint32_t expected_source,
                       uint32_t space, uint16_t bank, uint16_t address, void* destination, uint64_t length) {
  if (!reader || !identity || !destination || length == 0 || !reader->read || !reader->identity) {
    return GB_SEMANTIC_READ_INVALID_ARGUMENT;
  }
  // The order of the tests decides which code is returned. A reader with both a wrong identity and
  // a wrong source reports the identity. The ABI comes before the fields whose meaning depends on
  // it.
  if (reader->abi != GB_SEMANTIC_ABI) return GB_SEMANTIC_READ_ABI_MISMATCH;
  if (std::strcmp(reader->identity, identity) != 0) return GB_SEMANTIC_READ_IDENTITY_MISMATCH;
  if (reader->source != expected_source) return GB_SEMANTIC_READ_SOURCE_MISMATCH;
  if (!inside_address_space(address, length)) return GB_SEMANTIC_READ_PAST_ADDRESS_SPACE;
  if (!reader->read(reader->target, space, bank, address, destination, length)) return GB_SEMANTIC_READ_FAILED;
  return GB_SEMANTIC_READ_OK;
}

int gbrt_semantic_transaction_begin(GBSemanticTransaction* tx, GBContext* ctx, const char* identity,
                                    const char* expected_identity) {
  // tx->open is read before the record is cleared, so the caller must pass a zeroed or properly
  // closed record. Refusing an open one keeps its staged copies from being lost.
  if (!tx || !ctx || !identity || !expected_identity || !ctx->rom || !ctx->rom_size || tx->open ||
      (ctx->eram_size && !ctx->eram)) {
    return GB_SEMANTIC_TX_INVALID_ARGUMENT;
  }
  if (std::strcmp(identity, expected_identity) != 0) return GB_SEMANTIC_TX_IDENTITY_MISMATCH;
  // The identity must be non-empty and leave room for its terminator, which the memset below
  // supplies.
  const size_t identity_length = strnlen(identity, sizeof tx->identity);
  if (identity_length < 1 || identity_length >= sizeof tx->identity) return GB_SEMANTIC_TX_INVALID_ARGUMENT;

  std::memset(tx, 0, sizeof *tx);
  tx->abi = GB_SEMANTIC_ABI;
  tx->context = ctx;
  std::memcpy(tx->identity, identity, identity_length);
  if (ctx->eram_size) {
    tx->staged_cart_ram = duplicate(ctx->eram, ctx->eram_size);
    tx->staged_cart_ram_size = ctx->eram_size;
  }
  if (ctx->wram) {
    tx->staged_wram = duplicate(ctx->wram, kWramSize);
    tx->staged_wram_size = kWramSize;
  }
  // Either copy may have failed alone, so both are freed, which does nothing for a null pointer.
  // The cleared record can be used for another begin.
  if ((ctx->eram_size && !tx->staged_cart_ram) || (ctx->wram && !tx->staged_wram)) {
    std::free(tx->staged_cart_ram);
    std::free(tx->staged_wram);
    std::memset(tx, 0, sizeof *tx);
    return GB_SEMANTIC_TX_OUT_OF_MEMORY;
  }
  // The context takes over this number when the transaction finishes, in record_outcome, not here.
  tx->sequence = ctx->semantic_sequence + 1;
  tx->open = true;
  return GB_SEMANTIC_TX_OK;
}

int gbrt_semantic_transaction_write(GBSemanticTransaction* tx, uint32_t space, uint16_t bank, uint16_t address,
                                    const void* source, uint64_t length) {
  if (!tx || !source || length == 0) return GB_SEMANTIC_TX_INVALID_ARGUMENT;
  if (!tx_usable(tx)) return GB_SEMANTIC_TX_NOT_OPEN;
  uint64_t size = 0, offset = 0;
  uint8_t* staged = staged_buffer(tx, space, &size);
  // Everything is checked before the record changes, so a refused write leaves ranges and staged
  // bytes as they were. The image and the clock have no staged buffer and end here too.
  if (!staged || !window_offset(space, bank, address, &offset) || !range_inside(offset, length, size) ||
      !inside_address_space(address, length)) {
    return GB_SEMANTIC_TX_OUT_OF_RANGE;
  }
  // The first range this one touches grows to their union, then swallows
  // every later range the grown one touches.
  const uint64_t end = uint64_t(address) + length;
  // The value dirty_count stands for "none found".
  uint64_t found = tx->dirty_count;
  for (uint64_t i = 0; i < tx->dirty_count; ++i) {
    if (touches(tx->dirty[i], space, bank, address, end)) {
      found = i;
      break;
    }
  }
  if (found < tx->dirty_count) {
    GBSemanticTxRange& r = tx->dirty[found];
    uint64_t lo = r.address < address ? r.address : address;
    uint64_t hi = uint64_t(r.address) + r.width > end ? uint64_t(r.address) + r.width : end;
    // One pass is enough because the stored ranges never touch each other: a range passed over
    // touched neither the write nor the first range, and cannot touch one swallowed later. With
    // C000-C003 and C008-C00B stored, writing C004-C007 first gives C000-C007, then swallows the
    // second to give C000-C00B.
    for (uint64_t i = found + 1; i < tx->dirty_count;) {
      if (touches(tx->dirty[i], space, bank, lo, hi)) {
        const GBSemanticTxRange& f = tx->dirty[i];
        if (f.address < lo) lo = f.address;
        if (uint64_t(f.address) + f.width > hi) hi = uint64_t(f.address) + f.width;
        // The next range moves into slot i, so i stays put to examine it. The reference r remains
        // good because its slot lies before the ones that move.
        std::memmove(&tx->dirty[i], &tx->dirty[i + 1], (tx->dirty_count - i - 1) * sizeof tx->dirty[0]);
        tx->dirty_count--;
        tx->dirty[tx->dirty_count] = GBSemanticTxRange{};
      } else {
        ++i;
      }
    }
    r.address = static_cast<uint16_t>(lo);
    r.width = hi - lo;
  } else if (tx->dirty_count >= GB_SEMANTIC_MAX_RANGES) {
    return GB_SEMANTIC_TX_TOO_MANY_RANGES;
  } else {
    tx->dirty[tx->dirty_count++] = GBSemanticTxRange{space, bank, address, length};
  }
  // The bytes are staged after the range is recorded, so a write refused for too many ranges
  // changes nothing.
  std::memcpy(staged + offset, source, length);
  // The callback has not seen these bytes, so commit must wait for another validation.
  tx->validated = false;
  return GB_SEMANTIC_TX_OK;
}

// The reader calls itself a live source, so code that expects live data can check staged data
// unchanged. It points into the transaction record, which must stay in place while the reader is
// used.
int gbrt_semantic_transaction_reader(GBSemanticTransaction* tx, GBSemanticReader* out) {
  if (!tx || !out) return GB_SEMANTIC_TX_INVALID_ARGUMENT;
  if (!tx_usable(tx)) return GB_SEMANTIC_TX_NOT_OPEN;
  *out = GBSemanticReader{GB_SEMANTIC_ABI, tx->identity, GB_SEMANTIC_SOURCE_LIVE, tx, gbrt_semantic_read_transaction};
  return GB_SEMANTIC_TX_OK;
}

int gbrt_semantic_transaction_validate(GBSemanticTransaction* tx, GBSemanticValidate callback, void* user) {
  if (!tx || !callback) return GB_SEMANTIC_TX_INVALID_ARGUMENT;
  if (!tx_usable(tx)) return GB_SEMANTIC_TX_NOT_OPEN;
  GBSemanticReader reader;
  gbrt_semantic_transaction_reader(tx, &reader);
  // The reader lives on this stack frame, so the callback must not keep its address.
  const int status = callback(&reader, user);
  // A non-zero result discards the edits, closes the transaction and is handed to the caller
  // unchanged.
  if (status != 0) return finish(tx, GB_SEMANTIC_OUTCOME_VALIDATION_FAILED, status);
  tx->validated = true;
  return GB_SEMANTIC_TX_OK;
}

int gbrt_semantic_transaction_commit(GBSemanticTransaction* tx) {
  if (!tx) return GB_SEMANTIC_TX_INVALID_ARGUMENT;
  if (!tx_usable(tx)) return GB_SEMANTIC_TX_NOT_OPEN;
  // Unlike the failures below, this refusal leaves the transaction open, so the caller can
  // validate and commit again.
  if (!tx->validated) return GB_SEMANTIC_TX_NOT_VALIDATED;
  GBContext* ctx = tx->context;
  // An image loaded since begin may have left buffers of other sizes, which
  // the staged offsets no longer fit.
  const uint64_t live_wram = ctx->wram ? kWramSize : 0;
  if (ctx->eram_size != tx->staged_cart_ram_size || (ctx->eram_size && !ctx->eram) ||
      live_wram != tx->staged_wram_size) {
    return finish(tx, GB_SEMANTIC_OUTCOME_COMMIT_FAILED, GB_SEMANTIC_TX_COMMIT_FAILED);
  }
  bool cart_ram = false;
  // Edits to work RAM alone, or no edits at all, skip the battery file.
  for (uint64_t i = 0; i < tx->dirty_count; ++i) cart_ram |= tx->dirty[i].space == GB_SEMANTIC_SPACE_CART_RAM;
  if (cart_ram) {
    // The battery file gets the live RAM with the edited ranges laid over:
    // what the live RAM will hold after the copies below. The game may have
    // written RAM since begin; the staged copy as a whole would lose that.
    uint8_t* saved = duplicate(ctx->eram, ctx->eram_size);
    if (!saved) return finish(tx, GB_SEMANTIC_OUTCOME_COMMIT_FAILED, GB_SEMANTIC_TX_OUT_OF_MEMORY);
    for (uint64_t i = 0; i < tx->dirty_count; ++i) {
      const GBSemanticTxRange& r = tx->dirty[i];
      uint64_t offset = 0;
      if (r.space != GB_SEMANTIC_SPACE_CART_RAM) continue;
      // The result needs no test: a merged range starts at the address of some accepted write in
      // the same space and bank, and ends where an accepted write ended.
      window_offset(r.space, r.bank, r.address, &offset);
      std::memcpy(saved + offset, tx->staged_cart_ram + offset, r.width);
    }
    // The file is saved before the live buffers change, so a failed save leaves the running
    // machine as it was.
    const bool ok = gb_context_save_battery_snapshot(ctx, saved, static_cast<size_t>(ctx->eram_size));
    std::free(saved);
    if (!ok) return finish(tx, GB_SEMANTIC_OUTCOME_COMMIT_FAILED, GB_SEMANTIC_TX_COMMIT_FAILED);
  }
  // From here on nothing can fail. Copying just the noted ranges keeps whatever the game wrote
  // elsewhere since begin.
  for (uint64_t i = 0; i < tx->dirty_count; ++i) {
    const GBSemanticTxRange& r = tx->dirty[i];
    uint64_t offset = 0, size = 0;
    const uint8_t* staged = staged_buffer(tx, r.space, &size);
    window_offset(r.space, r.bank, r.address, &offset);
    std::memcpy(live_buffer(ctx, r.space) + offset, staged + offset, r.width);
  }
  return finish(tx, GB_SEMANTIC_OUTCOME_COMMITTED, GB_SEMANTIC_TX_OK);
}

// Drops the staged copies without touching the live buffers. The outcome is still recorded, with
// the ranges that had been written.
int gbrt_semantic_transaction_abort(GBSemanticTransaction* tx) {
  if (!tx) return GB_SEMANTIC_TX_INVALID_ARGUMENT;
  if (!tx_usable(tx)) return GB_SEMANTIC_TX_NOT_OPEN;
  return finish(tx, GB_SEMANTIC_OUTCOME_ABORTED, GB_SEMANTIC_TX_OK);
}

}  // extern "C"
