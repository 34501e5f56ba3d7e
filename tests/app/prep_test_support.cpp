/*
 * Gives the archive and patch tests their working material: temporary folders, file reading and
 * writing, predictable images, and zip files built byte by byte. An image goes through
 * archive_entries to become a list of entries, a test may alter that list, and make_zip serialises
 * it. The little-endian accessors and the directory search then locate and change fields in
 * finished zip bytes.
 */
#include "prep_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/wait.h>

#include "app/asset_archive.h"
#include "runtime/gbrt_hash.h"

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the six X characters in this buffer, so the string must be writable and
  // path_ can only be taken from it after the call.
  std::string pattern = (fs::temp_directory_path() / "gbprep-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload is used because an exception leaving a destructor would end the test
  // program.
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, const Bytes& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void write_file(const fs::path& p, const std::string& text) { write_file(p, Bytes(text.begin(), text.end())); }

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives an empty vector, not an exception.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes synthetic_image(size_t size, uint8_t seed) {
  Bytes b(size);
  // The shifted term moves the pattern at each 256-byte boundary. With seed 3, byte 255 is 252 and
  // byte 256 is 16, a step of 20 instead of the usual 7.
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t((i * 7 + (i >> 8) * 13 + seed) & 0xFF);
  return b;
}

std::string sha256_hex(const Bytes& bytes) {
  uint8_t d[32];
  gbrt_sha256(bytes.data(), bytes.size(), d);
  std::string s;
  char h[3];
  for (uint8_t x : d) {
    std::snprintf(h, sizeof h, "%02x", x);
    s += h;
  }
  return s;
}

ZipEntry zip_stored(const std::string& name, const Bytes& data) { return ZipEntry{name, data, 0, {}}; }

ZipEntry zip_deflated(const std::string& name, const Bytes& data) { return ZipEntry{name, data, 8, {}}; }

namespace {

// Deflate's uncompressed block type: a valid stream for any data.
Bytes deflate_stored_blocks(const Bytes& data) {
  Bytes out;
  size_t at = 0;
  // The body runs once even for empty data, because a deflate stream needs a final block.
  do {
    // A stored block has a 16-bit length, so 70000 bytes become blocks of 65535 and 4465.
    size_t n = std::min<size_t>(data.size() - at, 65535);
    bool last = at + n == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(uint8_t(n));
    out.push_back(uint8_t(n >> 8));
    // Deflate repeats the length as its one's complement, which lets a decoder detect damage.
    out.push_back(uint8_t(~n));
    out.push_back(uint8_t(~n >> 8));
    out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
    at += n;
  } while (at < data.size());
  return out;
}

void put(Bytes& b, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

Bytes make_zip(const std::vector<ZipEntry>& entries) {
  Bytes file, directory;
  for (const ZipEntry& e : entries) {
    Bytes stored = e.stored;
    // Bytes supplied by the test are written untouched, which is how a deliberately broken stream
    // gets into an otherwise consistent zip.
    if (stored.empty()) stored = e.method == 8 ? deflate_stored_blocks(e.data) : e.data;
    const uint32_t crc = AssetExtractor::crc32(e.data.data(), e.data.size());
    // Taken before the local header is appended, since the directory record must point at that
    // header's first byte.
    const uint32_t offset = uint32_t(file.size());
    // Version needed to extra length: the same in both headers.
    Bytes shared;
    put(shared, 20, 2);
    put(shared, 0, 2);
    put(shared, e.method, 2);
    put(shared, 0, 4);
    put(shared, crc, 4);
    put(shared, uint32_t(stored.size()), 4);
    put(shared, uint32_t(e.data.size()), 4);
    put(shared, uint32_t(e.name.size()), 2);
    put(shared, 0, 2);

    put(file, 0x04034B50, 4);
    file.insert(file.end(), shared.begin(), shared.end());
    file.insert(file.end(), e.name.begin(), e.name.end());
    file.insert(file.end(), stored.begin(), stored.end());

    put(directory, 0x02014B50, 4);
    put(directory, 20, 2);
    directory.insert(directory.end(), shared.begin(), shared.end());
    put(directory, 0, 4);  // comment length, disk
    put(directory, 0, 2);  // internal attributes
    put(directory, 0, 4);  // external attributes
    put(directory, offset, 4);
    directory.insert(directory.end(), e.name.begin(), e.name.end());
  }
  const uint32_t directory_offset = uint32_t(file.size());
  file.insert(file.end(), directory.begin(), directory.end());
  put(file, 0x06054B50, 4);
  put(file, 0, 4);
  // The count appears twice: entries on this disk, then entries in total.
  put(file, uint32_t(entries.size()), 2);
  put(file, uint32_t(entries.size()), 2);
  put(file, uint32_t(directory.size()), 4);
  put(file, directory_offset, 4);
  put(file, 0, 2);
  return file;
}

std::string archive_info(size_t image_size) {
  return "format=2\nrom_size=" + std::to_string(image_size) + "\ncontent=Kelvo Coast: Tumbo Isle 3 + VQ v1.2 (patched)\n";
}

std::vector<ZipEntry> archive_entries(const Bytes& image, const std::string& info) {
  std::vector<ZipEntry> entries;
  entries.push_back(zip_stored("rom_header.bin", Bytes(image.begin() + 0x100, image.begin() + 0x150)));
  for (const AssetExtractor::Segment& s : AssetExtractor::SEGMENTS) {
    // An end of zero marks the segment that runs to the end of the image.
    size_t end = s.end ? s.end : image.size();
    entries.push_back(zip_stored(s.name, Bytes(image.begin() + s.start, image.begin() + long(end))));
  }
  // The info text must stay last and the segments in table order, because tests edit entries by
  // index and through back().
  entries.push_back(zip_stored("tolvane/o2r_info.txt", Bytes(info.begin(), info.end())));
  return entries;
}

uint32_t get_le(const Bytes& b, size_t at, int width) {
  uint32_t v = 0;
  // The checked at() turns a field outside the buffer into an exception instead of a stray read.
  for (int i = 0; i < width; ++i) v |= uint32_t(b.at(at + i)) << (8 * i);
  return v;
}

void set_le(Bytes& b, size_t at, int width, uint32_t value) {
  for (int i = 0; i < width; ++i) b.at(at + i) = uint8_t(value >> (8 * i));
}

size_t find_directory_record(const Bytes& zip, const std::string& name) {
  // Scans for the signature at each offset instead of following the end record, so it needs an
  // image that does not contain that signature.
  for (size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (get_le(zip, at, 4) != 0x02014B50) continue;
    size_t length = get_le(zip, at + 28, 2);
    if (at + 46 + length <= zip.size() && std::memcmp(zip.data() + at + 46, name.data(), name.size()) == 0 &&
        length == name.size()) {
      return at;
    }
  }
  return SIZE_MAX;
}

int run_command(const std::string& command_line) {
  int status = std::system(command_line.c_str());
  // A command that did not exit normally, for instance one killed by a signal, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
