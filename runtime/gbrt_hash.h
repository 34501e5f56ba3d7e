// SHA-256 for checking images and files, and the 64-bit FNV-1a variant used
// as the fast identity hash (save-state image check, tile keys).
#pragma once
#include <cstddef>
#include <cstdint>

// Writes the 32-byte digest of `size` bytes at `data` into `out`. Does nothing
// when `out` is null, or when `data` is null and `size` is not zero.
void gbrt_sha256(const void* data, size_t size, uint8_t out[32]);

// The block function and its round constants, for callers that stream a file
// through SHA-256 a block at a time.
extern const uint32_t gbrt_sha256_round_constants[64];
void gbrt_sha256_compress(uint32_t state[8], const uint8_t block[64]);

// The digest as 64 lower-case hex digits and a terminating zero.
void gbrt_sha256_hex(const void* data, size_t size, char out[65]);

// 1 when the digest of the data equals `hex` (exactly 64 hex digits, either
// case); 0 otherwise, including a null, short, long or non-hex `hex`.
int gbrt_sha256_matches_hex(const void* data, size_t size, const char* hex);

// FNV-1a over 64 bits with this program's own start value. Callers that feed
// units wider than a byte step the hash themselves with the same constants.
constexpr uint64_t GBRT_FNV1A64_START = 0x14650FB0739D0383ull;
constexpr uint64_t GBRT_FNV1A64_PRIME = 0x100000001B3ull;

constexpr uint64_t gbrt_fnv1a64_step(uint64_t h, uint64_t unit) {
  return (h ^ unit) * GBRT_FNV1A64_PRIME;
}

inline uint64_t gbrt_fnv1a64(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t h = GBRT_FNV1A64_START;
  size_t i = 0;
  // Eight bytes a turn (the same steps in the same order): a whole image is
  // hashed at every start, and the loop test was half the cost.
  for (; i + 8 <= size; i += 8) {
    h = gbrt_fnv1a64_step(h, p[i]);
    h = gbrt_fnv1a64_step(h, p[i + 1]);
    h = gbrt_fnv1a64_step(h, p[i + 2]);
    h = gbrt_fnv1a64_step(h, p[i + 3]);
    h = gbrt_fnv1a64_step(h, p[i + 4]);
    h = gbrt_fnv1a64_step(h, p[i + 5]);
    h = gbrt_fnv1a64_step(h, p[i + 6]);
    h = gbrt_fnv1a64_step(h, p[i + 7]);
  }
  for (; i < size; ++i) h = gbrt_fnv1a64_step(h, p[i]);
  return h;
}
