// Valid files the mods' fuzz targets start from: tile pictures of every
// colour type and archives holding them.
#pragma once
#include <cstdint>
#include <vector>

std::vector<std::vector<uint8_t>> tile_png_seeds();
// Stored and deflated archives of tile pictures, a pack.json and a folder.
std::vector<std::vector<uint8_t>> mods_archive_seeds();
