// The process's console: whether a standard stream is a terminal, where a person types and reads,
// or a pipe or file; and the terminal's echo turned off while a secret is typed.
//
// Terminal settings belong to the terminal, which every process on it shares: make and end a
// HiddenInput on one thread, with no other thread changing the settings meanwhile.
#pragma once

#include <memory>

namespace orva::win32 {

enum class StandardStream { kInput, kOutput, kError };

// True when the stream is a terminal; false for a pipe, a file, /dev/null or a closed stream.
bool IsTerminal(StandardStream stream);

// Standard input without echo for one scope: what is typed does not show, the line's end still
// does, so that the next output starts on a line of its own. The settings before come back when
// the scope ends, however it ends. Input that is no terminal is left alone (terminal() false).
// Both changes discard what was typed and not yet read, so nothing typed ahead of the prompt is
// taken for the secret, and nothing of the secret is left for the next reader.
class HiddenInput {
 public:
  HiddenInput();
  ~HiddenInput();
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  bool terminal() const { return saved_ != nullptr; }

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;  // the settings to restore; null when input is no terminal
};

}  // namespace orva::win32
