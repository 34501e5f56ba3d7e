// Post filters: small in-place filters on the composed picture (32-bit
// 0xAARRGGBB pixels in rows of `pitch` bytes) just before it is uploaded.
// Every filter keeps each pixel's alpha byte. No SDL here.
#pragma once
#include <cstdint>

constexpr int kPostFilterCount = 8;
// Menu names, index = filter number (0 = off).
extern const char* const g_post_filter_names[kPostFilterCount];

// Filters in place. Does nothing for filter 0 or one outside 1..7, a null
// picture, a width, height or pitch of 0 or less, or a pitch that is not a
// whole number of pixels at least `width` wide.
void post_processing_apply(int filter, uint32_t* pixels, int width, int height, int pitch);
const char* const* post_processing_get_names();
// The edge blend of filters 5 (strength 2) and 6 (strength 4).
void apply_xbrz(uint32_t* pixels, int width, int height, int pitch, int strength);
