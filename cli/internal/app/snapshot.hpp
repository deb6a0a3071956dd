#pragma once
// The snapshot noun: copies of a VM's disk to make new VMs from.

#include "argv/argv.hpp"

namespace gorva::app {

argv::Command snapshotTree();

}  // namespace gorva::app
