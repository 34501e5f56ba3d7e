// What a generated game module tells the program about itself: its prefix and
// the identity of the image it was translated from. A module translated from
// one image must never run on another.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/gbrt_hash.h"

struct GBModuleInfo {
  const char* prefix;
  int has_image;           // 0: the empty module (no generated code)
  uint64_t image_size;
  uint64_t image_fnv1a64;  // gbrt_fnv1a64 over the whole image
  uint64_t instructions;   // guest instructions with generated code
};

// The module linked into this program.
const GBModuleInfo* gb_module_info(void);

// True when the module may run on this image. Otherwise writes a message a
// player can act on into `message`.
inline bool gb_module_accepts_image(const GBModuleInfo* info, const uint8_t* data, size_t size,
                                    char* message, size_t message_size) {
  if (!info || !info->has_image) return true;
  if (size == info->image_size && gbrt_fnv1a64(data, size) == info->image_fnv1a64) return true;
  if (message && message_size) {
    std::snprintf(message, message_size,
                  "The native game module %s was translated from another cartridge image "
                  "(%llu bytes, FNV-1a %016llX); this image (%zu bytes) does not match it. "
                  "Rebuild the module from this image or use the image it was built from.",
                  info->prefix, (unsigned long long)info->image_size,
                  (unsigned long long)info->image_fnv1a64, size);
  }
  return false;
}
