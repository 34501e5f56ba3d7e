/*
 * Packs the patched image into a zip of stored entries and turns such a zip back into the image.
 * For writing, build has add_file emit each entry and collect its directory record, adds the
 * directory and end record, and reads the temporary file back through load_from before renaming
 * it. For reading, read_zip_entries bounds and checks the entries, then load_from joins the
 * segments. Both directions share SEGMENTS, so a change to that table changes which archives can
 * be read.
 */
#include "app/asset_archive.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "app/rom_patch.h"
#include "runtime/gbrt_file.h"
#include "runtime/gbrt_inflate.h"

namespace fs = std::filesystem;

// The records are written straight from memory.
static_assert(std::endian::native == std::endian::little);

// The ranges touch without gaps or overlaps, and load_from rebuilds the image by appending the
// entries in this order. Only the last range is open: for an image of 0x100000 bytes it holds
// 0x100000 - 0x18000 = 0xE8000 bytes.
const AssetExtractor::Segment AssetExtractor::SEGMENTS[5] = {
    {"data/bank0.bin", 0x0000, 0x4000},
    {"gfx/vram_tiles.bin", 0x4000, 0xC000},
    {"gfx/sprite_tiles.bin", 0xC000, 0x14000},
    {"audio/wave_tables.bin", 0x14000, 0x18000},
    {"data/logic_banks.bin", 0x18000, 0},
};

namespace {

const char k_info_name[] = "tolvane/o2r_info.txt";
constexpr uint32_t k_local_signature = 0x04034B50;
constexpr uint32_t k_central_signature = 0x02014B50;
constexpr uint32_t k_end_signature = 0x06054B50;
constexpr uint16_t k_version = 20;
// Fixed stamps, whatever the clock says, so that one image always gives the
// same bytes.
constexpr uint16_t k_dos_time = 0x3A00;
constexpr uint16_t k_dos_date = 0x5401;

// Sizes in an archive are believed only up to these bounds: a patched image
// is at most 16 MiB + 64 KiB, and nothing else of size goes in.
constexpr uint64_t k_max_archive_size = 64ull << 20;
constexpr uint64_t k_max_entry_size = 32ull << 20;
constexpr uint64_t k_max_total_size = 64ull << 20;
// Deflate cannot expand by more than about 1032:1.
constexpr uint64_t k_max_deflate_ratio = 1032;

#pragma pack(push, 1)
// Packed because build writes it as it lies in memory; with normal alignment its 22 bytes would be
// rounded up to 24.
struct EndRecord {
  uint32_t signature;
  uint16_t disk;
  uint16_t directory_disk;
  uint16_t disk_entries;
  uint16_t total_entries;
  uint32_t directory_size;
  uint32_t directory_offset;
  uint16_t comment_length;
};
#pragma pack(pop)
// A local header is its signature followed by the directory record's fields
// from "version needed" to "extra length", in the same order.
constexpr size_t k_local_header_size = 30;
constexpr size_t k_shared_fields_at = offsetof(AssetExtractor::CentralDir, version_needed);
constexpr size_t k_shared_fields_size = offsetof(AssetExtractor::CentralDir, comment_length) - k_shared_fields_at;
static_assert(4 + k_shared_fields_size == k_local_header_size);
static_assert(sizeof(EndRecord) == 22);
static_assert(offsetof(EndRecord, total_entries) == 10);
static_assert(offsetof(EndRecord, directory_offset) == 16);

// Works out, for each byte value, what eight shifts through the CRC-32 polynomial make of it. For
// 128, seven shifts leave 1 and the eighth gives 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> k_crc_table = make_crc_table();

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The size test keeps empty data away from the stream. Errors stay in the stream's state, where
// build tests them once after the last write.
void write_bytes(std::ofstream& out, const void* data, uint64_t size) {
  if (size) out.write(static_cast<const char*>(data), std::streamsize(size));
}

// Leading-number parse: blanks, then digits (a sign only where the type has
// one); text after the digits is ignored, and no usable digits give 0.
template <typename T>
T parse_leading(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  // from_chars leaves its target alone when it finds no digits or the number does not fit, so this
  // zero is what comes back then. "2 x" gives 2, and "-5" gives 0 for an unsigned type.
  T parsed{};
  std::from_chars(text.data() + i, text.data() + text.size(), parsed);
  return parsed;
}

}  // namespace

