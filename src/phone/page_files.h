// The phone's page (HTML, style sheet, scripts), built into the program from src/phone/page/ so
// that orva-phone needs no files beside it and downloads nothing at run time.
#pragma once

#include <string_view>
#include <vector>

namespace orva::phone {

struct PageFile {
  std::string_view path;  // "/" and the file's name, as the page asks for it
  std::string_view bytes;
};

// Every file of the page; built once, read by any thread.
const std::vector<PageFile>& PageFiles();

}  // namespace orva::phone
