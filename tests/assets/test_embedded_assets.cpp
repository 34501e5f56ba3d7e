#include <gtest/gtest.h>

#include <cstring>

#include "assets/embedded_assets.h"

// The build turns the asset files into arrays; a broken conversion would show
// up only as a blank launcher, so check the shapes the decoders rely on.
TEST(EmbeddedAssets, HaveTheShapesTheirReadersExpect) {
  EXPECT_EQ(APP_ICON_RGBA_SIZE, 64u * 64u * 4u);
  ASSERT_GT(LAUNCHER_ICON_PNG_SIZE, 8u);
  EXPECT_EQ(std::memcmp(LAUNCHER_ICON_PNG, "\x89PNG\r\n\x1a\n", 8), 0);
  for (const uint8_t* font : {LAUNCHER_FONT_EXTRABOLD, LAUNCHER_FONT_SEMIBOLD}) {
    const uint32_t tag = uint32_t(font[0]) << 24 | font[1] << 16 | font[2] << 8 | font[3];
    EXPECT_EQ(tag, 0x00010000u) << "TrueType fonts begin with version 1.0";
  }
  EXPECT_GT(LAUNCHER_FONT_EXTRABOLD_SIZE, 1000u);
  EXPECT_GT(LAUNCHER_FONT_SEMIBOLD_SIZE, 1000u);
}
