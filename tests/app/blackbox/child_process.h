// A program run as a child process: no shell, stdout and stderr captured
// separately, every wait bounded by a deadline.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  ChildProcess() = default;
  ~ChildProcess();  // kills and reaps a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is the program; `env` is the whole environment ("NAME=value").
  // Returns false (with `error()` set) when the spawn failed.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& cwd);

  // Reads until `text` has appeared on the stream (false: deadline, EOF, or
  // `unless` appeared there first).
  bool wait_for_stdout(const std::string& text, Clock::duration timeout, const std::string& unless = "");
  bool wait_for_stderr(const std::string& text, Clock::duration timeout, const std::string& unless = "");

  // True once the child catches the signal itself (its handler is
  // installed), so the signal asks it to quit instead of killing it.
  bool wait_for_signal_handler(int signal, Clock::duration timeout);
  bool wait_for_sigterm_handler(Clock::duration timeout);

  void send_signal(int signal);
  void send_sigterm();

  // Reads both streams until `done()` holds (true), or until the deadline or
  // the child's end (false).
  bool wait_until(const std::function<bool()>& done, Clock::duration timeout);

  // Reads both streams to their end and reaps the child. False when it did not
  // end in time (it is then killed).
  bool finish(Clock::duration timeout);

  bool exited() const { return exited_; }
  int exit_status() const { return exit_status_; }
  int term_signal() const { return term_signal_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  const std::string& error() const { return error_; }
  // Both streams and how the child ended, for failure messages.
  std::string describe() const;

 private:
  // One poll of both pipes for at most `wait_ms`.
  void pump(int wait_ms);
  bool wait_for(const std::string& stream, const std::string& text, Clock::duration timeout,
                const std::string& unless);
  bool reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_, error_;
  bool exited_ = false;
  int exit_status_ = -1;
  int term_signal_ = 0;
};

// The current environment without the named variables, plus `extra`.
std::vector<std::string> environment_without(const std::vector<std::string>& names,
                                             const std::vector<std::string>& extra);

// The lines of a captured stream, without their newlines.
std::vector<std::string> split_lines(const std::string& text);
