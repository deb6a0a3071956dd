#pragma once
// The vm verbs that look into a VM without a terminal: one command run through the service, and
// the end of the console output.

#include "argv/argv.hpp"

namespace gorva::app {

argv::Command execVerb();
argv::Command logsVerb();

}  // namespace gorva::app
