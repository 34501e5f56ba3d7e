// The asset archive: the patched cartridge image kept between runs as a plain
// zip of stored entries, so that the player's files are needed only once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

class AssetExtractor {
 public:
  // One central-directory header exactly as it goes into the file.
#pragma pack(push, 1)
  struct CentralDir {
    uint32_t signature;
    uint16_t version_made_by;
    uint16_t version_needed;
    uint16_t flags;
    uint16_t method;
    uint16_t dos_time;
    uint16_t dos_date;
    uint32_t crc32;
    uint32_t compressed_size;
    uint32_t uncompressed_size;
    uint16_t name_length;
    uint16_t extra_length;
    uint16_t comment_length;
    uint16_t disk_number_start;
    uint16_t internal_attributes;
    uint32_t external_attributes;
    uint32_t local_header_offset;
  };
#pragma pack(pop)

  // A named byte range of the image; end 0 means the end of the image.
  struct Segment {
    const char* name;
    uint32_t start;
    uint32_t end;
  };
  static const Segment SEGMENTS[5];

  explicit AssetExtractor(std::filesystem::path archive_path) : archive_path_(std::move(archive_path)) {}

  // Writes the archive beside the held path, reads it back and only then puts
  // it in place. False with `error` set when anything failed; an existing
  // archive is then left as it was.
  bool build(const std::vector<uint8_t>& image, std::string& error) const;

  static bool load_from(const std::filesystem::path& archive, std::vector<uint8_t>& image, std::string& error);
  static bool read_zip(const std::vector<uint8_t>& zip, std::map<std::string, std::vector<uint8_t>>& entries,
                       std::string& error);
  static void add_file(std::ofstream& out, const std::string& name, const uint8_t* data, uint64_t size,
                       std::vector<CentralDir>& dirs, std::vector<std::string>& names);
  static uint32_t crc32(const uint8_t* data, uint64_t size);

 private:
  std::filesystem::path archive_path_;
};

static_assert(sizeof(AssetExtractor::CentralDir) == 46);
static_assert(offsetof(AssetExtractor::CentralDir, method) == 10);
static_assert(offsetof(AssetExtractor::CentralDir, dos_time) == 12);
static_assert(offsetof(AssetExtractor::CentralDir, crc32) == 16);
static_assert(offsetof(AssetExtractor::CentralDir, compressed_size) == 20);
static_assert(offsetof(AssetExtractor::CentralDir, uncompressed_size) == 24);
static_assert(offsetof(AssetExtractor::CentralDir, name_length) == 28);
static_assert(offsetof(AssetExtractor::CentralDir, comment_length) == 32);
static_assert(offsetof(AssetExtractor::CentralDir, external_attributes) == 38);
static_assert(offsetof(AssetExtractor::CentralDir, local_header_offset) == 42);
