// What the host calls outside itself: the mods (mods/hd_pack_io.h for the
// sources, HD tiles, dumps, scenes and the sprite recorder;
// mods/music_replace.h for the music).
#pragma once
#include <SDL.h>

#include <cstddef>
#include <cstdint>

#include "mods/hd_pack_io.h"

struct GBContext;
struct PPUNativeScene;
