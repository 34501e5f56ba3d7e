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

enum GBStagedWriteStatus {
  GB_STAGED_WRITTEN = 0,
  GB_STAGED_CANNOT_OPEN = 1,  // the stage could not be created (errno tells); nothing changed
  GB_STAGED_FAILED = 2,       // writing, syncing, closing or the rename failed; stage removed
};

// Writes `path` whole or not at all: `write` fills the stage, `path` followed
// by `stage_suffix`, which is flushed, synced and closed before it is renamed
// over `path`; the folder is then synced (best effort: the new file already
// has its name). On any failure the old file stays as it was.
GBStagedWriteStatus gbrt_write_file_staged(const char* path, const char* stage_suffix,
                                           bool (*write)(FILE* file, void* user), void* user);

// The text with every byte that a terminal could act on (C0 and C1 controls,
// DEL, bytes that are not UTF-8) written as \xNN, and a backslash that would
// start such a sequence doubled; printable text, UTF-8 letters included, as
// it is. Past `max_shown` bytes of output the rest becomes "...".
std::string gbrt_printable(std::string_view text, size_t max_shown = SIZE_MAX);
