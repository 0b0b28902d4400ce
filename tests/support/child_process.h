// A program the test started and owns: its output goes to a file, and it is stopped (or killed)
// and reaped by its own process id, never by name, so that nothing of it outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace orva::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with the test's environment, standard input from /dev/null and
  // standard output and error into output_file; it is killed should the test process die.
  // Throws when it cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const std::string& output_file);
  // Kills a process that is still running and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether it still runs (reaps it when it has ended).
  bool Running();
  // Waits until it ends; false when it still runs after timeout.
  bool Wait(std::chrono::milliseconds timeout);
  // Sends signal and waits for the end; SIGKILL when it is not over after timeout. True when the
  // signal alone ended it (or it had ended before).
  bool Stop(int signal, std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }
  // The exit status, or 128 + signal number; -1 while it runs.
  int exit_code() const { return exit_code_; }
  const std::string& output_file() const { return output_file_; }

 private:
  bool Reap(bool block);

  pid_t pid_ = -1;  // -1 once reaped: the id may then belong to someone else
  int exit_code_ = -1;
  std::string output_file_;
};

// Waits until condition holds; false after timeout.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The whole content of a file; empty when it cannot be read.
std::string ReadTextFile(const std::string& path);

// The lines of a file that contain what, at most max_lines of the last ones.
std::string LinesContaining(const std::string& path, const std::string& what,
                            std::size_t max_lines = 10);

}  // namespace orva::testing
