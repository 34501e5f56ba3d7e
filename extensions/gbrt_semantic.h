// Game memory addressed the way the game addresses it (a memory space, a bank
// and a 16-bit address): readers over the live machine, the live machine past
// the data-mod overlay, or a saved cartridge-RAM image; and transactions that
// stage edits of cartridge and work RAM and commit them whole or not at all.
//
// Spaces, with the banks and addresses each accepts:
//   0 cartridge image    bank 0: 0000-3FFF; bank n >= 1: 4000-7FFF (offset n x 4000 + address - 4000)
//   1 cartridge RAM      any bank, A000-BFFF (offset bank x 2000 + address - A000)
//   2 work RAM bank 0    bank 0, C000-CFFF
//   3 work RAM 1-7       bank 1-7, D000-DFFF (offset bank x 1000 + address - D000)
//   4 clock register     bank 8-12 (seconds, minutes, hours, day low, day high), length 1
// A range may run past the end of the window it starts in, never past the
// buffer it reads (image, cartridge RAM, 32 KiB work RAM) or past FFFF.
//
// Every reader and transaction carries an identity text that each call must
// present again. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/gbrt.h"

enum : uint32_t { GB_SEMANTIC_ABI = 1 };

enum GBSemanticSpace : uint32_t {
  GB_SEMANTIC_SPACE_IMAGE = 0,
  GB_SEMANTIC_SPACE_CART_RAM = 1,
  GB_SEMANTIC_SPACE_WRAM0 = 2,
  GB_SEMANTIC_SPACE_WRAMX = 3,
  GB_SEMANTIC_SPACE_CLOCK = 4,
};

enum GBSemanticSource : uint32_t {
  GB_SEMANTIC_SOURCE_LIVE = 0,  // also a transaction's staged state
  GB_SEMANTIC_SOURCE_SAVE = 1,
  GB_SEMANTIC_SOURCE_LIVE_ORIGINAL = 2,
};

// gbrt_semantic_read statuses.
enum GBSemanticReadStatus : int {
  GB_SEMANTIC_READ_OK = 0,
  GB_SEMANTIC_READ_INVALID_ARGUMENT = 1,
  GB_SEMANTIC_READ_ABI_MISMATCH = 2,
  GB_SEMANTIC_READ_IDENTITY_MISMATCH = 3,
  GB_SEMANTIC_READ_SOURCE_MISMATCH = 4,
  GB_SEMANTIC_READ_PAST_ADDRESS_SPACE = 5,  // address + length beyond 0x10000
  GB_SEMANTIC_READ_FAILED = 6,
};

// Transaction statuses (validation returns its callback's).
enum GBSemanticTxStatus : int {
  GB_SEMANTIC_TX_OK = 0,
  GB_SEMANTIC_TX_INVALID_ARGUMENT = 1,
  GB_SEMANTIC_TX_IDENTITY_MISMATCH = 3,
  GB_SEMANTIC_TX_OUT_OF_RANGE = 5,
  GB_SEMANTIC_TX_OUT_OF_MEMORY = 6,
  GB_SEMANTIC_TX_NOT_OPEN = 8,
  GB_SEMANTIC_TX_NOT_VALIDATED = 9,
  GB_SEMANTIC_TX_TOO_MANY_RANGES = 10,
  GB_SEMANTIC_TX_COMMIT_FAILED = 11,
};

// What the context records of the last finished transaction (`semantic_outcome`).
enum GBSemanticOutcome : uint32_t {
  GB_SEMANTIC_OUTCOME_NONE = 0,
  GB_SEMANTIC_OUTCOME_COMMITTED = 1,
  GB_SEMANTIC_OUTCOME_ABORTED = 2,
  GB_SEMANTIC_OUTCOME_VALIDATION_FAILED = 3,
  GB_SEMANTIC_OUTCOME_COMMIT_FAILED = 4,
};

