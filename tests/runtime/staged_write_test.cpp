// Staged writes: the final name holds the old file or the whole new one, and
// a failed step removes its stage and says which step it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "persist_fixtures.h"
#include "runtime/gbrt_file.h"

namespace {

// Writes files through a stage next to the final name and looks at both names after each success
// or failure. The first test swaps one file operation at a time for a failing one, then runs the
// real operations as two separate calls, stage and commit. The second uses the single call that
// takes a fill function and tells a stage that cannot be opened from a later failure. Each test
// works in its own temporary folder.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

const std::vector<uint8_t> kOld = {1, 2, 3, 4};
const std::vector<uint8_t> kNew = {9, 8, 7, 6, 5, 4, 3, 2};

TEST(StagedWrite, EachFailingStepKeepsTheFinalNameAndRemovesTheStage) {
  struct Case {
    const char* what;
    void (*arm)(GBFileOps& ops);
    GBStagedStep step;
    int error;
  };
  // Each entry replaces one operation in a copy of the table and sets errno as a real failure
  // would. The write case is a short write: of the 8 new bytes it reports 4. The close case really
  // closes the file before it reports an error, so the handle does not leak.
  const Case cases[] = {
      {"open", [](GBFileOps& o) { o.open = [](const char*, const char*) -> FILE* { errno = EACCES; return nullptr; }; },
       GB_STAGED_STEP_OPEN, EACCES},
      {"write", [](GBFileOps& o) { o.write = [](const void*, size_t n, FILE*) -> size_t { errno = ENOSPC; return n / 2; }; },
       GB_STAGED_STEP_WRITE, ENOSPC},
      {"flush", [](GBFileOps& o) { o.flush = [](FILE*) { errno = ENOSPC; return EOF; }; }, GB_STAGED_STEP_FLUSH, ENOSPC},
      {"sync", [](GBFileOps& o) { o.sync = [](FILE*) { errno = EIO; return -1; }; }, GB_STAGED_STEP_SYNC, EIO},
      {"close", [](GBFileOps& o) { o.close = [](FILE* f) { std::fclose(f); errno = EIO; return EOF; }; },
       GB_STAGED_STEP_CLOSE, EIO},
      {"rename", [](GBFileOps& o) { o.replace = [](const char*, const char*) { errno = EXDEV; return -1; }; },
       GB_STAGED_STEP_REPLACE, EXDEV},
  };
  TempFolder dir;
  const std::string path = dir.file("out.bin");
  const std::string stage = path + ".tmp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    persist_write_file(path, kOld);
    GBFileOps ops = kGBFileOps;
    c.arm(ops);
    GBStagedResult r = gbrt_stage_file(stage.c_str(), kNew.data(), kNew.size(), &ops);
    // Commits only a completed stage, so r keeps the first failure whichever of the two calls it
    // came from.
    if (r.ok()) r = gbrt_commit_stage(stage.c_str(), path.c_str(), &ops);
    EXPECT_EQ(r.failed, c.step);
    // Checked after the stage was removed: the error has to be taken from errno before the cleanup
    // can overwrite it.
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(exists(stage));
    EXPECT_EQ(persist_read_file(path), kOld);
  }
  GBStagedResult r = gbrt_stage_file(stage.c_str(), kNew.data(), kNew.size(), nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.written, kNew.size());
  EXPECT_EQ(persist_read_file(path), kOld) << "the stage alone changes nothing";
  ASSERT_TRUE(gbrt_commit_stage(stage.c_str(), path.c_str(), nullptr).ok());
  EXPECT_EQ(persist_read_file(path), kNew);
  EXPECT_FALSE(exists(stage));
}

TEST(StagedWrite, WholeFileWrites) {
  TempFolder dir;
  const std::string path = dir.file("state.bin");
  // Captures nothing, so the bytes come in through the user pointer. A short write returns false,
  // which counts as giving up.
  auto fill = [](FILE* f, void* user) {
    const auto* bytes = static_cast<const std::vector<uint8_t>*>(user);
    return std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
  };
  std::vector<uint8_t> bytes = kNew;
  EXPECT_EQ(gbrt_write_file_staged(path.c_str(), ".tmp", fill, &bytes), GB_STAGED_WRITTEN);
  EXPECT_EQ(persist_read_file(path), kNew);

  // A writer that gives up leaves the file it replaces.
  auto give_up = [](FILE*, void*) { return false; };
  EXPECT_EQ(gbrt_write_file_staged(path.c_str(), ".tmp", give_up, nullptr), GB_STAGED_FAILED);
  EXPECT_EQ(persist_read_file(path), kNew);
  EXPECT_FALSE(exists(path + ".tmp"));

  // A final name held by a folder with something in it cannot be replaced.
  const std::string held = dir.file("held");
  ASSERT_EQ(mkdir(held.c_str(), 0700), 0);
  persist_write_file(held + "/inside", kOld);
  // The fill succeeds here, so the failure comes after the data was written, and the finished
  // stage beside the folder must still be removed.
  EXPECT_EQ(gbrt_write_file_staged(held.c_str(), ".tmp", fill, &bytes), GB_STAGED_FAILED);
  EXPECT_FALSE(exists(held + ".tmp"));

  // A stage that cannot be made: its folder is missing.
  EXPECT_EQ(gbrt_write_file_staged(dir.file("no/such/file").c_str(), ".tmp", fill, &bytes), GB_STAGED_CANNOT_OPEN);
}

}  // namespace
