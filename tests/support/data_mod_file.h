// Data-mod files for tests, written field by field as the format lays them
// out, so that a test can also write the fields wrong.
#pragma once
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/gbrt_hash.h"

inline void dm_put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

inline void dm_set32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

// The 92-byte header for `image` with `count` entries.
inline std::vector<uint8_t> dm_header(const std::vector<uint8_t>& image, uint32_t count) {
  std::vector<uint8_t> out = {'G', 'B', 'D', 'M', 'O', 'D', '1', 0};
  dm_put32(out, 1);
  dm_put32(out, 92);
  const uint64_t size = image.size();
  dm_put32(out, uint32_t(size));
  dm_put32(out, uint32_t(size >> 32));
  uint8_t digest[32];
  gbrt_sha256(image.data(), image.size(), digest);
  out.insert(out.end(), digest, digest + 32);
  for (int i = 0; i < 32; ++i) out.push_back(uint8_t(0xA0 + i));  // reserved
  dm_put32(out, count);
  return out;
}

// An entry replacing the image bytes at `offset` with `replacement`; its
// original bytes are the image's.
inline void dm_entry(std::vector<uint8_t>& out, const std::vector<uint8_t>& image, uint32_t offset,
                     const std::vector<uint8_t>& replacement) {
  dm_put32(out, offset);
  dm_put32(out, uint32_t(replacement.size()));
  out.insert(out.end(), image.begin() + offset, image.begin() + offset + replacement.size());
  out.insert(out.end(), replacement.begin(), replacement.end());
}

struct DmEntry {
  uint32_t offset;
  std::vector<uint8_t> replacement;
};

inline std::vector<uint8_t> dm_file(const std::vector<uint8_t>& image, const std::vector<DmEntry>& entries) {
  std::vector<uint8_t> out = dm_header(image, uint32_t(entries.size()));
  for (const DmEntry& e : entries) dm_entry(out, image, e.offset, e.replacement);
  return out;
}

inline bool dm_write(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// A fresh folder under the system's temporary folder, removed with its files.
struct DmTempFolder {
  std::string path;
  DmTempFolder() {
    char pattern[] = "/tmp/gbrt_data_mod_XXXXXX";
    const char* made = mkdtemp(pattern);
    path = made ? made : "";
  }
  ~DmTempFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};