struct GBSemanticReader {
  uint32_t abi;  // GB_SEMANTIC_ABI
  const char* identity;
  uint32_t source;  // GBSemanticSource
  void* target;
  // Checks the range itself: a tool may call it directly.
  bool (*read)(void* target, uint32_t space, uint16_t bank, uint16_t address, void* destination, uint64_t length);
};
static_assert(offsetof(GBSemanticReader, identity) == 8);
static_assert(offsetof(GBSemanticReader, source) == 16);
static_assert(offsetof(GBSemanticReader, target) == 24);
static_assert(offsetof(GBSemanticReader, read) == 32);

// The target of a save reader: a saved cartridge-RAM image and, optionally,
// the cartridge image it belongs to.
struct GBSemanticSaveSource {
  const uint8_t* cart_ram;
  uint64_t cart_ram_size;
  const uint8_t* image;  // may be null: space 0 then reads nothing
  uint64_t image_size;
};

struct GBSemanticTxRange {
  uint32_t space;
  uint16_t bank;
  uint16_t address;
  uint64_t width;
};
static_assert(sizeof(GBSemanticTxRange) == 16);

enum : uint32_t { GB_SEMANTIC_MAX_RANGES = 16 };

// Caller-allocated; zero it before the first begin.
struct GBSemanticTransaction {
  uint32_t abi;
  GBContext* context;
  char identity[65];
  uint8_t* staged_cart_ram;
  uint64_t staged_cart_ram_size;  // the context's cartridge RAM size at begin, may be 0
  uint8_t* staged_wram;
  uint64_t staged_wram_size;  // 32,768, or 0 when the context had no work RAM
  GBSemanticTxRange dirty[GB_SEMANTIC_MAX_RANGES];
  uint64_t dirty_count;
  uint64_t sequence;
  bool open;
  bool validated;
};
static_assert(offsetof(GBSemanticTransaction, context) == 8);
static_assert(offsetof(GBSemanticTransaction, identity) == 16);
static_assert(offsetof(GBSemanticTransaction, staged_cart_ram) == 88);
static_assert(offsetof(GBSemanticTransaction, dirty) == 120);
static_assert(offsetof(GBSemanticTransaction, dirty_count) == 376);
static_assert(offsetof(GBSemanticTransaction, open) == 392);

using GBSemanticValidate = int (*)(const GBSemanticReader* reader, void* user);

extern "C" {

// 1 for a null argument or a context without cartridge image or work RAM;
// else 0 and a reader of the live machine (the overlay applied to space 0).
int gbrt_semantic_reader_init_live(GBSemanticReader* out, GBContext* ctx, const char* identity);
// The same, the cartridge image read past the overlay.
int gbrt_semantic_reader_init_live_original(GBSemanticReader* out, GBContext* ctx, const char* identity);
// 1 for a null argument or a source without cartridge-RAM image or size; else
// 0 and a reader of spaces 0 and 1 of the saved image.
int gbrt_semantic_reader_init_save(GBSemanticReader* out, const GBSemanticSaveSource* source, const char* identity);
// A GBSemanticReadStatus.
int gbrt_semantic_read(const GBSemanticReader* reader, const char* identity, uint32_t expected_source,
                       uint32_t space, uint16_t bank, uint16_t address, void* destination, uint64_t length);

int gbrt_semantic_transaction_begin(GBSemanticTransaction* tx, GBContext* ctx, const char* identity,
                                    const char* expected_identity);
int gbrt_semantic_transaction_write(GBSemanticTransaction* tx, uint32_t space, uint16_t bank, uint16_t address,
                                    const void* source, uint64_t length);
// A reader (source 0) over the staged state: spaces 1-3 from the staged
// copies, 0 and 4 from the live machine.
int gbrt_semantic_transaction_reader(GBSemanticTransaction* tx, GBSemanticReader* out);
// The callback's status; on 0 the transaction is validated, on any other the
// transaction is closed with outcome validation_failed.
int gbrt_semantic_transaction_validate(GBSemanticTransaction* tx, GBSemanticValidate callback, void* user);
// Saves the new cartridge RAM as the battery file (when any range is
// cartridge RAM) before the first live byte changes, then copies the ranges.
int gbrt_semantic_transaction_commit(GBSemanticTransaction* tx);
int gbrt_semantic_transaction_abort(GBSemanticTransaction* tx);

}  // extern "C"
