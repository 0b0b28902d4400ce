// The .reg text format of regedit ("Windows Registry Editor Version 5.00"): a parsed model of a
// file and the conversions between it and the file's bytes.
//
// Our hive keeps strings as 8-bit text with their NUL, so a file we write holds the stored bytes as
// they are (regedit's own files hold UTF-16). Files read may be 8-bit, UTF-8 with a BOM or UTF-16LE
// with a BOM (what regedit writes); their text becomes ISO-8859-1, and in a UTF-16 file the hex
// data of string types (hex(1), hex(2), hex(7)) is UTF-16 too and becomes ISO-8859-1 alike.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "admin/reg_value.h"

namespace orva::admin {

struct RegFileValue {
  RegValue value;       // name, type and data; only the name when remove is set
  bool remove = false;  // "name"=-
  int line = 0;         // where it stands in the file it was read from
};

struct RegFileSection {
  std::string key;      // the full key name, root spelled out
  bool remove = false;  // [-KEY]: delete the key and everything below it
  std::vector<RegFileValue> values;
  int line = 0;
};

struct RegFile {
  std::vector<RegFileSection> sections;
};

// A file that is not in the format; line() is the 1-based line that is wrong.
class RegFileSyntaxError : public std::runtime_error {
 public:
  RegFileSyntaxError(int line, const std::string& reason)
      : std::runtime_error(reason), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

inline constexpr std::string_view kRegFileHeader = "Windows Registry Editor Version 5.00";
inline constexpr std::string_view kRegFileHeader4 = "REGEDIT4";

// Reads a whole file; throws RegFileSyntaxError at the first thing that is wrong.
RegFile ParseRegFile(std::string_view bytes);

// Writes the file as regedit does: CR LF line ends, strings in quotes where they can be, hex
// lines wrapped below 80 columns. Throws std::invalid_argument naming a key or value whose name
// a .reg file cannot hold (a line break in it).
std::string FormatRegFile(const RegFile& file);

}  // namespace orva::admin
