// orva-rc: compiles resource source files into one resource tree (see README.md).
//
//   orva-rc [--base RVA] -o OUTPUT SOURCE...
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "rc_binary.h"
#include "rc_source.h"

namespace {

constexpr const char* kUsage =
    "usage: orva-rc [--base RVA] -o OUTPUT SOURCE...\n"
    "Compiles resource source files (VERSIONINFO, MESSAGETABLE) into a resource tree in the PE\n"
    "resource-directory layout. Data RVAs are RVA (default 0) plus the offset from the tree's\n"
    "first byte.\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw orva::rc::RcError(path + ": cannot be read: " + std::strerror(errno));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written beside the target and renamed over it, so a failed run leaves no half tree for the
// build to pick up.
void WriteFile(const std::string& path, const orva::rc::Bytes& bytes) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
      throw orva::rc::RcError(temporary + ": cannot be written: " + std::strerror(errno));
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    throw orva::rc::RcError(path + ": cannot be written: " + std::strerror(errno));
}

std::uint32_t ParseBase(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || value > 0xFFFFFFFFull)
    throw orva::rc::RcError("--base needs a 32-bit number, not \"" + text + "\"");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  std::string output;
  std::uint32_t base = 0;
  std::vector<std::string> sources;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "-h" || arg == "--help") {
        std::cout << kUsage;
        return 0;
      }
      if ((arg == "-o" || arg == "--base") && i + 1 < argc) {
        if (arg == "-o")
          output = argv[++i];
        else
          base = ParseBase(argv[++i]);
      } else if (!arg.empty() && arg[0] == '-') {
        std::cerr << "orva-rc: unknown option " << arg << "\n" << kUsage;
        return 2;
      } else {
        sources.push_back(arg);
      }
    }
    if (output.empty() || sources.empty()) {
      std::cerr << kUsage;
      return 2;
    }
    std::vector<orva::rc::Resource> resources;
    for (const auto& source : sources) orva::rc::ParseSource(ReadFile(source), source, resources);
    WriteFile(output, orva::rc::ResourceTree(resources, base));
  } catch (const orva::rc::RcError& e) {
    std::cerr << "orva-rc: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
