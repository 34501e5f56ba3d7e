/*
 * Checks that patching a ROM under a manifest either yields the exact expected bytes or stops with
 * one particular message. The field readers are tested first on bare strings; the fixture then
 * builds an image, an IPS patch and manifest fields that agree with one another. Its tests change
 * fields or files, write the manifest to disk and only then run the loader, because the setup
 * leaves the manifest unwritten. The last tests cover where the manifest is looked for and whether
 * the shipped one agrees with the digests compiled in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "app/rom_build_settings.h"
#include "app/rom_patch.h"
#include "prep_test_support.h"
#include "support/read_meter.h"

namespace fs = std::filesystem;
using kc_ti3_patch::json_size;
using kc_ti3_patch::json_string;
using kc_ti3_patch::load_and_patch_rom_with_override;

namespace {

// Shared by the size check and the digest check of the image, so a test expecting it cannot tell
// which of the two refused.
const char k_rom_message[] = "A ROM selecionada nao corresponde a ROM original esperada";
// One message covers a wrong schema, version or patch format; a field that is absent or of the
// wrong type gets the reader's message instead.
const char k_gate_message[] = "Schema ou formato de patch nao suportado";

// Turns a throw into a comparable string. Without a throw it returns a text that matches no
// expected message, so a check that wrongly passes shows up as a mismatch. Exceptions not derived
// from std::exception pass through to the test framework.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The second "a" must be ignored, "b" must be found inside a nested object, and tabs, spaces and
// newlines around the colon must be skipped.
TEST(ManifestFields, ReadsStringsAndNumbers) {
  const std::string text =
      "{\"a\" : \"x y\", \"n\":\t\n 42,\n \"nested\": {\"b\": \"inner\"}, \"a\": \"second\", \"esc\": \"c:\\\\d\",\n"
      " \"big\": 18446744073709551615, \"empty\": \"\"}";
  EXPECT_EQ(json_string(text, "a"), "x y");
  EXPECT_EQ(json_string(text, "b"), "inner");
  // Escapes are not decoded: the text holds two backslashes and both come back.
  EXPECT_EQ(json_string(text, "esc"), "c:\\\\d");
  EXPECT_EQ(json_string(text, "empty"), "");
  EXPECT_EQ(json_size(text, "n"), 42u);
  // This is 2^64 - 1, the largest value that fits; the next test uses the number one higher and
  // expects a refusal.
  EXPECT_EQ(json_size(text, "big"), 18446744073709551615ull);
}

TEST(ManifestFields, MissingOrUnusableFieldsNameTheKey) {
  struct Case {
    const char* text;
    const char* key;
    // Chooses the reader: json_size when true, json_string when false. The two word their error
    // differently.
    bool number;
    const char* message;
  };
  // The text reader must refuse a number, a string with no closing quote and a key that merely
  // ends in the wanted name. The number reader must refuse a quoted number, a minus sign, a
  // missing value and a missing colon.
  const Case cases[] = {
      {"{}", "schema", false, "Campo ausente no manifesto: schema"},
      {"{\"schema\": 3}", "schema", false, "Campo ausente no manifesto: schema"},
      {"{\"schema\": \"unterminated}", "schema", false, "Campo ausente no manifesto: schema"},
      {"{\"xschema\": \"a\"}", "schema", false, "Campo ausente no manifesto: schema"},
      {"{\"version\": \"1\"}", "version", true, "Campo numerico ausente no manifesto: version"},
      {"{\"version\": -1}", "version", true, "Campo numerico ausente no manifesto: version"},
      {"{\"version\": }", "version", true, "Campo numerico ausente no manifesto: version"},
      {"{\"version\" 1}", "version", true, "Campo numerico ausente no manifesto: version"},
      // Too long for 64 bits: the field's message, not a bare conversion error.
      {"{\"input_size\": 18446744073709551616}", "input_size", true,
       "Campo numerico ausente no manifesto: input_size"},
      {"{\"input_size\": 99999999999999999999999999999}", "input_size", true,
       "Campo numerico ausente no manifesto: input_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The value read is thrown away, since only the error matters; a reader that accepts the text
    // leaves "(no error)" here.
    std::string message = error_of([&] {
      if (c.number) {
        json_size(c.text, c.key);
      } else {
        json_string(c.text, c.key);
      }
    });
    EXPECT_EQ(message, c.message);
  }
}

TEST(ManifestFields, FirstUsableOccurrenceWins) {
  // A key followed by something else is passed over for the next one.
  EXPECT_EQ(json_size("{\"v\": \"x\", \"v\": 7, \"v\": 8}", "v"), 7u);
  // The same rule from the other side: the text reader passes over the number 7 and takes the
  // later string.
  EXPECT_EQ(json_string("{\"v\": 7, \"v\": \"s\"}", "v"), "s");
}

// A matcher that recurses once per character would run out of stack here. Both a long value and a
// long stretch of blanks before a number are tried, as they may be consumed by different loops.
TEST(ManifestFields, LongValueDoesNotExhaustTheStack) {
  const std::string text = "{\"schema\": \"" + std::string(2'000'000, 'x') + "\", \"version\": " +
                           std::string(1'000'000, ' ') + "1}";
  EXPECT_EQ(json_string(text, "schema").size(), 2'000'000u);
  EXPECT_EQ(json_size(text, "version"), 1u);
}

// A synthetic image and patch in a scratch folder, and a manifest naming their
// sizes and digests.
class PatchFixture : public ::testing::Test {
 public:
  // Builds the expected output by hand rather than with the patch code, so the loader is not
  // compared with itself. The ROM and the patch go to disk, but the manifest does not: a test has
  // to call write_manifest before a run can succeed.
  void SetUp() override {
    rom = synthetic_image(0x20000, 1);
    patch = {'P', 'A', 'T', 'C', 'H'};
    // An IPS record is a three-byte offset and a two-byte length, both big-endian, then the data.
    // A length of 0 marks a run: two bytes of count and one byte to repeat, so 00 10 77 means
    // sixteen times 0x77.
    const Bytes records[] = {
        {0x00, 0x01, 0x50, 0x00, 0x03, 0xC0, 0xDE, 0x12},  // three bytes at 0x150
        {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10, 0x77},  // 16 x 0x77 at 0x1000
        {0x02, 0x00, 0x10, 0x00, 0x02, 0xAB, 0xCD},        // past the end: grows
    };
    for (const Bytes& r : records) patch.insert(patch.end(), r.begin(), r.end());
    patch.insert(patch.end(), {'E', 'O', 'F'});
    // From here the three records are applied by hand to a copy of the image; a change to a record
    // needs the matching change below.
    patched = rom;
    patched[0x150] = 0xC0;
    patched[0x151] = 0xDE;
    patched[0x152] = 0x12;
    std::fill(patched.begin() + 0x1000, patched.begin() + 0x1010, 0x77);
    // The last record writes two bytes at 0x20010, while the image ends at 0x20000. The output
    // therefore grows to 0x20012 bytes, and the sixteen bytes in the gap must read as zero.
    patched.resize(0x20012, 0);
    patched[0x20010] = 0xAB;
    patched[0x20011] = 0xCD;

    rom_path = dir / "game.gb";
    manifest_path = dir / "tools" / "kc_ti3_vq_v12_patch.json";
    write_file(rom_path, rom);
    write_file(dir / "tools" / "vq.ips", patch);
    // Values are raw JSON text, so strings carry their own quotes. The sizes and digests are
    // computed from the buffers above and must be taken after those are complete.
    fields = {
        {"schema", "\"kc-ti3.ips-rom-patch\""},
        {"version", "1"},
        {"patch_format", "\"IPS\""},
        {"input_size", std::to_string(rom.size())},
        {"input_sha256", "\"" + sha256_hex(rom) + "\""},
        {"patch_file", "\"vq.ips\""},
        {"patch_sha256", "\"" + sha256_hex(patch) + "\""},
        {"patch_record_count", "3"},
        {"output_size", std::to_string(patched.size())},
        {"output_sha256", "\"" + sha256_hex(patched) + "\""},
    };
  }

  // Replaces the value of a field already present. An unknown or dropped key changes nothing and
  // raises no error, so a misspelt name would leave the manifest as it was.
  void set(const std::string& key, const std::string& value) {
    for (auto& f : fields) {
      if (f.first == key) f.second = value;
    }
  }
  // Removes the field altogether, which set cannot undo; tests that need it back restore a saved
  // copy of the whole list.
  void drop(const std::string& key) {
    std::erase_if(fields, [&](const auto& f) { return f.first == key; });
  }
  // Joins the fields in list order. Some tests cut or extend the result by position, so they
  // depend on the opening brace being the first character and on a colon and one space after each
  // key.
  std::string manifest(const char* separator = ",\n  ") const {
    std::string text = "{\n  ";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) text += separator;
      text += "\"" + fields[i].first + "\": " + fields[i].second;
    }
    return text + "\n}\n";
  }
  void write_manifest(const std::string& text) { write_file(manifest_path, text); }
  // An empty override path means the patch named by the manifest is used, with its digest and the
  // output checked as well.
  Bytes run(const fs::path& override_patch = {}) {
    return load_and_patch_rom_with_override(rom_path, manifest_path, override_patch);
  }
  std::string error_running(const fs::path& override_patch = {}) {
    return error_of([&] { run(override_patch); });
  }

  ScratchDir dir;
  Bytes rom, patch, patched;
  fs::path rom_path, manifest_path;
  // A list of pairs rather than a map, because the order is part of the tests: one reverses it,
  // another cuts the text after a given field.
  std::vector<std::pair<std::string, std::string>> fields;
};

TEST_F(PatchFixture, PatchesUnderTheManifest) {
  write_manifest(manifest());
  EXPECT_EQ(run(), patched);
}

TEST_F(PatchFixture, LayoutOfTheManifestDoesNotMatter) {
  // With the order reversed, the output fields come first and the schema last, so the loader must
  // look fields up by name and not by position.
  std::reverse(fields.begin(), fields.end());
  write_manifest(manifest(","));
  EXPECT_EQ(run(), patched);

  // Puts the whole manifest one level deeper, behind an unrelated object; the fields must still be
  // found there.
  write_manifest("{\"extra\": {\"deep\": [1, 2]},\n" + manifest() + "}");
  EXPECT_EQ(run(), patched);

  std::string spaced = manifest();
  // Swaps the three characters of quote, colon and space for seven with blanks on both sides of
  // the colon. The search resumes at + 8, beyond the inserted text.
  for (size_t at = spaced.find("\": "); at != std::string::npos; at = spaced.find("\": ", at + 8)) {
    spaced.replace(at, 3, "\"  \t:\n ");
  }
  write_manifest(spaced);
  EXPECT_EQ(run(), patched);
}

TEST_F(PatchFixture, FirstVersionFieldCounts) {
  // substr(1) removes the opening brace so that the extra version comes before the manifest's own.
  // The trailing version 2 lands after the closing brace and must not matter.
  write_manifest("{\"version\": 1, " + manifest().substr(1) + ", \"version\": 2");
  EXPECT_EQ(run(), patched);
  // Now the first version is 2 and the manifest's own 1 comes later, so the gate must refuse.
  write_manifest("{\"version\": 2, " + manifest().substr(1));
  EXPECT_EQ(error_running(), k_gate_message);
}

TEST_F(PatchFixture, EachCheckFailsWithItsMessage) {
  // Has the length and alphabet of a real SHA-256 digest, so it fails on comparison and not on its
  // form.
  const std::string wrong_digest = "\"" + std::string(64, 'a') + "\"";
  struct Case {
    const char* name;
    std::function<void(PatchFixture&)> edit;
    std::string message;
  };
  // The sizes are near misses. The image has 0x20000 = 131072 bytes, so an input_size of 131073 is
  // off by one. The output has 0x20012 = 131090 bytes, so an output_size of 131072 describes a
  // result that did not grow.
  const Case cases[] = {
      {"wrong schema", [](PatchFixture& f) { f.set("schema", "\"other\""); }, k_gate_message},
      // The gate reads version and patch_format only after the schema passed.
      {"wrong schema, no version",
       [](PatchFixture& f) {
         f.set("schema", "\"other\"");
         f.drop("version");
         f.drop("patch_format");
       },
       k_gate_message},
      {"wrong version", [](PatchFixture& f) { f.set("version", "2"); }, k_gate_message},
      {"quoted version", [](PatchFixture& f) { f.set("version", "\"1\""); },
       "Campo numerico ausente no manifesto: version"},
      {"wrong patch format", [](PatchFixture& f) { f.set("patch_format", "\"UPS\""); }, k_gate_message},
      {"schema missing", [](PatchFixture& f) { f.drop("schema"); }, "Campo ausente no manifesto: schema"},
      {"image of another size", [](PatchFixture& f) { f.set("input_size", "131073"); }, k_rom_message},
      {"image with another digest", [&](PatchFixture& f) { f.set("input_sha256", wrong_digest); }, k_rom_message},
      {"input digest not hex", [](PatchFixture& f) { f.set("input_sha256", "\"xyz\""); }, k_rom_message},
      {"input size missing", [](PatchFixture& f) { f.drop("input_size"); },
       "Campo numerico ausente no manifesto: input_size"},
      {"input size too long", [](PatchFixture& f) { f.set("input_size", "123456789012345678901234567890"); },
       "Campo numerico ausente no manifesto: input_size"},
      {"input digest missing", [](PatchFixture& f) { f.drop("input_sha256"); },
       "Campo ausente no manifesto: input_sha256"},
      {"patch file missing", [](PatchFixture& f) { f.drop("patch_file"); }, "Campo ausente no manifesto: patch_file"},
      {"patch with another digest", [&](PatchFixture& f) { f.set("patch_sha256", wrong_digest); },
       "O arquivo IPS nao corresponde ao manifesto"},
      {"patch digest missing", [](PatchFixture& f) { f.drop("patch_sha256"); },
       "Campo ausente no manifesto: patch_sha256"},
      {"record count differs", [](PatchFixture& f) { f.set("patch_record_count", "2"); },
       "Quantidade de registros IPS diferente do manifesto"},
      {"record count missing", [](PatchFixture& f) { f.drop("patch_record_count"); },
       "Campo numerico ausente no manifesto: patch_record_count"},
      {"output of another size", [](PatchFixture& f) { f.set("output_size", "131072"); },
       "O resultado do IPS nao corresponde a ROM hack 1.2 esperada"},
      {"output with another digest", [&](PatchFixture& f) { f.set("output_sha256", wrong_digest); },
       "O resultado do IPS nao corresponde a ROM hack 1.2 esperada"},
      {"output size missing", [](PatchFixture& f) { f.drop("output_size"); },
       "Campo numerico ausente no manifesto: output_size"},
      {"output digest missing", [](PatchFixture& f) { f.drop("output_sha256"); },
       "Campo ausente no manifesto: output_sha256"},
  };
  // Taken before the first edit and put back for each case; otherwise changes would pile up and an
  // earlier failure would hide the one under test.
  const auto original = fields;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fields = original;
    c.edit(*this);
    write_manifest(manifest());
    EXPECT_EQ(error_running(), c.message);
  }
}

TEST_F(PatchFixture, BrokenManifestText) {
  const std::string good = manifest();
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The cuts are counted from the start of a key. "version" with quotes, colon and space takes 11
  // characters, so that text stops just before the number. "input_sha256" with its opening quote
  // takes 17, so + 30 keeps 13 digits and no closing quote.
  const Case cases[] = {
      {"empty", "", "Campo ausente no manifesto: schema"},
      {"not JSON", "<xml/>", "Campo ausente no manifesto: schema"},
      {"cut after the schema", good.substr(0, good.find("\"version\"") + 11),
       "Campo numerico ausente no manifesto: version"},
      {"cut inside the input digest", good.substr(0, good.find("\"input_sha256\"") + 30),
       "Campo ausente no manifesto: input_sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_manifest(c.text);
    EXPECT_EQ(error_running(), c.message);
  }
}

TEST_F(PatchFixture, UnreadableFilesNameThePath) {
  // No manifest has been written yet, so this is the failure to open it.
  EXPECT_EQ(error_running(), "Nao foi possivel abrir: " + kc_ti3_patch::path_to_utf8(manifest_path));
  write_manifest(manifest());
  fs::remove(rom_path);
  EXPECT_EQ(error_running(), "Nao foi possivel abrir: " + kc_ti3_patch::path_to_utf8(rom_path));
  // Puts the image back, so that the missing patch is the only thing left to fail.
  write_file(rom_path, rom);
  fs::remove(dir / "tools" / "vq.ips");
  EXPECT_EQ(error_running(),
            "Nao foi possivel abrir: " + kc_ti3_patch::path_to_utf8(dir / "tools" / "vq.ips"));
  EXPECT_EQ(error_running(dir / "nothing.ips"),
            "Nao foi possivel abrir: " + kc_ti3_patch::path_to_utf8(dir / "nothing.ips"));

  // A name from the manifest is echoed with its control bytes escaped: it could
  // carry terminal escapes.
  set("patch_file", "\"evil\x1b]0;owned\x07.ips\"");
  write_manifest(manifest());
  EXPECT_EQ(error_running(),
            "Nao foi possivel abrir: " + kc_ti3_patch::path_to_utf8(dir / "tools") + "/evil\\x1B]0;owned\\x07.ips");
  set("patch_file", "\"vq.ips\"");
  write_manifest(manifest());

  // Folders in place of files.
  const std::string not_a_file = " (nao e um arquivo comum)";
  fs::create_directories(dir / "folder.ips");
  EXPECT_EQ(error_running(dir / "folder.ips"),
            "Nao foi possivel abrir: " + kc_ti3_patch::path_to_utf8(dir / "folder.ips") + not_a_file);
  fs::remove(rom_path);
  fs::create_directories(rom_path);
  // vq.ips is still missing at this point, so getting the ROM's message also shows that the image
  // is opened before the patch.
  EXPECT_EQ(error_running(), "Nao foi possivel abrir: " + kc_ti3_patch::path_to_utf8(rom_path) + not_a_file);
  // The ROM path is still a folder too; the message names the manifest's path because the manifest
  // is opened first.
  EXPECT_EQ(error_of([&] { load_and_patch_rom_with_override(rom_path, dir.path(), {}); }),
            "Nao foi possivel abrir: " + kc_ti3_patch::path_to_utf8(dir.path()) + not_a_file);
}

// Every file was read to its end before anything looked at it: an endless
// device grew without bound, a FIFO blocked for ever, a 1 GiB file took a
// minute and 2 GB. Each is now refused at the open or by its size, before a
// byte of it is read.
TEST_F(PatchFixture, EndlessAndHugeFilesAreRefusedAtOnce) {
  write_manifest(manifest());
  const fs::path fifo = dir / "pipe";
  // No process opens the other end, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = dir / "huge.bin";
  write_file(huge, std::string());
  ASSERT_EQ(truncate(huge.c_str(), 1 << 30), 0);  // sparse: nothing written
  const fs::path big_manifest = dir / "tools" / "big.json";
  write_file(big_manifest, manifest());
  // One byte over the limit of 1 << 20 = 1048576. The file begins with a good manifest, so its
  // size is the only reason to refuse it.
  ASSERT_EQ(truncate(big_manifest.c_str(), (1 << 20) + 1), 0);
  auto not_a_file = [](const fs::path& p) {
    return "Nao foi possivel abrir: " + kc_ti3_patch::path_to_utf8(p) + " (nao e um arquivo comum)";
  };
  struct Case {
    const char* what;
    fs::path rom, manifest, override_patch;
    std::string manifest_patch_file;  // replaces the manifest's own when set
    std::string message;
  };
  // A relative patch_file is resolved from the manifest's folder, so ../pipe leads from tools to
  // the FIFO, while an absolute path is taken as it is. An oversized patch is reported as a wrong
  // record count when given by the caller, but as a digest mismatch when named by the manifest.
  const Case cases[] = {
      {"the ROM is an endless device", "/dev/zero", manifest_path, {}, "", not_a_file("/dev/zero")},
      {"the ROM is a FIFO", fifo, manifest_path, {}, "", not_a_file(fifo)},
      {"the ROM is 1 GiB", huge, manifest_path, {}, "", k_rom_message},
      {"the manifest is a FIFO", rom_path, fifo, {}, "", not_a_file(fifo)},
      {"the manifest is over 1 MiB", rom_path, big_manifest, {}, "",
       "Nao foi possivel abrir: " + kc_ti3_patch::path_to_utf8(big_manifest) + " (1048577 bytes, mais que 1048576)"},
      {"the given patch is a FIFO", rom_path, manifest_path, fifo, "", not_a_file(fifo)},
      {"the given patch is an endless device", rom_path, manifest_path, "/dev/zero", "", not_a_file("/dev/zero")},
      {"the given patch is 1 GiB", rom_path, manifest_path, huge, "",
       "Quantidade de registros IPS diferente do manifesto"},
      {"the manifest's patch is a FIFO", rom_path, manifest_path, {}, "\"../pipe\"",
       not_a_file(dir / "tools" / "../pipe")},
      {"the manifest's patch is an endless device", rom_path, manifest_path, {}, "\"/dev/zero\"",
       not_a_file("/dev/zero")},
      {"the manifest's patch is 1 GiB", rom_path, manifest_path, {}, "\"../huge.bin\"",
       "O arquivo IPS nao corresponde ao manifesto"},
  };
  const auto original = fields;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fields = original;
    if (!c.manifest_patch_file.empty()) set("patch_file", c.manifest_patch_file);
    write_manifest(manifest());
    const int64_t read_before = process_bytes_read();
    EXPECT_EQ(error_of([&] { load_and_patch_rom_with_override(c.rom, c.manifest, c.override_patch); }), c.message);
    // A negative reading means there is no count to compare, and only the message is checked.
    // Otherwise the allowance is 131072 + 65536 = 196608 bytes, far less than the 1 GiB files.
    if (read_before >= 0) {
      // The manifest and the image are read; none of the refused file.
      EXPECT_LT(process_bytes_read() - read_before, int64_t(rom.size()) + (64 << 10));
    }
  }
}

// The record count bounds the patch: five bytes of header, each record at
// most 5 + 65,535 bytes, then "EOF" and a three-byte length.
TEST_F(PatchFixture, PatchSizeIsBoundedByTheRecordCount) {
  set("patch_record_count", "1");
  write_manifest(manifest());
  // One literal record at offset 0 with the greatest length two bytes can hold, 0xFFFF = 65535.
  Bytes longest = {'P', 'A', 'T', 'C', 'H', 0, 0, 0, 0xFF, 0xFF};
  longest.resize(longest.size() + 65535, 0x11);
  // The length after "EOF" is 0x020000, the image's own size, so it leaves the size of the result
  // unchanged.
  longest.insert(longest.end(), {'E', 'O', 'F', 0x02, 0x00, 0x00});
  ASSERT_EQ(longest.size(), 5u + 65540 + 6);
  write_file(dir / "longest.ips", longest);
  Bytes expected = rom;
  std::fill(expected.begin(), expected.begin() + 65535, 0x11);
  EXPECT_EQ(run(dir / "longest.ips"), expected);
  // 65551 bytes were accepted for one record; a single byte more must be refused, with the record
  // count message.
  longest.push_back(0);
  write_file(dir / "longest.ips", longest);
  EXPECT_EQ(error_running(dir / "longest.ips"), "Quantidade de registros IPS diferente do manifesto");
}

TEST_F(PatchFixture, OverridePatchSkipsPatchAndOutputChecks) {
  // Same record count, other contents: accepted, and neither the patch digest
  // nor the output fields are consulted.
  Bytes other = {'P', 'A', 'T', 'C', 'H', 0, 0, 0, 0, 1, 0x11, 0, 0, 1, 0, 1, 0x22, 0, 0, 2, 0, 1, 0x33, 'E', 'O', 'F'};
  write_file(dir / "other.ips", other);
  set("patch_sha256", "\"" + std::string(64, '0') + "\"");
  // Dropping these fields is stricter than giving them wrong values: merely reading one would
  // raise the missing field error.
  drop("patch_file");
  drop("output_size");
  drop("output_sha256");
  write_manifest(manifest());
  Bytes result = run(dir / "other.ips");
  Bytes expected = rom;
  // The patch holds three one-byte records, at offsets 0, 1 and 2.
  expected[0] = 0x11;
  expected[1] = 0x22;
  expected[2] = 0x33;
  EXPECT_EQ(result, expected);

  // The image and the record count are still checked.
  set("patch_record_count", "4");
  write_manifest(manifest());
  EXPECT_EQ(error_running(dir / "other.ips"), "Quantidade de registros IPS diferente do manifesto");
  set("patch_record_count", "3");
  set("input_size", "1");
  write_manifest(manifest());
  EXPECT_EQ(error_running(dir / "other.ips"), k_rom_message);
}

// Runs `f` with the working directory set to `cwd`, restoring it afterwards.
template <typename F>
auto in_directory(const fs::path& cwd, F f) {
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  // The destructor puts the folder back even when f throws. It also runs after the return value is
  // made, so a relative path returned by f would no longer resolve against cwd.
  struct Restore {
    fs::path p;
    ~Restore() { fs::current_path(p); }
  } restore{before};
  return f();
}

TEST(ManifestSearch, PrefersWorkingDirectoryThenExecutableFolderThenItsParent) {
  ScratchDir dir;
  const fs::path rel = "tools/kc_ti3_vq_v12_patch.json";
  const fs::path work = dir / "work", exe_dir = dir / "install" / "bin", parent = dir / "install";
  // Only the path is used: no executable is created, and the search works from the folder part of
  // the name.
  const std::string exe = (exe_dir / "kelvo").string();
  fs::create_directories(work);
  fs::create_directories(exe_dir);

  auto found = [&] { return in_directory(work, [&] { return find_patch_manifest(exe.c_str()); }); };
  EXPECT_EQ(in_directory(work, [&] { return error_of([&] { find_patch_manifest(exe.c_str()); }); }),
            "Manifest tools/kc_ti3_vq_v12_patch.json not found.");

  // Candidates are added from the lowest priority to the highest and the earlier ones stay in
  // place, so each new file has to win over those already there.
  write_file(parent / rel, "{}");
  EXPECT_EQ(found(), parent / rel);
  write_file(exe_dir / rel, "{}");
  EXPECT_EQ(found(), exe_dir / rel);
  write_file(work / rel, "{}");
  // Compares the files rather than the spelling of their paths. The working directory has been
  // restored by now, so the path found must resolve without it.
  EXPECT_TRUE(fs::equivalent(found(), work / rel));

  // A folder of that name is not a manifest.
  fs::remove(work / rel);
  fs::create_directories(work / rel);
  EXPECT_EQ(found(), exe_dir / rel);

  // The executable's path may be relative to the working directory.
  EXPECT_TRUE(fs::equivalent(in_directory(dir.path(), [] { return find_patch_manifest("install/bin/kelvo"); }),
                             exe_dir / rel));
}

TEST(ShippedManifest, AgreesWithTheLauncherDigestsAndRefusesForeignFiles) {
  const std::string text = kc_ti3_patch::read_text_file(KELVO_SHIPPED_MANIFEST);
  EXPECT_EQ(json_string(text, "schema"), "kc-ti3.ips-rom-patch");
  EXPECT_EQ(json_string(text, "input_sha256"), KELVO_EXPECTED_ROM_SHA256);
  EXPECT_EQ(json_string(text, "patch_sha256"), KELVO_EXPECTED_PATCH_SHA256);
  // Only presence and form are checked, because the numbers themselves belong to the shipped
  // patch.
  for (const char* key : {"input_size", "patch_record_count", "output_size"}) {
    EXPECT_NO_THROW(json_size(text, key)) << key;
  }
  for (const char* key : {"patch_file", "output_sha256"}) {
    EXPECT_NO_THROW(json_string(text, key)) << key;
  }

  // Whether the build names the real files or not, a made-up image is refused
  // at the image check, also when it claims its own patch.
  ScratchDir dir;
  // An empty image, one of 32 KiB and one of 1 MiB, so the refusal does not hang on one particular
  // size.
  const size_t sizes[] = {0, 0x8000, 0x100000};
  for (size_t size : sizes) {
    write_file(dir / "foreign.gb", synthetic_image(size, 9));
    // A well-formed patch without records: header and end mark only. Its count is not what is
    // reported, since the image check comes first.
    write_file(dir / "foreign.ips", Bytes{'P', 'A', 'T', 'C', 'H', 'E', 'O', 'F'});
    EXPECT_EQ(error_of([&] {
                load_and_patch_rom_with_override(dir / "foreign.gb", KELVO_SHIPPED_MANIFEST, dir / "foreign.ips");
              }),
              k_rom_message)
        << size;
  }
#if !KELVO_ROM_SETTINGS_CONFIGURED
  // Unset digests never equal any file's digest.
  EXPECT_EQ(std::string(KELVO_EXPECTED_ROM_SHA256).find_first_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(std::string(KELVO_EXPECTED_PATCH_SHA256).size(), 64u);
#endif
}

}  // namespace
