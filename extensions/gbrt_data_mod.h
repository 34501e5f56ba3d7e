// Data mods: byte ranges of the cartridge image replaced for every read the
// machine makes (CPU, OAM DMA and HDMA sources), without touching the image.
//
// A data-mod file (little-endian, no padding) names the exact image it was
// made for and lists its ranges:
//
//   0   8  magic "GBDMOD1\0"
//   8   4  u32 ABI, 1
//   12  4  u32 header size, 92
//   16  8  u64 image size
//   24  32 SHA-256 of the whole image
//   56  32 reserved, kept in the loaded overlay, never interpreted
//   88  4  u32 entry count, 1-4,096
//   92     entries: u32 offset, u32 length (1 or more), `length` original
//          bytes (must equal the image there), `length` replacement bytes
//
// Entries ascend and do not overlap, lie inside the image, and replace at most
// 1 MiB in all; the file ends after the last one.
//
// gbrt_data_mod_read_rom and gbrt_data_mod_unload, which the core calls, are
// declared in runtime/gbrt.h; the rest of the interface is here. Main thread
// only: the bus reads the overlay pointer without a lock, so loading and
// unloading must not overlap with running the machine.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/gbrt.h"

enum : uint32_t {
  GB_DATA_MOD_ABI = 1,
  GB_DATA_MOD_HEADER_SIZE = 92,
  GB_DATA_MOD_MAX_ENTRIES = 4096,
  GB_DATA_MOD_MAX_BYTES = 1u << 20,  // replaced bytes in all entries together
};

// Field offsets of the file header.
enum : uint32_t {
  GB_DATA_MOD_AT_MAGIC = 0,
  GB_DATA_MOD_AT_ABI = 8,
  GB_DATA_MOD_AT_HEADER_SIZE = 12,
  GB_DATA_MOD_AT_IMAGE_SIZE = 16,
  GB_DATA_MOD_AT_IMAGE_SHA256 = 24,
  GB_DATA_MOD_AT_RESERVED = 56,
  GB_DATA_MOD_AT_ENTRY_COUNT = 88,
};

inline constexpr char kGBDataModMagic[8] = {'G', 'B', 'D', 'M', 'O', 'D', '1', '\0'};

enum GBDataModStatus : int {
  GB_DATA_MOD_OK = 0,
  GB_DATA_MOD_INVALID_ARGUMENT = 1,
  GB_DATA_MOD_IO_ERROR = 2,
  GB_DATA_MOD_INVALID_ARTIFACT = 3,
  GB_DATA_MOD_ABI_MISMATCH = 4,
  GB_DATA_MOD_ROM_MISMATCH = 5,
  GB_DATA_MOD_SOURCE_MISMATCH = 6,
  GB_DATA_MOD_OUT_OF_MEMORY = 7,
};

// One replaced range of the loaded overlay (the original bytes are not kept).
struct GBDataModEntry {
  uint64_t offset;
  uint64_t length;
  uint8_t* replacement;  // owned, `length` bytes
};

// The loaded overlay, owned by the context through `data_mod`.
struct GBDataMod {
  uint8_t reserved[32];  // the file header's reserved field
  uint64_t entry_count;
  GBDataModEntry* entries;  // ascending, disjoint
};

extern "C" {

// Status code; on 0 the overlay is installed (replacing any earlier one), on
// any other code the context has none.
int gbrt_data_mod_load_file(GBContext* ctx, const char* path);
bool gbrt_data_mod_is_active(const GBContext* ctx);
uint64_t gbrt_data_mod_entry_count(const GBContext* ctx);
// Copies `length` image bytes from `offset` as gbrt_data_mod_read_rom would
// return them; false for a null argument, a length of 0 or a range not wholly
// inside the image.
bool gbrt_data_mod_copy_rom(GBContext* ctx, uint64_t offset, uint8_t* destination, uint64_t length,
                            bool original);
const char* gbrt_data_mod_status_string(int status);

}  // extern "C"
