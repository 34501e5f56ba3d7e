// How many bytes this process has read through system calls so far (Linux's
// per-process I/O count), to show that a file was refused without being read.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>

// -1 where the system does not keep the count.
inline int64_t process_bytes_read() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}
