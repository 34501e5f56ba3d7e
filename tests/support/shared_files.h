// Locating the test programs, games and data tables that sit beside the
// checkout. They are never copied into the project.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Full path of `relative` inside the shared folder, or "" when it is absent.
std::string gb_shared_path(const std::string& relative);

// Whole file, or empty when it cannot be read.
std::vector<uint8_t> gb_read_file(const std::string& path);

// A test-name fragment for a shared file: its base name without the
// extension, anything but letters and digits made '_'.
std::string gb_shared_case_name(const std::string& relative);

// Skips the current test with a one-line reason when the shared file is absent.
#define GB_REQUIRE_SHARED(var, relative)                                        \
  std::string var = gb_shared_path(relative);                                   \
  if (var.empty()) {                                                            \
    GTEST_SKIP() << "shared file " << (relative) << " is not beside the checkout"; \
  }
