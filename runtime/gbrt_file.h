// Opening files that a player or a tool put in place: only regular files are
// read, and the open itself never waits (a FIFO or a device would block it, or
// never end). Also the text form of names taken from files, for messages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

enum GBFileOpenStatus {
  GB_FILE_OPENED = 0,
  GB_FILE_CANNOT_OPEN = 1,  // missing, no permission, ... (errno tells)
  GB_FILE_NOT_REGULAR = 2,  // a folder, FIFO, device or socket
};

// Opens `path` for binary reading when it is a regular file; `size` receives
// its size in bytes. Null with `status` set otherwise.
FILE* gbrt_open_regular_file(const char* path, uint64_t* size, GBFileOpenStatus* status);

// ---- Staged writes ----------------------------------------------------------
// A file is written whole under a stage name beside it (a name no reader takes
// for the file), flushed, synced and closed, and only then renamed over its
// final name, so the final name holds the old file or the complete new one.
// Every step goes through a table of operations that tests replace entry by
// entry to make one step fail.
struct GBFileOps {
  FILE* (*open)(const char* path, const char* mode);
  size_t (*write)(const void* data, size_t size, FILE* file);
  int (*flush)(FILE* file);
  int (*sync)(FILE* file);
  int (*close)(FILE* file);
  int (*replace)(const char* from, const char* to);
  int (*sync_folder)(const char* path);  // the folder that holds `path`
};
// The real calls.
extern const GBFileOps kGBFileOps;

enum GBStagedStep {
  GB_STAGED_STEP_NONE = 0,  // every step done
  GB_STAGED_STEP_OPEN,
  GB_STAGED_STEP_WRITE,
  GB_STAGED_STEP_FLUSH,
  GB_STAGED_STEP_SYNC,
  GB_STAGED_STEP_CLOSE,
  GB_STAGED_STEP_REPLACE,
};

struct GBStagedResult {
  GBStagedStep failed = GB_STAGED_STEP_NONE;
  int error = 0;       // errno of the failed step
  size_t written = 0;  // bytes the write step took
  bool ok() const { return failed == GB_STAGED_STEP_NONE; }
};

// Writes `size` bytes as the complete file `stage`: open, write, flush, sync,
// close, each checked. On failure the stage is removed. Null `ops`: the real
// calls.
GBStagedResult gbrt_stage_file(const char* stage, const void* data, size_t size, const GBFileOps* ops);
// The same with the contents written by `write` (false when it could not).
GBStagedResult gbrt_stage_file_with(const char* stage, bool (*write)(FILE* file, void* user), void* user,
                                    const GBFileOps* ops);
// Renames a complete stage over `path`. On failure the stage is removed and
// `path` is as it was. The folder is not synced: a batch of files syncs it
// once (`ops->sync_folder`).
GBStagedResult gbrt_commit_stage(const char* stage, const char* path, const GBFileOps* ops);

enum GBStagedWriteStatus {
  GB_STAGED_WRITTEN = 0,
  GB_STAGED_CANNOT_OPEN = 1,  // the stage could not be created (errno tells); nothing changed
  GB_STAGED_FAILED = 2,       // writing, syncing, closing or the rename failed; stage removed
};

// One file whole or not at all: `write` fills the stage, `path` followed by
// `stage_suffix`, which is committed over `path`; the folder is then synced
// (best effort: the new file already has its name).
GBStagedWriteStatus gbrt_write_file_staged(const char* path, const char* stage_suffix,
                                           bool (*write)(FILE* file, void* user), void* user);

// The text with every byte that a terminal could act on (C0 and C1 controls,
// DEL, bytes that are not UTF-8) written as \xNN, and a backslash that would
// start such a sequence doubled; printable text, UTF-8 letters included, as
// it is. Past `max_shown` bytes of output the rest becomes "...".
std::string gbrt_printable(std::string_view text, size_t max_shown = SIZE_MAX);