// Starts with all bits set and inverts the result, so empty input gives 0. The writer stores this
// value and the reader compares against it.
uint32_t AssetExtractor::crc32(const uint8_t* data, uint64_t size) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint64_t i = 0; i < size; ++i) c = k_crc_table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Appends one stored entry at the stream's current position: local header, name, data. The
// directory record and the name go to dirs and names, which must grow together because build pairs
// them by index. Sizes and offset are narrowed to 32 bits and the name length to 16, so callers
// must stay within those ranges.
void AssetExtractor::add_file(std::ofstream& out, const std::string& name, const uint8_t* data, uint64_t size,
                              std::vector<CentralDir>& dirs, std::vector<std::string>& names) {
  // Taken before anything is written, since the directory must point at the local header. On a
  // failed stream tellp gives -1, but build then sees the failed state and returns false.
  const uint32_t offset = uint32_t(uint64_t(out.tellp()));
  const uint32_t crc = crc32(data, size);
  // Fields not set below stay zero: method 0 means stored, and zero flags mean that the CRC and
  // sizes stand in the local header itself.
  CentralDir dir{};
  dir.signature = k_central_signature;
  dir.version_made_by = k_version;
  dir.version_needed = k_version;
  dir.dos_time = k_dos_time;
  dir.dos_date = k_dos_date;
  dir.crc32 = crc;
  dir.compressed_size = uint32_t(size);
  dir.uncompressed_size = uint32_t(size);
  dir.name_length = uint16_t(name.size());
  dir.external_attributes = 0x20;
  dir.local_header_offset = offset;

  uint8_t local[k_local_header_size];
  const uint32_t signature = k_local_signature;
  std::memcpy(local, &signature, 4);
  std::memcpy(local + 4, reinterpret_cast<const uint8_t*>(&dir) + k_shared_fields_at, k_shared_fields_size);
  write_bytes(out, local, sizeof local);
  write_bytes(out, name.data(), name.size());
  write_bytes(out, data, size);
  dirs.push_back(dir);
  names.push_back(name);
}

