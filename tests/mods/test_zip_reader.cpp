// The mods' zip reader, on disk and in memory: the same archives give the
// same entries or the same reason, and an entry refused leaves the others
// readable.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mods/hd_pack_io_internal.h"
#include "mods_fixtures.h"

namespace fs = std::filesystem;
using Entry = hd_mods::ZipEntry;

namespace {

// What a listing gave, in a form that can be compared between the two readers. On success error is
// expected to stay empty.
struct Listing {
  bool ok;
  std::string error;
  std::vector<std::string> names;
};

// The names are copied even when the listing failed, so entries left behind by a refusal are
// compared as well.
Listing list_on_disk(const fs::path& p) {
  std::vector<Entry> entries;
  Listing l;
  l.ok = hd_mods::zip_list_file(p, entries, l.error);
  for (const Entry& e : entries) l.names.push_back(e.name);
  return l;
}

Listing list_in_memory(const Bytes& zip) {
  std::vector<Entry> entries;
  Listing l;
  l.ok = hd_mods::zip_list_memory(zip.data(), zip.size(), entries, l.error);
  for (const Entry& e : entries) l.names.push_back(e.name);
  return l;
}

// Pseudo-random bytes: the zip tool stores them rather than deflate them.
Bytes noise(size_t n, uint32_t seed) {
  // The same seed gives the same bytes on every run, so a failure can be repeated.
  Bytes b(n);
  for (uint8_t& v : b) {
    // The multiplication wraps at 32 bits by design. The top byte is used because the low bits of
    // such a generator repeat after short cycles.
    seed = seed * 1664525u + 1013904223u;
    v = uint8_t(seed >> 24);
  }
  return b;
}

// Lines that repeat every 17 numbers, which deflate shrinks well. The refusal test needs an entry
// that is really compressed.
Bytes text_bytes(const std::string& word, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += word + std::to_string(i % 17) + "\n";
  return Bytes(s.begin(), s.end());
}

// An archive made by the zip tool from these files, and the files.
struct ToolArchive {
  Bytes zip;
  std::vector<std::pair<std::string, Bytes>> files;
};

// Zips a scratch folder and reads the result back into memory before the folder's object goes out
// of scope, so callers hold no paths. The two victims are one deflated and one stored entry; the
// others are their neighbours, one of them empty.
ToolArchive tool_archive() {
  ScratchDir dir;
  ToolArchive a;
  a.files = {{"plain.txt", text_bytes("tile ", 400)},
             {"noise.bin", noise(3000, 1)},
             {"sub/victim.txt", text_bytes("palette ", 300)},
             {"sub/victim.bin", noise(2000, 2)},
             {"empty.txt", {}}};
  for (const auto& [name, bytes] : a.files) {
    // "sub/victim.txt" needs its folder to exist before the file can be written.
    fs::create_directories((dir / "in" / name).parent_path());
    write_file(dir / "in" / name, bytes);
  }
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(zip_folder(dir / "in", dir / "a.zip"));
  a.zip = read_file(dir / "a.zip");
  return a;
}

// The record that closes a ZIP, 22 bytes without a comment. The entry count is stored twice, for
// this disk and in total. Bytes not set stay 0, among them the comment length at 20.
Bytes end_record(uint32_t count, uint32_t dir_size, uint32_t dir_offset) {
  Bytes e(22, 0);
  set_le(e, 0, 4, 0x06054B50);
  set_le(e, 8, 2, count);
  set_le(e, 10, 2, count);
  set_le(e, 12, 4, dir_size);
  set_le(e, 16, 4, dir_offset);
  return e;
}

// Searches backwards from the last place where 22 bytes still fit and returns SIZE_MAX if there is
// no signature. The zip must have at least 21 bytes, or the unsigned subtraction wraps.
size_t end_of(const Bytes& zip) {
  for (size_t at = zip.size() - 22 + 1; at-- > 0;)
    if (get_le(zip, at, 4) == 0x06054B50) return at;
  return SIZE_MAX;
}

TEST(ZipReader, BothFormsGiveTheSameEntriesOrReason) {
  REQUIRE_ZIP_TOOL();
  const ToolArchive tool = tool_archive();
  const Bytes good = tool.zip;
  const size_t end = end_of(good);
  ASSERT_NE(end, SIZE_MAX);
  // Fields of the end record: total count at 10, directory size at 12, directory offset at 16. The
  // edits below write to the same places.
  const size_t dir = get_le(good, end + 16, 4);
  const size_t dir_size = get_le(good, end + 12, 4);
  const size_t count = get_le(good, end + 10, 2);
  const size_t last = find_directory_record(good, "empty.txt");
  ASSERT_NE(last, SIZE_MAX);

  const std::string corrupt = "diretorio do ZIP corrompido";
  // Returns a maker, not an archive. The inner lambda copies what it uses, since edit is gone when
  // the outer one returns, and every call starts from an unspoilt copy of the good archive.
  auto edited = [&](std::function<void(Bytes&)> edit) {
    return [=] {
      Bytes z = good;
      edit(z);
      return z;
    };
  };
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    std::string error;  // empty: read
    // Compared only when the listing succeeds.
    size_t entries;
  };
  // Each edit breaks one rule. The oversized directory would end at end + dir_size + 1, beyond the
  // end record's start. A directory header has 46 fixed bytes, so dir_size / 46 + 1 entries can
  // never fit. A length of 0x4000, or 16,384, runs past a directory this small.
  const Case cases[] = {
      {"made by the zip tool", edited([](Bytes&) {}), "", count},
      {"21 bytes", [] { return Bytes(21, 0); }, "arquivo pequeno demais para ser ZIP", 0},
      {"no end record", [] { return Bytes(4096, 0); }, "nao e um ZIP (fim do diretorio nao encontrado)", 0},
      {"end record under a 65,535-byte comment", edited([&](Bytes& z) {
         // 65,535 is the longest comment its 2-byte length can state, so this is the farthest from
         // the file's end that the record can be. One byte more, in the next case, puts it out of
         // reach.
         set_le(z, end + 20, 2, 65535);
         z.resize(z.size() + 65535, 'c');
       }),
       "", count},
      {"end record under 65,536 bytes", edited([](Bytes& z) { z.resize(z.size() + 65536, 'c'); }),
       "nao e um ZIP (fim do diretorio nao encontrado)", 0},
      {"end record alone", [] { return end_record(0, 0, 0); }, "", 0},
      {"no entries, a directory size all the same", [] { return end_record(0, 46, 0); }, corrupt, 0},
      {"65,535 entries", edited([&](Bytes& z) { set_le(z, end + 10, 2, 0xFFFF); }), "ZIP64 nao suportado", 0},
      {"directory offset 0xFFFFFFFF", edited([&](Bytes& z) { set_le(z, end + 16, 4, 0xFFFFFFFF); }),
       "ZIP64 nao suportado", 0},
      {"directory past the end", edited([&](Bytes& z) { set_le(z, end + 12, 4, uint32_t(dir_size + end - dir + 1)); }),
       corrupt, 0},
      {"entries in an empty directory", edited([&](Bytes& z) { set_le(z, end + 12, 4, 0); }), corrupt, 0},
      {"more entries than the directory holds", edited([&](Bytes& z) { set_le(z, end + 10, 2, uint32_t(dir_size / 46 + 1)); }),
       corrupt, 0},
      {"one entry more than there are headers", edited([&](Bytes& z) { set_le(z, end + 10, 2, uint32_t(count + 1)); }),
       corrupt, 0},
      {"a header without its signature", edited([&](Bytes& z) { z[last] = 'X'; }), corrupt, 0},
      {"a name past the directory", edited([&](Bytes& z) { set_le(z, last + 28, 2, 0x4000); }), corrupt, 0},
      {"an extra field past the directory", edited([&](Bytes& z) { set_le(z, last + 30, 2, 0x4000); }), corrupt, 0},
      {"a comment past the directory", edited([&](Bytes& z) { set_le(z, last + 32, 2, 0x4000); }), corrupt, 0},
      {"a directory larger than any real one",
       [] {
         // 33 MiB of zeros, and the directory stated in the end record fits inside them. Its
         // bounds are therefore right and its size alone is the reason for refusal.
         Bytes z((33u << 20) + 46, 0);
         const Bytes e = end_record(1, 33u << 20, 0);
         z.insert(z.end(), e.begin(), e.end());
         return z;
       },
       "diretorio do ZIP grande demais", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built only when its turn comes, so the 33 MiB archive does not exist during the other cases.
    const Bytes zip = c.make();
    ScratchDir scratch;
    write_file(scratch / "x.o2r", zip);
    const Listing disk = list_on_disk(scratch / "x.o2r");
    const Listing memory = list_in_memory(zip);
    EXPECT_EQ(disk.ok, c.error.empty());
    EXPECT_EQ(disk.error, c.error);
    if (disk.ok) {
      EXPECT_EQ(disk.names.size(), c.entries);
    }
    // Memory is compared with disk and not with the case, which ties the two readers to each other
    // even where the case states no names.
    EXPECT_EQ(memory.ok, disk.ok);
    EXPECT_EQ(memory.error, disk.error);
    EXPECT_EQ(memory.names, disk.names);
  }
  // Only the disk reader can fail to open, so this reason has no counterpart in memory.
  const Listing missing = list_on_disk("/nonexistent/x.o2r");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "nao consegui abrir");
}

