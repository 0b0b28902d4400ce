// The number and date texts: integer and float texts as the request parameters, the packet-size
// header and the settings read them, and the date pictures of the settings over any date value.
//
// Input: a selector byte, then the text. Pictures also take a date value and separators from
// the first bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/date_time_text.h"
#include "common/float_text.h"
#include "common/format_settings.h"
#include "common/number_text.h"
#include "fuzz_support.h"
#include "rtl/exceptions.h"
#include "rtl/sysutils.h"

namespace {

using namespace orva;

void Integers(std::string_view text) {
  std::int32_t value = 0;
  common::NumberTextStatus status = common::ParseInteger(text, value);
  std::int32_t fallback = common::StrToIntDef(text, 12345);
  if (status == common::NumberTextStatus::kOk) {
    if (fallback != value) std::abort();
    // What a number reads as, its texts read back as.
    std::int32_t back = 0;
    if (common::ParseInteger(std::to_string(value), back) != common::NumberTextStatus::kOk ||
        back != value)
      std::abort();
    std::string hex = "$" + common::IntToHex(static_cast<std::uint32_t>(value), 8);
    if (common::ParseInteger(hex, back) != common::NumberTextStatus::kOk || back != value)
      std::abort();
  } else if (fallback != 12345) {
    std::abort();
  }
  try {
    if (rtl::StrToInt(text) != value || status != common::NumberTextStatus::kOk) std::abort();
  } catch (const rtl::Exception&) {  // EConvertError, or ERangeError beyond 32 bits
    if (status == common::NumberTextStatus::kOk) std::abort();
  }
}

void Floats(std::string_view text) {
  for (char separator : {'.', ','}) {
    double value = 0;
    if (!common::TryTextToFloat(text, separator, value)) continue;
    if (!std::isfinite(value)) std::abort();  // beyond double's range is refused
    std::string written = common::FloatToText(value, separator);
    // Written with 15 digits, a value next to double's limit may round past it.
    double back = 0;
    if (std::fabs(value) < 1e300 && !common::TryTextToFloat(written, separator, back)) std::abort();
  }
  double value = 0;
  if (rtl::TryStrToFloat(text, value)) (void)rtl::FloatToStr(value);
}

void Pictures(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return;
  double value = 0;
  std::memcpy(&value, data, sizeof value);
  common::FormatSettings settings;
  settings.DateSeparator = static_cast<char>(data[8]);
  settings.TimeSeparator = static_cast<char>(data[9]);
  settings.DecimalSeparator = static_cast<char>(data[10]);
  // Half the runs get a date of the calendar's years, which the raw bits rarely are.
  if (data[11] & 1) value = std::fmod(std::fabs(value), 2958465.0) - 693593.0;
  std::string_view picture(reinterpret_cast<const char*>(data + 12), size - 12);
  settings.ShortDateFormat = std::string(picture.substr(0, picture.size() / 2));
  try {
    (void)common::FormatDateTime(picture, value, settings);
  } catch (const std::out_of_range&) {
  }
  try {
    int y, m, d, h, n, s, z;
    common::DecodeDate(value, y, m, d);
    common::DecodeTime(value, h, n, s, z);
    // A decoded date encodes back to its day.
    if (common::EncodeDate(y, m, d) != common::DateOf(common::EncodeDate(y, m, d))) std::abort();
    (void)common::DayOfWeek(value);
  } catch (const std::out_of_range&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The class library's conversions read the regional settings from the machine's registry.
  (void)orva::fuzz::MachineFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      Integers(text);
      break;
    case 1:
      Floats(text);
      break;
    default:
      Pictures(data + 1, size - 1);
      break;
  }
  return 0;
}
