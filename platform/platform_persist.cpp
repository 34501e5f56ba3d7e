// The saves folder, persistence file names and the staged, flushed and
// atomically committed writes of battery RAM and clock files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/host_internal.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_file.h"

namespace fs = std::filesystem;

// Builds save paths, reads battery RAM and clock data back only at their exact size, and replaces
// files by staging a full copy and renaming it over the old one. Loads and saves both resolve
// names through sdl_get_persistent_path, which depends on g_persistence_dir, so the folder has to
// be chosen before the first load; while it is empty, files sit beside the executable. A file that
// fails the size check is moved aside before the next save can replace it. Writes go through
// write_persistence_transaction, which uses the replaceable g_persistence_file_ops table and the
// one-shot test fault. These globals are used without a lock.
std::string g_persistence_dir;
GBPersistenceTestTarget g_persistence_test_target = GB_PERSISTENCE_TARGET_BATTERY_RAM;
// 0 means no fault. Any other value waits for the first transaction whose target matches, which
// clears it.
int g_persistence_test_fault = 0;

namespace {
const char* target_name(GBPersistenceTestTarget target) {
  if (target == GB_PERSISTENCE_TARGET_RTC_DATA) return "RTC data";
  if (target == GB_PERSISTENCE_TARGET_RUNTIME_PREFS) return "runtime prefs";
  return "battery RAM";
}

// The text is copied before SDL_free because SDL hands the buffer to the caller. Null becomes an
// empty string, which callers treat as "folder unknown".
std::string base_path_or_empty() {
  char* base = SDL_GetBasePath();
  if (!base) return {};
  std::string out = base;
  SDL_free(base);
  return out;
}

// Keeps a save name inside its folder: path separators and control bytes
// (which a cartridge title may hold) become '_'.
std::string safe_file_stem(std::string stem) {
  for (char& c : stem) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the "< 0x20"
    // test; the unsigned copy keeps accented letters intact.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) c = '_';
  }
  return stem;
}
}  // namespace

const GBPersistenceFileOps kDefaultPersistenceFileOps = kGBFileOps;
// Read again at each transaction, so swapping the table affects the next write;
// kDefaultPersistenceFileOps keeps the values needed to restore it.
GBPersistenceFileOps g_persistence_file_ops = kGBFileOps;

namespace android_bridge {
// Paths leave as UTF-8 bytes here and enter through char8_t casts elsewhere. Both directions must
// stay paired, or non-ASCII folder names could be read in another encoding.
std::string path_to_utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string user_dir() { return {}; }
bool request_file_pick(PickKind) { return false; }
bool poll_picked_file(int&, std::string&) { return false; }

void prepare_storage() {
  const std::string base = base_path_or_empty();
  if (base.empty()) {
    std::fprintf(stderr, "[Saves] Pasta do execut\xC3\xA1vel desconhecida; usando o padr\xC3\xA3o do runtime.\n");
    return;
  }
  prepare_storage_at(base);
}

// Expects UTF-8. Any failure leaves g_persistence_dir as it was, so path building keeps its
// earlier choice. Old saves are copied before the folder is switched, so they are in place when
// the first load looks there.
void prepare_storage_at(const std::string& base) {
  const fs::path base_dir = fs::path(std::u8string(base.begin(), base.end()));
  const fs::path saves = base_dir / "saves";
  const std::string saves_text = path_to_utf8(saves);
  std::error_code ec;
  fs::create_directories(saves, ec);
  if (ec || !fs::is_directory(saves, ec)) {
    std::fprintf(stderr, "[Saves] N\xC3\xA3o foi poss\xC3\xADvel criar %s; saves ao lado do execut\xC3\xA1vel.\n",
                 saves_text.c_str());
    return;
  }
  int copied = 0;
  fs::directory_iterator it(base_dir, ec);
  // A base folder that cannot be listed only skips the copying; the saves folder is still put to
  // use.
  if (!ec) {
    for (const fs::directory_entry& entry : it) {
      // Each entry has its own error code, so one that cannot be examined is skipped without
      // ending the scan.
      std::error_code entry_ec;
      if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
      const std::string name = path_to_utf8(entry.path().filename());
      // Skips stages left by an interrupted write. "game.state1.tmp-v1" would otherwise qualify
      // below, because ".state" is matched anywhere in the name.
      if (name.find(".tmp") != std::string::npos) continue;
      const auto ends_with = [&](const char* suffix) {
        const size_t n = std::strlen(suffix);
        return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
      };
      // The length test rejects a bare ".sav" or ".rtc" with no stem. ".state" cannot be matched
      // as a suffix because a slot number follows it, as in "game.state10".
      const bool qualifies = (name.size() > 4 && (ends_with(".sav") || ends_with(".rtc"))) ||
                             name.find(".state") != std::string::npos;
      if (!qualifies) continue;
      std::error_code copy_ec;
      // skip_existing makes this repeatable at every start: a save already in the new folder wins
      // over the old one and is not counted. The originals stay where they are.
      const bool done = fs::copy_file(entry.path(), saves / entry.path().filename(),
                                      fs::copy_options::skip_existing, copy_ec);
      if (done && !copy_ec) ++copied;
    }
  }
  if (gb_platform_set_persistence_dir(saves_text.c_str())) {
    std::printf("[Saves] %s\n", saves_text.c_str());
    if (copied > 0) {
      std::printf("[Saves] %d save(s) antigo(s) copiado(s) para a pasta saves.\n", copied);
    }
  } else {
    std::fprintf(stderr, "[Saves] N\xC3\xA3o foi poss\xC3\xADvel usar %s; saves ao lado do execut\xC3\xA1vel.\n",
                 saves_text.c_str());
  }
}
}  // namespace android_bridge

