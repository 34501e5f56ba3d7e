// The launcher's open-file dialog on desktops without a system dialog API:
// runs a desktop file chooser (zenity) directly, never through a shell, so no
// file name or title can turn into a command. Without a chooser it says so and
// returns nothing; files can still be dropped onto the window or given on the
// command line.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "app/launcher.h"

extern char** environ;

namespace {

std::string utf16_to_utf8(const char16_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(s[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

size_t length16(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The chooser's arguments: the title, then one filter per name/pattern pair
// ("*.gb;*.gbc" becomes "*.gb *.gbc").
std::vector<std::string> chooser_arguments(const launcher::DialogSpec& spec) {
  std::vector<std::string> args = {"zenity", "--file-selection"};
  if (spec.title_w) args.push_back("--title=" + utf16_to_utf8(spec.title_w, length16(spec.title_w)));
  const char16_t* p = spec.filter_w;
  while (p && *p) {
    std::string name = utf16_to_utf8(p, length16(p));
    p += length16(p) + 1;
    if (!*p) break;
    std::string patterns = utf16_to_utf8(p, length16(p));
    p += length16(p) + 1;
    for (char& c : patterns) {
      if (c == ';') c = ' ';
    }
    args.push_back("--file-filter=" + name + " | " + patterns);
  }
  return args;
}

std::filesystem::path run_chooser(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    if (rc == ENOENT) {
      std::fprintf(stderr,
                   "[Launcher] No file chooser: %s is not installed. Drop the file onto the window, or give it "
                   "on the command line.\n",
                   argv[0]);
    }
    return {};
  }
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, size_t(n));
      if (text.size() > 65536) break;  // no real path is this long
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return {};
  std::filesystem::path chosen = std::filesystem::u8path(text);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(chosen, ec)) return {};
  return chosen;
}

}  // namespace

std::filesystem::path open_file_dialog(SDL_Window*, const launcher::DialogSpec& spec) {
  try {
    return run_chooser(chooser_arguments(spec));
  } catch (...) {
    return {};
  }
}
