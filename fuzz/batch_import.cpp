// The directory API's batch import: the input's first three bytes are the column, quote and
// multi-value separators (0: the defaults), the rest is the import file. Its lines are split and
// written back (a field must read back as the values it was written from), then the whole file is
// imported into the directory of a machine folder of its own.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/dapi/batch_text.h"
#include "exchange/dapi/dapi.h"
#include "exchange/directory.h"
#include "fuzz_support.h"

namespace {

using namespace orva::exchange;
using dapi::BatchSeparators;

constexpr const char kConnections[] = "/o=Acme/ou=Main/cn=Configuration/cn=Connections";

void RoundTrip(std::string_view text, const BatchSeparators& s) {
  std::vector<std::vector<std::string>> fields, again;
  for (std::string_view line : dapi::BatchLines(text)) {
    if (!dapi::SplitBatchLine(line, s, &fields)) continue;
    std::string written;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) written += s.column;
      written += dapi::BatchField(fields[i], s);
    }
    if (!dapi::SplitBatchLine(written, s, &again) || again != fields) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)orva::fuzz::MachineFolder();
  Directory::InitSite("Acme", "Main", "EXCH01");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  BatchSeparators s{data[0] ? static_cast<char>(data[0]) : '\t',
                    data[1] ? static_cast<char>(data[1]) : '"',
                    data[2] ? static_cast<char>(data[2]) : '%'};
  std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  // Separators that are the same character, or a line end, make no file a writer could write.
  if (s.column != s.quote && s.column != s.multi_value && s.quote != s.multi_value &&
      s.column != '\n' && s.column != '\r' && s.quote != '\n' && s.quote != '\r' &&
      s.multi_value != '\n' && s.multi_value != '\r')
    RoundTrip(text, s);

  std::string file = orva::fuzz::WriteInputFile("import.txt", text);
  BIMPORT_PARMS p{DAPI_SIGNATURE,
                  0,
                  file.c_str(),
                  "EXCH01",
                  kConnections,
                  static_cast<char>(data[0]),
                  static_cast<char>(data[1]),
                  static_cast<char>(data[2])};
  (void)BatchImport(&p);
  return 0;
}
