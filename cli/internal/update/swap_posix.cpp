#include "update/platform.hpp"

namespace gorva::update {

// A rename over a running executable is fine: the process keeps the old file open.
const bool renameAside = false;

}  // namespace gorva::update