// Null or empty returns to the default location and counts as success. Otherwise the folder must
// already exist; on a 0 return the previous setting is untouched.
int gb_platform_set_persistence_dir(const char* dir) {
  if (!dir || !*dir) {
    g_persistence_dir.clear();
    return 1;
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(reinterpret_cast<const char8_t*>(dir)), ec);
  if (ec) return 0;
  // Resolves "." and ".." by text alone, so "/a/b/../saves" becomes "/a/saves". The directory test
  // comes afterwards so that it checks the very path being stored.
  const fs::path normal = absolute.lexically_normal();
  if (!fs::is_directory(normal, ec) || ec) return 0;
  g_persistence_dir = android_bridge::path_to_utf8(normal);
  return 1;
}

// Only tidies the text: a relative path stays relative, and nothing is checked or created on disk.
std::string resolve_writable_path(const char* path) {
  if (!path || !*path) return {};
  return android_bridge::path_to_utf8(
      fs::path(reinterpret_cast<const char8_t*>(path)).lexically_normal());
}

// On false the buffer may hold a cut path that names a different file, so callers must not open
// it.
bool sdl_get_persistent_path(char out[kPersistentPathSize], const char* save_name,
                             const char* extension) {
  std::string stem;
  if (!save_name || !*save_name) {
    stem = "game";
  } else {
    // Drops leading folders, so "roms/game" gives "game". "roms/" has no file name part, so the
    // whole text is kept and the cleaning below turns it into "roms_".
    stem = android_bridge::path_to_utf8(fs::path(reinterpret_cast<const char8_t*>(save_name)).filename());
    if (stem.empty()) stem = save_name;
  }
  stem = safe_file_stem(stem);
  const std::string file = stem + ((extension && *extension) ? extension : ".sav");
  fs::path full;
  if (!g_persistence_dir.empty()) {
    full = fs::path(reinterpret_cast<const char8_t*>(g_persistence_dir.c_str())) /
           fs::path(reinterpret_cast<const char8_t*>(file.c_str()));
  } else {
    const std::string base = base_path_or_empty();
    // With no base folder either, the bare file name is relative to the working directory.
    full = base.empty() ? fs::path(reinterpret_cast<const char8_t*>(file.c_str()))
                        : fs::path(reinterpret_cast<const char8_t*>(base.c_str())) /
                              fs::path(reinterpret_cast<const char8_t*>(file.c_str()));
  }
  const std::string text = android_bridge::path_to_utf8(full.lexically_normal());
  // snprintf returns the full length wanted, without the terminator, so a result equal to the
  // buffer size already means one byte was lost.
  const int n = std::snprintf(out, kPersistentPathSize, "%s", text.c_str());
  return n >= 0 && static_cast<size_t>(n) < kPersistentPathSize;
}

// The name comes from save_id, then the cartridge title, then "game". The slot is zero-based here
// but one-based in the file name.
bool sdl_get_savestate_path(char out[kPersistentPathSize], const GBContext* ctx, int slot) {
  std::string name = "game";
  if (ctx) {
    if (ctx->save_id[0]) {
      // strnlen stops at the end of the array, so an identifier that fills it without a terminator
      // is still read within bounds.
      name.assign(ctx->save_id, strnlen(ctx->save_id, sizeof ctx->save_id));
    } else if (ctx->rom && ctx->rom_size > 0x143) {
      // The title occupies header bytes 0x134 to 0x143, which the size test above guarantees are
      // present. Reading stops at the first byte that is not printable ASCII, such as zero
      // padding.
      std::string title;
      for (size_t i = 0x134; i <= 0x143; ++i) {
        const uint8_t c = ctx->rom[i];
        if (c < 0x20 || c > 0x7E) break;
        title.push_back(static_cast<char>(c));
      }
      if (!title.empty()) name = title;
    }
  }
  // Cutting the stem before the extension is added keeps the slot number whole, so slots of a long
  // name stay distinct.
  if (name.size() > 63) name.resize(63);
  if (slot < 0) slot = 0;
  if (slot > 9) slot = 9;
  // Slot 0 gives ".state1" and slot 9 gives ".state10"; an argument of 12 was clamped to 9 above.
  const std::string extension = ".state" + std::to_string(slot + 1);
  return sdl_get_persistent_path(out, name.c_str(), extension.c_str());
}

