#include "calendar.hpp"

#include <chrono>

namespace gorva::common {

// UTC is arithmetic alone, the same everywhere and for every year.
bool UTCCalendar(std::time_t t, std::tm& out) {
  using namespace std::chrono;
  // Within the years that the calendar types hold.
  if (t > 1'000'000'000'000 || t < -1'000'000'000'000) return false;
  sys_seconds s{seconds{t}};
  sys_days day = floor<days>(s);
  year_month_day ymd{day};
  hh_mm_ss<seconds> time{s - day};
  out = std::tm{};
  out.tm_year = static_cast<int>(ymd.year()) - 1900;
  out.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  out.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.tm_hour = static_cast<int>(time.hours().count());
  out.tm_min = static_cast<int>(time.minutes().count());
  out.tm_sec = static_cast<int>(time.seconds().count());
  out.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  out.tm_yday = static_cast<int>((day - sys_days{ymd.year() / January / 1}).count());
  return true;
}

}  // namespace gorva::common
