#pragma once
// vm metrics: a VM's time series of state, resources and cost, and the LLM calls of its agents.

#include "argv/argv.hpp"

namespace gorva::app {

argv::Command metricsVerb();

}  // namespace gorva::app
