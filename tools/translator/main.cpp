// gbtranslate: writes the generated game module for a cartridge image.
//   gbtranslate --out DIR [--image FILE | --archive kelvo.o2r] [--prefix P] [--entries TRACE]
//               [--function-files N] [--chunk-files M] [--body-limit K] [--no-speculate]
// Without --image it writes the empty module. Files are only rewritten when
// their content changes, so an unchanged module is not recompiled.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "translator.h"
#ifdef GBT_HAVE_ARCHIVE
#include "app/asset_archive.h"
#endif

// Appends to out, so callers pass an empty vector. After a read error it returns false, with the
// bytes read so far still in out.
static bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Returns true without touching a file that already holds this text, which keeps its modification
// time for the build. Otherwise the text goes to a temporary file beside the target and is renamed
// over it, so a failed write leaves the old file in place.
static bool write_if_changed(const std::string& path, const std::string& text) {
  std::vector<uint8_t> old;
  // An old file that is missing or unreadable counts as changed.
  if (read_file(path, old) && old.size() == text.size() &&
      std::memcmp(old.data(), text.data(), text.size()) == 0) {
    return true;
  }
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The file is closed even after a short write, and the close result counts too, since buffered
  // bytes may fail only then.
  ok = (std::fclose(f) == 0) && ok;
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(tmp.c_str());
  return ok;
}

static void usage() {
  std::fprintf(stderr,
               "Usage: gbtranslate --out DIR [--image FILE | --archive kelvo.o2r] [--prefix P]\n"
               "                   [--entries TRACE]\n"
               "                   [--function-files N] [--chunk-files M] [--body-limit K]\n"
               "                   [--no-speculate]\n");
}

// Takes a whole decimal number from 1 to 4096. "12x" stops at the x and is refused, and so is an
// empty string, which reads as 0. On refusal out keeps its former value.
static bool parse_count(const char* s, int& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!end || *end || v < 1 || v > 4096) return false;
  out = int(v);
  return true;
}

int main(int argc, char** argv) {
  GbtOptions opt;
  std::string out_dir, image_path, archive_path, entries_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it. It stands after && in each test below, so it
    // runs only once the flag's name has matched; a flag at the end of the line gets null and
    // leads to the usage text.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--no-speculate") { opt.speculate_banks = false; continue; }
    if (a == "--out" && (v = value())) out_dir = v;
    else if (a == "--image" && (v = value())) image_path = v;
    else if (a == "--archive" && (v = value())) archive_path = v;
    else if (a == "--prefix" && (v = value())) opt.prefix = v;
    else if (a == "--entries" && (v = value())) entries_path = v;
    else if (a == "--function-files" && (v = value()) && parse_count(v, opt.function_files)) {}
    else if (a == "--chunk-files" && (v = value()) && parse_count(v, opt.chunk_files)) {}
    else if (a == "--body-limit" && (v = value()) && parse_count(v, opt.body_limit)) {}
    else { usage(); return 2; }
  }
  if (out_dir.empty()) { usage(); return 2; }
  // The prefix becomes part of file, namespace and function names in the generated code, where a
  // character such as '-' or '/' would not do.
  for (char c : opt.prefix) {
    if (!(std::isalnum((unsigned char)c) || c == '_')) {
      std::fprintf(stderr, "gbtranslate: the prefix must be a C identifier: %s\n", opt.prefix.c_str());
      return 2;
    }
  }
  std::vector<uint8_t> image;
  if (!image_path.empty() && !archive_path.empty()) { usage(); return 2; }
  if (!image_path.empty() && !read_file(image_path, image)) {
    std::fprintf(stderr, "gbtranslate: cannot read the image %s: %s\n", image_path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (!archive_path.empty()) {
#ifdef GBT_HAVE_ARCHIVE
    std::string error;
    if (!AssetExtractor::load_from(archive_path, image, error)) {
      std::fprintf(stderr, "gbtranslate: cannot read the patched image from %s: %s\n",
                   archive_path.c_str(), error.c_str());
      return 1;
    }
#else
    std::fprintf(stderr, "gbtranslate: this build cannot read asset archives\n");
    return 1;
#endif
  }
  // The translator tells "no image" by a null pointer, not by an empty vector, and then makes the
  // module without code.
  const bool have_image = !image_path.empty() || !archive_path.empty();
  if (!entries_path.empty()) {
    std::vector<uint8_t> text;
    if (!read_file(entries_path, text)) {
      std::fprintf(stderr, "gbtranslate: cannot read the entry list %s\n", entries_path.c_str());
      return 1;
    }
    // The traced addresses become extra starting points for the analysis. Lines that do not parse
    // are skipped; "3:4a10" gives bank 3, address 0x4A10.
    gbt_parse_entry_trace(std::string(text.begin(), text.end()), opt.entries);
  }
  GbtModule mod = gbt_translate(have_image ? &image : nullptr, opt);
  // The result is not checked because the directory usually exists already; if it could not be
  // made, the first write below fails and reports it. Only the last part of the path is created.
  mkdir(out_dir.c_str(), 0755);
  for (const auto& f : mod.files) {
    // The first failure ends the run, and files replaced before it keep their new text.
    if (!write_if_changed(out_dir + "/" + f.name, f.text)) {
      std::fprintf(stderr, "gbtranslate: cannot write %s/%s\n", out_dir.c_str(), f.name.c_str());
      return 1;
    }
  }
  std::printf("gbtranslate: module %s: %llu instructions in %llu bodies, %llu entries, "
              "%llu dispatch cases, %llu banks with code\n",
              opt.prefix.c_str(), (unsigned long long)mod.stats.instructions,
              (unsigned long long)mod.stats.bodies, (unsigned long long)mod.stats.entries,
              (unsigned long long)mod.stats.cases, (unsigned long long)mod.stats.banks_with_code);
  return 0;
}
