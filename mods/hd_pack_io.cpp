// Mod sources, the zip reader and HD tile loading.
#include "mods/hd_pack_io.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "mods/hd_pack_io_internal.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt_file.h"
#include "runtime/gbrt_inflate.h"

namespace fs = std::filesystem;

// Tile pictures are decoded straight into ARGB words as B, G, R, A bytes.
static_assert(std::endian::native == std::endian::little);

namespace hd_mods {

namespace {

// The signatures are compared as le32 reads them, lowest byte first: the stored bytes 50 4B 03 04
// give 0x04034B50.
constexpr uint32_t k_local_signature = 0x04034B50;
constexpr uint32_t k_central_signature = 0x02014B50;
constexpr uint32_t k_end_signature = 0x06054B50;
// Lengths of the fixed part of each record; names, extra fields and comments of variable length
// follow it. An archive shorter than the end record is refused before read_end_record runs.
constexpr size_t k_end_size = 22;
constexpr size_t k_central_size = 46;
constexpr size_t k_local_size = 30;
// The end record and the longest archive comment after it.
constexpr size_t k_end_window = k_end_size + 65535;
// Deflate cannot expand by more than about 1032:1; a stated size beyond that
// is a lie, refused before anything is allocated for it.
constexpr uint64_t k_max_deflate_ratio = 1032;

const char k_err_open[] = "nao consegui abrir";
const char k_err_small[] = "arquivo pequeno demais para ser ZIP";
const char k_err_read[] = "erro de leitura";
const char k_err_no_end[] = "nao e um ZIP (fim do diretorio nao encontrado)";
const char k_err_zip64[] = "ZIP64 nao suportado";
const char k_err_corrupt[] = "diretorio do ZIP corrompido";
const char k_err_directory_size[] = "diretorio do ZIP grande demais";

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  // Each byte is widened before its shift: a byte of 0x80 or more moved 24 places would not fit a
  // signed int.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The fields are what the archive states; they may be used to seek or allocate only after
// read_end_record has returned true.
struct EndRecord {
  unsigned count;
  uint64_t directory_size;
  uint64_t directory_offset;
};

// The end record nearest the end of the last bytes of an archive of
// `archive_size` bytes, and its checks against that size.
bool read_end_record(const uint8_t* tail, size_t tail_size, uint64_t archive_size, EndRecord& end,
                     std::string& error) {
  // Needs tail_size >= 22, which both callers check, or the subtraction would wrap. The decrement
  // in the condition makes the first position tested tail_size - 22, the last where a whole record
  // fits, and the last one tested 0: a tail of 100 bytes is searched from 78 down.
  for (size_t at = tail_size - k_end_size + 1; at-- > 0;) {
    if (le32(tail + at) != k_end_signature) continue;
    end.count = le16(tail + at + 10);
    end.directory_size = le32(tail + at + 12);
    end.directory_offset = le32(tail + at + 16);
    // All ones in these fields is how ZIP64 says that the real value is stored elsewhere, in a
    // record not read here.
    if (end.count == 0xFFFF || end.directory_offset == 0xFFFFFFFF) {
      error = k_err_zip64;
      return false;
    }
    // Both values come from 32-bit fields, so the 64-bit sum cannot wrap. zip_list_memory relies
    // on this check when it points straight into the archive.
    if (end.directory_offset + end.directory_size > archive_size) {
      error = k_err_corrupt;
      return false;
    }
    // Bounds the buffer zip_list_file allocates for the directory.
    if (end.directory_size > k_max_zip_directory) {
      error = k_err_directory_size;
      return false;
    }
    // Every header takes at least 46 bytes of the directory.
    if (uint64_t(end.count) * k_central_size > end.directory_size) {
      error = k_err_corrupt;
      return false;
    }
    return true;
  }
  error = k_err_no_end;
  return false;
}

// The headers of a directory, each wholly inside it.
bool read_directory(const uint8_t* dir, uint64_t dir_size, unsigned count, std::vector<ZipEntry>& entries,
                    std::string& error) {
  // read_end_record has checked the count against the directory's size, so this reserves no more
  // entries than the directory has room for.
  entries.reserve(count);
  uint64_t at = 0;
  for (unsigned n = 0; n < count; ++n) {
    // The length test comes first, so the signature is read only when a whole fixed header is
    // left.
    if (at + k_central_size > dir_size || le32(dir + at) != k_central_signature) {
      error = k_err_corrupt;
      return false;
    }
    const uint8_t* h = dir + at;
    // The header is followed by name, extra field and comment. A name of 20 bytes, no extra field
    // and a comment of 4 make a record of 46 + 20 + 4 = 70 bytes, and the next header starts
    // there.
    const uint64_t record = k_central_size + le16(h + 28) + le16(h + 30) + le16(h + 32);
    if (at + record > dir_size) {
      error = k_err_corrupt;
      return false;
    }
    ZipEntry e;
    // The name is taken by length, since it has no terminator in the archive; it may hold any
    // byte, a null included.
    e.name.assign(reinterpret_cast<const char*>(h + k_central_size), le16(h + 28));
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    // The sizes used from here on are these, not those of the local header, which may be zero when
    // the archive was written as a stream.
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    e.local_header_offset = le32(h + 42);
    entries.push_back(std::move(e));
    at += record;
  }
  return true;
}

// Checks of an entry that need no archive bytes.
bool entry_is_readable(const ZipEntry& e, uint64_t limit) {
  if (e.flags & 1) return false;  // encrypted
  // A compressed size of all ones is the ZIP64 mark. The limit is the caller's and is applied
  // before anything is allocated.
  if (e.compressed_size == 0xFFFFFFFF || e.uncompressed_size > limit) return false;
  // A stored entry must state equal sizes: entry_data_at checks that compressed_size bytes lie in
  // the archive, while decode_entry copies uncompressed_size bytes.
  if (e.method == 0) return e.compressed_size == e.uncompressed_size;
  // The 64 bytes on top leave room for very short streams: 2 compressed bytes may state up to 2 x
  // 1032 + 64 = 2128. The product is taken in 64 bits so that it cannot wrap.
  if (e.method == 8) return e.uncompressed_size <= uint64_t(e.compressed_size) * k_max_deflate_ratio + 64;
  return false;
}

// Where the entry's data start, from its local header; false unless the
// header and the data lie inside the archive.
bool entry_data_at(const uint8_t* local, uint64_t local_at, uint64_t archive_size, const ZipEntry& e,
                   uint64_t& data_at) {
  // The caller must supply at least k_local_size readable bytes at `local`.
  if (le32(local) != k_local_signature) return false;
  // Name and extra lengths are read from the local header because its extra field may differ from
  // the directory's. A header at 100 with a name of 20 and an extra field of 8 puts the data at
  // 100 + 30 + 20 + 8 = 158.
  data_at = local_at + k_local_size + le16(local + 26) + le16(local + 28);
  return data_at + e.compressed_size <= archive_size;
}

// Runs only after entry_is_readable and entry_data_at have passed: the method is then 0 or 8, and
// `data` has compressed_size bytes. On failure `out` is left empty.
bool decode_entry(const uint8_t* data, const ZipEntry& e, std::vector<uint8_t>& out) {
  if (e.method == 0) {
    out.assign(data, data + e.uncompressed_size);
    return true;
  }
  out.clear();
  // An empty deflated entry succeeds without its stream being looked at.
  if (e.uncompressed_size == 0) return true;
  out.resize(e.uncompressed_size);
  if (gbrt_inflate_raw(data, e.compressed_size, out.data(), out.size())) return true;
  out.clear();
  return false;
}

// A file opened only when it is a regular one (a FIFO in the mods folder
// would block the load), with its size.
struct OpenFile {
  // Null when the file could not be opened or is not a regular one; callers test it before
  // read_at, which does not.
  FILE* f = nullptr;
  uint64_t size = 0;
  explicit OpenFile(const fs::path& path) { f = gbrt_open_regular_file(path.c_str(), &size, nullptr); }
  ~OpenFile() {
    if (f) std::fclose(f);
  }
  // A copy would close the same FILE twice.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  bool read_at(uint64_t at, uint8_t* out, uint64_t n) const {
    // The offset is refused while still unsigned, as the cast to a signed off_t could turn it
    // negative.
    if (at > uint64_t(INT64_MAX) || fseeko(f, off_t(at), SEEK_SET) != 0) return false;
    // A short read counts as failure. Zero bytes succeed before fread is reached, since an empty
    // vector's data() may be null.
    return n == 0 || std::fread(out, 1, n, f) == n;
  }
};

}  // namespace

