/*
 * Starts a program with posix_spawn and collects its two output streams through pipes that the
 * parent reads only inside pump. The waiting methods loop over three steps: test a condition,
 * check the deadline or the child's end, then pump, so the pipes keep draining while the caller
 * waits. A descriptor of -1 marks a stream that has ended, and reap records the exit status or
 * signal once, after which the pid is no longer signalled. Call start first, then the waits and
 * signals, then finish to collect the remaining output.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

// Resetting to -1 makes a second call harmless and tells the wait loops that the stream has ended.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// The non-blocking reap comes first so that a child that has already ended isn't signalled; after
// SIGKILL the blocking one leaves no zombie.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reap(false)) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::filesystem::path& cwd) {
  // O_CLOEXEC keeps the pipe ends out of the child, while the copies dup2 makes on 1 and 2 lack
  // the flag and survive the exec.
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the read ends would never report end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // posix_spawn returns the error number, so rc is used here and not errno.
  if (rc != 0) {
    pid_ = -1;
    error_ = std::string("posix_spawn: ") + std::strerror(rc);
    close_fd(out_fd_);
    close_fd(err_fd_);
    return false;
  }
  return true;
}

// Reads at most one block of 64 KiB per open stream; longer output takes further calls.
void ChildProcess::pump(int wait_ms) {
  pollfd fds[2];
  int* owners[2];
  nfds_t n = 0;
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd < 0) continue;
    fds[n] = {*fd, POLLIN, 0};
    owners[n++] = fd;
  }
  // With both streams closed there is nothing to poll, and the sleep keeps the callers' loops from
  // spinning.
  if (n == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    return;
  }
  if (poll(fds, n, wait_ms) <= 0) return;
  for (nfds_t i = 0; i < n; ++i) {
    // A closed write end with no data left may report only POLLHUP; the read then returns 0 and
    // the stream is closed.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char block[65536];
    const ssize_t got = read(*owners[i], block, sizeof block);
    if (got > 0) {
      (owners[i] == &out_fd_ ? out_ : err_).append(block, size_t(got));
    } else if (got == 0 || errno != EINTR) {
      close_fd(*owners[i]);
    }
  }
}

// Searches everything captured so far, so text that arrived before the call counts. If both
// strings are present, text wins over unless.
bool ChildProcess::wait_for(const std::string& stream, const std::string& text, Clock::duration timeout,
                            const std::string& unless) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string& buffer = stream == "stdout" ? out_ : err_;
  const int& fd = stream == "stdout" ? out_fd_ : err_fd_;
  for (;;) {
    if (buffer.find(text) != std::string::npos) return true;
    if (!unless.empty() && buffer.find(unless) != std::string::npos) return false;
    if (fd < 0 || Clock::now() >= deadline) return false;
    pump(20);
  }
}

bool ChildProcess::wait_for_stdout(const std::string& text, Clock::duration timeout, const std::string& unless) {
  return wait_for("stdout", text, timeout, unless);
}

bool ChildProcess::wait_for_stderr(const std::string& text, Clock::duration timeout, const std::string& unless) {
  return wait_for("stderr", text, timeout, unless);
}

bool ChildProcess::wait_for_sigterm_handler(Clock::duration timeout) {
  return wait_for_signal_handler(SIGTERM, timeout);
}

bool ChildProcess::wait_for_signal_handler(int signal, Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string status_file = "/proc/" + std::to_string(pid_) + "/status";
  // Signal n is bit n - 1 of the mask: SIGTERM, 15, gives 0x4000.
  const unsigned long long signal_bit = 1ull << (signal - 1);
  while (Clock::now() < deadline) {
    std::ifstream in(status_file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      if (std::stoull(line.substr(7), nullptr, 16) & signal_bit) return true;
    }
    if (exited_ || term_signal_ || reap(false)) return false;
    pump(20);
  }
  return false;
}

void ChildProcess::send_sigterm() { send_signal(SIGTERM); }

void ChildProcess::send_signal(int signal) {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !exited_ && !term_signal_) kill(pid_, signal);
}

bool ChildProcess::wait_until(const std::function<bool()>& done, Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    // The condition is tested once more, since it may have come true between the first test and
    // the child's end.
    if (reap(false) || Clock::now() >= deadline) return done();
    pump(50);
  }
}

// True when there is nothing left to wait for, including when no child was started.
bool ChildProcess::reap(bool block) {
  if (pid_ <= 0) return true;
  if (exited_ || term_signal_) return true;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the child is still running.
  if (got != pid_) return false;
  if (WIFEXITED(status)) {
    exited_ = true;
    exit_status_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    term_signal_ = WTERMSIG(status);
  }
  return true;
}

bool ChildProcess::finish(Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < deadline) pump(20);
  // A child can close both streams and keep running, so its end is awaited separately under the
  // same deadline.
  while (!reap(false)) {
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      reap(true);
      return false;
    }
    pump(20);
  }
  // Whatever is still buffered in the pipes.
  while (out_fd_ >= 0 || err_fd_ >= 0) pump(0);
  return true;
}

std::string ChildProcess::describe() const {
  std::ostringstream s;
  if (exited_) {
    s << "exit status " << exit_status_;
  } else if (term_signal_) {
    s << "killed by signal " << term_signal_;
  } else {
    s << "still running";
  }
  s << "\n--- stdout ---\n" << out_ << "--- stderr ---\n" << err_ << "--------------";
  return s.str();
}

// Entries of extra are appended without a duplicate check, so a variable being overridden must
// also be listed in names.
std::vector<std::string> environment_without(const std::vector<std::string>& names,
                                             const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const std::string& n : names) dropped = dropped || name == n;
    if (!dropped) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}