bool AssetExtractor::build(const std::vector<uint8_t>& image, std::string& error) const {
  // The open segment needs at least one byte, as load_from refuses an empty one: 0x18000 bytes are
  // too few, 0x18001 leave a last entry of one byte. The test also keeps the fixed ranges below
  // inside the image.
  if (image.size() <= 0x18000) {
    error = "ROM too small (" + std::to_string(image.size()) + " bytes)";
    return false;
  }
  // The suffix is appended, so kelvo.o2r becomes kelvo.o2r.tmp in the same directory and the final
  // rename does not have to cross file systems.
  fs::path temp = archive_path_;
  temp += ".tmp";
  const std::string temp_text = kc_ti3_patch::path_to_utf8(temp);

  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "cannot create " + temp_text;
    return false;
  }
  std::vector<CentralDir> dirs;
  std::vector<std::string> names;
  // Repeats bytes 0x100 to 0x14F, which the first segment holds as well; load_from does not use
  // this entry.
  add_file(out, "rom_header.bin", image.data() + 0x100, 0x50, dirs, names);
  for (const Segment& s : SEGMENTS) {
    const uint64_t end = s.end ? s.end : image.size();
    add_file(out, s.name, image.data() + s.start, end - s.start, dirs, names);
  }
  // load_from finds these lines by key: format must be 2, and rom_size must equal the joined
  // length of the segments. The content line is not read.
  const std::string info = "format=2\nrom_size=" + std::to_string(image.size()) +
                           "\ncontent=Kelvo Coast: Tumbo Isle 3 + VQ v1.2 (patched)\n";
  add_file(out, k_info_name, reinterpret_cast<const uint8_t*>(info.data()), info.size(), dirs, names);

  const uint64_t directory_offset = uint64_t(out.tellp());
  for (size_t i = 0; i < dirs.size(); ++i) {
    write_bytes(out, &dirs[i], sizeof dirs[i]);
    write_bytes(out, names[i].data(), names[i].size());
  }
  EndRecord end{};
  end.signature = k_end_signature;
  end.disk_entries = uint16_t(dirs.size());
  end.total_entries = uint16_t(dirs.size());
  // Must be worked out before the end record is written, while tellp still stands at the end of
  // the directory. The reader compares it with the length of its own walk.
  end.directory_size = uint32_t(uint64_t(out.tellp()) - directory_offset);
  end.directory_offset = uint32_t(directory_offset);
  write_bytes(out, &end, sizeof end);

  // The last buffered bytes reach the file only at close, so its result counts too.
  bool written = bool(out);
  out.close();
  if (!written || out.fail()) {
    error = "write error on " + temp_text;
    return false;
  }

  std::vector<uint8_t> copy;
  std::string reader_error;
  // The reader has to give back exactly the bytes that went in. When it succeeds but the bytes
  // differ, reader_error is empty and the message carries no detail.
  if (!load_from(temp, copy, reader_error) || copy != image) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    error = "verification failed";
    if (!reader_error.empty()) error += ": " + reader_error;
    return false;
  }

  // One rename replaces the old archive, so there is never a moment without
  // one: removing it first would lose it whenever the rename then failed.
  std::error_code ec;
  fs::rename(temp, archive_path_, ec);
  if (ec) {
    error = "cannot replace " + kc_ti3_patch::path_to_utf8(archive_path_) + ": " + ec.message();
    return false;
  }
  std::printf("[VFS] %s created (%zu bytes of patched ROM). ROM, patch and manifest are no longer needed.\n",
              kc_ti3_patch::path_to_utf8(archive_path_.filename()).c_str(), image.size());
  return true;
}

