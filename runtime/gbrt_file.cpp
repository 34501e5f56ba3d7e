/*
 * Three pieces: a checked open for reading, staged writes, and an escaper for text shown in
 * messages. A staged write runs through one template that opens, fills, flushes, syncs and closes
 * the stage; the commit then renames it, and only the one-call form also syncs the folder. These
 * steps go through a GBFileOps table, kGBFileOps by default, but a failed stage is deleted with
 * std::remove directly. An error travels as the failed step plus the errno saved right after it,
 * because cleanup calls may overwrite errno.
 */
#include "runtime/gbrt_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

FILE* gbrt_open_regular_file(const char* path, uint64_t* size, GBFileOpenStatus* status) {
  GBFileOpenStatus dummy;
  if (!status) status = &dummy;
  *status = GB_FILE_CANNOT_OPEN;
  if (!path || !*path) return nullptr;
#ifdef _WIN32
  FILE* f = std::fopen(path, "rb");
  if (!f) return nullptr;
  struct _stat64 st;
  if (_fstat64(_fileno(f), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    std::fclose(f);
    *status = GB_FILE_NOT_REGULAR;
    return nullptr;
  }
#else
  // O_NONBLOCK only for the open: a FIFO without a writer would block it.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // Asking the descriptor instead of the path means the file checked is the file read, even if the
  // name is replaced in between. A failing fstat also counts as not regular.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *status = GB_FILE_NOT_REGULAR;
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "rb");
  // fdopen owns the descriptor only when it succeeds, so here it must still be closed. The status
  // is still GB_FILE_CANNOT_OPEN from the top.
  if (!f) {
    close(fd);
    return nullptr;
  }
#endif
  // Written only on success; after a failure the caller's `size` keeps its old value.
  if (size) *size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  *status = GB_FILE_OPENED;
  return f;
}

namespace {

size_t write_bytes(const void* data, size_t size, FILE* file) {
  // An element size of 1 makes the result a byte count, so a short write shows as less than
  // `size`.
  return size ? std::fwrite(data, 1, size, file) : 0;
}

int sync_file(FILE* file) {
#ifdef _WIN32
  return _commit(_fileno(file));
#else
  // Reaches only data already handed to the system, so the stdio buffer must be flushed first.
  return fsync(fileno(file));
#endif
}

int replace_file(const char* from, const char* to) {
#ifdef _WIN32
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  // MoveFileExA reports through GetLastError, not errno, and callers read errno, so one fixed code
  // covers every cause.
  errno = EACCES;
  return -1;
#else
  return std::rename(from, to);
#endif
}

// A rename is only durable once the folder that holds the name is synced.
int sync_folder_of(const char* path) {
#ifdef _WIN32
  (void)path;
  return 0;
#else
  const std::string text(path ? path : "");
  const size_t slash = text.find_last_of('/');
  // "saves/a.sav" gives "saves", "/a.sav" gives "/", and a bare "a.sav" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = fsync(fd);
  // close may change errno, so the value from fsync is kept across it.
  const int saved = errno;
  close(fd);
  errno = saved;
  return rc;
#endif
}

}  // namespace

const GBFileOps kGBFileOps = {
    std::fopen, write_bytes, std::fflush, sync_file, std::fclose, replace_file, sync_folder_of,
};

namespace {

// Open, fill, flush, sync and close the stage; `fill` returns false with
// errno set when it could not write everything.
template <typename Fill>
GBStagedResult stage_with(const char* stage, const GBFileOps& ops, Fill fill) {
  GBStagedResult r;
  FILE* file = ops.open(stage, "wb");
  if (!file) {
    r.failed = GB_STAGED_STEP_OPEN;
    r.error = errno;
    return r;
  }
  if (!fill(file, r)) {
    r.failed = GB_STAGED_STEP_WRITE;
  } else if (ops.flush(file) != 0) {
    r.failed = GB_STAGED_STEP_FLUSH;
  } else if (ops.sync(file) != 0) {
    r.failed = GB_STAGED_STEP_SYNC;
  }
  // errno must be read before the close and the remove below, which may both overwrite it.
  if (r.failed != GB_STAGED_STEP_NONE) {
    r.error = errno;
    ops.close(file);
  } else if (ops.close(file) != 0) {
    r.failed = GB_STAGED_STEP_CLOSE;
    r.error = errno;
  }
  // A failed open has already returned above, so it deletes nothing under the stage name.
  if (r.failed != GB_STAGED_STEP_NONE) std::remove(stage);
  return r;
}

}  // namespace

