// The console as a person at a terminal meets it: a real pseudo-terminal stands in for the
// terminal, with this process's standard input or output on its far end.
#include "win32/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace orva::win32 {
namespace {

// A pseudo-terminal: what is written to master is typed on the terminal; what the terminal shows
// (the echo among it) is read from master.
struct Terminal {
  Terminal() {
    if (openpty(&master, &device, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("no pty");
  }
  ~Terminal() {
    close(master);
    close(device);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void Type(const std::string& text) const {
    ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What the terminal showed, up to and with the first line end (empty when none came).
  std::string ShownLine() const {
    std::string shown;
    char c = 0;
    pollfd ready{master, POLLIN, 0};
    while (shown.find('\n') == std::string::npos && poll(&ready, 1, 5000) == 1 &&
           read(master, &c, 1) == 1) {
      shown += c;
    }
    return shown;
  }
  tcflag_t LocalModes() const {
    termios settings{};
    tcgetattr(device, &settings);
    return settings.c_lflag;
  }

  int master = -1;
  int device = -1;  // the terminal's end that a program reads and writes
};

// One of this process's standard streams taken over by descriptor (closed for -1) for one scope.
class StandardStreamFrom {
 public:
  StandardStreamFrom(int stream, int descriptor) : stream_(stream), saved_(dup(stream)) {
    if (descriptor < 0) {
      close(stream);
    } else {
      dup2(descriptor, stream);
    }
  }
  ~StandardStreamFrom() {
    dup2(saved_, stream_);
    close(saved_);
  }
  StandardStreamFrom(const StandardStreamFrom&) = delete;
  StandardStreamFrom& operator=(const StandardStreamFrom&) = delete;

 private:
  int stream_;
  int saved_;
};

// One line read from standard input, as a program reads it.
std::string ReadStandardLine() {
  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos && read(STDIN_FILENO, &c, 1) == 1) line += c;
  return line;
}

TEST(ConsoleTest, OnlyATerminalIsATerminal) {
  Terminal terminal;
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  int null_device = open("/dev/null", O_RDWR);
  struct Row {
    const char* what;
    int descriptor;
    bool terminal;
  } rows[] = {
      {"a terminal", terminal.device, true},
      {"a pipe", pipe_ends[1], false},
      {"a device that is no terminal", null_device, false},
      {"a closed stream", -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (auto [stream, number] : {std::pair{StandardStream::kInput, STDIN_FILENO},
                                  {StandardStream::kOutput, STDOUT_FILENO},
                                  {StandardStream::kError, STDERR_FILENO}}) {
      bool seen = false;
      {
        StandardStreamFrom taken(number, row.descriptor);
        seen = IsTerminal(stream);
      }
      EXPECT_EQ(seen, row.terminal) << "standard stream " << number;
    }
  }
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  close(null_device);
}

TEST(ConsoleTest, HiddenInputShowsOnlyTheLinesEndAndGivesTheTerminalBack) {
  Terminal terminal;
  StandardStreamFrom input(STDIN_FILENO, terminal.device);
  const tcflag_t before = terminal.LocalModes();
  ASSERT_TRUE(before & ECHO) << "a new terminal echoes";
  {
    HiddenInput hidden;
    EXPECT_TRUE(hidden.terminal());
    terminal.Type("secret\n");
    EXPECT_EQ(ReadStandardLine(), "secret\n");
    EXPECT_EQ(terminal.ShownLine(), "\r\n") << "the secret showed";
  }
  EXPECT_EQ(terminal.LocalModes(), before);
  terminal.Type("shown\n");
  EXPECT_EQ(ReadStandardLine(), "shown\n");
  EXPECT_EQ(terminal.ShownLine(), "shown\r\n") << "the echo did not come back";
}

TEST(ConsoleTest, HiddenInputGivesTheTerminalBackWhenAnErrorPasses) {
  Terminal terminal;
  StandardStreamFrom input(STDIN_FILENO, terminal.device);
  const tcflag_t before = terminal.LocalModes();
  EXPECT_THROW(
      {
        HiddenInput hidden;
        EXPECT_FALSE(terminal.LocalModes() & ECHO);
        throw std::runtime_error("the read failed");
      },
      std::runtime_error);
  EXPECT_EQ(terminal.LocalModes(), before);
}

TEST(ConsoleTest, HiddenInputLeavesInputThatIsNoTerminalAlone) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  StandardStreamFrom input(STDIN_FILENO, pipe_ends[0]);
  ASSERT_EQ(write(pipe_ends[1], "piped\n", 6), 6);
  {
    HiddenInput hidden;
    EXPECT_FALSE(hidden.terminal());
    EXPECT_EQ(ReadStandardLine(), "piped\n");
  }
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

}  // namespace
}  // namespace orva::win32
