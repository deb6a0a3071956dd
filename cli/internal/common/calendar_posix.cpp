/*
 * Converts through localtime_r into the caller's tm; null becomes false.
 */
#include "calendar.hpp"

namespace gorva::common {

bool LocalCalendar(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

}  // namespace gorva::common
