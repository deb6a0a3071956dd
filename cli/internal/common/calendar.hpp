#pragma once
// Calendar fields of a moment: on the local clock, through the system's own time zone rules
// (calendar_posix.cpp / calendar_windows.cpp), and in UTC.

#include <ctime>

namespace gorva::common {

// false when the system cannot show the moment (out of its range).
bool LocalCalendar(std::time_t t, std::tm& out);
// false only beyond about 30000 years from 1970.
bool UTCCalendar(std::time_t t, std::tm& out);

}  // namespace gorva::common
