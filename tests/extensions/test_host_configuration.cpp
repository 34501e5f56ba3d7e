// Host configuration lines: only the exact canonical text is accepted, the
// record check reads only inside the record, files are read bounded and
// written whole through a stage, and applying writes the file before the
// context changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "extensions/gbrt_host_configuration.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_hash.h"
#include "support/shared_files.h"

namespace {

namespace fs = std::filesystem;

// Shared by the tests below. In order: ABI 1, schema, version 2, policy, offset from -100 to 100,
// floor 1 for the minimum and ceiling 1000 for the maximum. The range rows in the tables sit just
// outside these numbers (101, 0, 1001), so changing a bound here moves their expected status.
const GBHostConfigurationService kService = {1, "kelvo.host", 2, "default", -100, 100, 1, 1000};

// Numbers and flags come in as raw text, not as int or bool, so a case can pass spellings such as
// "007", "+5" or "TRUE". The policy and the enabled flag are fixed, which is why cases that need
// another policy or key order spell out the whole line. The defaults give 127 bytes with the line
// feed.
std::string line(const std::string& schema = "kelvo.host", const std::string& version = "2",
                 const std::string& applied = "true", const std::string& offset = "-5",
                 const std::string& minimum = "10", const std::string& maximum = "20") {
  return "{\"schema\":\"" + schema + "\",\"version\":" + version + ",\"policy_id\":\"default\",\"applied\":" +
         applied + ",\"enabled\":false,\"offset\":" + offset + ",\"minimum\":" + minimum +
         ",\"maximum\":" + maximum + "}\n";
}

// Looks at the raw bytes, padding included, so a refused parse has to clear the whole record and
// not just reset its fields one by one.
bool all_zero(const GBHostConfiguration& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  for (size_t i = 0; i < sizeof r; ++i) {
    if (p[i]) return false;
  }
  return true;
}

// The record form of line() with its default arguments; the two must change together, because
// tests compare the text written from this record with line(). The initialiser leaves enabled
// false, and present and the digest empty, which serializing accepts.
GBHostConfiguration good_record() {
  GBHostConfiguration r{};
  r.abi = 1;
  std::strcpy(r.schema, "kelvo.host");
  r.version = 2;
  std::strcpy(r.policy_id, "default");
  r.applied = true;
  r.offset = -5;
  r.minimum = 10;
  r.maximum = 20;
  return r;
}

// Keeps the bytes as they are, so comparisons also cover the final line feed.
std::string read_text(const std::string& path) {
  const std::vector<uint8_t> bytes = gb_read_file(path);
  return std::string(bytes.begin(), bytes.end());
}
// A scratch folder for one test. It is emptied on entry as well as on exit, so files left by a run
// that crashed can't satisfy a check. Give each test its own name, or tests running at the same
// time would delete each other's files.
struct Folder {
  fs::path path;
  explicit Folder(const char* name) : path(fs::path(testing::TempDir()) / name) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  std::string file(const char* name) const { return (path / name).string(); }
};

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// call sees the complete file. Existing content is replaced.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(HostConfiguration, ParseTable) {
  const std::string schema63(63, 's');
  // Holds a pointer into schema63, so that string has to outlive each parse made with this
  // service. 63 characters is the longest schema name accepted; the 64-character row is refused as
  // malformed.
  const GBHostConfigurationService service63 = {1, schema63.c_str(), 2, "default", -100, 100, 1, 1000};
  std::string no_feed = line();
  no_feed.pop_back();
  std::string nul = line();
  // Index 13 is the "l" of "kelvo", since the text before the value takes 11 bytes. The string
  // keeps its full length, so the parser has to go by the size it is given and not stop at the
  // zero.
  nul[13] = '\0';
  struct Case {
    const char* name;
    std::string text;
    int expected;
    // The default lets a row leave the service out; just the 63-character row needs another one.
    const GBHostConfigurationService* service = &kService;
  };
  // Numbers that don't fit their field are malformed (4), while readable values in a spelling the
  // serializer doesn't produce are non-canonical (5). So version 4294967296 gives 4, 007 gives 5,
  // and 4294967295 fits 32 bits but isn't the service's 2, which gives 7. The policy (8) and the
  // ranges (9) follow, and a text of 512 bytes is too large (3).
  const Case cases[] = {
      {"canonical", line(), 0},
      {"flags false, offset 0", line("kelvo.host", "2", "false", "0"), 0},
      {"63-character schema", line(schema63), 0, &service63},
      {"minimum equal to maximum", line("kelvo.host", "2", "true", "-5", "20", "20"), 0},
      {"offset at the lower bound", line("kelvo.host", "2", "true", "-100"), 0},
      {"no final line feed", no_feed, 4},
      {"carriage return", line().insert(line().size() - 1, "\r"), 4},
      {"text after the line", line() + "x", 4},
      {"a second line", line() + "\n", 4},
      {"space after a colon", line("kelvo.host", " 2"), 4},
      {"keys in another order",
       "{\"version\":2,\"schema\":\"kelvo.host\",\"policy_id\":\"default\",\"applied\":true,\"enabled\":false,"
       "\"offset\":-5,\"minimum\":10,\"maximum\":20}\n",
       4},
      {"flag TRUE", line("kelvo.host", "2", "TRUE"), 4},
      {"flag yes", line("kelvo.host", "2", "yes"), 4},
      {"flag truer", line("kelvo.host", "2", "truer"), 4},
      {"64-character schema", line(std::string(64, 's')), 4},
      {"empty schema", line(""), 4},
      {"schema with a space", line("kelvo host"), 4},
      {"schema with a slash", line("kelvo/host"), 4},
      {"zero byte inside", nul, 4},
      {"number without digits", line("kelvo.host", "-"), 4},
      {"version 4294967296", line("kelvo.host", "4294967296"), 4},
      {"version 99999999999999999999", line("kelvo.host", "99999999999999999999"), 4},
      {"offset -2147483649", line("kelvo.host", "2", "true", "-2147483649"), 4},
      {"offset 2147483648", line("kelvo.host", "2", "true", "2147483648"), 4},
      {"minimum -1", line("kelvo.host", "2", "true", "-5", "-1"), 4},
      {"offset +5", line("kelvo.host", "2", "true", "+5"), 5},
      {"version 007", line("kelvo.host", "007"), 5},
      {"minimum 010", line("kelvo.host", "2", "true", "-5", "010"), 5},
      {"offset -0", line("kelvo.host", "2", "true", "-0"), 5},
      {"minimum -0", line("kelvo.host", "2", "true", "-5", "-0"), 5},
      {"another schema", line("kelvo.other"), 7},
      {"version 4294967295", line("kelvo.host", "4294967295"), 7},
      {"another policy",
       "{\"schema\":\"kelvo.host\",\"version\":2,\"policy_id\":\"strict\",\"applied\":true,\"enabled\":false,"
       "\"offset\":-5,\"minimum\":10,\"maximum\":20}\n",
       8},
      {"offset -2147483648, below the service", line("kelvo.host", "2", "true", "-2147483648"), 9},
      {"offset above the service", line("kelvo.host", "2", "true", "101"), 9},
      {"minimum below the floor", line("kelvo.host", "2", "true", "-5", "0"), 9},
      {"maximum above the ceiling", line("kelvo.host", "2", "true", "-5", "10", "1001"), 9},
      {"maximum one below minimum", line("kelvo.host", "2", "true", "-5", "21", "20"), 9},
      {"512 bytes", std::string(512, '{'), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GBHostConfiguration out;
    // The fill makes sure that zeros found after a refusal were written by the call.
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(gbrt_host_configuration_parse(c.text.data(), c.text.size(), c.service, &out), c.expected);
    if (c.expected != 0) {
      EXPECT_TRUE(all_zero(out)) << "a refused line leaves the record zero";
      continue;
    }
    EXPECT_TRUE(out.present);
    EXPECT_EQ(out.abi, 1u);
    // 64 hex digits and the closing zero. The record's digest covers the exact text, line feed
    // included.
    char digest[65];
    gbrt_sha256_hex(c.text.data(), c.text.size(), digest);
    EXPECT_STREQ(out.sha256, digest);
    char again[512];
    size_t length = 0;
    // Round trip: an accepted line has to come back byte for byte. That ties the parser to the
    // serializer, so a spelling accepted by one but not written by the other fails here.
    ASSERT_EQ(gbrt_host_configuration_serialize(&out, again, sizeof again, &length), 0);
    EXPECT_EQ(std::string(again, length), c.text);
  }
  // A service with another ABI gets its own status, 6, while a service without a policy counts as
  // malformed input, 4, like the null pointers and the zero length below.
  const GBHostConfigurationService wrong_abi = {2, "kelvo.host", 2, "default", -100, 100, 1, 1000};
  const GBHostConfigurationService no_policy = {1, "kelvo.host", 2, nullptr, -100, 100, 1, 1000};
  const std::string good = line();
  GBHostConfiguration out;
  EXPECT_EQ(gbrt_host_configuration_parse(good.data(), good.size(), &kService, nullptr), 4);
  EXPECT_EQ(gbrt_host_configuration_parse(nullptr, good.size(), &kService, &out), 4);
  EXPECT_EQ(gbrt_host_configuration_parse(good.data(), good.size(), nullptr, &out), 4);
  EXPECT_EQ(gbrt_host_configuration_parse(good.data(), good.size(), &no_policy, &out), 4);
  EXPECT_EQ(gbrt_host_configuration_parse(good.data(), good.size(), &wrong_abi, &out), 6);
  EXPECT_EQ(gbrt_host_configuration_parse(good.data(), 0, &kService, &out), 4);
}

TEST(HostConfiguration, SerializeChecksTheRecordInsideItsFields) {
  struct Case {
    const char* name;
    void (*change)(GBHostConfiguration&);
  };
  // Each change spoils one field of a good record. The flag rows use memset because assigning 2 to
  // a bool would store true, while the raw byte stays 2. The rows without a zero fill the whole
  // array, so a plain strlen would run past the field into its neighbours.
  const Case cases[] = {
      {"ABI 0", [](GBHostConfiguration& r) { r.abi = 0; }},
      {"64-character schema", [](GBHostConfiguration& r) { std::memset(r.schema, 's', 64); r.schema[64] = 0; }},
      {"schema without a zero", [](GBHostConfiguration& r) { std::memset(r.schema, 's', sizeof r.schema); }},
      {"policy without a zero", [](GBHostConfiguration& r) { std::memset(r.policy_id, 'p', sizeof r.policy_id); }},
      {"empty policy", [](GBHostConfiguration& r) { r.policy_id[0] = 0; }},
      {"schema with a slash", [](GBHostConfiguration& r) { r.schema[2] = '/'; }},
      {"policy with a space", [](GBHostConfiguration& r) { r.policy_id[1] = ' '; }},
      {"applied byte 2", [](GBHostConfiguration& r) { std::memset(&r.applied, 2, 1); }},
      {"enabled byte 255", [](GBHostConfiguration& r) { std::memset(&r.enabled, 255, 1); }},
  };
  char buffer[512];
  size_t length = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GBHostConfiguration r = good_record();
    c.change(r);
    EXPECT_EQ(gbrt_host_configuration_serialize(&r, buffer, sizeof buffer, &length), 6);
  }
  const GBHostConfiguration r = good_record();
  EXPECT_EQ(gbrt_host_configuration_serialize(nullptr, buffer, sizeof buffer, &length), 6);
  EXPECT_EQ(gbrt_host_configuration_serialize(&r, nullptr, sizeof buffer, &length), 6);
  EXPECT_EQ(gbrt_host_configuration_serialize(&r, buffer, sizeof buffer, nullptr), 6);
  const std::string expected = line();
  // The smallest buffer that works: the text plus its closing zero. The reported length leaves the
  // zero out, so callers hash or write exactly that many bytes.
  ASSERT_EQ(gbrt_host_configuration_serialize(&r, buffer, expected.size() + 1, &length), 0);
  EXPECT_EQ(length, expected.size());
  EXPECT_EQ(std::string(buffer), expected);
  EXPECT_EQ(gbrt_host_configuration_serialize(&r, buffer, expected.size(), &length), 3) << "no room for the zero";
}

