// The mods' zip reader, tile-picture decoder, pack.json scan and path rule,
// for the tests and fuzz targets; the program uses them through hd_pack_io.h.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ppu/ppu_native.h"

namespace hd_mods {

// One central-directory entry; the name is raw bytes as the archive holds it.
struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t local_header_offset = 0;
};

// Directory size believed at most (65,535 entries with long names fit).
constexpr uint64_t k_max_zip_directory = 32ull << 20;
// Entry size limits: files read for music and the like, and tile pictures.
constexpr uint64_t k_read_file_limit = 256ull << 20;
constexpr uint64_t k_tile_file_limit = 64ull << 20;
constexpr uint64_t k_archive_limit = 1ull << 30;

// The central directory of an archive on disk, or of one held whole. False
// with the reason in `error` (Portuguese, as the menu shows it).
bool zip_list_file(const std::filesystem::path& path, std::vector<ZipEntry>& entries, std::string& error);
bool zip_list_memory(const uint8_t* zip, size_t size, std::vector<ZipEntry>& entries, std::string& error);

// One entry's bytes (stored or deflated), at most `limit` of them; false
// when it is encrypted, of another method, larger than `limit`, reaches past
// the archive, or does not decode to exactly its stated size.
bool zip_extract_file(const std::filesystem::path& path, const ZipEntry& entry, uint64_t limit,
                      std::vector<uint8_t>& out);
bool zip_extract_memory(const uint8_t* zip, size_t size, const ZipEntry& entry, uint64_t limit,
                        std::vector<uint8_t>& out);

// "b_" or "o_" and 16 hex digits: the kind and the tile key.
bool parse_tile_name(std::string_view text, char& kind, uint64_t& key);

// Reference colours by tile name as pack.json writes it.
using PaletteMap = std::map<std::string, std::array<uint32_t, 4>>;
void read_pack_palettes(std::string_view text, PaletteMap& palettes);

// A tile picture: square, its side a multiple of 8 from 8 to 512.
constexpr int k_max_tile_side = 512;
enum class TileDecode {
  decoded,
  not_a_tile,    // not a PNG, damaged, not square or a side not a multiple of 8
  too_large,     // a square side above 512
  over_budget,   // its pixels would take more than the bytes allowed
};
// Decodes into `side` x `side` words 0xAARRGGBB, rows top to bottom, once the
// header has shown the size and `max_pixel_bytes` allows it.
TileDecode decode_tile_png(const uint8_t* data, size_t size, uint64_t max_pixel_bytes, int& side,
                           std::vector<uint32_t>& argb);

// A path inside a source: not empty, not absolute, no drive letter, no
// backslash, no NUL and no ".." component.
bool is_safe_relpath(std::string_view name);

// Rebuilds the source list from the mods folder without loading anything.
void scan_mods();

// What one load may hold at once: tile files read and decoded pixels. The
// renderer's table holds no more pixels than this, so a pack too large meets
// this limit, which says so, before the table's silent one.
constexpr unsigned k_memory_budget_mib = unsigned(PPU_NATIVE_HD_MAX_TABLE_BYTES >> 20);
void set_memory_budget_mib(unsigned mib);

}  // namespace hd_mods
