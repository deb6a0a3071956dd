#include "calendar.hpp"

namespace gorva::common {

// The C runtime's conversions take 1970 to 3000 only; earlier and later moments fail.
bool LocalCalendar(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

bool UTCCalendar(std::time_t t, std::tm& out) { return gmtime_s(&out, &t) == 0; }

}  // namespace gorva::common
