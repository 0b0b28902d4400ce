// orva-rc: compiles resource source files into one resource tree, or writes the C++ header of
// the message ids they name (see README.md).
//
//   orva-rc [--base RVA] -o OUTPUT SOURCE...
//   orva-rc --header NAMESPACE -o OUTPUT SOURCE...
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "rc_binary.h"
#include "rc_header.h"
#include "rc_source.h"

namespace {

constexpr const char* kUsage =
    "usage: orva-rc [--base RVA] -o OUTPUT SOURCE...\n"
    "       orva-rc --header NAMESPACE -o OUTPUT SOURCE...\n"
    "Compiles resource source files (VERSIONINFO, MESSAGETABLE) into a resource tree in the PE\n"
    "resource-directory layout. Data RVAs are RVA (default 0) plus the offset from the tree's\n"
    "first byte. With --header, writes instead a C++ header that defines the message ids the\n"
    "sources name (NAME = id, \"text\") as constants in NAMESPACE.\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw orva::rc::RcError(path + ": cannot be read: " + std::strerror(errno));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written beside the target and renamed over it, so a failed run leaves no half tree for the
// build to pick up.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
      throw orva::rc::RcError(temporary + ": cannot be written: " + std::strerror(errno));
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    throw orva::rc::RcError(path + ": cannot be written: " + std::strerror(errno));
}

// A header the same as before is left as it is, so the code that includes it is not compiled
// again.
void WriteHeader(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (in && std::string(std::istreambuf_iterator<char>(in), {}) == text) return;
  WriteFile(path, text);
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
  std::string header_namespace;
  bool has_base = false;
  std::uint32_t base = 0;
  std::vector<std::string> sources;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "-h" || arg == "--help") {
        std::cout << kUsage;
        return 0;
      }
      if ((arg == "-o" || arg == "--base" || arg == "--header") && i + 1 < argc) {
        if (arg == "-o") {
          output = argv[++i];
        } else if (arg == "--header") {
          header_namespace = argv[++i];
        } else {
          base = ParseBase(argv[++i]);
          has_base = true;
        }
      } else if (!arg.empty() && arg[0] == '-') {
        std::cerr << "orva-rc: unknown option " << arg << "\n" << kUsage;
        return 2;
      } else {
        sources.push_back(arg);
      }
    }
    if (output.empty() || sources.empty() || (has_base && !header_namespace.empty())) {
      std::cerr << kUsage;
      return 2;
    }
    if (!header_namespace.empty() && !orva::rc::IsNamespaceName(header_namespace)) {
      std::cerr << "orva-rc: --header needs a C++ namespace name, not \"" << header_namespace
                << "\"\n";
      return 2;
    }
    std::vector<orva::rc::Resource> resources;
    std::vector<orva::rc::MessageSymbol> symbols;
    for (const auto& source : sources)
      orva::rc::ParseSource(ReadFile(source), source, resources, &symbols);
    // The tree is made in both modes: a header comes only from sources that compile.
    orva::rc::Bytes tree = orva::rc::ResourceTree(resources, base);
    if (header_namespace.empty()) {
      WriteFile(output, std::string(tree.begin(), tree.end()));
    } else {
      std::vector<std::string> names;
      for (const auto& source : sources)
        names.push_back(std::filesystem::path(source).filename().string());
      WriteHeader(output, orva::rc::MessageIdHeader(symbols, header_namespace, names));
    }
  } catch (const orva::rc::RcError& e) {
    std::cerr << "orva-rc: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
