// Where the test port module draws in its 160x144 frame, for the tests that
// look for its panel and text.
#pragma once
#include <cstdint>

constexpr int32_t kPortModulePanelX = 16;
constexpr int32_t kPortModulePanelY = 96;
constexpr int32_t kPortModulePanelW = 128;
constexpr int32_t kPortModulePanelH = 40;
constexpr uint32_t kPortModulePanelColor = 0x2060C0FFu;  // RRGGBBAA
constexpr int32_t kPortModuleTextX = 22;
constexpr int32_t kPortModuleTextY = 104;
constexpr uint32_t kPortModuleTextColor = 0xFFFF00FFu;
