#include "app/rom_patch.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "runtime/gbrt_file.h"
#include "runtime/gbrt_hash.h"

namespace fs = std::filesystem;

namespace {

const char k_manifest_relative[] = "tools/kc_ti3_vq_v12_patch.json";

// Being noreturn lets functions such as find_patch_manifest end in a call to this without a return
// value.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

}  // namespace

// Tries the working directory, then the executable's folder, then that folder's parent, which
// covers a program sitting in a build subfolder. A relative argv0 is resolved against the working
// directory, so a bare command name found through PATH adds the working directory again, not the
// program's real folder.
fs::path find_patch_manifest(const char* argv0) {
  const fs::path relative = k_manifest_relative;
  std::vector<fs::path> candidates;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) candidates.push_back(cwd / relative);
  if (argv0 && *argv0) {
    fs::path exe = fs::absolute(fs::path(argv0), ec);
    if (!ec) {
      fs::path folder = exe.parent_path();
      candidates.push_back(folder / relative);
      candidates.push_back(folder.parent_path() / relative);
    }
  }
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  fail(std::string("Manifest ") + k_manifest_relative + " not found.");
}

namespace kc_ti3_patch {

std::string path_to_utf8(const fs::path& p) {
  std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

namespace {

// The largest file each role can hold. A cartridge is at most 8 MiB (512 banks
// of 16 KiB); an IPS patch addresses 16 MiB + 64 KiB, so twice that holds any
// patch of a cartridge; a manifest is a few hundred bytes of text.
constexpr uint64_t k_max_image_size = 8ull << 20;
constexpr uint64_t k_max_patch_size = 32ull << 20;
constexpr uint64_t k_max_manifest_size = 1ull << 20;
constexpr uint64_t k_max_file_size = 32ull << 20;

std::string shown(const fs::path& p) { return gbrt_printable(path_to_utf8(p)); }

// Reads a whole regular file of at most `limit` bytes. Anything else (a folder,
// a FIFO, a device, which a plain open would block on or read without end) is
// refused at the open, and a larger file before a byte of it is read, with
// `too_large` when given.
std::string read_whole_file(const fs::path& p, uint64_t limit, const std::string& too_large = {}) {
  uint64_t size = 0;
  GBFileOpenStatus status;
  FILE* f = gbrt_open_regular_file(p.c_str(), &size, &status);
  if (!f) {
    fail("Nao foi possivel abrir: " + shown(p) + (status == GB_FILE_NOT_REGULAR ? " (nao e um arquivo comum)" : ""));
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(f, std::fclose);
  auto refuse_size = [&](uint64_t n) {
    fail(!too_large.empty() ? too_large
                            : "Nao foi possivel abrir: " + shown(p) + " (" + std::to_string(n) +
                                  " bytes, mais que " + std::to_string(limit) + ")");
  };
  if (size > limit) refuse_size(size);
  std::string data;
  data.reserve(size_t(size));
  char block[65536];
  size_t n;
  // A file that grows while it is read still stops at the limit.
  while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) {
    data.append(block, n);
    if (data.size() > limit) refuse_size(data.size());
  }
  if (std::ferror(file.get())) fail("Nao foi possivel abrir: " + shown(p));
  return data;
}

std::vector<uint8_t> read_binary_limited(const fs::path& p, uint64_t limit, const std::string& too_large) {
  const std::string data = read_whole_file(p, limit, too_large);
  return std::vector<uint8_t>(data.begin(), data.end());
}

}  // namespace

std::string read_text_file(const fs::path& p) { return read_whole_file(p, k_max_file_size); }

std::vector<uint8_t> read_binary_file(const fs::path& p) { return read_binary_limited(p, k_max_file_size, {}); }

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Finds the first place where `"key"`, optional whitespace, a colon and
// optional whitespace are followed by a value that `take_value` accepts, the
// same match a search for "key"\s*:\s*<value> gives. Scanned by hand rather than
// with std::regex, whose recursive matcher overflows the stack on a value of a
// few ten thousand characters.
template <typename TakeValue>
bool find_field(const std::string& text, const std::string& key, TakeValue take_value) {
  const std::string quoted = "\"" + key + "\"";
  for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
    size_t i = at + quoted.size();
    while (i < text.size() && is_json_space(text[i])) ++i;
    // The quoted text may also occur as a value: in "kind": "version", "version": 1 the first hit
    // is followed by a comma and is skipped. Nesting is ignored, so a key inside an inner object
    // matches too if it comes first.
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && is_json_space(text[i])) ++i;
    if (take_value(i)) return true;
  }
  return false;
}

}  // namespace

