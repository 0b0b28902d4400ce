#include "win32/console.h"

#include <termios.h>
#include <unistd.h>

namespace orva::win32 {
namespace {

int Descriptor(StandardStream stream) {
  switch (stream) {
    case StandardStream::kInput:
      return STDIN_FILENO;
    case StandardStream::kOutput:
      return STDOUT_FILENO;
    case StandardStream::kError:
      return STDERR_FILENO;
  }
  return -1;
}

}  // namespace

struct HiddenInput::Saved {
  termios settings{};
};

bool IsTerminal(StandardStream stream) { return isatty(Descriptor(stream)) == 1; }

HiddenInput::HiddenInput() {
  auto saved = std::make_unique<Saved>();
  if (tcgetattr(STDIN_FILENO, &saved->settings) != 0) return;
  termios quiet = saved->settings;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  quiet.c_lflag |= ECHONL;
  // Unchecked, as stty would leave it: a terminal that keeps its echo still gives the line.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  saved_ = std::move(saved);
}

HiddenInput::~HiddenInput() {
  if (saved_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->settings);
}

}  // namespace orva::win32
