// Writes the LCD controller's current 160x144 picture as a PNG file.
#pragma once
#include <string>

#include "runtime/gbrt.h"

// Returns false with a one-line message in `error` when there is no picture
// or the file cannot be written.
bool gbrun_write_frame_png(GBContext* ctx, const std::string& path, std::string* error);
