/*
 * Starts a program with its three standard streams on pipes and serves them from one poll loop.
 * The loop feeds the input and collects both outputs until each has reached its end, and only then
 * is the child waited for and its status turned into an exit code. HaveProgram uses the same path
 * to ask the shell about a name.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace orva::testing {
namespace {

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
  std::vector<std::string> args = options.prefix;
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> c_args;
  // The pointers refer into args, so they are taken only once args has its final size; a later
  // insertion could move the strings. The same holds for env below.
  for (auto& a : args) c_args.push_back(const_cast<char*>(a.c_str()));
  c_args.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : options.environment) env.push_back(e);
  std::vector<char*> c_env;
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the started program; the copies made by dup2 on 0, 1
  // and 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held a write end itself, the reads below would
  // never see the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }

  ProgramResult result;
  std::size_t written = 0;
  int fds[3] = {in[1], out[0], err[0]};
  if (options.stdin_text.empty()) CloseIfOpen(fds[0]);
  while (fds[1] >= 0 || fds[2] >= 0) {
    pollfd p[3];
    int n = 0;
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0) continue;
      p[n].fd = fds[i];
      p[n].events = i == 0 ? POLLOUT : POLLIN;
      p[n].revents = 0;
      ++n;
    }
    // After EINTR every revents is still 0, so the inner loop does nothing and poll is called
    // again.
    if (poll(p, n, -1) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      if (p[k].fd == fds[0]) {
        ssize_t w =
            write(fds[0], options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == options.stdin_text.size()) CloseIfOpen(fds[0]);
        continue;
      }
      char buf[4096];
      ssize_t r = read(p[k].fd, buf, sizeof buf);
      std::string& sink = p[k].fd == fds[1] ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else {
        CloseIfOpen(p[k].fd == fds[1] ? fds[1] : fds[2]);
      }
    }
  }
  CloseIfOpen(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by signal 9 gives 128 + 9 = 137, as a shell reports it.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string BuiltProgram(const std::string& relative) {
  return std::string(ORVA_BINARY_DIR) + "/" + relative;
}

bool HaveProgram(const std::string& name) {
  return RunProgram({"sh", "-c", "command -v " + name + " >/dev/null"}).exit_code == 0;
}

}  // namespace orva::testing