namespace {

// The zip reader behind read_zip. Entries of a method it cannot decode are
// kept with no contents, and their methods go into `methods` so that a
// caller can name them. Names from the file reach messages escaped: they can
// carry terminal escapes.
bool read_zip_entries(const std::vector<uint8_t>& zip, std::map<std::string, std::vector<uint8_t>>& entries,
                      std::map<std::string, uint16_t>& methods, std::string& error) {
  const uint64_t size = zip.size();
  const uint8_t* z = zip.data();
  if (size < 22) {
    error = "not a zip file";
    return false;
  }
  // The end record is followed by a comment of at most 65,535 bytes.
  uint64_t end_at = 0;
  bool found = false;
  const uint64_t lowest = size > 65557 ? size - 65557 : 0;
  // Goes backwards, so the last signature in the file wins. Testing before the decrement lets the
  // loop visit lowest itself without wrapping below zero: for 100 bytes, at runs from 78 down to
  // 0.
  for (uint64_t at = size - 22 + 1; at-- > lowest;) {
    if (z[at] == 'P' && z[at + 1] == 'K' && z[at + 2] == 5 && z[at + 3] == 6) {
      end_at = at;
      found = true;
      break;
    }
  }
  if (!found) {
    error = "zip directory not found";
    return false;
  }
  const unsigned count = get16(z + end_at + 10);
  const uint64_t directory_size = get32(z + end_at + 12);
  const uint64_t directory_at = get32(z + end_at + 16);
  uint64_t at = directory_at;
  uint64_t total = 0;

  try {
    for (unsigned n = 0; n < count; ++n) {
      // The order matters: at > size is ruled out first, because size - at would otherwise wrap to
      // a huge unsigned number and let the reads run past the buffer.
      if (at > size || size - at < 46 || get32(z + at) != k_central_signature) {
        error = "corrupt zip directory";
        return false;
      }
      const uint16_t method = get16(z + at + 10);
      const uint32_t crc = get32(z + at + 16);
      const uint64_t compressed = get32(z + at + 20);
      const uint64_t uncompressed = get32(z + at + 24);
      const uint16_t name_length = get16(z + at + 28);
      const uint16_t extra_length = get16(z + at + 30);
      const uint16_t comment_length = get16(z + at + 32);
      const uint64_t local = get32(z + at + 42);
      if (size - at - 46 < name_length) {
        error = "corrupt zip directory";
        return false;
      }
      const std::string name(reinterpret_cast<const char*>(z + at + 46), name_length);
      const std::string shown = gbrt_printable(name);
      const uint64_t next = at + 46 + name_length + extra_length + comment_length;
      // Such entries have nothing to keep, but the walk still steps over them so that its length
      // matches directory_size.
      if (name.empty() || name.back() == '/') {
        at = next;
        continue;
      }

      if (local > size || size - local < k_local_header_size || get32(z + local) != k_local_signature) {
        error = "corrupt entry: " + shown;
        return false;
      }
      // The name is kept twice; a damaged copy would file the data under
      // another name (an info entry would go missing and pass for an older
      // archive).
      const uint16_t local_name_length = get16(z + local + 26);
      if (local_name_length != name_length || size - local - k_local_header_size < name_length ||
          std::memcmp(z + local + k_local_header_size, name.data(), name_length) != 0) {
        error = "corrupt entry: " + shown;
        return false;
      }
      // The local header has its own extra length, which may differ from the directory's, so the
      // data position comes from the local one.
      const uint64_t data_at = local + k_local_header_size + local_name_length + get16(z + local + 28);
      if (data_at > size || size - data_at < compressed) {
        error = "truncated entry: " + shown;
        return false;
      }

      std::vector<uint8_t> out;
      if (method == 0 || method == 8) {
        // Checked before anything is allocated: a stated size is only a claim.
        const bool impossible = uncompressed > k_max_entry_size || total + uncompressed > k_max_total_size ||
                                (method == 0 && compressed != uncompressed) ||
                                (method == 8 && uncompressed > compressed * k_max_deflate_ratio + 64);
        // Ten deflated bytes may claim at most 10 * 1032 + 64 = 10384. A stored entry needs equal
        // sizes because the copy below reads uncompressed bytes, while the bounds test above
        // covered compressed.
        if (impossible) {
          error = "corrupt entry: " + shown;
          return false;
        }
        total += uncompressed;
        out.assign(uncompressed, 0);
        if (method == 0) {
          if (uncompressed) std::memcpy(out.data(), z + data_at, uncompressed);
        } else if (!gbrt_inflate_raw(z + data_at, compressed, out.data(), out.size())) {
          error = "cannot decompress: " + shown;
          return false;
        }
        if (AssetExtractor::crc32(out.data(), out.size()) != crc) {
          error = "CRC mismatch: " + shown;
          return false;
        }
        // A later entry replaces an earlier one of the same name, so the mark of an undecodable
        // namesake has to go.
        methods.erase(name);
      } else {
        // Any other method is kept under its name with no contents.
        methods[name] = method;
      }
      entries[name] = std::move(out);
      at = next;
    }
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return false;
  }
  // A damaged entry count would silently drop the last entries.
  if (count != 0 && at - directory_at != directory_size) {
    error = "corrupt zip directory";
    return false;
  }
  return true;
}

}  // namespace

// Drops the list of undecodable methods, so such an entry looks like an empty one here. On false,
// entries may already hold what was read before the failure.
bool AssetExtractor::read_zip(const std::vector<uint8_t>& zip, std::map<std::string, std::vector<uint8_t>>& entries,
                              std::string& error) {
  std::map<std::string, uint16_t> methods;
  return read_zip_entries(zip, entries, methods, error);
}

