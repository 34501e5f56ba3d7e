// Files compiled into the program (see assets/CMakeLists.txt).
#pragma once
#include <cstddef>
#include <cstdint>

// TrueType fonts of the launcher (Latin-1, bullet and ellipsis only).
extern const uint8_t LAUNCHER_FONT_EXTRABOLD[];
extern const size_t LAUNCHER_FONT_EXTRABOLD_SIZE;
extern const uint8_t LAUNCHER_FONT_SEMIBOLD[];
extern const size_t LAUNCHER_FONT_SEMIBOLD_SIZE;
// 1024x1024 RGBA PNG shown in the launcher.
extern const uint8_t LAUNCHER_ICON_PNG[];
extern const size_t LAUNCHER_ICON_PNG_SIZE;
// 64x64 window icon, R, G, B, A bytes, rows of 256 bytes.
extern const uint8_t APP_ICON_RGBA[];
extern const size_t APP_ICON_RGBA_SIZE;
