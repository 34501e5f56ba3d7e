#include "shared_files.h"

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