// The value runs to the next quote and escapes aren't interpreted, so manifest strings must not
// contain escaped quotes, and backslashes are kept as they stand. An empty string counts as found.
std::string json_string(const std::string& text, const std::string& key) {
  std::string value;
  bool found = find_field(text, key, [&](size_t i) {
    if (i >= text.size() || text[i] != '"') return false;
    size_t end = text.find('"', i + 1);
    if (end == std::string::npos) return false;
    value = text.substr(i + 1, end - i - 1);
    return true;
  });
  if (!found) fail("Campo ausente no manifesto: " + key);
  return value;
}

// Accepts only a bare run of decimal digits: a quoted number or a minus sign is passed over and
// the search goes on to a later match. Reading stops at the first non-digit, so 12.5 gives 12.
uint64_t json_size(const std::string& text, const std::string& key) {
  size_t first = 0, last = 0;
  bool found = find_field(text, key, [&](size_t i) {
    size_t j = i;
    while (j < text.size() && is_digit(text[j])) ++j;
    if (j == i) return false;
    first = i;
    last = j;
    return true;
  });
  if (!found) fail("Campo numerico ausente no manifesto: " + key);
  // A run of digits too long for 64 bits is no usable number either; it gets
  // the field's message rather than a bare conversion error.
  uint64_t value = 0;
  for (size_t i = first; i < last; ++i) {
    unsigned digit = unsigned(text[i] - '0');
    // Tested before multiplying, because the product itself could wrap. With value at
    // 1844674407370955161, a digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) fail("Campo numerico ausente no manifesto: " + key);
    value = value * 10 + digit;
  }
  return value;
}

// The image is taken by value, so patching works on a copy and the caller's ROM stays as it was.
// Records are applied in file order, and a later one overwrites an earlier one where they overlap.
std::vector<uint8_t> apply_ips(std::vector<uint8_t> image, const std::vector<uint8_t>& patch,
                               uint64_t expected_records) {
  // Eight bytes are the shortest patch possible: the five of PATCH plus the three of EOF.
  if (patch.size() < 8 || std::memcmp(patch.data(), "PATCH", 5) != 0) fail("Assinatura IPS invalida");
  const size_t size = patch.size();
  const uint8_t* p = patch.data();
  size_t pos = 5;
  uint64_t records = 0;
  for (;;) {
    // At least three bytes remain here: checked on entry and after each record.
    if (std::memcmp(p + pos, "EOF", 3) == 0) {
      size_t rest = size - pos;
      // Three bytes after the marker give the final image length, which may cut the image or
      // extend it with zeros: 10 00 00 in hex sets 1048576 bytes.
      if (rest == 6) {
        size_t length = size_t(p[pos + 3]) << 16 | size_t(p[pos + 4]) << 8 | p[pos + 5];
        image.resize(length, 0);
      } else if (rest != 3) {
        fail("Dados extras invalidos no final do IPS");
      }
      if (records != expected_records) fail("Quantidade de registros IPS diferente do manifesto");
      return image;
    }
    if (size - pos < 5) fail("Cabecalho de registro IPS truncado");
    // Both numbers are big-endian: the bytes 00 01 50 00 04 mean offset 336 and length 4.
    size_t offset = size_t(p[pos]) << 16 | size_t(p[pos + 1]) << 8 | p[pos + 2];
    size_t length = size_t(p[pos + 3]) << 8 | p[pos + 4];
    const uint8_t* data = nullptr;
    uint8_t fill = 0;
    if (length != 0) {
      // Written as a subtraction from what is left; the header check above guarantees at least
      // five bytes, so it can't wrap below zero.
      if (size - pos - 5 < length) fail("Dados de registro IPS truncados");
      data = p + pos + 5;
      pos += 5 + length;
    } else {
      // A zero length marks a run: two more bytes give its real length and one gives the byte to
      // repeat, eight in total.
      if (size - pos < 8) fail("Registro RLE IPS truncado");
      length = size_t(p[pos + 5]) << 8 | p[pos + 6];
      if (length == 0) fail("Registro IPS vazio ou fora do limite permitido");
      fill = p[pos + 7];
      pos += 8;
    }
    // Offsets are 24-bit and lengths 16-bit, so growth is bounded (16 MiB + 64 KiB).
    if (image.size() < offset + length) image.resize(offset + length, 0);
    // A record starting past the old end has grown the image by now, with zeros in the gap: a
    // 32768-byte image and an offset of 33000 leave 232 of them.
    if (data) {
      std::memcpy(image.data() + offset, data, length);
    } else {
      std::memset(image.data() + offset, fill, length);
    }
    ++records;
    // Keeps the rule the loop's first comparison relies on, that three bytes can be read at pos.
    if (size - pos < 3) fail("IPS truncado antes do marcador EOF");
  }
}

