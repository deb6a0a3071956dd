#include "update/platform.hpp"

namespace gorva::update {

// A running executable cannot be replaced or deleted, only renamed.
const bool renameAside = true;

}  // namespace gorva::update
