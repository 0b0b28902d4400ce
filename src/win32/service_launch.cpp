/*
 * Splits an ImagePath into arguments and starts the program by fork and exec, either detached or
 * as the caller's child. LaunchServiceProcess prepares the argument and environment arrays before
 * it forks, then reads a close-on-exec pipe to its end: the children write fixed-size messages
 * into it, and an end without a failure message means the program was started. A detached start
 * forks twice, so the service's process id comes through the pipe; an attached start forks once
 * and has the id from fork itself.
 */
#include "win32/service_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "win32/errno_error.h"
#include "win32/file_descriptor.h"

extern char** environ;

namespace orva::win32::service_detail {
namespace {

// What the processes between fork and exec tell the caller through the start pipe.
struct StartMessage {
  int kind;  // kProcessId or kExecFailed
  // The service's process id for kProcessId, the errno of the failed call for kExecFailed.
  int value;
};
constexpr int kProcessId = 1;
constexpr int kExecFailed = 2;

// Inherited copies are dropped, since getenv in the service could find an old value before the new
// one. NOTIFY_SOCKET is not set again, so the service does not report to the caller's systemd.
constexpr const char* kReplacedVariables[] = {"ORVA_MACHINE", kServiceNameVariable,
                                              kServiceStartVariable, "NOTIFY_SOCKET"};

std::vector<std::string> ServiceEnvironment(const Launch& launch) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const char* name : kReplacedVariables) {
      // With the equals sign the whole name must match: ORVA_MACHINE=/x is replaced,
      // ORVA_MACHINES=/x is passed on.
      std::string prefix = std::string(name) + "=";
      if (entry.starts_with(prefix)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.push_back(std::string("ORVA_MACHINE=") + launch.machine_folder);
  env.push_back(std::string(kServiceNameVariable) + "=" + launch.service_name);
  env.push_back(std::string(kServiceStartVariable) + "=" + launch.token);
  return env;
}

// The pointers lead into the strings of texts, which must stay unchanged until execve has read
// them. The closing null is the end mark execve needs.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

void Tell(int fd, int kind, int value) {
  StartMessage message{kind, value};
  ssize_t ignored = write(fd, &message, sizeof message);
  (void)ignored;  // the caller sees a missing message as a failed start
}

// Between fork and exec only async-signal-safe calls: everything is prepared before the fork.
[[noreturn]] void Exec(const Launch& launch, char** argv, char** envp, int in_fd, int out_fd,
                       int report_fd) {
  // An exec keeps the signal mask and ignored signals, so a SIGTERM blocked by the caller would
  // otherwise stay blocked in the service, which takes it as a stop.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGHUP, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD}) signal(sig, SIG_DFL);
  if (launch.attached) {
    // The terminal's Ctrl-C reaches the whole process group; the caller turns it into a stop.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
  } else {
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    if (chdir("/") != 0) _exit(127);
    if (dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
        dup2(out_fd, STDERR_FILENO) < 0) {
      Tell(report_fd, kExecFailed, errno);
      _exit(127);
    }
  }
  // Keep only the standard streams and the start pipe (closed by the exec).
  if (report_fd > 3) syscall(SYS_close_range, 3U, static_cast<unsigned>(report_fd - 1), 0U);
  // With report_fd 7 the call above closes 3 to 6 and this one 8 and up, so descriptors the caller
  // opened without close-on-exec do not leak into the service.
  syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0U, 0U);
  execve(argv[0], argv, envp);
  Tell(report_fd, kExecFailed, errno);
  _exit(127);
}

}  // namespace

std::vector<std::string> ImagePathArguments(const std::string& image_path) {
  std::vector<std::string> args;
  // Unquoted, /opt/my app/svc -x is one path with its blanks. Quoted, "/opt/my app/svc" -x 1 gives
  // three arguments: the path, -x and 1.
  if (image_path.empty() || image_path[0] != '"') {
    args.push_back(image_path);
    return args;
  }
  auto close = image_path.find('"', 1);
  if (close == std::string::npos) {
    args.push_back(image_path.substr(1));
    return args;
  }
  args.push_back(image_path.substr(1, close - 1));
  std::string rest = image_path.substr(close + 1);
  std::string word;
  for (char c : rest) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) args.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) args.push_back(word);
  return args;
}

pid_t LaunchServiceProcess(const Launch& launch, DWORD* error) {
  std::vector<std::string> arg_texts = launch.argv;
  std::vector<std::string> env_texts = ServiceEnvironment(launch);
  std::vector<char*> argv = Pointers(arg_texts);
  std::vector<char*> envp = Pointers(env_texts);

  FileDescriptor in, out;
  if (!launch.attached) {
    in.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    out.Reset(open(launch.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!in.valid() || !out.valid()) {
      *error = Win32ErrorFromErrno(errno);
      return 0;
    }
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = Win32ErrorFromErrno(errno);
    return 0;
  }
  FileDescriptor report_read(report[0]), report_write(report[1]);

  pid_t first = fork();
  if (first < 0) {
    *error = Win32ErrorFromErrno(errno);
    return 0;
  }
  if (first == 0) {
    if (launch.attached) Exec(launch, argv.data(), envp.data(), -1, -1, report[1]);
    // Detached: a session of its own, and a grandchild, so the service is nobody's child here
    // and no zombie is left behind when it ends.
    setsid();
    pid_t second = fork();
    if (second < 0) {
      Tell(report[1], kExecFailed, errno);
      _exit(127);
    }
    if (second == 0) Exec(launch, argv.data(), envp.data(), in.get(), out.get(), report[1]);
    // This may arrive before or after the grandchild's own failure message, so the reader accepts
    // both orders.
    Tell(report[1], kProcessId, second);
    _exit(0);
  }
  // While the caller holds a write end itself, the read loop below would never see the end of the
  // pipe.
  report_write.Close();
  if (!launch.attached) {
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t service = launch.attached ? first : 0;
  int exec_error = 0;
  StartMessage message{};
  for (;;) {
    ssize_t n = read(report_read.get(), &message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof message)) break;  // end: the exec has happened
    if (message.kind == kProcessId) service = message.value;
    if (message.kind == kExecFailed) exec_error = message.value;
  }
  // No errno and no id means that the middle process ended without a message; ECHILD stands in as
  // the reason.
  if (exec_error != 0 || service == 0) {
    *error = exec_error == ENOENT ? ERROR_FILE_NOT_FOUND
                                  : Win32ErrorFromErrno(exec_error ? exec_error : ECHILD);
    if (launch.attached) return service;  // the caller reaps it
    return 0;
  }
  *error = ERROR_SUCCESS;
  return service;
}

}  // namespace orva::win32::service_detail