GBStagedResult gbrt_stage_file(const char* stage, const void* data, size_t size, const GBFileOps* ops) {
  const GBFileOps& o = ops ? *ops : kGBFileOps;
  return stage_with(stage, o, [&](FILE* file, GBStagedResult& r) {
    // Cleared so that a short write that sets no errno is reported as EIO and not as some older
    // error.
    errno = 0;
    r.written = o.write(data, size, file);
    if (r.written == size) return true;
    if (errno == 0) errno = EIO;
    return false;
  });
}

GBStagedResult gbrt_stage_file_with(const char* stage, bool (*write)(FILE* file, void* user), void* user,
                                    const GBFileOps* ops) {
  return stage_with(stage, ops ? *ops : kGBFileOps, [&](FILE* file, GBStagedResult&) {
    errno = 0;
    // ferror catches a callback that returns true although one of its writes failed.
    if (write(file, user) && !std::ferror(file)) return true;
    if (errno == 0) errno = EIO;
    return false;
  });
}

GBStagedResult gbrt_commit_stage(const char* stage, const char* path, const GBFileOps* ops) {
  const GBFileOps& o = ops ? *ops : kGBFileOps;
  GBStagedResult r;
  if (o.replace(stage, path) != 0) {
    r.failed = GB_STAGED_STEP_REPLACE;
    r.error = errno;
    std::remove(stage);
    errno = r.error;
  }
  return r;
}

GBStagedWriteStatus gbrt_write_file_staged(const char* path, const char* stage_suffix,
                                           bool (*write)(FILE* file, void* user), void* user) {
  if (!path || !*path || !stage_suffix || !*stage_suffix || !write) return GB_STAGED_CANNOT_OPEN;
  const std::string stage = std::string(path) + stage_suffix;
  GBStagedResult r = gbrt_stage_file_with(stage.c_str(), write, user, nullptr);
  if (r.ok()) r = gbrt_commit_stage(stage.c_str(), path, nullptr);
  if (r.ok()) {
    // The result is dropped on purpose: the rename has already happened.
    kGBFileOps.sync_folder(path);
    return GB_STAGED_WRITTEN;
  }
  // Removing the stage may have changed errno, so the failed step's value is put back.
  errno = r.error;
  return r.failed == GB_STAGED_STEP_OPEN ? GB_STAGED_CANNOT_OPEN : GB_STAGED_FAILED;
}

namespace {

// Length of the well-formed UTF-8 sequence at `p` (2 to 4 bytes) that is
// not a C1 control, else 0.
size_t utf8_letter_length(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  // C0 and C1 could only start overlong forms, and F5 upward lies beyond U+10FFFF, so neither is a
  // lead byte.
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || n > left) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  if (c == 0xC2 && p[1] < 0xA0) return 0;             // U+0080-U+009F: C1 controls
  if (c == 0xE0 && p[1] < 0xA0) return 0;             // overlong
  if (c == 0xED && p[1] >= 0xA0) return 0;            // surrogates
  if (c == 0xF0 && p[1] < 0x90) return 0;             // overlong
  if (c == 0xF4 && p[1] >= 0x90) return 0;            // beyond U+10FFFF
  return n;
}

}  // namespace

std::string gbrt_printable(std::string_view text, size_t max_shown) {
  std::string out;
  out.reserve(text.size() < max_shown ? text.size() : max_shown);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  // The limit is tested before each item, so no letter or escape is cut. With a limit of 5, four
  // letters and then byte 01 give 8 bytes.
  for (; i < text.size() && out.size() < max_shown;) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F) {
      // A backslash before "x" would read as an escape of ours.
      if (c == '\\' && i + 1 < text.size() && p[i + 1] == 'x') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A bad sequence costs one byte, and decoding resumes at the next: E2 28 becomes \xE2 followed
    // by "(".
    const size_t n = c >= 0x80 ? utf8_letter_length(p + i, text.size() - i) : 0;
    if (n) {
      out.append(text.data() + i, n);
      i += n;
      continue;
    }
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
    ++i;
  }
  if (i < text.size()) out += "...";
  return out;
}
