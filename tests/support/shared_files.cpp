/*
 * Resolves names against one shared folder and turns the files into bytes and test-name fragments.
 * A missing or unreadable file comes back as an empty value, so callers test for empty.
 */
#include "shared_files.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include <gtest/gtest.h>

std::string gb_shared_path(const std::string& relative) {
  const char* env = std::getenv("GB_SHARED_DIR");
  std::string base = (env && *env) ? env : GB_SHARED_DIR_DEFAULT;
  std::string full = base + "/" + relative;
  struct stat st;
  if (stat(full.c_str(), &st) != 0) return {};
  return full;
}

std::vector<uint8_t> gb_read_file(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

std::string gb_shared_case_name(const std::string& relative) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  std::string name = relative.substr(relative.rfind('/') + 1);
  name = name.substr(0, name.find('.'));
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}
