#pragma once
// Calendar fields of a moment, on the local clock of the system's time zone or in UTC, through
// the system's own conversions (calendar_posix.cpp / calendar_windows.cpp).

#include <ctime>

namespace gorva::common {

// false when the system cannot show the moment (out of its range).
bool LocalCalendar(std::time_t t, std::tm& out);
bool UTCCalendar(std::time_t t, std::tm& out);

}  // namespace gorva::common