namespace {
// Gives a refused file the first free name of NAME.refused, NAME.refused-2,
// ... beside itself, never replacing anything; false when no name could be
// taken (`error` says why).
bool set_aside(const std::string& path, std::string* kept, int* error) {
  for (int n = 1; n < 1000; ++n) {
    // For "game.sav" the candidates run "game.sav.refused", "game.sav.refused-2" and so on up to
    // "-999", after which EEXIST is reported.
    const std::string target = path + ".refused" + (n == 1 ? std::string() : "-" + std::to_string(n));
#ifdef RENAME_NOREPLACE
    // Checks that the name is free and renames in one step, so a file appearing in between cannot
    // be replaced.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      *kept = target;
      return true;
    }
    if (errno == EEXIST) continue;
    // EINVAL and ENOSYS mean the flag or the call is unsupported, so the fallback below is tried.
    // Other errors end the search, since another number would not cure them.
    if (errno != EINVAL && errno != ENOSYS) {
      *error = errno;
      return false;
    }
#endif
    // A file system without the no-replace rename: look first.
    struct stat st;
    // lstat rather than stat, so a dangling symbolic link also counts as a taken name.
    if (lstat(target.c_str(), &st) == 0) continue;
    if (std::rename(path.c_str(), target.c_str()) == 0) {
      *kept = target;
      return true;
    }
    *error = errno;
    return false;
  }
  *error = EEXIST;
  return false;
}

// Reads the file by the exact-size rule. A file that is there but unusable
// (another size, not a regular file, unreadable) is set aside under a name of
// its own, untouched, and the load goes on as if it were absent, so that the
// session's saves start a new file; only when it cannot be moved does it block
// every save, so that it is never overwritten.
bool load_exact(GBContext* ctx, const char* name, const char* extension, uint8_t* dst, size_t size,
                const char* what) {
  char path[kPersistentPathSize];
  // A path that did not fit may name some other file: treat it as absent.
  if (!sdl_get_persistent_path(path, name, extension)) return false;
  uint64_t found = 0;
  GBFileOpenStatus status;
  FILE* file = gbrt_open_regular_file(path, &found, &status);
  // Saved at once, because later library calls may change errno before the message is built.
  const int open_error = errno;
  // A missing file is the normal first run: no message, nothing set aside.
  if (!file && status == GB_FILE_CANNOT_OPEN && (open_error == ENOENT || open_error == ENOTDIR)) return false;
  std::string problem;
  if (!file) {
    problem = status == GB_FILE_NOT_REGULAR ? std::string("not a regular file")
                                            : std::string("cannot be read (") + std::strerror(open_error) + ")";
  } else {
    bool exact = found == size;
    std::vector<uint8_t> buffer;
    if (exact) {
      buffer.resize(size);
      // The extra fgetc catches a file that grew after its size was taken, and ferror separates a
      // real end of file from a read error.
      exact = (size == 0 || std::fread(buffer.data(), 1, size, file) == size) && std::fgetc(file) == EOF &&
              !std::ferror(file);
    }
    std::fclose(file);
    if (exact) {
      // dst is written only after every check has passed, so a false return leaves the caller's
      // memory unchanged.
      if (size) std::memcpy(dst, buffer.data(), size);
      return true;
    }
    problem = "expected exactly " + std::to_string(size) + " bytes, found " + std::to_string(found);
  }
  std::string kept;
  int error = 0;
  if (set_aside(path, &kept, &error)) {
    std::fprintf(stderr, "[GBRT] Rejected %s '%s': %s; kept as '%s', a new file will be saved\n", what, path,
                 problem.c_str(), kept.c_str());
    return false;
  }
  // The refused file still has its original name here, where a save would replace it; the flag
  // records that for the session.
  if (ctx) ctx->persistence_rejected = 1;
  std::fprintf(stderr,
               "[GBRT] Rejected %s '%s': %s; it cannot be moved aside (%s), so automatic persistence "
               "overwrite is suppressed\n",
               what, path, problem.c_str(), std::strerror(error));
  return false;
}

