// Patching the player's cartridge image: the patch manifest's checks and the
// IPS patcher. Every failure throws an exception whose message reaches the
// player.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Where the manifest lies: the working directory, the executable's folder, then
// its parent, each followed by tools/kc_ti3_vq_v12_patch.json. Throws
// std::runtime_error when none of them is a regular file.
std::filesystem::path find_patch_manifest(const char* argv0);

namespace kc_ti3_patch {

// The path's text in UTF-8.
std::string path_to_utf8(const std::filesystem::path& p);

std::string read_text_file(const std::filesystem::path& p);
std::vector<uint8_t> read_binary_file(const std::filesystem::path& p);

// Field readers over the manifest text: the first `"key": "..."` or
// `"key": 123` in the text wins; the manifest is not otherwise parsed.
std::string json_string(const std::string& text, const std::string& key);
uint64_t json_size(const std::string& text, const std::string& key);

// Applies `patch` to its own copy of `image`; the patch must hold exactly
// `expected_records` records.
std::vector<uint8_t> apply_ips(std::vector<uint8_t> image, const std::vector<uint8_t>& patch,
                               uint64_t expected_records);

// Reads and checks the image, the patch (the manifest's own one when
// `override_patch` is empty) and the result against the manifest.
std::vector<uint8_t> load_and_patch_rom_with_override(const std::filesystem::path& rom,
                                                      const std::filesystem::path& manifest,
                                                      const std::filesystem::path& override_patch);

}  // namespace kc_ti3_patch
