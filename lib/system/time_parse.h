// The date scanner behind Time.Parse: a strftime-like format drives the reading of the text,
// always in UTC, and the fields become Unix seconds on the proleptic Gregorian calendar.
#pragma once

#include <string_view>

#include "runtime/native_api.h"

namespace tarvik {

// Unix seconds of the text read by the format; false when the text does not fit the format,
// a directive is unknown, or the result is -1.
bool parse_time_text(std::string_view text, std::string_view format, i64* out);

// Days since 1970-01-01 of a calendar date (day 0 is the last day of the month before).
i64 days_from_civil(i64 year, i64 month, i64 day);

}  // namespace tarvik