namespace {

// The most bytes a patch of exactly `records` records can take: the header,
// every record at its longest (5 + 65,535 bytes), "EOF" and a length. The
// count is the manifest's; a manifest without a usable one leaves the format's
// own bound, and its field is reported where it is read.
uint64_t patch_size_limit(const std::string& manifest_text) {
  uint64_t records = 0;
  try {
    records = json_size(manifest_text, "patch_record_count");
  } catch (const std::exception&) {
    return k_max_patch_size;
  }
  const uint64_t per_record = 5 + 65535;
  if (records > (k_max_patch_size - 11) / per_record) return k_max_patch_size;
  return 5 + records * per_record + 6;
}

}  // namespace

std::vector<uint8_t> load_and_patch_rom_with_override(const fs::path& rom, const fs::path& manifest,
                                                      const fs::path& override_patch) {
  const std::string text = read_whole_file(manifest, k_max_manifest_size);

  // Each gate field is read only once the one before it has passed.
  const char* unsupported = "Schema ou formato de patch nao suportado";
  if (json_string(text, "schema") != "kc-ti3.ips-rom-patch") fail(unsupported);
  if (json_size(text, "version") != 1) fail(unsupported);
  if (json_string(text, "patch_format") != "IPS") fail(unsupported);

  const char* wrong_image = "A ROM selecionada nao corresponde a ROM original esperada";
  const std::vector<uint8_t> image = read_binary_limited(rom, k_max_image_size, wrong_image);
  const uint64_t input_size = json_size(text, "input_size");
  const std::string input_sha256 = json_string(text, "input_sha256");
  if (image.size() != input_size || !gbrt_sha256_matches_hex(image.data(), image.size(), input_sha256.c_str())) {
    fail(wrong_image);
  }

  // A patch larger than its record count allows is told by the check it
  // would fail: the manifest's digest, or the count for a patch of the
  // player's choosing.
  const bool own_patch = override_patch.empty();
  const uint64_t patch_limit = patch_size_limit(text);
  std::vector<uint8_t> patch;
  if (!own_patch) {
    patch = read_binary_limited(override_patch, patch_limit, "Quantidade de registros IPS diferente do manifesto");
  } else {
    const fs::path patch_path = manifest.parent_path() / fs::path(json_string(text, "patch_file"));
    patch = read_binary_limited(patch_path, patch_limit, "O arquivo IPS nao corresponde ao manifesto");
    const std::string patch_sha256 = json_string(text, "patch_sha256");
    if (!gbrt_sha256_matches_hex(patch.data(), patch.size(), patch_sha256.c_str())) {
      fail("O arquivo IPS nao corresponde ao manifesto");
    }
  }

  const uint64_t records = json_size(text, "patch_record_count");
  std::vector<uint8_t> result = apply_ips(image, patch, records);

  if (own_patch) {
    const uint64_t output_size = json_size(text, "output_size");
    const std::string output_sha256 = json_string(text, "output_sha256");
    if (result.size() != output_size ||
        !gbrt_sha256_matches_hex(result.data(), result.size(), output_sha256.c_str())) {
      fail("O resultado do IPS nao corresponde a ROM hack 1.2 esperada");
    }
  }
  return result;
}

}  // namespace kc_ti3_patch
