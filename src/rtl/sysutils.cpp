/*
 * Converts numbers and times to and from text through the common conversions, adding the default
 * format settings where they matter and raising exceptions for callers that want them. StrToFloat
 * goes through TryStrToFloat, so both accept the same texts. The clock functions split system time
 * into local calendar fields before encoding them.
 */
#include "rtl/sysutils.h"

#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <ctime>

#include "common/float_text.h"
#include "common/number_text.h"
#include "rtl/exceptions.h"
#include "rtl/format_settings.h"
#include "win32/module.h"

namespace orva::rtl {

std::int32_t StrToInt(std::string_view text) {
  std::int32_t value = 0;
  switch (common::ParseInteger(text, value)) {
    case common::NumberTextStatus::kOk:
      return value;
    case common::NumberTextStatus::kOutOfRange:
      throw ERangeError(fmt::format("'{}' is not within the 32-bit integer range", text));
    case common::NumberTextStatus::kInvalid:
      // Leaves the switch for the EConvertError below, which also catches a status not listed
      // here.
      break;
  }
  throw EConvertError(fmt::format("'{}' is not a valid integer value", text));
}

std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback) {
  return common::StrToIntDef(text, fallback);
}

std::string IntToStr(std::int64_t value) { return std::to_string(value); }

bool TryStrToFloat(std::string_view text, double& value) {
  return common::TryTextToFloat(text, DefaultFormatSettings().DecimalSeparator, value);
}

double StrToFloat(std::string_view text) {
  double value = 0;
  if (!TryStrToFloat(text, value)) {
    throw EConvertError(fmt::format("'{}' is not a valid floating point value", text));
  }
  return value;
}

std::string FloatToStr(double value) {
  return common::FloatToText(value, DefaultFormatSettings().DecimalSeparator);
}

std::string FormatDateTime(std::string_view picture, common::TDateTime value) {
  return common::FormatDateTime(picture, value, DefaultFormatSettings());
}

common::TDateTime Now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // Taken from the same clock reading as the seconds, so the two belong together; a count of 5234
  // leaves 234.
  auto msec = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  // tm_year counts from 1900 and tm_mon from 0. The remainder turns a leap second's 60 into 0.
  return common::EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
         common::EncodeTime(local.tm_hour, local.tm_min, local.tm_sec % 60, msec);
}

common::TDateTime Date() {
  std::time_t seconds = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own buffer, so concurrent calls do not overwrite each other's
  // result.
  localtime_r(&seconds, &local);
  return common::EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::string ProgramFileName() {
  char path[PATH_MAX];
  win32::DWORD length = win32::GetModuleFileName(nullptr, path, sizeof path);
  // A length equal to the buffer size means a truncated path, which gives an empty string, as does
  // a length of 0.
  return std::string(path, length < sizeof path ? length : 0);
}

std::string ExtractFilePath(std::string_view path) {
  // "/opt/app/run" has its last slash at 8, so 9 characters remain: "/opt/app/". Without a slash
  // the result is empty.
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

}  // namespace orva::rtl
