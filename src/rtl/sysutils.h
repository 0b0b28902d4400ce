// The class library's conversions between values and their texts, with the machine's regional
// settings, and the program's file names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/date_time_text.h"

namespace orva::rtl {

// The one integer conversion (leading blanks, sign, decimal or "$"/"x"/"0x" hexadecimal).
// Raises EConvertError "'%s' is not a valid integer value" for an invalid text and ERangeError
// for a value outside 32 bits.
std::int32_t StrToInt(std::string_view text);
std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback);
std::string IntToStr(std::int64_t value);

// Floating-point texts with the machine's decimal separator. StrToFloat raises EConvertError
// "'%s' is not a valid floating point value".
double StrToFloat(std::string_view text);
bool TryStrToFloat(std::string_view text, double& value);
std::string FloatToStr(double value);

// A date and time in the picture language, with the machine's regional settings.
std::string FormatDateTime(std::string_view picture, common::TDateTime value);

// The current local date and time, and today at midnight.
common::TDateTime Now();
common::TDateTime Date();

// The full path of the running program, and the folder part of a path with its trailing "/".
std::string ProgramFileName();
std::string ExtractFilePath(std::string_view path);

}  // namespace orva::rtl