// Reads only the tail and the directory, so listing a large archive stays cheap. After a failure
// `entries` may hold the headers read before the bad one: go by the return value.
bool zip_list_file(const fs::path& path, std::vector<ZipEntry>& entries, std::string& error) {
  entries.clear();
  const OpenFile in(path);
  if (!in.f) {
    error = k_err_open;
    return false;
  }
  if (in.size < k_end_size) {
    error = k_err_small;
    return false;
  }
  // At most 22 + 65535 = 65557 bytes, or the whole file when it is smaller.
  const size_t tail_size = size_t(std::min<uint64_t>(in.size, k_end_window));
  std::vector<uint8_t> tail(tail_size);
  if (!in.read_at(in.size - tail_size, tail.data(), tail_size)) {
    error = k_err_read;
    return false;
  }
  EndRecord end{};
  if (!read_end_record(tail.data(), tail_size, in.size, end, error)) return false;
  // An archive without entries is a success with an empty list.
  if (end.count == 0) return true;
  std::vector<uint8_t> dir(end.directory_size);
  if (!in.read_at(end.directory_offset, dir.data(), dir.size())) {
    error = k_err_read;
    return false;
  }
  return read_directory(dir.data(), dir.size(), end.count, entries, error);
}

// The same checks as zip_list_file, but the tail and the directory are read in place, so `zip`
// must stay valid for the call.
bool zip_list_memory(const uint8_t* zip, size_t size, std::vector<ZipEntry>& entries, std::string& error) {
  entries.clear();
  if (size < k_end_size) {
    error = k_err_small;
    return false;
  }
  const size_t tail_size = std::min(size, k_end_window);
  EndRecord end{};
  if (!read_end_record(zip + size - tail_size, tail_size, size, end, error)) return false;
  if (end.count == 0) return true;
  return read_directory(zip + end.directory_offset, end.directory_size, end.count, entries, error);
}

