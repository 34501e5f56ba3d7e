// The translator's own guarantees: the same image gives the same bytes, any
// image (random, truncated, odd-sized) translates without failing, and the
// module's shape follows the image.
#include <random>

#include <gtest/gtest.h>

#include "fixture_modules.h"
#include "translator.h"

namespace {

std::string joined(const GbtModule& m) {
  std::string all;
  for (const auto& f : m.files) all += f.name + "\n" + f.text;
  return all;
}

const GbtFile* file(const GbtModule& m, const std::string& name) {
  for (const auto& f : m.files)
    if (f.name == name) return &f;
  return nullptr;
}

TEST(Translator, EmptyModuleHasNoCodeAndEveryFile) {
  GbtOptions opt;
  opt.function_files = 3;
  opt.chunk_files = 2;
  GbtModule m = gbt_translate(nullptr, opt);
  EXPECT_EQ(m.stats.instructions, 0u);
  std::vector<std::string> names = gbt_module_file_names(opt.prefix, 3, 2);
  ASSERT_EQ(m.files.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(m.files[i].name, names[i]);
  const GbtFile* main = file(m, "hack1_2_KC_TI3.cpp");
  ASSERT_NE(main, nullptr);
  EXPECT_NE(main->text.find("void gb_dispatch("), std::string::npos);
  EXPECT_NE(main->text.find("hack1_2_KC_TI3_default_config"), std::string::npos);
  // No page has a dispatch table: every address falls back, page FF through
  // its own dispatcher.
  std::string chunks = file(m, "hack1_2_KC_TI3_dispatch_chunk_0.cpp")->text +
                       file(m, "hack1_2_KC_TI3_dispatch_chunk_1.cpp")->text;
  EXPECT_EQ(chunks.find("_entries_"), std::string::npos);
  EXPECT_NE(main->text.find("hack1_2_KC_TI3_page_ff("), std::string::npos);
  EXPECT_EQ(main->text.find("_page_low,"), std::string::npos);
  EXPECT_EQ(main->text.find("_page_high,"), std::string::npos);
}

TEST(Translator, SameImageSameBytes) {
  std::vector<uint8_t> rom = fixture_rom("fx_banks");
  ASSERT_FALSE(rom.empty());
  GbtOptions opt;
  opt.prefix = "fx_banks";
  GbtModule a = gbt_translate(&rom, opt);
  GbtModule b = gbt_translate(&rom, opt);
  EXPECT_EQ(joined(a), joined(b));
  EXPECT_GT(a.stats.instructions, 100u);
}

TEST(Translator, EmbedsNoImageBytes) {
  // A run of bytes that is not code: it must not appear in any output file.
  std::vector<uint8_t> rom(0x8000, 0x00);
  const char marker[] = "ZQXJ-MARKER-4711";
  std::copy(marker, marker + sizeof marker - 1, rom.begin() + 0x2000);
  GbtModule m = gbt_translate(&rom, GbtOptions{});
  EXPECT_EQ(joined(m).find(marker), std::string::npos);
}

// Random, truncated and odd-sized images: translation completes and stays
// deterministic.
TEST(Translator, OddImagesTranslate) {
  std::mt19937 rng(1234);
  const size_t sizes[] = {0, 1, 0x100, 0x147, 0x148, 329, 0x3FFF, 0x4000, 0x4001, 0x8000 - 3,
                          0x8000, 0x10001, 0x30000 + 17};
  for (size_t size : sizes) {
    for (int variant = 0; variant < 3; ++variant) {
      std::vector<uint8_t> img(size);
      for (auto& b : img) {
        uint32_t r = rng();
        // variant 0 random; 1 mostly jumps and calls; 2 mostly FF
        b = variant == 0 ? uint8_t(r) : variant == 1 ? uint8_t((r & 1) ? 0xC3 + (r >> 8) % 12 : r >> 16)
                                                     : uint8_t((r % 7) ? 0xFF : r >> 8);
      }
      if (size > 0x147) img[0x147] = uint8_t(rng() % 0x20);
      GbtOptions opt;
      opt.entries = {{0, 0x1234}, {3, 0x4567}, {0x1FF, 0x7FFF}, {0, 0xFF80}};
      GbtModule a = gbt_translate(&img, opt);
      GbtModule b = gbt_translate(&img, opt);
      EXPECT_EQ(joined(a), joined(b)) << size;
      EXPECT_EQ(a.files.size(), gbt_module_file_names(opt.prefix, gbt_default_function_files(size),
                                                      gbt_default_chunk_files(size)).size());
    }
  }
}

TEST(Translator, EntryTraceLines) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  size_t n = gbt_parse_entry_trace("0:0150\n3:4a2f\r\nbad\n12:ff80\n7:zz\n1:4000 x\n", out);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(out[0], std::make_pair(uint16_t(0), uint16_t(0x150)));
  EXPECT_EQ(out[1], std::make_pair(uint16_t(3), uint16_t(0x4A2F)));
  EXPECT_EQ(out[2], std::make_pair(uint16_t(12), uint16_t(0xFF80)));
  EXPECT_EQ(out[3], std::make_pair(uint16_t(1), uint16_t(0x4000)));
}

// Trace entries reach code that static analysis cannot: a routine reached
// only through a computed jump.
TEST(Translator, EntryTraceAddsCode) {
  std::vector<uint8_t> rom(0x8000, 0xFF);
  rom[0x100] = 0xE9;  // JP (HL)
  rom[0x2000] = 0x3C; // INC A
  rom[0x2001] = 0xC9; // RET
  GbtOptions opt;
  GbtModule plain = gbt_translate(&rom, opt);
  opt.entries = {{0, 0x2000}};
  GbtModule traced = gbt_translate(&rom, opt);
  EXPECT_EQ(traced.stats.instructions, plain.stats.instructions + 2);
  EXPECT_NE(joined(traced).find("func_2000"), std::string::npos);
}

}  // namespace