bool save_through_transaction(const char* name, const char* extension, const uint8_t* data,
                              size_t size, GBPersistenceTestTarget target) {
  char path[kPersistentPathSize];
  if (!sdl_get_persistent_path(path, name, extension)) {
    // The cut name could be another game's file: refuse before staging.
    std::fprintf(stderr, "[GBRT] %s transaction v1 could not stage '%s.tmp-v1': %s; previous file retained\n",
                 target_name(target), path, std::strerror(ENAMETOOLONG));
    return false;
  }
  return write_persistence_transaction(path, data, size, target);
}
}  // namespace

bool sdl_load_battery_ram(GBContext* ctx, const char* name, uint8_t* dst, size_t size) {
  return load_exact(ctx, name, ".sav", dst, size, "battery RAM");
}

bool sdl_load_rtc_data(GBContext* ctx, const char* name, uint8_t* dst, size_t size) {
  return load_exact(ctx, name, ".rtc", dst, size, "RTC data");
}

// False does not always mean the old file remains: the folder sync can fail after the new file is
// in place.
bool sdl_save_battery_ram(GBContext*, const char* name, const uint8_t* data, size_t size) {
  return save_through_transaction(name, ".sav", data, size, GB_PERSISTENCE_TARGET_BATTERY_RAM);
}

bool sdl_save_rtc_data(GBContext*, const char* name, const uint8_t* data, size_t size) {
  return save_through_transaction(name, ".rtc", data, size, GB_PERSISTENCE_TARGET_RTC_DATA);
}

// Fault 1 stages one byte too few, 2 fails before staging, 3 stops after staging and 4 stages
// half. A new call replaces a fault still pending.
void gb_platform_test_inject_persistence_fault(GBPersistenceTestTarget target, int fault) {
  g_persistence_test_target = target;
  g_persistence_test_fault = fault;
}

bool write_persistence_transaction(const char* path, const void* data, uint64_t size,
                                   GBPersistenceTestTarget target) {
  const GBPersistenceFileOps& ops = g_persistence_file_ops;
  const char* what = target_name(target);
  // The stage sits in the target's own folder, because a rename is atomic only within one file
  // system.
  const std::string stage = std::string(path) + ".tmp-v1";
  int fault = 0;
  if (g_persistence_test_fault != 0 && g_persistence_test_target == target) {
    fault = g_persistence_test_fault;
    // Cleared before it acts, so a retry after the simulated failure runs normally. A transaction
    // for another target leaves it armed.
    g_persistence_test_fault = 0;
  }
  if (fault == 2) {
    std::fprintf(stderr,
                 "[GBRT] %s transaction v1 failed before staging '%s': injected full-disk "
                 "condition; previous file retained\n",
                 what, path);
    return false;
  }
  uint64_t n = size;
  // For 8192 bytes, fault 1 stages 8191 and fault 4 stages 4096. Staging itself can succeed, so
  // the comparison of n with size below is what rejects them.
  if (fault == 1 && size > 0) n = size - 1;
  if (fault == 4) n = size / 2;
  const GBStagedResult staged = gbrt_stage_file(stage.c_str(), data, static_cast<size_t>(n), &ops);
  if (staged.failed == GB_STAGED_STEP_OPEN) {
    std::fprintf(stderr, "[GBRT] %s transaction v1 could not stage '%s': %s; previous file retained\n",
                 what, stage.c_str(), std::strerror(staged.error));
    return false;
  }
  if (!staged.ok() || n != size) {
    // An incomplete stage is deleted before returning; the target has not been touched yet.
    std::remove(stage.c_str());
    std::fprintf(stderr,
                 "[GBRT] %s transaction v1 rejected staged write '%s' (expected %zu bytes, wrote "
                 "%zu); previous file retained\n",
                 what, stage.c_str(), static_cast<size_t>(size), staged.written);
    return false;
  }
  if (fault == 3) {
    std::fprintf(stderr,
                 "[GBRT] %s transaction v1 interrupted after staging '%s'; previous file retained "
                 "and stage left for recovery\n",
                 what, stage.c_str());
    return false;
  }
  // Reached only with a complete stage, so the target changes from the whole old content to the
  // whole new content.
  const GBStagedResult committed = gbrt_commit_stage(stage.c_str(), path, &ops);
  if (!committed.ok()) {
    std::fprintf(stderr,
                 "[GBRT] %s transaction v1 could not atomically replace '%s': %s; previous file "
                 "retained\n",
                 what, path, std::strerror(committed.error));
    return false;
  }
  // The rename is an entry in the folder, so the folder is synced last, once that entry exists.
  if (ops.sync_folder(path) != 0) {
    // The new file has its name, but the rename may not survive a power cut.
    std::fprintf(stderr, "[GBRT] %s transaction v1 replaced '%s' but could not commit its folder: %s\n",
                 what, path, std::strerror(errno));
    return false;
  }
  return true;
}
