/*
 * Loads a file of replaced ROM ranges into an overlay hung on the context, and answers reads of
 * the image through it while the image itself stays unaltered. Loading checks the file against the
 * context's ROM step by step and sets ctx->data_mod last, so readers find a complete overlay or
 * none. Single reads, block copies and overlap queries share one binary search, which relies on
 * the ascending, disjoint order that loading enforces.
 */
#include "extensions/gbrt_data_mod.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/gbrt_hash.h"

namespace {

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters. The top
// byte is widened before its shift because 0x80 or more, shifted by 24, does not fit a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

// Whether [offset, offset + length) lies inside `size` bytes, without
// forming the sum (which may wrap).
bool range_inside(uint64_t offset, uint64_t length, uint64_t size) {
  // The first test keeps the subtraction from wrapping. With size 100 and offset 90, a length of
  // 10 passes and 11 fails.
  return offset <= size && length <= size - offset;
}

bool has_image(const GBContext* ctx) { return ctx && ctx->rom && ctx->rom_size; }

void free_overlay(GBDataMod* mod) {
  if (!mod) return;
  if (mod->entries) {
    // Goes by entry_count, not by the allocated array size: during a load the count grows as each
    // entry takes ownership of its buffer.
    for (uint64_t i = 0; i < mod->entry_count; ++i) std::free(mod->entries[i].replacement);
  }
  std::free(mod->entries);
  std::free(mod);
}

// The common exit of a failed load: the file closed, the partly built overlay
// freed, the context without one.
int fail(GBContext* ctx, FILE* file, GBDataMod* partial, int status) {
  if (file) std::fclose(file);
  free_overlay(partial);
  ctx->data_mod = nullptr;
  return status;
}

bool read_exact(FILE* file, void* out, size_t size) { return std::fread(out, 1, size, file) == size; }

// Index of the first entry starting beyond `offset` (entry_count when none).
uint64_t first_beyond(const GBDataMod* mod, uint64_t offset) {
  uint64_t lo = 0, hi = mod->entry_count;
  while (lo < hi) {
    // Entries before lo start at or before the offset, entries from hi on start beyond it. With
    // starts 0x100 and 0x200, offset 0x100 gives 1 and offset 0x0FF gives 0.
    const uint64_t mid = lo + (hi - lo) / 2;
    if (mod->entries[mid].offset <= offset) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The entry holding `offset`, or null. Entries ascend and do not overlap, so
// the only candidate is the last one starting at or before the offset.
const GBDataModEntry* entry_at(const GBDataMod* mod, uint64_t offset) {
  const uint64_t next = first_beyond(mod, offset);
  if (next == 0) return nullptr;
  const GBDataModEntry* e = &mod->entries[next - 1];
  // The entry starts at or before the offset, so the difference cannot wrap. An entry at 0x100 of
  // length 0x10 holds 0x10F (15 < 16) but not 0x110.
  return offset - e->offset < e->length ? e : nullptr;
}

}  // namespace

extern "C" {

int gbrt_data_mod_load_file(GBContext* ctx, const char* path) {
  if (!ctx) return GB_DATA_MOD_INVALID_ARGUMENT;
  if (!path || !*path || !has_image(ctx)) {
    // A bad path also drops an overlay loaded earlier, so a non-zero status means the same here as
    // after a failed read.
    gbrt_data_mod_unload(ctx);
    return GB_DATA_MOD_INVALID_ARGUMENT;
  }
  // From here on every failure leaves the context without an overlay.
  gbrt_data_mod_unload(ctx);
  FILE* file = std::fopen(path, "rb");
  if (!file) return fail(ctx, nullptr, nullptr, GB_DATA_MOD_IO_ERROR);

  uint8_t header[GB_DATA_MOD_HEADER_SIZE];
  if (!read_exact(file, header, sizeof header) ||
      std::memcmp(header + GB_DATA_MOD_AT_MAGIC, kGBDataModMagic, sizeof kGBDataModMagic) != 0) {
    return fail(ctx, file, nullptr, GB_DATA_MOD_INVALID_ARTIFACT);
  }
  if (le32(header + GB_DATA_MOD_AT_ABI) != GB_DATA_MOD_ABI) return fail(ctx, file, nullptr, GB_DATA_MOD_ABI_MISMATCH);
  if (le32(header + GB_DATA_MOD_AT_HEADER_SIZE) != GB_DATA_MOD_HEADER_SIZE) {
    return fail(ctx, file, nullptr, GB_DATA_MOD_INVALID_ARTIFACT);
  }
  const uint64_t image_size = ctx->rom_size;
  if (le64(header + GB_DATA_MOD_AT_IMAGE_SIZE) != image_size) {
    return fail(ctx, file, nullptr, GB_DATA_MOD_ROM_MISMATCH);
  }
  uint8_t digest[32];
  // Hashing the whole image refuses a ROM of the right size that differs in a single byte. The
  // cheaper size test has already run.
  gbrt_sha256(ctx->rom, static_cast<size_t>(image_size), digest);
  if (std::memcmp(digest, header + GB_DATA_MOD_AT_IMAGE_SHA256, sizeof digest) != 0) {
    return fail(ctx, file, nullptr, GB_DATA_MOD_ROM_MISMATCH);
  }
  const uint32_t count = le32(header + GB_DATA_MOD_AT_ENTRY_COUNT);
  if (count == 0 || count > GB_DATA_MOD_MAX_ENTRIES) return fail(ctx, file, nullptr, GB_DATA_MOD_INVALID_ARTIFACT);

  // Zeroed memory matters: with entries null and entry_count 0, fail can free the overlay however
  // far the load got.
  GBDataMod* mod = static_cast<GBDataMod*>(std::calloc(1, sizeof(GBDataMod)));
  if (!mod) return fail(ctx, file, nullptr, GB_DATA_MOD_OUT_OF_MEMORY);
  std::memcpy(mod->reserved, header + GB_DATA_MOD_AT_RESERVED, sizeof mod->reserved);
  mod->entries = static_cast<GBDataModEntry*>(std::calloc(count, sizeof(GBDataModEntry)));
  if (!mod->entries) return fail(ctx, file, mod, GB_DATA_MOD_OUT_OF_MEMORY);

  uint64_t total = 0, previous_end = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t head[8];
    if (!read_exact(file, head, sizeof head)) return fail(ctx, file, mod, GB_DATA_MOD_INVALID_ARTIFACT);
    // An entry may begin exactly at previous_end: after 0x100 with length 0x10, offset 0x110 is
    // accepted and 0x10F is refused. The subtraction from the byte limit cannot wrap, because
    // total is never allowed past that limit.
    const uint64_t offset = le32(head), length = le32(head + 4);
    // Every check in 64 bits and before anything is sized by the length.
    if (length == 0 || !range_inside(offset, length, image_size) || (i > 0 && offset < previous_end) ||
        length > GB_DATA_MOD_MAX_BYTES - total) {
      return fail(ctx, file, mod, GB_DATA_MOD_INVALID_ARTIFACT);
    }
    uint8_t* original = static_cast<uint8_t*>(std::malloc(length));
    uint8_t* replacement = static_cast<uint8_t*>(std::malloc(length));
    if (!original || !replacement) {
      // Neither buffer belongs to the overlay yet, so both are released here; freeing the null one
      // does nothing.
      std::free(original);
      std::free(replacement);
      return fail(ctx, file, mod, GB_DATA_MOD_OUT_OF_MEMORY);
    }
    // Owned by the overlay from here, so that a failure frees it.
    mod->entries[i] = {offset, length, replacement};
    mod->entry_count = i + 1;
    const bool read = read_exact(file, original, length) && read_exact(file, replacement, length);
    // The original bytes serve this comparison alone, so their buffer is freed before either
    // outcome is acted on.
    const bool same = read && std::memcmp(original, ctx->rom + offset, length) == 0;
    std::free(original);
    if (!read) return fail(ctx, file, mod, GB_DATA_MOD_INVALID_ARTIFACT);
    if (!same) return fail(ctx, file, mod, GB_DATA_MOD_SOURCE_MISMATCH);
    total += length;
    previous_end = offset + length;
  }
  // The file ends right after the last entry.
  uint8_t extra;
  // Reading nothing is not enough, since a read error gives that too; the end-of-file flag must be
  // set and the error flag clear.
  if (std::fread(&extra, 1, 1, file) != 0 || !std::feof(file) || std::ferror(file)) {
    return fail(ctx, file, mod, GB_DATA_MOD_INVALID_ARTIFACT);
  }
  std::fclose(file);
  ctx->data_mod = mod;
  return GB_DATA_MOD_OK;
}

void gbrt_data_mod_unload(GBContext* ctx) {
  if (!ctx) return;
  free_overlay(ctx->data_mod);
  ctx->data_mod = nullptr;
}

bool gbrt_data_mod_is_active(const GBContext* ctx) { return ctx && ctx->data_mod; }

uint64_t gbrt_data_mod_entry_count(const GBContext* ctx) {
  return ctx && ctx->data_mod ? ctx->data_mod->entry_count : 0;
}

int gbrt_data_mod_read_rom(GBContext* ctx, uint64_t offset, bool original) {
  // -1 lies outside the byte range 0 to 255, so callers can tell a failed read from data.
  if (!has_image(ctx) || offset >= ctx->rom_size) return -1;
  if (!original && ctx->data_mod) {
    if (const GBDataModEntry* e = entry_at(ctx->data_mod, offset)) return e->replacement[offset - e->offset];
  }
  return ctx->rom[offset];
}

bool gbrt_data_mod_copy_rom(GBContext* ctx, uint64_t offset, uint8_t* destination, uint64_t length,
                            bool original) {
  if (!has_image(ctx) || !destination || length == 0 || !range_inside(offset, length, ctx->rom_size)) return false;
  std::memcpy(destination, ctx->rom + offset, length);
  const GBDataMod* mod = ctx->data_mod;
  if (original || !mod) return true;
  // The replaced parts laid over the image bytes: what reading each byte on
  // its own would give.
  const uint64_t end = offset + length;
  uint64_t i = first_beyond(mod, offset);
  // Steps back one entry, because a range that starts at or before the offset may still reach into
  // the request.
  for (i = i ? i - 1 : 0; i < mod->entry_count; ++i) {
    const GBDataModEntry& e = mod->entries[i];
    if (e.offset >= end) break;
    const uint64_t e_end = e.offset + e.length;
    if (e_end <= offset) continue;
    // Clips the entry to the request. For offset 0x100 and length 0x20, an entry at 0x0F8 of
    // length 0x10 gives from 0x100 and to 0x108: eight bytes, taken from replacement + 8 and
    // written at destination + 0.
    const uint64_t from = e.offset > offset ? e.offset : offset;
    const uint64_t to = e_end < end ? e_end : end;
    std::memcpy(destination + (from - offset), e.replacement + (from - e.offset), to - from);
  }
  return true;
}

bool gbrt_data_mod_overlaps(const GBContext* ctx, uint64_t offset, uint64_t length) {
  const GBDataMod* mod = ctx ? ctx->data_mod : nullptr;
  if (!mod || length == 0) return false;
  if (entry_at(mod, offset)) return true;
  const uint64_t next = first_beyond(mod, offset);
  // The entry at next starts beyond the offset, so the subtraction cannot wrap. A query at 0x100
  // of length 0x10 meets an entry at 0x10F but not one at 0x110.
  return next < mod->entry_count && mod->entries[next].offset - offset < length;
}

const char* gbrt_data_mod_status_string(int status) {
  switch (status) {
    case GB_DATA_MOD_OK: return "ok";
    case GB_DATA_MOD_INVALID_ARGUMENT: return "invalid argument";
    case GB_DATA_MOD_IO_ERROR: return "I/O error";
    case GB_DATA_MOD_INVALID_ARTIFACT: return "invalid artifact";
    case GB_DATA_MOD_ABI_MISMATCH: return "ABI mismatch";
    case GB_DATA_MOD_ROM_MISMATCH: return "ROM mismatch";
    case GB_DATA_MOD_SOURCE_MISMATCH: return "source byte mismatch";
    case GB_DATA_MOD_OUT_OF_MEMORY: return "out of memory";
    default: return "unknown";
  }
}

}  // extern "C"