bool zip_extract_memory(const uint8_t* zip, size_t size, const ZipEntry& e, uint64_t limit,
                        std::vector<uint8_t>& out) {
  out.clear();
  if (!entry_is_readable(e, limit)) return false;
  const uint64_t local_at = e.local_header_offset;
  uint64_t data_at = 0;
  // The order matters: zip + local_at is formed only once the whole fixed header is known to lie
  // inside the archive.
  if (local_at + k_local_size > size || !entry_data_at(zip + local_at, local_at, size, e, data_at)) return false;
  return decode_entry(zip + data_at, e, out);
}

// Opens the file again and checks the entry against its present size, so a file shortened since it
// was listed is refused. May throw std::bad_alloc, which hd_pack_io_read_file catches.
bool zip_extract_file(const fs::path& path, const ZipEntry& e, uint64_t limit, std::vector<uint8_t>& out) {
  out.clear();
  if (!entry_is_readable(e, limit)) return false;
  const OpenFile in(path);
  uint8_t local[k_local_size];
  uint64_t data_at = 0;
  if (!in.f || e.local_header_offset + k_local_size > in.size ||
      !in.read_at(e.local_header_offset, local, k_local_size) ||
      !entry_data_at(local, e.local_header_offset, in.size, e, data_at))
    return false;
  // entry_data_at has bounded compressed_size by the file's size, so this never allocates more
  // than the file holds.
  std::vector<uint8_t> data(e.compressed_size);
  if (!in.read_at(data_at, data.data(), data.size())) return false;
  return decode_entry(data.data(), e, out);
}

// Accepts exactly a lower-case b or o, an underscore and 16 hex digits of either case:
// "b_00000000000000ff" gives kind 'b' and key 255. The outputs are written only on success.
bool parse_tile_name(std::string_view text, char& kind, uint64_t& key) {
  if (text.size() != 18 || (text[0] != 'b' && text[0] != 'o') || text[1] != '_') return false;
  uint64_t value = 0;
  for (size_t i = 2; i < 18; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    // Sixteen digits of four bits fill the 64-bit key exactly, so nothing is shifted out.
    value = value << 4 | uint64_t(digit);
  }
  kind = text[0];
  key = value;
  return true;
}

// Scans the text for quoted strings instead of parsing JSON. A string that is a tile name gets the
// four numbers of the first "palette" list after it, provided no other tile name comes in between.
// A name met again replaces its earlier colours.
void read_pack_palettes(std::string_view text, PaletteMap& palettes) {
  constexpr std::string_view k_palette_key = "\"palette\"";
  constexpr size_t npos = std::string_view::npos;
  // The next "palette" key and the next quoted tile name only move forward
  // as the scan does: found once and kept until the scan passes them, so a
  // file of many names costs one pass.
  size_t next_palette = 0, next_b = 0, next_o = 0;
  bool palette_known = false, b_known = false, o_known = false;
  // A cached position is reused until the scan passes it. A cached npos is kept for good: what is
  // missing from here on is missing from any later position too.
  auto find_from = [&](size_t& cached, bool& known, std::string_view what, size_t pos) {
    if (!known || (cached != npos && cached < pos)) {
      cached = text.find(what, pos);
      known = true;
    }
    return cached;
  };
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find('"', pos);
    if (open == npos) break;
    const size_t close = text.find('"', open + 1);
    if (close == npos) break;
    const std::string_view token = text.substr(open + 1, close - open - 1);
    pos = close + 1;
    char kind;
    uint64_t key;
    if (!parse_tile_name(token, kind, key)) continue;
    const size_t p = find_from(next_palette, palette_known, k_palette_key, pos);
    const size_t n = std::min(find_from(next_b, b_known, "\"b_", pos), find_from(next_o, o_known, "\"o_", pos));
    // Another tile name before the next "palette" means that this one has no list of its own and
    // must not take its neighbour's. After the last name n is npos, which is greater than any p,
    // so that name still passes.
    if (p == npos || n < p) continue;
    const size_t l = text.find('[', p);
    const size_t r = l == npos ? npos : text.find(']', l);
    if (r == npos) continue;
    std::array<uint32_t, 4> colours{};
    int found = 0;
    for (size_t i = l + 1; i < r && found < 4;) {
      // Whatever is not a digit only separates numbers, so spaces, commas and line breaks are
      // treated alike.
      if (text[i] < '0' || text[i] > '9') {
        ++i;
        continue;
      }
      // Read as a 64-bit number and kept as its low 32 bits: the same as
      // keeping 32 bits all along.
      uint32_t value = 0;
      for (; i < r && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + uint32_t(text[i] - '0');
      colours[found++] = value;
    }
    // A list with fewer than four numbers is dropped; numbers after the fourth are ignored.
    if (found == 4) palettes[std::string(token)] = colours;
    // The scan goes on at the closing bracket, so the "palette" key just used is not taken as a
    // token again.
    pos = r;
  }
}

