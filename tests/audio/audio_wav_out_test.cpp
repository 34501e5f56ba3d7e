// The WAV file gbrun writes with --audio-out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/shared_files.h"
#include "tools/gbrun/gbrun_wav.h"

namespace {

// The top byte is widened to unsigned before the shift, because a byte of 0x80 or more promoted to
// int would not fit after moving 24 places. The caller must leave four bytes from i.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t i) {
  return b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (static_cast<uint32_t>(b[i + 3]) << 24);
}
uint16_t u16_at(const std::vector<uint8_t>& b, size_t i) { return static_cast<uint16_t>(b[i] | (b[i + 1] << 8)); }

std::string temp_path(const char* name) {
  return testing::TempDir() + name;
}

TEST(AudioWavOut, WritesAStereo16BitHeaderAndLittleEndianFrames) {
  const std::string path = temp_path("gbrun_wav_test.wav");
  GbrunWav wav;
  std::string error;
  ASSERT_TRUE(gbrun_wav_open(&wav, path, &error)) << error;
  const int frames = 10000;  // more than one write block
  // Left runs from -5000 to 4999 and right from 0 to -9999, so swapped channels, swapped bytes or
  // lost frames change the values read back below.
  for (int i = 0; i < frames; ++i) gbrun_wav_add(&wav, static_cast<int16_t>(i - 5000), static_cast<int16_t>(-i));
  ASSERT_TRUE(gbrun_wav_close(&wav, &error)) << error;

  const std::vector<uint8_t> b = gb_read_file(path);
  // Each frame is two 16-bit samples, 4 bytes, so the file is 44 + 40000 = 40044 bytes. This size
  // check also guards the fixed offsets read below.
  ASSERT_EQ(b.size(), 44u + frames * 4u);
  EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
  // The RIFF size leaves out its own first 8 bytes: 40044 - 8 = 40036.
  EXPECT_EQ(u32_at(b, 4), 36u + frames * 4u);
  EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32_at(b, 16), 16u);
  EXPECT_EQ(u16_at(b, 20), 1);  // PCM
  EXPECT_EQ(u16_at(b, 22), 2);  // channels
  EXPECT_EQ(u32_at(b, 24), 44100u);
  EXPECT_EQ(u32_at(b, 28), 44100u * 4);
  EXPECT_EQ(u16_at(b, 32), 4);
  EXPECT_EQ(u16_at(b, 34), 16);
  EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
  EXPECT_EQ(u32_at(b, 40), frames * 4u);
  EXPECT_EQ(static_cast<int16_t>(u16_at(b, 44)), -5000);
  EXPECT_EQ(static_cast<int16_t>(u16_at(b, 46)), 0);
  // The last frame starts at 44 + 39996 = 40040, far beyond the first write block.
  EXPECT_EQ(static_cast<int16_t>(u16_at(b, 44 + 4 * 9999)), 4999);
  EXPECT_EQ(static_cast<int16_t>(u16_at(b, 46 + 4 * 9999)), -9999);
  std::remove(path.c_str());
}

TEST(AudioWavOut, UnwritablePathIsReported) {
  GbrunWav wav;
  std::string error;
  EXPECT_FALSE(gbrun_wav_open(&wav, "/nonexistent-folder/x.wav", &error));
  EXPECT_NE(error.find("cannot write /nonexistent-folder/x.wav"), std::string::npos) << error;
  gbrun_wav_add(&wav, 1, 1);  // ignored
  // After a failed open there is nothing to finish, so close reports success; the failure was
  // already reported by open.
  EXPECT_TRUE(gbrun_wav_close(&wav, &error));
}

TEST(AudioWavOut, FullDeviceIsReportedOnClose) {
  // The device accepts an open but refuses the data written to it, which gives a write error on
  // demand. Where it does not exist the test is skipped, not failed.
  if (std::FILE* probe = std::fopen("/dev/full", "wb")) {
    std::fclose(probe);
  } else {
    GTEST_SKIP() << "/dev/full is not available";
  }
  GbrunWav wav;
  std::string error;
  ASSERT_TRUE(gbrun_wav_open(&wav, "/dev/full", &error));
  for (int i = 0; i < 5000; ++i) gbrun_wav_add(&wav, 1, 2);
  // Adding frames returns no status, so an error during the 20000 bytes of samples has to be
  // remembered, or met at the final flush, and reported here.
  EXPECT_FALSE(gbrun_wav_close(&wav, &error));
  EXPECT_EQ(error, "could not write all of /dev/full");
}

}  // namespace