TEST(HostConfiguration, LoadFile) {
  Folder folder("host_configuration_load");
  const std::string path = folder.file("host.cfg");
  GBHostConfiguration out;
  // Nothing has been written yet, so the path is missing; an empty or null path gets the same
  // status. The null record below gives 4 although the file is missing too, so that check wins.
  EXPECT_EQ(gbrt_host_configuration_load_file(path.c_str(), &kService, &out), 1);
  EXPECT_EQ(gbrt_host_configuration_load_file("", &kService, &out), 1);
  EXPECT_EQ(gbrt_host_configuration_load_file(nullptr, &kService, &out), 1);
  EXPECT_EQ(gbrt_host_configuration_load_file(path.c_str(), &kService, nullptr), 4);
  struct Case {
    const char* name;
    std::string text;
    int expected;
  };
  // 511 bytes is the most that gets parsed; one more is too large whatever it contains. The last
  // row is 127 + 600 = 727 bytes and starts with a valid line, so a loader that cut the text at
  // its limit or at the first line feed would be caught.
  const Case cases[] = {
      {"the canonical line", line(), 0},
      {"empty", "", 4},
      {"511 bytes: read and parsed", std::string(511, 'x'), 4},
      {"512 bytes", std::string(512, 'x'), 3},
      {"a line followed by more", line() + std::string(600, ' '), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.text);
    EXPECT_EQ(gbrt_host_configuration_load_file(path.c_str(), &kService, &out), c.expected);
    // The record is reused from row to row. The first row sets present, so the later ones show
    // that a failed load clears what an earlier one left.
    EXPECT_EQ(out.present, c.expected == 0);
  }
  // Not a regular file: refused without waiting on it.
  EXPECT_EQ(gbrt_host_configuration_load_file(folder.path.c_str(), &kService, &out), 2);
  const std::string fifo = folder.file("fifo");
  // An ordinary open of a FIFO for reading blocks until a writer appears, and there is none here,
  // so a loader that opened it that way would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(gbrt_host_configuration_load_file(fifo.c_str(), &kService, &out), 2);
}