namespace {

// `at` never passes `size`; that keeps the subtraction in png_read_input from wrapping.
struct PngInput {
  const uint8_t* data;
  size_t size;
  size_t at;
};

void png_read_input(png_structp png, png_bytep out, size_t n) {
  PngInput* in = static_cast<PngInput*>(png_get_io_ptr(png));
  // png_error does not return: it calls png_on_error, which jumps back to the setjmp in png_read,
  // so the copy below is not reached.
  if (n > in->size - in->at) png_error(png, "short");
  std::memcpy(out, in->data + in->at, n);
  in->at += n;
}
void png_on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_on_warning(png_structp, png_const_charp) {}

// libpng reports errors by a longjmp back into this function, so it holds
// plain values only: no object whose destructor the jump would skip.
// Reads the header's width and height; with `out`, also the pixels of a
// picture whose header states `side` x `side`, in every colour type and
// depth as 8-bit B, G, R, A bytes (16-bit samples keep their high byte,
// palette and tRNS give alpha), without gamma conversion.
bool png_read(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height, uint32_t side, uint32_t* out) {
  // Looks at the signature without consuming it: input.at starts at 0 and libpng reads the same 8
  // bytes again.
  if (size < 8 || png_sig_cmp(data, 0, 8) != 0) return false;
  PngInput input = {data, size, 0};
  // Row pointers sit in a fixed array because of the longjmp. The test of `side` against
  // k_max_tile_side below must come before the loop that fills it.
  png_bytep rows[k_max_tile_side];
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_on_error, png_on_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 at first and nonzero when an error jumps back here. png and info are not
  // changed between it and the last call that can fail, so they still hold what has to be freed.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(png, &input, png_read_input);
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  if (out) {
    // `out` has room for exactly side x side words, so the header is compared again before any
    // pixel is written.
    if (*width != side || *height != side || side > uint32_t(k_max_tile_side)) png_error(png, "size");
    // The conversions have to be requested after png_read_info and before png_read_update_info,
    // which applies them to the row layout. The added alpha of 0xFF goes only to pictures that
    // have no alpha of their own.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The row pointers are spaced side x 4 bytes apart; a longer row would run into the next one
    // and, at the end, past `out`.
    if (png_get_rowbytes(png, info) != size_t(side) * 4) png_error(png, "layout");
    for (uint32_t y = 0; y < side; ++y) rows[y] = reinterpret_cast<png_bytep>(out + size_t(y) * side);
    png_read_image(png, rows);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

// Reads the PNG twice: first the header alone, so that shape, size and budget are settled before
// pixels are allocated, then the pixels. `side` is set only when the result is `decoded`.
TileDecode decode_tile_png(const uint8_t* data, size_t size, uint64_t max_pixel_bytes, int& side,
                           std::vector<uint32_t>& argb) {
  uint32_t width = 0, height = 0;
  if (!png_read(data, size, &width, &height, 0, nullptr)) return TileDecode::not_a_tile;
  // Sides of 8, 16 or 24 pass and 12 does not.
  if (width != height || width < 8 || width % 8) return TileDecode::not_a_tile;
  if (width > uint32_t(k_max_tile_side)) return TileDecode::too_large;
  // Four bytes a pixel: a side of 64 needs 64 x 64 x 4 = 16384 bytes.
  if (uint64_t(width) * width * 4 > max_pixel_bytes) return TileDecode::over_budget;
  argb.assign(size_t(width) * width, 0);
  const uint32_t stated = width;
  if (!png_read(data, size, &width, &height, stated, argb.data())) {
    argb.clear();
    return TileDecode::not_a_tile;
  }
  side = int(width);
  return TileDecode::decoded;
}

bool is_safe_relpath(std::string_view name) {
  if (name.empty() || name[0] == '/') return false;
  // A null would end the name early for file functions, which would then open another path than
  // the one checked.
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  // Goes through the parts between slashes; only a part that is exactly ".." is refused, so
  // "hd/a..b.png" passes and "hd/../x" does not. The <= also visits the empty part after a
  // trailing slash, after which `at` is size + 1 and the loop ends.
  for (size_t at = 0; at <= name.size();) {
    size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(at, end - at) == "..") return false;
    at = end + 1;
  }
  return true;
}

namespace {
unsigned s_memory_budget_mib = k_memory_budget_mib;
}

// Takes effect at the next load, which reads the value once at its start.
void set_memory_budget_mib(unsigned mib) { s_memory_budget_mib = mib; }

}  // namespace hd_mods

using namespace hd_mods;

namespace {

// Its position in g_mods is the index callers pass in; its name is what the list of disabled names
// remembers.
struct HdModSource {
  std::string name;
  fs::path path;
  bool is_folder = false;
  bool enabled = true;
  int tile_count = 0;
  std::string info;
};

struct PendingTile {
  std::string stem;
  std::vector<uint8_t> bytes;
};

// What a load holds: tile files read and not yet decoded, and the pixels
// handed to the renderer's table. Once past the limit, every tile after is
// skipped without being read.
struct MemoryBudget {
  uint64_t limit = 0;
  uint64_t used = 0;
  bool exhausted = false;
  // Written so that no sum can overflow: bytes <= limit is tested before the subtraction. With a
  // limit of 100 and 70 used, 30 fits and 31 does not.
  bool fits(uint64_t bytes) const { return !exhausted && bytes <= limit && used <= limit - bytes; }
};

std::string g_base_dir;
std::string g_dump_dir;
std::string g_scene_dir;
std::string g_pack_dir;
std::vector<HdModSource> g_mods;
// Kept apart from g_mods, which each scan rebuilds, so that a choice survives the scan and may
// even name a mod that is not there.
std::vector<std::string> g_disabled_names;
int g_mods_generation = 0;
std::string g_pack_status;

void ensure_dirs() {
  // An empty pack folder means that no base was set yet; the current folder then serves as the
  // base.
  if (g_pack_dir.empty()) hd_pack_io_set_base_dir(nullptr);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_dir(const fs::path& p) {
  // With an error_code a missing or unreadable path gives false instead of an exception.
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool read_whole_file(const fs::path& path, std::vector<uint8_t>& bytes, uint64_t limit) {
  bytes.clear();
  const OpenFile in(path);
  // The limit is inclusive and is tested before the buffer is allocated.
  if (!in.f || in.size > limit) return false;
  bytes.resize(size_t(in.size));
  if (in.read_at(0, bytes.data(), bytes.size())) return true;
  bytes.clear();
  return false;
}

}  // namespace

void hd_mods::scan_mods() {
  ensure_dirs();
  g_mods.clear();
  const fs::path pack_dir = g_pack_dir;
  // With a pack folder of "x/mods/hd" this is "x/mods", where the archives are looked for, in that
  // folder itself and not below it.
  const fs::path mods_dir = pack_dir.parent_path();
  if (is_dir(mods_dir)) {
    std::error_code ec;
    // increment(ec) in place of ++ makes a directory error end the loop instead of throwing.
    for (fs::directory_iterator it(mods_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!is_file(it->path())) continue;
      if (lower(it->path().extension().string()) != ".o2r") continue;
      HdModSource s;
      s.name = it->path().filename().string();
      s.path = it->path();
      g_mods.push_back(std::move(s));
    }
    // Directories are listed in no fixed order; sorting keeps indexes and load order steady from
    // run to run. The folders are added after this, so they come last.
    std::sort(g_mods.begin(), g_mods.end(),
              [](const HdModSource& a, const HdModSource& b) { return lower(a.name) < lower(b.name); });
  }
  const struct {
    const char* name;
    fs::path path;
  } folders[] = {{"hd/", pack_dir}, {"music/", mods_dir / "music"}};
  for (const auto& f : folders) {
    if (!is_dir(f.path)) continue;
    HdModSource s;
    s.name = f.name;
    s.path = f.path;
    s.is_folder = true;
    g_mods.push_back(std::move(s));
  }
  for (HdModSource& s : g_mods) {
    // The flag is worked out anew from the disabled names, because the entries themselves were
    // just rebuilt.
    s.enabled = std::find(g_disabled_names.begin(), g_disabled_names.end(), s.name) == g_disabled_names.end();
    s.info = s.enabled ? "" : "desligado";
  }
}

namespace {

// The last path component, lower-cased; a backslash also separates, as
// archives made elsewhere may use it.
std::string base_name_lower(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  return lower(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// A tile picture's stem when the lower-cased file name is one.
bool tile_stem(const std::string& lower_name, std::string& stem) {
  // The length test keeps size - 4 from wrapping and refuses a file called just ".png".
  if (lower_name.size() <= 4 || lower_name.compare(lower_name.size() - 4, 4, ".png") != 0) return false;
  stem = lower_name.substr(0, lower_name.size() - 4);
  char kind;
  uint64_t key;
  return parse_tile_name(stem, kind, key);
}

void note_budget_exhausted(const HdModSource& source, MemoryBudget& budget, bool& noted) {
  // The flag belongs to the whole load, so later sources are cut off too, while `noted` belongs to
  // one source and limits the message to one for each.
  budget.exhausted = true;
  if (noted) return;
  noted = true;
  std::fprintf(stderr, "[HD] %s: limite de memoria dos pacotes HD (%u MiB) atingido; tiles restantes ignorados\n",
               gbrt_printable(source.name).c_str(), unsigned(budget.limit >> 20));
}

struct Collected {
  std::vector<PendingTile> tiles;
  PaletteMap palettes;
  int ignored = 0;
  bool budget_noted = false;
};

// Gathers all files of a source before any is decoded, since a pack.json may come after the tiles
// whose palettes it holds. Returns false only when the archive cannot be read or listed; a bad
// single file is just counted as ignored.
bool collect_source(const HdModSource& source, Collected& c, MemoryBudget& budget, std::string& error) {
  auto keep = [&](std::string stem, std::vector<uint8_t> bytes) {
    budget.used += bytes.size();
    c.tiles.push_back(PendingTile{std::move(stem), std::move(bytes)});
  };
  if (source.is_folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(source.path, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      if (!is_file(p)) continue;
      const std::string name = lower(p.filename().string());
      std::string stem;
      std::vector<uint8_t> bytes;
      if (name == "pack.json") {
        if (read_whole_file(p, bytes, k_tile_file_limit))
          read_pack_palettes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), c.palettes);
      } else if (tile_stem(name, stem)) {
        std::error_code size_ec;
        // The size is asked for first, so a tile that does not fit is never read. An unreadable or
        // oversized file is ignored without ending the budget for the others.
        const uint64_t size = fs::file_size(p, size_ec);
        const bool readable = !size_ec && size <= k_tile_file_limit;
        if (readable && !budget.fits(size)) {
          note_budget_exhausted(source, budget, c.budget_noted);
          ++c.ignored;
        } else if (readable && read_whole_file(p, bytes, k_tile_file_limit)) {
          keep(std::move(stem), std::move(bytes));
        } else {
          ++c.ignored;
        }
      }
    }
    return true;
  }

  std::vector<uint8_t> zip;
  // The whole archive stays in memory until this function returns and is not counted in the
  // budget.
  if (!read_whole_file(source.path, zip, k_archive_limit)) {
    error = "nao consegui ler o arquivo";
    return false;
  }
  std::vector<ZipEntry> entries;
  if (!zip_list_memory(zip.data(), zip.size(), entries, error)) return false;
  for (const ZipEntry& e : entries) {
    if (e.name.empty() || e.name.back() == '/') continue;
    const std::string name = base_name_lower(e.name);
    std::string stem;
    const bool is_pack = name == "pack.json";
    if (!is_pack && !tile_stem(name, stem)) continue;
    // The stated size can stand for the real one: extraction gives exactly that many bytes or
    // fails. A pack.json is read even when the budget is spent.
    if (!is_pack && !budget.fits(e.uncompressed_size)) {
      note_budget_exhausted(source, budget, c.budget_noted);
      ++c.ignored;
      continue;
    }
    std::vector<uint8_t> bytes;
    if (!zip_extract_memory(zip.data(), zip.size(), e, k_tile_file_limit, bytes)) {
      // Names from the archive reach the terminal with their control bytes escaped.
      std::fprintf(stderr, "[HD] %s: nao consegui extrair %s\n", gbrt_printable(source.name).c_str(),
                   gbrt_printable(e.name).c_str());
      ++c.ignored;
      continue;
    }
    if (is_pack)
      read_pack_palettes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), c.palettes);
    else
      keep(std::move(stem), std::move(bytes));
  }
  return true;
}

int load_source(HdModSource& source, MemoryBudget& budget) {
  Collected c;
  std::string error;
  bool collected = false;
  try {
    collected = collect_source(source, c, budget, error);
  } catch (const std::bad_alloc&) {
    error = "sem memoria";
  }
  if (!collected) {
    // The tiles gathered before the failure are dropped with `c`, so their bytes are given back
    // for the sources that follow.
    for (const PendingTile& t : c.tiles) budget.used -= t.bytes.size();
    source.tile_count = 0;
    source.info = "erro: " + error;
    std::fprintf(stderr, "[HD] %s: %s\n", gbrt_printable(source.name).c_str(), error.c_str());
    return 0;
  }

  int added = 0, missing = 0;
  std::vector<uint32_t> pixels;
  for (PendingTile& t : c.tiles) {
    const uint64_t held = t.bytes.size();
    char kind = 0;
    uint64_t key = 0;
    parse_tile_name(t.stem, kind, key);
    int side = 0;
    // Stays over_budget when the budget is already spent, so such tiles are counted as ignored
    // without being decoded.
    TileDecode verdict = TileDecode::over_budget;
    if (!budget.exhausted) {
      try {
        // The pixels must fit beside the file bytes still held, this tile's included; min keeps
        // the difference from wrapping below zero.
        verdict = decode_tile_png(t.bytes.data(), t.bytes.size(), budget.limit - std::min(budget.limit, budget.used),
                                  side, pixels);
      } catch (const std::bad_alloc&) {
        verdict = TileDecode::too_large;  // like a failed allocation in the table: no message
      }
    }
    budget.used -= held;
    // Swapping with an empty vector frees the memory at once; clear() would keep the capacity
    // while the remaining tiles are decoded.
    std::vector<uint8_t>().swap(t.bytes);
    // `continue` moves on to the next tile, while `break` leaves only the switch and goes on to
    // add the tile.
    switch (verdict) {
      case TileDecode::not_a_tile:
        std::fprintf(stderr, "[HD] %s: ignorado %s.png (precisa ser PNG quadrado, lado multiplo de 8)\n",
                     gbrt_printable(source.name).c_str(), t.stem.c_str());
        ++c.ignored;
        continue;
      case TileDecode::too_large:
        ++c.ignored;
        continue;
      case TileDecode::over_budget:
        note_budget_exhausted(source, budget, c.budget_noted);
        ++c.ignored;
        continue;
      case TileDecode::decoded:
        break;
    }
    const auto palette = c.palettes.find(t.stem);
    // A tile without reference colours is still added, with a null reference.
    if (palette == c.palettes.end()) ++missing;
    const uint32_t* reference = palette == c.palettes.end() ? nullptr : palette->second.data();
    if (ppu_native_hd_add_tile(kind, key, side, pixels.data(), reference)) {
      ++added;
      // Pixels are charged only once the table has accepted the tile.
      budget.used += uint64_t(side) * side * 4;
    } else {
      ++c.ignored;
    }
  }
  source.tile_count = added;
  char info[160];
  std::snprintf(info, sizeof info, "%d tiles%s%s", added, c.ignored > 0 ? ", alguns ignorados (veja o terminal)" : "",
                missing > 0 ? ", alguns sem paleta de referencia" : "");
  source.info = info;
  return added;
}

// Empties the table and decodes every enabled source again; one budget is shared by all of them in
// list order, so the earlier ones are served first.
int load_enabled_mods() {
  ppu_native_hd_clear_tiles();
  ++g_mods_generation;
  char status[200];
  if (g_mods.empty()) {
    std::snprintf(status, sizeof status, "nenhum mod em %s", hd_pack_io_mods_dir());
  } else {
    MemoryBudget budget;
    budget.limit = uint64_t(s_memory_budget_mib) << 20;
    int on = 0;
    long long sum = 0;
    for (HdModSource& s : g_mods) {
      if (s.enabled) {
        ++on;
        sum += load_source(s, budget);
      } else {
        s.tile_count = 0;
        s.info = "desligado";
      }
    }
    // The table's own count against the sum of accepted tiles shows overlaps: two mods adding 10
    // each with 15 in the table share some keys.
    const unsigned count = unsigned(ppu_native_hd_tile_count());
    std::snprintf(status, sizeof status, "%u tiles HD de %d mod(s) ligado(s)%s", count, on,
                  count < sum ? " (alguns sobrepostos)" : "");
  }
  g_pack_status = status;
  std::fprintf(stderr, "[HD] %s\n", status);
  return ppu_native_hd_tile_count();
}

const HdModSource* source_at(int index) {
  return index >= 0 && size_t(index) < g_mods.size() ? &g_mods[size_t(index)] : nullptr;
}

}  // namespace

// Only derives the paths; the mod list stays as it was until the next scan. Null or empty text
// means the current folder, giving "mods/hd" for the pack.
void hd_pack_io_set_base_dir(const char* folder) {
  g_base_dir = folder ? folder : "";
  const fs::path base = g_base_dir.empty() ? fs::path(".") : fs::path(g_base_dir);
  auto derive = [&](const char* component) {
    return (base / "mods" / component).lexically_normal().make_preferred().string();
  };
  g_dump_dir = derive("dump");
  g_scene_dir = derive("scenes");
  g_pack_dir = derive("hd");
}

const char* hd_pack_io_dump_dir() {
  ensure_dirs();
  return g_dump_dir.c_str();
}
const char* hd_pack_io_scene_dir() {
  ensure_dirs();
  return g_scene_dir.c_str();
}
const char* hd_pack_io_pack_dir() {
  ensure_dirs();
  return g_pack_dir.c_str();
}
const char* hd_pack_io_mods_dir() {
  static std::string dir;
  ensure_dirs();
  // The text lives in a static string that each call rewrites, so a caller that keeps it must copy
  // it.
  dir = fs::path(g_pack_dir).parent_path().string();
  return dir.c_str();
}

int hd_pack_io_load_pack() {
  scan_mods();
  return load_enabled_mods();
}

const char* hd_pack_io_pack_status() { return g_pack_status.c_str(); }
int hd_pack_io_generation() { return g_mods_generation; }

int hd_pack_io_mod_count() { return int(g_mods.size()); }
// The pointer belongs to the entry in g_mods and is lost at the next scan. An index out of range
// gives an empty text, not null.
const char* hd_pack_io_mod_name(int index) {
  const HdModSource* s = source_at(index);
  return s ? s->name.c_str() : "";
}
const char* hd_pack_io_mod_info(int index) {
  const HdModSource* s = source_at(index);
  return s ? s->info.c_str() : "";
}
int hd_pack_io_mod_is_folder(int index) {
  const HdModSource* s = source_at(index);
  return s && s->is_folder ? 1 : 0;
}
int hd_pack_io_mod_enabled(int index) {
  const HdModSource* s = source_at(index);
  return s && s->enabled ? 1 : 0;
}

void hd_pack_io_set_mod_enabled(int index, int enabled) {
  if (!source_at(index)) return;
  HdModSource& s = g_mods[size_t(index)];
  // Only the low byte counts: 1 turns the mod on, 0x100 turns it off.
  s.enabled = (enabled & 0xFF) != 0;
  // Erasing first keeps the name in the list at most once, however often a mod is switched off.
  std::erase(g_disabled_names, s.name);
  if (!s.enabled) g_disabled_names.push_back(s.name);
  // The folder is not scanned again, so indexes stay as they were, but all enabled mods are
  // reloaded.
  load_enabled_mods();
}

void hd_pack_io_clear_disabled_names() { g_disabled_names.clear(); }
// Null, empty and repeated names are ignored. The entry in g_mods changes only at the next scan,
// so add names before loading the pack.
void hd_pack_io_add_disabled_name(const char* name) {
  if (!name || !*name) return;
  if (std::find(g_disabled_names.begin(), g_disabled_names.end(), name) != g_disabled_names.end()) return;
  g_disabled_names.emplace_back(name);
}
int hd_pack_io_disabled_count() { return int(g_disabled_names.size()); }
const char* hd_pack_io_disabled_name(int index) {
  return index >= 0 && size_t(index) < g_disabled_names.size() ? g_disabled_names[size_t(index)].c_str() : "";
}

void hd_pack_io_list_files(HdPackIoFileVisitor visit, void* user) {
  if (!visit) return;
  // The index is compared with the current size on each round, as the visitor could change the
  // list.
  for (size_t i = 0; i < g_mods.size(); ++i) {
    if (!g_mods[i].enabled) continue;
    // Copies: the visitor runs between the steps.
    const std::string name = g_mods[i].name;
    const fs::path path = g_mods[i].path;
    if (g_mods[i].is_folder) {
      const fs::path parent = path.parent_path();
      std::error_code ec;
      for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_file(it->path())) continue;
        // Relative to the mods folder, so the source's own folder stays in front: "mods/hd/a.png"
        // becomes "hd/a.png", the form hd_pack_io_read_file expects.
        const std::string rel = it->path().lexically_relative(parent).generic_string();
        if (rel.empty() || !is_safe_relpath(rel)) continue;
        visit(int(i), name.c_str(), rel.c_str(), user);
      }
      continue;
    }
    std::vector<ZipEntry> entries;
    std::string error;
    // An archive that cannot be listed is passed over without a message.
    if (!zip_list_file(path, entries, error)) continue;
    for (const ZipEntry& e : entries) {
      if (e.name.empty() || e.name.back() == '/' || !is_safe_relpath(e.name)) continue;
      // Both texts last only for the call; a visitor that keeps them must copy them.
      visit(int(i), name.c_str(), e.name.c_str(), user);
    }
  }
}

