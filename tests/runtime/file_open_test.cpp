// Opening files that a player or a tool put in place, and the text form of
// names taken from files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "persist_fixtures.h"
#include "runtime/gbrt_file.h"

namespace {

TEST(RegularFileOpen, OnlyRegularFilesOpenAndNothingWaits) {
  TempFolder dir;
  const std::string file = dir.file("eight.bin");
  persist_write_file(file, std::vector<uint8_t>(8, 7));
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.file("link_to_file");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    const char* what;
    std::string path;
    GBFileOpenStatus status;
    uint64_t size;
  };
  const Case cases[] = {
      {"a regular file", file, GB_FILE_OPENED, 8},
      {"a link to one", link, GB_FILE_OPENED, 8},
      {"a missing file", dir.file("absent"), GB_FILE_CANNOT_OPEN, 0},
      {"a folder", dir.path, GB_FILE_NOT_REGULAR, 0},
      // A FIFO without a writer would block a plain open for ever.
      {"a FIFO", fifo, GB_FILE_NOT_REGULAR, 0},
      {"an endless device", "/dev/zero", GB_FILE_NOT_REGULAR, 0},
      {"an empty path", "", GB_FILE_CANNOT_OPEN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t size = 99;
    GBFileOpenStatus status = GB_FILE_OPENED;
    FILE* f = gbrt_open_regular_file(c.path.c_str(), &size, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(f != nullptr, c.status == GB_FILE_OPENED);
    if (f) {
      EXPECT_EQ(size, c.size);
      uint8_t bytes[9];
      EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, f), 8u) << "reads like any file";
      std::fclose(f);
    }
  }
}

TEST(PrintableText, EscapesWhatATerminalWouldActOn) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"data/bank0.bin", "data/bank0.bin"},
      {"Jo\xC3\xA3o \xE2\x82\xAC \xF0\x9F\x8E\xAE", "Jo\xC3\xA3o \xE2\x82\xAC \xF0\x9F\x8E\xAE"},  // letters, €, emoji
      {"a\x1B[2Jb", "a\\x1B[2Jb"},                                                          // ESC
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"tab\tnew\nline\r", "tab\\x09new\\x0Aline\\x0D"},
      {"del\x7F", "del\\x7F"},
      {"c1 \xC2\x9B" "31m", "c1 \\xC2\\x9B31m"},  // U+009B, the one-byte CSI
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},          // U+00A0 is text
      {"bad \xFF\xC3 end", "bad \\xFF\\xC3 end"},  // not UTF-8, and a sequence cut short
      {"\xC0\xAF overlong", "\\xC0\\xAF overlong"},
      {"\xED\xA0\x80 surrogate", "\\xED\\xA0\\x80 surrogate"},
      {"C:\\games\\x", "C:\\games\\\\x"},  // a backslash before x cannot pass for an escape
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(gbrt_printable(c.in), c.out);
  }
  // Cut short for a message, never inside an escape or a letter.
  EXPECT_EQ(gbrt_printable("abcdef", 3), "abc...");
  EXPECT_EQ(gbrt_printable("a\x01" "b", 2), "a\\x01...");
  EXPECT_EQ(gbrt_printable("ab\xC3\xA9", 3), "ab\xC3\xA9");
}

}  // namespace