TEST(HostConfiguration, WriteFileGoesThroughAStage) {
  Folder folder("host_configuration_write");
  const std::string path = folder.file("host.cfg");
  // Repeats the writer's naming rule: the target path plus a suffix, which keeps the stage in the
  // target's folder. If the suffix changes, change it here and in the last check too, or the
  // checks that the stage is gone would pass without looking at anything.
  const std::string stage = path + ".tmp-v1";
  write_text(path, "old\n");
  GBHostConfiguration r = good_record();
  ASSERT_EQ(gbrt_host_configuration_write_file(path.c_str(), &r), 0);
  EXPECT_EQ(read_text(path), line());
  EXPECT_FALSE(fs::exists(stage));

  // The serializer refuses such a record with 6, but the writer reports its failures as 10,
  // whether the record, the path or the file system is the cause.
  r.abi = 9;
  EXPECT_EQ(gbrt_host_configuration_write_file(path.c_str(), &r), 10);
  EXPECT_EQ(read_text(path), line()) << "a refused record changes nothing";
  r = good_record();
  EXPECT_EQ(gbrt_host_configuration_write_file("", &r), 10);
  EXPECT_EQ(gbrt_host_configuration_write_file(nullptr, &r), 10);
  EXPECT_EQ(gbrt_host_configuration_write_file(path.c_str(), nullptr), 10);

  // The rename fails onto a folder: the folder stays, the stage goes.
  const std::string occupied = folder.file("occupied");
  fs::create_directory(occupied);
  // The file inside shows that the folder was left untouched, not removed and made anew.
  write_text(occupied + "/inside", "kept");
  EXPECT_EQ(gbrt_host_configuration_write_file(occupied.c_str(), &r), 10);
  EXPECT_TRUE(fs::is_directory(occupied));
  EXPECT_EQ(read_text(occupied + "/inside"), "kept");
  EXPECT_FALSE(fs::exists(occupied + ".tmp-v1"));
}