// Returns a malloc block that the caller must free, or null with *size at 0. A disabled mod can be
// read as well, since only the index and the name are checked.
void* hd_pack_io_read_file(int index, const char* name, size_t* size) {
  if (size) *size = 0;
  const HdModSource* s = source_at(index);
  if (!s || !name || !is_safe_relpath(name)) return nullptr;
  std::vector<uint8_t> bytes;
  try {
    if (s->is_folder) {
      // Relative to the mods folder, and inside this source's own folder.
      const std::string folder = s->path.filename().string() + "/";
      const std::string_view n = name;
      // The name must go on after the folder: for the source "hd/", "hd/a.png" passes, while "hd/"
      // alone and "music/a.ogg" do not.
      if (n.size() <= folder.size() || n.compare(0, folder.size(), folder) != 0) return nullptr;
      if (!read_whole_file(s->path.parent_path() / n, bytes, k_read_file_limit)) return nullptr;
    } else {
      std::vector<ZipEntry> entries;
      std::string error;
      if (!zip_list_file(s->path, entries, error)) return nullptr;
      // The match is exact, case included; if an archive repeats a name, its first entry is used.
      const auto e = std::find_if(entries.begin(), entries.end(), [&](const ZipEntry& z) { return z.name == name; });
      if (e == entries.end() || !zip_extract_file(s->path, *e, k_read_file_limit, bytes)) return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // malloc(0) may return null, which would look like a failure; an empty file therefore gets a
  // block of one byte and a size of 0.
  void* block = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (!block) return nullptr;
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  if (size) *size = bytes.size();
  return block;
}
