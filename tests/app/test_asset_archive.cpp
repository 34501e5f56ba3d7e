/*
 * Checks that an image split into named zip entries comes back byte for byte, and that a faulty
 * archive is refused with an exact message. Synthetic images either go through the real builder or
 * are turned into an entry list and zipped by the test helpers. Editing the entry list gives
 * well-formed zips with wrong content, while editing the finished bytes damages the zip structure
 * itself. The result is read back from a scratch folder, or straight from memory where many
 * variants are tried. Tests share no files; the one that changes process-wide limits and signal
 * handling puts them back.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "app/asset_archive.h"
#include "app/rom_patch.h"
#include "prep_test_support.h"
#include "support/read_meter.h"

namespace fs = std::filesystem;

namespace {

// The four fixed segments take 0x4000 + 0x8000 + 0x8000 + 0x4000 = 0x18000 bytes. The other 0x2345
// go to the last segment, whose size varies.
const size_t k_image_size = 0x18000 + 0x2345;

// The reader's message; a refusal must also hand back no image, not the
// segments it had gathered before it stopped.
std::string load_error(const fs::path& p) {
  // Filled beforehand, so that a reader which fails without clearing its output is noticed.
  Bytes image = {1, 2, 3};
  std::string error;
  // No expected message reads like this, so an archive that loads by mistake shows up as a plain
  // text difference.
  if (AssetExtractor::load_from(p, image, error)) return "(loaded)";
  EXPECT_TRUE(image.empty()) << image.size() << " bytes left after: " << error;
  return error;
}

// The scratch folder lasts until the return value is made, so the file is still there while it is
// read.
std::string load_error(const Bytes& zip) {
  ScratchDir dir;
  write_file(dir / "kelvo.o2r", zip);
  return load_error(dir / "kelvo.o2r");
}

// Keeps the builder's success line out of the test output. GoogleTest allows one stdout capture at
// a time, so the test that checks that line calls the builder directly.
bool build(const fs::path& archive, const Bytes& image, std::string& error) {
  testing::internal::CaptureStdout();
  bool ok = AssetExtractor(archive).build(image, error);
  testing::internal::GetCapturedStdout();
  return ok;
}

TEST(Crc32, StandardCheckValues) {
  const std::string digits = "123456789";
  // 0xCBF43926 is the standard check value of CRC-32 for these nine digits.
  EXPECT_EQ(AssetExtractor::crc32(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xCBF43926u);
  // With length 0 the pointer must not be read, so null is allowed.
  EXPECT_EQ(AssetExtractor::crc32(nullptr, 0), 0u);
  Bytes zeros(16384, 0);
  EXPECT_EQ(AssetExtractor::crc32(zeros.data(), zeros.size()), 0xAB54D286u);
}

TEST(AssetArchive, RoundTripIsByteIdenticalAndReproducible) {
  ScratchDir dir;
  const Bytes image = synthetic_image(k_image_size, 3);
  const fs::path archive = dir / "kelvo.o2r";
  std::string error;

  testing::internal::CaptureStdout();
  ASSERT_TRUE(AssetExtractor(archive).build(image, error)) << error;
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[VFS] kelvo.o2r created (" + std::to_string(k_image_size) +
                " bytes of patched ROM). ROM, patch and manifest are no longer needed.\n");
  // The archive is written under a temporary name first; a finished build must not leave that file
  // behind.
  EXPECT_FALSE(fs::exists(dir / "kelvo.o2r.tmp"));

  // Old content shows whether loading replaces the output or appends to it.
  Bytes loaded = {1, 2, 3};
  ASSERT_TRUE(AssetExtractor::load_from(archive, loaded, error)) << error;
  EXPECT_TRUE(loaded == image);

  // Built again, elsewhere or over itself: the same bytes.
  const Bytes first = read_file(archive);
  // A second folder shows that the archive's location does not get into its bytes.
  const fs::path again = dir / "again" / "kelvo.o2r";
  fs::create_directories(again.parent_path());
  ASSERT_TRUE(build(again, image, error)) << error;
  EXPECT_TRUE(read_file(again) == first);
  ASSERT_TRUE(build(archive, image, error)) << error;
  EXPECT_TRUE(read_file(archive) == first);
}

TEST(AssetArchive, FixedFieldsOfEveryRecord) {
  ScratchDir dir;
  const Bytes image = synthetic_image(k_image_size, 4);
  std::string error;
  ASSERT_TRUE(build(dir / "kelvo.o2r", image, error)) << error;
  const Bytes zip = read_file(dir / "kelvo.o2r");

  // The end record is 22 bytes long when it has no comment, which the zero comment length below
  // confirms.
  const size_t end = zip.size() - 22;
  ASSERT_EQ(get_le(zip, end, 4), 0x06054B50u);
  // The entry count is kept twice, for this disk and in total. In a single-file archive the two
  // agree.
  EXPECT_EQ(get_le(zip, end + 8, 2), 7u);
  EXPECT_EQ(get_le(zip, end + 10, 2), 7u);
  EXPECT_EQ(get_le(zip, end + 20, 2), 0u);
  const size_t directory = get_le(zip, end + 16, 4);
  // Directory offset plus directory size must lead exactly to the end record, with nothing in
  // between.
  EXPECT_EQ(directory + get_le(zip, end + 12, 4), end);

  const char* names[] = {"rom_header.bin",       "data/bank0.bin",       "gfx/vram_tiles.bin",
                         "gfx/sprite_tiles.bin", "audio/wave_tables.bin", "data/logic_banks.bin",
                         "tolvane/o2r_info.txt"};
  // In the order of the names above. The header entry repeats 0x50 bytes that the bank 0 segment
  // also holds, so it adds nothing to the image size.
  const size_t sizes[] = {0x50, 0x4000, 0x8000, 0x8000, 0x4000, 0x2345, archive_info(k_image_size).size()};
  size_t at = directory;
  // Where the next local header should start if the entries follow each other without gaps.
  size_t local_expected = 0;
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(names[i]);
    const std::string name = names[i];
    ASSERT_EQ(get_le(zip, at, 4), 0x02014B50u);
    EXPECT_EQ(get_le(zip, at + 4, 2), 20u);
    EXPECT_EQ(get_le(zip, at + 6, 2), 20u);
    // Method 0: the builder stores its data uncompressed, so the two sizes checked below are
    // equal.
    EXPECT_EQ(get_le(zip, at + 10, 2), 0u);
    // Time and date are constants, the same in the directory and in the local header. A real clock
    // would make two builds of one image differ.
    EXPECT_EQ(get_le(zip, at + 12, 2), 0x3A00u);
    EXPECT_EQ(get_le(zip, at + 14, 2), 0x5401u);
    EXPECT_EQ(get_le(zip, at + 20, 4), sizes[i]);
    EXPECT_EQ(get_le(zip, at + 24, 4), sizes[i]);
    EXPECT_EQ(get_le(zip, at + 38, 4), 0x20u);
    EXPECT_EQ(std::string(zip.begin() + long(at + 46), zip.begin() + long(at + 46 + name.size())), name);
    const size_t local = get_le(zip, at + 42, 4);
    EXPECT_EQ(local, local_expected);
    EXPECT_EQ(get_le(zip, local, 4), 0x04034B50u);
    EXPECT_EQ(get_le(zip, local + 10, 2), 0x3A00u);
    EXPECT_EQ(get_le(zip, local + 12, 2), 0x5401u);
    // The CRC stands in both headers, and the two copies must agree.
    EXPECT_EQ(get_le(zip, local + 14, 4), get_le(zip, at + 16, 4));
    // A local header is 30 bytes, then name and data. The first entry takes 30 + 14 + 80 = 124
    // bytes, so the second must start at offset 124.
    local_expected = local + 30 + name.size() + sizes[i];
    // A directory record is 46 bytes plus the name. This step works only because the builder adds
    // no extra field and no comment.
    at += 46 + name.size();
  }
  EXPECT_EQ(local_expected, directory);
  // The header entry is the cartridge header.
  const size_t header_data = 30 + 14;
  // The data follows the 30-byte local header and the 14 characters of "rom_header.bin", and
  // equals image bytes 0x100 to 0x14F.
  EXPECT_TRUE(std::equal(image.begin() + 0x100, image.begin() + 0x150, zip.begin() + header_data));
}

TEST(AssetArchive, OtherZipToolsAcceptIt) {
  if (std::string(GB_UNZIP_PROGRAM).empty()) GTEST_SKIP() << "unzip is not installed";
  ScratchDir dir;
  const Bytes image = synthetic_image(k_image_size, 5);
  std::string error;
  ASSERT_TRUE(build(dir / "kelvo.o2r", image, error)) << error;
  const std::string archive = (dir / "kelvo.o2r").string();
  // With -t unzip unpacks each entry in memory and checks its CRC, so the archive is judged by an
  // independent reader.
  EXPECT_EQ(run_command(std::string(GB_UNZIP_PROGRAM) + " -tq '" + archive + "' >/dev/null"), 0);

  // Recompressed with deflate by a zip tool, it still loads.
  if (std::string(GB_ZIP_PROGRAM).empty()) GTEST_SKIP() << "zip is not installed";
  const fs::path unpacked = dir / "unpacked";
  ASSERT_EQ(run_command(std::string(GB_UNZIP_PROGRAM) + " -q '" + archive + "' -d '" + unpacked.string() + "'"), 0);
  // With -r the tool may also add entries for the folders, which the reader has to pass over.
  ASSERT_EQ(run_command("cd '" + unpacked.string() + "' && " + GB_ZIP_PROGRAM +
                        " -q -9 -r ../deflated.zip rom_header.bin data gfx audio tolvane"),
            0);
  const Bytes deflated = read_file(dir / "deflated.zip");
  // Shows that the tool really compressed the entries. Otherwise the load below would only repeat
  // the test of stored data.
  EXPECT_LT(deflated.size(), image.size());
  Bytes loaded;
  ASSERT_TRUE(AssetExtractor::load_from(dir / "deflated.zip", loaded, error)) << error;
  EXPECT_TRUE(loaded == image);
}

TEST(AssetArchive, SizeLimitsOfTheImage) {
  ScratchDir dir;
  std::string error;
  // Exactly 0x18000 bytes fill the fixed segments and leave nothing for the last one, so the size
  // is refused.
  EXPECT_FALSE(build(dir / "kelvo.o2r", synthetic_image(0x18000, 1), error));
  EXPECT_EQ(error, "ROM too small (98304 bytes)");
  EXPECT_FALSE(fs::exists(dir / "kelvo.o2r"));
  EXPECT_FALSE(fs::exists(dir / "kelvo.o2r.tmp"));

  // One byte more is the smallest image accepted. That byte alone makes up the last segment.
  const Bytes image = synthetic_image(0x18001, 1);
  ASSERT_TRUE(build(dir / "kelvo.o2r", image, error)) << error;
  std::map<std::string, Bytes> entries;
  ASSERT_TRUE(AssetExtractor::read_zip(read_file(dir / "kelvo.o2r"), entries, error)) << error;
  EXPECT_EQ(entries.at("data/logic_banks.bin"), Bytes{image.back()});
}

TEST(AssetArchive, ReaderAcceptsWhatOtherZipsHold) {
  const Bytes image = synthetic_image(k_image_size, 6);
  const std::string info = archive_info(k_image_size);
  Bytes zeroed = image;
  // The image expected when bank 0, its first 0x4000 bytes, is replaced by zeros.
  std::fill(zeroed.begin(), zeroed.begin() + 0x4000, 0);
  // Raw deflate of 16 KiB of zeros, made by a common deflate library.
  const Bytes deflated_zeros = {0xed, 0xc1, 0x31, 0x01, 0x00, 0x00, 0x00, 0xc2, 0xa0, 0xf5, 0x4f,
                                0x6d, 0x0c, 0x1f, 0xa0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xb7, 0x01};
  struct Case {
    const char* name;
    std::function<void(std::vector<ZipEntry>&)> edit;
    Bytes expected;
  };
  const Case cases[] = {
      {"as built", [](std::vector<ZipEntry>&) {}, image},
      {"deflated entries",
       [](std::vector<ZipEntry>& e) {
         // Only the method changes. With `stored` left empty, make_zip wraps the data in a deflate
         // stream of stored blocks.
         for (ZipEntry& z : e) z.method = 8;
       },
       image},
      {"deflate with Huffman codes",
       [&](std::vector<ZipEntry>& e) {
         // Here the stream is given as well, so the decoder has to handle real Huffman codes and
         // not just stored blocks.
         e[1] = ZipEntry{"data/bank0.bin", Bytes(0x4000, 0), 8, deflated_zeros};
       },
       zeroed},
      {"no header entry", [](std::vector<ZipEntry>& e) { e.erase(e.begin()); }, image},
      {"entries in another order, a folder and a stray file",
       [](std::vector<ZipEntry>& e) {
         // Reversing puts the info entry first and the segments backwards, so the reader has to
         // find entries by name and not by position.
         std::reverse(e.begin(), e.end());
         e.insert(e.begin() + 2, zip_stored("gfx/", {}));
         e.push_back(zip_stored("readme.txt", {'h', 'i'}));
       },
       image},
      {"a later entry of one name wins",
       [&](std::vector<ZipEntry>& e) {
         // The zeros go in before the real bank 0. The later entry wins, so the image comes out
         // unchanged.
         e.insert(e.begin() + 1, zip_stored("data/bank0.bin", Bytes(0x4000, 0)));
       },
       image},
      {"text after the format number, later lines win",
       [&](std::vector<ZipEntry>& e) {
         // The text has format=1 first, the valid lines next and "format=2x" last. The last one
         // counts, and reading its number stops at the x, which gives 2.
         const std::string text = "format=1\n" + info + "format=2x\r\n";
         e.back() = zip_stored("tolvane/o2r_info.txt", Bytes(text.begin(), text.end()));
       },
       image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, because the edit changes the list.
    std::vector<ZipEntry> entries = archive_entries(image, info);
    c.edit(entries);
    ScratchDir dir;
    write_file(dir / "kelvo.o2r", make_zip(entries));
    Bytes loaded;
    std::string error;
    ASSERT_TRUE(AssetExtractor::load_from(dir / "kelvo.o2r", loaded, error)) << error;
    EXPECT_TRUE(loaded == c.expected);
  }
}

TEST(AssetArchive, ContentProblemsAreNamed) {
  const Bytes image = synthetic_image(k_image_size, 7);
  const std::string info = archive_info(k_image_size);
  auto with_info = [](const std::string& text) {
    // The text is captured by value: the parameter is gone by the time the edit runs. The info
    // entry is the last in the list, hence back().
    return [text](std::vector<ZipEntry>& e) { e.back() = zip_stored("tolvane/o2r_info.txt", Bytes(text.begin(), text.end())); };
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<ZipEntry>&)> edit;
    std::string message;
  };
  // A number that cannot be read counts as 0. So "two", a value too large to hold and a missing
  // format line all give version 0, and a size of -1 is reported as 0.
  const Case cases[] = {
      {"no info entry", [](std::vector<ZipEntry>& e) { e.pop_back(); }, "created by an older version"},
      {"older format", with_info("format=1\nrom_size=" + std::to_string(k_image_size) + "\n"),
       "unsupported format version 1"},
      {"no format line", with_info("rom_size=" + std::to_string(k_image_size) + "\n"), "unsupported format version 0"},
      {"format not a number", with_info("format=two\n"), "unsupported format version 0"},
      {"format too large", with_info("format=99999999999999999999999\n"), "unsupported format version 0"},
      {"size stated differs", with_info("format=2\nrom_size=12345\n"),
       "ROM size mismatch (" + std::to_string(k_image_size) + " vs 12345)"},
      {"size not a number", with_info("format=2\nrom_size=-1\n"),
       "ROM size mismatch (" + std::to_string(k_image_size) + " vs 0)"},
      {"segment missing", [](std::vector<ZipEntry>& e) { e.erase(e.begin() + 3); }, "missing gfx/sprite_tiles.bin"},
      {"segment of the wrong size",
       [](std::vector<ZipEntry>& e) { e[2].data.resize(0x7FFF); },
       "gfx/vram_tiles.bin has the wrong size (32767 bytes, expected 32768)"},
      // Named by its method, not as an entry of 0 bytes.
      {"unknown method on a fixed segment",
       [](std::vector<ZipEntry>& e) {
         // The method is unknown to the reader, and the three bytes are mere filler that it never
         // has to decode.
         e[1].method = 12;
         e[1].stored = {1, 2, 3};
       },
       "cannot read data/bank0.bin (unsupported compression method 12)"},
      {"unknown method on the last segment",
       [](std::vector<ZipEntry>& e) {
         e[5].method = 14;
         e[5].stored = {1, 2, 3};
       },
       "cannot read data/logic_banks.bin (unsupported compression method 14)"},
      {"unknown method on the info entry",
       [](std::vector<ZipEntry>& e) {
         // An info entry that is present but unreadable must not be reported like a missing one,
         // which means an older archive.
         e.back().method = 9;
         e.back().stored = {1, 2, 3};
       },
       "cannot read tolvane/o2r_info.txt (unsupported compression method 9)"},
      {"segments past the stated size",
       with_info("format=2\nrom_size=" + std::to_string(k_image_size - 1) + "\n"),
       "ROM size mismatch (" + std::to_string(k_image_size) + " vs " + std::to_string(k_image_size - 1) + ")"},
      // A name from the file is printed with its control bytes escaped.
      {"damaged entry with a terminal escape in its name",
       [](std::vector<ZipEntry>& e) { e.push_back(ZipEntry{"x\x1b]0;owned\x07", {1}, 0, {2}}); },
       "CRC mismatch: x\\x1B]0;owned\\x07"},
      {"damaged deflate stream",
       [](std::vector<ZipEntry>& e) {
         // Block type 3 does not exist.
         e[2].method = 8;
         e[2].stored = Bytes(0x8000, 0xFF);
         // Binary 111: the lowest bit marks the final block and the next two give type 3, so
         // decoding fails on the first byte.
         e[2].stored[0] = 0x07;
       },
       "cannot decompress: gfx/vram_tiles.bin"},
      {"deflate shorter than stated",
       [](std::vector<ZipEntry>& e) {
         // One final stored block of 0x3000 bytes where 0x4000 are stated.
         e[4].method = 8;
         // 01 is a final stored block, then the length 0x3000 and its complement 0xCFFF, both low
         // byte first.
         e[4].stored = {0x01, 0x00, 0x30, 0xFF, 0xCF};
         // Five header bytes and 0x3000 of data make a valid stream, so it is refused only for
         // ending before the stated size.
         e[4].stored.resize(5 + 0x3000, 0xAA);
       },
       "cannot decompress: audio/wave_tables.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZipEntry> entries = archive_entries(image, info);
    c.edit(entries);
    // make_zip writes the headers to suit the edited entries, so the zip structure holds and the
    // message comes from the content.
    EXPECT_EQ(load_error(make_zip(entries)), c.message);
  }
}

TEST(AssetArchive, DamagedFilesAreReportedNotTrusted) {
  ScratchDir dir;
  const Bytes image = synthetic_image(k_image_size, 8);
  std::string error;
  ASSERT_TRUE(build(dir / "kelvo.o2r", image, error)) << error;
  const Bytes good = read_file(dir / "kelvo.o2r");
  const size_t end = good.size() - 22;
  const size_t bank0 = find_directory_record(good, "data/bank0.bin");
  const size_t vram = find_directory_record(good, "gfx/vram_tiles.bin");
  const size_t logic = find_directory_record(good, "data/logic_banks.bin");
  const size_t info = find_directory_record(good, "tolvane/o2r_info.txt");
  // A record that was not found would give SIZE_MAX, and the edits below would then write far
  // outside the buffer.
  ASSERT_NE(info, SIZE_MAX);
  ASSERT_NE(bank0, SIZE_MAX);
  ASSERT_NE(vram, SIZE_MAX);
  ASSERT_NE(logic, SIZE_MAX);
  // Field 42 of a directory record holds the offset of the entry's local header, which keeps its
  // own copy of the name.
  const size_t vram_local = get_le(good, vram + 42, 4);

  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    std::string message;
  };
  // Offsets used in a directory record: 10 method, 16 CRC, 20 stored size, 24 full size, 28 name
  // length, 42 local header, 46 name. In a local header the name length is at 26 and the name at
  // 30. The data of gfx/vram_tiles.bin therefore starts 30 + 18 bytes into its local header.
  const Case cases[] = {
      {"empty file", [](Bytes& z) { z.clear(); }, "not a zip file"},
      {"21 bytes", [](Bytes& z) { z.resize(21); }, "not a zip file"},
      {"end record cut off", [](Bytes& z) { z.resize(z.size() - 5); }, "zip directory not found"},
      {"cut in half", [](Bytes& z) { z.resize(z.size() / 2); }, "zip directory not found"},
      {"comment longer than the limit",
       [&](Bytes& z) {
         // The length field can state 65535 at most. With 65536 bytes appended, the end record
         // lies one byte further back than a valid comment could put it.
         set_le(z, end + 20, 2, 0xFFFF);
         z.insert(z.end(), 65536, 'c');
       },
       "zip directory not found"},
      {"directory cut", [&](Bytes& z) { z.erase(z.begin() + long(logic), z.begin() + long(end)); },
       "corrupt zip directory"},
      {"directory offset past the end", [&](Bytes& z) { set_le(z, end + 16, 4, 0xFFFFFF00); },
       "corrupt zip directory"},
      {"more entries than records", [&](Bytes& z) { set_le(z, end + 10, 2, 8); }, "corrupt zip directory"},
      {"name longer than the file", [&](Bytes& z) { set_le(z, logic + 28, 2, 0xFFFF); }, "corrupt zip directory"},
      {"wrong CRC in the directory", [&](Bytes& z) { set_le(z, bank0 + 16, 4, get_le(z, bank0 + 16, 4) ^ 1); },
       "CRC mismatch: data/bank0.bin"},
      {"damaged data", [&](Bytes& z) { z[vram_local + 30 + 18 + 100] ^= 0x40; }, "CRC mismatch: gfx/vram_tiles.bin"},
      {"local header offset past the end", [&](Bytes& z) { set_le(z, vram + 42, 4, 0xFFFFFFF0); },
       "corrupt entry: gfx/vram_tiles.bin"},
      {"local header signature", [&](Bytes& z) { z[vram_local + 1] = 'X'; }, "corrupt entry: gfx/vram_tiles.bin"},
      {"stored sizes differ", [&](Bytes& z) { set_le(z, vram + 24, 4, 0x7FFF); }, "corrupt entry: gfx/vram_tiles.bin"},
      {"huge stored size", [&](Bytes& z) {
         // Both sizes change together. Otherwise the check that stored sizes are equal would
         // refuse the entry before its end is compared with the file.
         set_le(z, vram + 20, 4, 0xFFFFFFF0);
         set_le(z, vram + 24, 4, 0xFFFFFFF0);
       },
       "truncated entry: gfx/vram_tiles.bin"},
      // A deflated entry claiming 4 GiB must be refused before anything is
      // allocated for it.
      {"huge deflated size", [&](Bytes& z) {
         set_le(z, vram + 10, 2, 8);
         set_le(z, vram + 24, 4, 0xFFFFFFF0);
       },
       "corrupt entry: gfx/vram_tiles.bin"},
      {"deflated size beyond any ratio", [&](Bytes& z) {
         set_le(z, bank0 + 10, 2, 8);
         // Deflate cannot expand data much beyond 1030 times. A ratio of 1100 is impossible,
         // though the size of about 18 MB is not absurd in itself.
         set_le(z, bank0 + 24, 4, 0x4000 * 1100);
       },
       "corrupt entry: data/bank0.bin"},
      // The name is kept twice; the copies must agree.
      {"local name length past the end", [&](Bytes& z) { set_le(z, vram_local + 26, 2, 0xFFFF); },
       "corrupt entry: gfx/vram_tiles.bin"},
      {"local name length shifts the data", [&](Bytes& z) { set_le(z, vram_local + 26, 2, 19); },
       "corrupt entry: gfx/vram_tiles.bin"},
      {"a byte of a local name", [&](Bytes& z) { z[vram_local + 30] ^= 0x20; }, "corrupt entry: gfx/vram_tiles.bin"},
      // A damaged info entry was reported as an archive of an older version.
      {"a byte of the info entry's name in the directory", [&](Bytes& z) { z[info + 46 + 19] ^= 0x01; },
       "corrupt entry: tolvane/o2r_info.txu"},
      {"one entry fewer in the count", [&](Bytes& z) {
         // Both counts say 6, so they agree with each other. The seventh record is left over
         // between the last one read and the end record, and that gives it away.
         set_le(z, end + 8, 2, 6);
         set_le(z, end + 10, 2, 6);
       },
       "corrupt zip directory"},
      {"data past the end of the file", [&](Bytes& z) { set_le(z, logic + 20, 4, 0x7FFFFFFF); set_le(z, logic + 24, 4, 0x7FFFFFFF); },
       "truncated entry: data/logic_banks.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy, so the offsets worked out above stay valid.
    Bytes zip = good;
    c.edit(zip);
    EXPECT_EQ(load_error(zip), c.message);
  }
  EXPECT_EQ(load_error(dir / "absent.o2r"), "cannot open file");
  // A folder exists but is no regular file, so its message differs from that of a missing path.
  EXPECT_EQ(load_error(dir.path()), "cannot open file (not a regular file)");
}

// An archive path that names a FIFO blocked the reader's open; a device or a
// huge file is refused by its kind or size before anything is read.
TEST(AssetArchive, FifosDevicesAndHugeFilesAreRefusedAtOnce) {
  ScratchDir dir;
  const fs::path fifo = dir / "kelvo.o2r";
  // Nobody opens the FIFO for writing, so a plain blocking open for reading would never return.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = dir / "huge.o2r";
  write_file(huge, std::string());
  // Extending the file this way sets its size to 1 GiB without writing that much data.
  ASSERT_EQ(truncate(huge.c_str(), 1 << 30), 0);
  const int64_t read_before = process_bytes_read();
  EXPECT_EQ(load_error(fifo), "cannot open file (not a regular file)");
  EXPECT_EQ(load_error(fs::path("/dev/zero")), "cannot open file (not a regular file)");
  EXPECT_EQ(load_error(huge), "file too large (1073741824 bytes)");
  // A negative count means that there is no measurement to compare, so the check is skipped.
  if (read_before >= 0) {
    EXPECT_LT(process_bytes_read() - read_before, 4096);
  }
}

TEST(AssetArchive, NoDamageCrashesTheReader) {
  ScratchDir dir;
  const Bytes image = synthetic_image(k_image_size, 9);
  std::string error;
  ASSERT_TRUE(build(dir / "kelvo.o2r", image, error)) << error;
  const Bytes good = read_file(dir / "kelvo.o2r");
  // Success is allowed as well, since some changed bytes do not matter to the reader. A refusal
  // has to come with a message, and a crash would end the test program.
  auto check = [&](const Bytes& zip) {
    std::map<std::string, Bytes> entries;
    std::string e;
    if (!AssetExtractor::read_zip(zip, entries, e)) {
      EXPECT_FALSE(e.empty());
    }
  };
  // Every cut in the headers near the end, every 251st elsewhere.
  for (size_t n = 0; n < good.size(); n += (n + 800 > good.size() ? 1 : 251)) {
    // Works from memory, so thousands of variants need no files.
    check(Bytes(good.begin(), good.begin() + long(n)));
  }
  // Each byte of the directory and end record, changed in turn.
  const size_t directory = get_le(good, good.size() - 22 + 16, 4);
  // The directory offset is read from the intact end record, and from there each byte up to the
  // end of the file takes its turn.
  for (size_t at = directory; at < good.size(); ++at) {
    // One small change, one in the top bit that makes a number very large or much smaller, and one
    // that inverts the whole byte.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes zip = good;
      zip[at] ^= flip;
      check(zip);
    }
  }
}

TEST(AssetArchive, FailedBuildLeavesTheOldArchive) {
  ScratchDir dir;
  const fs::path archive = dir / "kelvo.o2r";
  const Bytes old_image = synthetic_image(k_image_size, 10);
  // Differs from the old image in both size and content, so the two archives cannot be confused.
  const Bytes new_image = synthetic_image(k_image_size + 5, 11);
  std::string error;
  ASSERT_TRUE(build(archive, old_image, error)) << error;
  const Bytes old_bytes = read_file(archive);

  // The new archive cannot be written.
  fs::create_directories(dir / "kelvo.o2r.tmp");
  // A folder stands under the temporary name, so the build fails on opening its output, before the
  // old archive is touched.
  EXPECT_FALSE(build(archive, new_image, error));
  EXPECT_EQ(error, "cannot create " + kc_ti3_patch::path_to_utf8(dir / "kelvo.o2r.tmp"));
  EXPECT_TRUE(read_file(archive) == old_bytes);
  // The folder has to go, or it would also block the successful build further down.
  fs::remove(dir / "kelvo.o2r.tmp");

  // A too-small image changes nothing either.
  EXPECT_FALSE(build(archive, Bytes(100, 0), error));
  EXPECT_TRUE(read_file(archive) == old_bytes);

  // A successful build replaces it.
  ASSERT_TRUE(build(archive, new_image, error)) << error;
  Bytes loaded;
  ASSERT_TRUE(AssetExtractor::load_from(archive, loaded, error)) << error;
  EXPECT_TRUE(loaded == new_image);
  EXPECT_FALSE(fs::exists(dir / "kelvo.o2r.tmp"));
}

TEST(AssetArchive, WriteErrorKeepsTheOldArchive) {
  ScratchDir dir;
  const fs::path archive = dir / "kelvo.o2r";
  std::string error;
  ASSERT_TRUE(build(archive, synthetic_image(k_image_size, 13), error)) << error;
  const Bytes old_bytes = read_file(archive);

  // A file-size limit makes the writes fail part-way, as a full disk would;
  // the last buffered bytes only fail when the file is closed.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process. Once it is ignored, a write past the limit fails with an
  // error that the builder can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // The first limit is hit early, in the middle of the segments. The second is just short of the
  // full size, so only the very end of the archive fails to fit.
  for (rlim_t limit : {rlim_t(20000), rlim_t(old_bytes.size() - 10)}) {
    SCOPED_TRACE(limit);
    rlimit small = before;
    // Only the soft limit is lowered. A process may raise it again up to the hard limit without
    // special rights.
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = build(archive, synthetic_image(k_image_size + 1, 14), error);
    // Put back before any check runs, because a failing check may itself write to a log file under
    // the limit.
    setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "write error on " + kc_ti3_patch::path_to_utf8(dir / "kelvo.o2r.tmp"));
    EXPECT_TRUE(read_file(archive) == old_bytes);
  }
  // Later tests get the signal handling they would have had without this one.
  std::signal(SIGXFSZ, old_handler);
}

TEST(AssetArchive, FailedReplacementIsReported) {
  // Something that is not a file stands where the archive goes: the rename
  // fails and what stood there is still there.
  ScratchDir dir;
  const fs::path archive = dir / "kelvo.o2r";
  // The extra path component makes kelvo.o2r a folder with a file in it, and a rename cannot put a
  // regular file in the place of a folder.
  write_file(archive / "keep.txt", std::string("keep"));
  std::string error;
  EXPECT_FALSE(build(archive, synthetic_image(k_image_size, 12), error));
  // Only the start of the message is compared: rfind from position 0 gives 0 exactly when the text
  // begins with it. The reason after the colon is left open.
  EXPECT_EQ(error.rfind("cannot replace " + kc_ti3_patch::path_to_utf8(archive) + ": ", 0), 0u) << error;
  EXPECT_TRUE(fs::is_regular_file(archive / "keep.txt"));
}

}  // namespace
