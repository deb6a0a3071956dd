#pragma once
// Who the client acts as, and the user's tenants.

#include <string>
#include <vector>

#include "argv/argv.hpp"

namespace gorva::app {

argv::Command tenantTree();

}  // namespace gorva::app
