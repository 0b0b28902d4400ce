// The table the SQLite store tests write, and the codes their failures are mapped to.
#pragma once

#include <string_view>

#include "win32/sqlite_store.h"

namespace orva::win32 {

inline constexpr std::string_view kTestTableSchema =
    "CREATE TABLE IF NOT EXISTS t(v TEXT NOT NULL);";
// Codes no mapping gives otherwise, so each case shows which of them a failure took.
inline constexpr StoreErrorCodes kTestErrorCodes{7001, 7002, 7003};

}  // namespace orva::win32
