// Writes the LCD controller's current picture (160x144, or the 256x144
// widescreen picture while it is on), or the native renderer's HD picture,
// as a PNG file.
#pragma once
#include <string>

#include "runtime/gbrt.h"

// Returns false with a one-line message in `error` when there is no picture
// or the file cannot be written.
bool gbrun_write_frame_png(GBContext* ctx, const std::string& path, std::string* error);

// The last full HD picture (160s x 144s at scale s); false with a message when
// the last frame left none.
bool gbrun_write_hd_frame_png(GBContext* ctx, const std::string& path, std::string* error);
