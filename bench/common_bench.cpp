// Costs of the helpers that run on every request: masking the request line for the log and
// writing dates into the calendar pages.
#include <benchmark/benchmark.h>

#include <string>

#include "common/date_time_text.h"
#include "common/format_settings.h"
#include "common/mask_password.h"

namespace {

using namespace orva::common;

// A request line as a WAP gateway sends it, about 400 bytes, with the password in the middle.
std::string TypicalRequest() {
  std::string request =
      "GET /calendar?U=anna.berger&P=Sommer2024!&D=20240305&V=week&S=0&N=20&L=de&F=wml";
  request += "&R=";
  request.append(180, 'r');
  request += " HTTP/1.1\r\nUser-Agent: Nokia6310i/1.0 (4.80) Profile/MIDP-1.0\r\n";
  request += "Accept: text/vnd.wap.wml, image/vnd.wap.wbmp\r\n\r\n";
  return request;
}

void BM_MaskPassword(benchmark::State& state) {
  const std::string request = TypicalRequest();
  for (auto _ : state) {
    std::string masked = MaskPassword(request);
    benchmark::DoNotOptimize(masked);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_MaskPassword);

void BM_FormatDateTime(benchmark::State& state) {
  const FormatSettings settings;
  const TDateTime value = EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 45);
  for (auto _ : state) {
    std::string text = FormatDateTime("ddd dd/mm/yyyy hh:nn am/pm", value, settings);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FormatDateTime);

void BM_FormatDateTimeNested(benchmark::State& state) {
  const FormatSettings settings;
  const TDateTime value = EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 45);
  for (auto _ : state) {
    std::string text = FormatDateTime("c", value, settings);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FormatDateTimeNested);

}  // namespace

BENCHMARK_MAIN();