bool AssetExtractor::load_from(const fs::path& archive, std::vector<uint8_t>& image, std::string& error) {
  // A refused archive hands back no image at all, never a part of one.
  image.clear();
  auto refuse = [&](const std::string& why) {
    image.clear();
    error = why;
    return false;
  };
  uint64_t file_size = 0;
  GBFileOpenStatus status;
  FILE* f = gbrt_open_regular_file(archive.c_str(), &file_size, &status);
  if (!f) return refuse(status == GB_FILE_NOT_REGULAR ? "cannot open file (not a regular file)" : "cannot open file");
  std::unique_ptr<FILE, int (*)(FILE*)> file(f, std::fclose);
  if (file_size > k_max_archive_size) return refuse("file too large (" + std::to_string(file_size) + " bytes)");
  std::vector<uint8_t> zip(file_size);
  if (file_size && std::fread(zip.data(), 1, file_size, file.get()) != file_size) return refuse("cannot open file");
  file.reset();

  std::map<std::string, std::vector<uint8_t>> entries;
  std::map<std::string, uint16_t> methods;
  if (!read_zip_entries(zip, entries, methods, error)) return refuse(error);
  // Gives an empty string for a decoded entry, else the reason it was not decoded. Ask before
  // using the contents, as an undecoded entry is present but has no bytes.
  auto unreadable = [&](const std::string& name) {
    auto m = methods.find(name);
    return m == methods.end() ? std::string()
                              : "cannot read " + name + " (unsupported compression method " +
                                    std::to_string(m->second) + ")";
  };

  auto info = entries.find(k_info_name);
  if (info == entries.end()) return refuse("created by an older version");
  if (std::string why = unreadable(k_info_name); !why.empty()) return refuse(why);
  // Zero stands for a missing key: format 0 is refused below, and rom_size 0 cannot match because
  // each segment must have bytes.
  long long format = 0;
  uint64_t rom_size = 0;
  const std::string text(info->second.begin(), info->second.end());
  // Text without a final newline still yields its last line, after which line_end + 1 passes
  // text.size() and ends the loop. A repeated key keeps its last value.
  for (size_t line_at = 0; line_at <= text.size();) {
    size_t line_end = text.find('\n', line_at);
    if (line_end == std::string::npos) line_end = text.size();
    const std::string line = text.substr(line_at, line_end - line_at);
    if (line.rfind("format=", 0) == 0) format = parse_leading<long long>(line.substr(7));
    if (line.rfind("rom_size=", 0) == 0) rom_size = parse_leading<uint64_t>(line.substr(9));
    line_at = line_end + 1;
  }
  if (format != 2) return refuse("unsupported format version " + std::to_string(format));

  for (const Segment& s : SEGMENTS) {
    auto entry = entries.find(s.name);
    if (entry == entries.end()) return refuse(std::string("missing ") + s.name);
    if (std::string why = unreadable(s.name); !why.empty()) return refuse(why);
    const std::vector<uint8_t>& bytes = entry->second;
    // Only a segment with a fixed end can be measured here; a wrong length in the open one shows
    // up in the rom_size comparison after the loop.
    if (s.end && bytes.size() != s.end - s.start) {
      return refuse(std::string(s.name) + " has the wrong size (" + std::to_string(bytes.size()) +
                    " bytes, expected " + std::to_string(s.end - s.start) + ")");
    }
    if (bytes.empty()) return refuse(std::string(s.name) + " is empty");
    image.insert(image.end(), bytes.begin(), bytes.end());
  }
  if (image.size() != rom_size) {
    return refuse("ROM size mismatch (" + std::to_string(image.size()) + " vs " + std::to_string(rom_size) + ")");
  }
  return true;
}
