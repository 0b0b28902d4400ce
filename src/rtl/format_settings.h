// The machine's regional settings in the form the number and date texts use.
#pragma once

#include "common/format_settings.h"

namespace orva::rtl {

// Reads the regional settings anew (win32 GetLocaleInfo). Short and long time formats are built
// from the clock settings: "h" or "hh" (leading zero), ":mm" (":mm:ss" for the long one), and
// with the 12-hour clock an "AMPM" marker behind (" AMPM") or in front ("AMPM ").
common::FormatSettings GetLocaleFormatSettings();

// The process's settings, read once when first needed (and again after the process is pointed
// at another machine folder). Thread-safe; the reference stays valid for the process's life.
const common::FormatSettings& DefaultFormatSettings();

}  // namespace orva::rtl
