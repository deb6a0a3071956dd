#include "calendar.hpp"

namespace gorva::common {

// The C runtime's rules: TZ when it is set, else the system's time zone. It takes the moments from
// 1970 to 3000 only; earlier and later ones fail.
bool LocalCalendar(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

}  // namespace gorva::common