TEST(HostConfiguration, ApplyWritesTheFileBeforeTheContext) {
  Folder folder("host_configuration_apply");
  const std::string path = folder.file("host.cfg");
  GBContext* ctx = gb_context_create(nullptr);
  ASSERT_NE(ctx, nullptr);
  // The first argument is the address of a struct that starts with the context pointer, not the
  // context itself. Passing ctx directly would make the callee take the context's own first bytes
  // for a pointer.
  struct {
    GBContext* ctx;
  } holder{ctx};
  // A copy by value, taken before any apply; the refusals below compare the context's record with
  // it byte for byte.
  const GBHostConfiguration before = ctx->config.host_configuration;
  GBHostConfiguration r = good_record();
  EXPECT_EQ(apply_host_configuration(&holder, &r), 10) << "no service installed";
  gb_context_set_host_configuration_service(ctx, &kService, path.c_str());

  struct Case {
    const char* name;
    void (*change)(GBHostConfiguration&);
    int expected;
  };
  // The file doesn't exist yet, so a refusal that wrote anything would show up as a new file. The
  // maximum of 5000 is over the service's 1000, and a record with applied clear is turned away as
  // malformed although serializing it would work.
  const Case refusals[] = {
      {"applied clear", [](GBHostConfiguration& r) { r.applied = false; }, 4},
      {"out of range", [](GBHostConfiguration& r) { r.maximum = 5000; }, 9},
      {"another policy", [](GBHostConfiguration& r) { std::strcpy(r.policy_id, "strict"); }, 8},
      {"bad record", [](GBHostConfiguration& r) { r.abi = 0; }, 6},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    r = good_record();
    c.change(r);
    EXPECT_EQ(apply_host_configuration(&holder, &r), c.expected);
    EXPECT_FALSE(fs::exists(path)) << "nothing written";
    EXPECT_EQ(std::memcmp(&ctx->config.host_configuration, &before, sizeof before), 0);
  }
  EXPECT_EQ(apply_host_configuration(nullptr, &r), 10);
  EXPECT_EQ(apply_host_configuration(&holder, nullptr), 10);

  // A write that fails leaves the applied record as it was.
  const std::string occupied = folder.file("occupied");
  fs::create_directory(occupied);
  // Installing again replaces the path. The target is now a folder, so the record passes its
  // checks and the failure comes from the write itself.
  gb_context_set_host_configuration_service(ctx, &kService, occupied.c_str());
  r = good_record();
  EXPECT_EQ(apply_host_configuration(&holder, &r), 10);
  EXPECT_EQ(std::memcmp(&ctx->config.host_configuration, &before, sizeof before), 0);

  gb_context_set_host_configuration_service(ctx, &kService, path.c_str());
  ASSERT_EQ(apply_host_configuration(&holder, &r), 0);
  EXPECT_EQ(read_text(path), line());
  GBHostConfiguration loaded;
  ASSERT_EQ(gbrt_host_configuration_load_file(path.c_str(), &kService, &loaded), 0);
  // r has present false and an empty digest, while the loaded record has both filled in. Equality
  // therefore means that the context holds the completed record, the same one a later start would
  // read from the file, and not a plain copy of r.
  EXPECT_EQ(std::memcmp(&ctx->config.host_configuration, &loaded, sizeof loaded), 0);
  gb_context_destroy(ctx);
}

TEST(HostConfiguration, StatusTexts) {
  // The position in the array is the status number used throughout these tests, for example 4 for
  // malformed and 10 for write-error. A new status has to be added at its own index, with the loop
  // bound and the first unknown number moved along.
  const char* const expected[] = {"ok",           "missing",       "io-error",     "too-large",
                                  "malformed",    "non-canonical", "abi-mismatch", "schema-mismatch",
                                  "policy-mismatch", "out-of-range", "write-error"};
  for (int i = 0; i <= 10; ++i) EXPECT_STREQ(gbrt_host_configuration_status_string(i), expected[i]) << i;
  EXPECT_STREQ(gbrt_host_configuration_status_string(11), "unknown");
  EXPECT_STREQ(gbrt_host_configuration_status_string(-1), "unknown");
}