TEST(ZipReader, NamesAreTheRawBytesInDirectoryOrder) {
  REQUIRE_ZIP_TOOL();
  const ToolArchive tool = tool_archive();
  const Listing l = list_in_memory(tool.zip);
  ASSERT_TRUE(l.ok) << l.error;
  // Folders are entries too; the zip tool names them with a final "/".
  std::vector<std::string> files;
  for (const std::string& n : l.names)
    if (n.back() != '/') files.push_back(n);
  std::vector<std::string> expected;
  for (const auto& f : tool.files) expected.push_back(f.first);
  // Both lists are sorted because the zip tool may store the files in another order than the one
  // they were written in.
  std::sort(files.begin(), files.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
  // The reader reports folder entries and does not filter them, so callers must expect names
  // ending in "/".
  EXPECT_NE(std::find(l.names.begin(), l.names.end(), "sub/"), l.names.end());
}

TEST(ZipReader, ARefusedEntryLeavesItsNeighboursReadable) {
  REQUIRE_ZIP_TOOL();
  const ToolArchive tool = tool_archive();
  const Bytes good = tool.zip;
  // Offsets of the two victims' directory records. Within a record, flags are at 8, method at 10,
  // packed size at 20, full size at 24 and the local header's offset at 42.
  const size_t text = find_directory_record(good, "sub/victim.txt");
  const size_t stored = find_directory_record(good, "sub/victim.bin");
  ASSERT_NE(text, SIZE_MAX);
  ASSERT_NE(stored, SIZE_MAX);
  // The premise: the zip tool deflated the text and stored the noise.
  ASSERT_EQ(get_le(good, text + 10, 2), 8u);
  ASSERT_EQ(get_le(good, stored + 10, 2), 0u);
  const uint32_t text_packed = get_le(good, text + 20, 4);
  const uint32_t text_size = get_le(good, text + 24, 4);
  const uint32_t stored_size = get_le(good, stored + 24, 4);

  struct Case {
    const char* name;
    const char* victim;
    std::function<void(Bytes&)> edit;
    // Only the last case lowers it, to one byte less than the entry's size; the archive itself is
    // then left as it was.
    uint64_t limit = hd_mods::k_read_file_limit;
  };
  // The edits keep the directory well formed, so listing still works and only extraction can
  // refuse. Deflate expands at most about 1032 times, so a stated size of 1033 times the packed
  // size plus 100 cannot be true: 500 packed bytes would claim 516,600.
  const Case cases[] = {
      {"marked encrypted", "sub/victim.txt", [&](Bytes& z) { set_le(z, text + 8, 2, get_le(z, text + 8, 2) | 1); }},
      {"method 12 (bzip2)", "sub/victim.txt", [&](Bytes& z) { set_le(z, text + 10, 2, 12); }},
      {"method 14 (LZMA)", "sub/victim.bin", [&](Bytes& z) { set_le(z, stored + 10, 2, 14); }},
      {"deflated, one byte more stated", "sub/victim.txt", [&](Bytes& z) { set_le(z, text + 24, 4, text_size + 1); }},
      {"deflated, one byte less stated", "sub/victim.txt", [&](Bytes& z) { set_le(z, text + 24, 4, text_size - 1); }},
      {"stored, the sizes differ", "sub/victim.bin", [&](Bytes& z) { set_le(z, stored + 24, 4, stored_size - 1); }},
      {"compressed size past the end", "sub/victim.bin", [&](Bytes& z) {
         // Both sizes are set to the same value. If they differed, a stored entry would be refused
         // for that, as in the case before, and the bounds would not be tested.
         set_le(z, stored + 20, 4, uint32_t(z.size()));
         set_le(z, stored + 24, 4, uint32_t(z.size()));
       }},
      {"compressed size 0xFFFFFFFF", "sub/victim.txt", [&](Bytes& z) { set_le(z, text + 20, 4, 0xFFFFFFFF); }},
      {"local header past the end", "sub/victim.txt",
       [&](Bytes& z) { set_le(z, text + 42, 4, uint32_t(z.size() - 10)); }},
      {"local header without its signature", "sub/victim.txt",
       [&](Bytes& z) { z[get_le(z, text + 42, 4)] = 'X'; }},
      {"beyond what deflate can expand to", "sub/victim.txt",
       [&](Bytes& z) { set_le(z, text + 24, 4, text_packed * 1033 + 100); }},
      {"larger than the reader allows", "sub/victim.txt", [](Bytes&) {}, text_size - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes zip = good;
    c.edit(zip);
    ScratchDir scratch;
    write_file(scratch / "x.o2r", zip);
    std::vector<Entry> entries;
    std::string error;
    // The listing must succeed despite the spoilt entry, or its neighbours could not be reached at
    // all.
    ASSERT_TRUE(hd_mods::zip_list_memory(zip.data(), zip.size(), entries, error)) << error;
    for (const auto& [name, content] : tool.files) {
      SCOPED_TRACE(name);
      const auto e = std::find_if(entries.begin(), entries.end(), [&](const Entry& z) { return z.name == name; });
      ASSERT_NE(e, entries.end());
      const bool victim = name == c.victim;
      // The lowered limit applies to the victim alone; the neighbours are read under the normal
      // one.
      const uint64_t limit = victim ? c.limit : hd_mods::k_read_file_limit;
      // Both start with a stale byte, so the checks below prove that a refusal empties the output,
      // and that extracting empty.txt does too.
      Bytes from_memory = {1}, from_disk = {1};
      EXPECT_EQ(hd_mods::zip_extract_memory(zip.data(), zip.size(), *e, limit, from_memory), !victim);
      EXPECT_EQ(hd_mods::zip_extract_file(scratch / "x.o2r", *e, limit, from_disk), !victim);
      if (!victim) {
        EXPECT_TRUE(from_memory == content);
        EXPECT_TRUE(from_disk == content);
      } else {
        EXPECT_TRUE(from_memory.empty());
        EXPECT_TRUE(from_disk.empty());
      }
    }
  }
}

}  // namespace
