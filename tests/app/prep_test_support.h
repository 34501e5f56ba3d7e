// Scratch folders, files and a small zip writer for the ROM-preparation tests.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

using Bytes = std::vector<uint8_t>;

void write_file(const std::filesystem::path& p, const Bytes& bytes);
void write_file(const std::filesystem::path& p, const std::string& text);
Bytes read_file(const std::filesystem::path& p);

// A synthetic cartridge image: every byte differs from its neighbours and the
// image never holds a zip signature.
Bytes synthetic_image(size_t size, uint8_t seed);

std::string sha256_hex(const Bytes& bytes);

// One entry for write_zip. `stored` is what goes into the file (for method 8
// the deflate stream); `data` is what it expands to, which the CRC covers.
struct ZipEntry {
  std::string name;
  Bytes data;
  uint16_t method = 0;
  Bytes stored;  // empty: the data itself (method 0) or a deflate stream of stored blocks (method 8)
};
ZipEntry zip_stored(const std::string& name, const Bytes& data);
ZipEntry zip_deflated(const std::string& name, const Bytes& data);

Bytes make_zip(const std::vector<ZipEntry>& entries);

// The entries an archive of `image` holds, as written by the archive builder,
// optionally with a different info text.
std::vector<ZipEntry> archive_entries(const Bytes& image, const std::string& info);
std::string archive_info(size_t image_size);

// Little-endian field access into a file image.
uint32_t get_le(const Bytes& b, size_t at, int width);
void set_le(Bytes& b, size_t at, int width, uint32_t value);

// Offset of the central-directory record whose name is `name`, or SIZE_MAX.
size_t find_directory_record(const Bytes& zip, const std::string& name);

// Runs a shell command line; its exit status.
int run_command(const std::string& command_line);
