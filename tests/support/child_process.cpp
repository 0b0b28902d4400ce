/*
 * Forks and execs a program with its output in a file, and follows it by process id until its
 * status has been collected. Running, Wait, Stop and the destructor come down to Reap, which
 * shares pid_ and exit_code_ with them: once the child is collected pid_ turns -1, and from then
 * on no call signals or waits for that id. The text helpers read files back, such as that output.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace orva::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_file)
    : output_file_(output_file) {
  // Built before the fork, since allocating in the child would not be async-signal-safe; the
  // pointers borrow from argv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int output = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (output < 0)
    throw std::runtime_error("cannot create " + output_file + ": " + std::strerror(errno));
  int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // fork rather than posix_spawn: the child asks to be killed when the test process dies, so
  // that even a test that crashes leaves nothing running. Only async-signal-safe calls follow.
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no signal would come; a changed
    // parent id shows it.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  int fork_error = errno;
  ::close(output);
  ::close(input);
  if (pid_ < 0)
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(fork_error));
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
}

bool ChildProcess::Reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  // Exit status 3 gives 3, an end by SIGKILL (9) gives 137; when waitpid fails, exit_code_ stays
  // as it was.
  if (r == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  return true;
}

bool ChildProcess::Running() { return !Reap(false); }

bool ChildProcess::Wait(std::chrono::milliseconds timeout) {
  return WaitUntil([this] { return !Running(); }, timeout);
}

bool ChildProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (!Running()) return true;
  ::kill(pid_, signal);
  if (Wait(timeout)) return true;
  ::kill(pid_, SIGKILL);
  Reap(true);
  return false;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string LinesContaining(const std::string& path, const std::string& what,
                            std::size_t max_lines) {
  std::ifstream in(path, std::ios::binary);
  std::deque<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) == std::string::npos) continue;
    kept.push_back(line);
    // With max_lines 2 and matches a, b, c, the third push drops a.
    if (kept.size() > max_lines) kept.pop_front();
  }
  std::string lines;
  for (const auto& line : kept) lines += line + "\n";
  return lines;
}

}  // namespace orva::testing
