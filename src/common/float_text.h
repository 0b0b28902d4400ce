// Floating-point texts with the machine's decimal separator, read and written the way the class
// library's TextToFloat and FloatToStr do. Never depends on the C library's locale.
#pragma once

#include <string>
#include <string_view>

namespace orva::common {

// Reads [blanks][sign]digits[separator digits][E[sign]digits][blanks], with digits on at least
// one side of the separator. Only decimal_separator separates: with ',' a '.' is rejected.
// value is set only when true is returned; a value beyond the range of double is rejected.
bool TryTextToFloat(std::string_view text, char decimal_separator, double& value);

// The shortest text with up to 15 significant digits ("1.5", "100"); exponent form ("1E20",
// "1.5E-5") from 1E15 up and below 1E-4. "NAN", "INF" and "-INF" for the special values.
std::string FloatToText(double value, char decimal_separator);

}  // namespace orva::common
