// The daemon's tables of instance objects, by name: the operative instances and the deleted
// ones each are one.
#pragma once

#include <kestrovia/virtual_machine.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace kestrovia
{
using InstanceMap = std::unordered_map<std::string, std::shared_ptr<VirtualMachine>>;
// The name (the key) and the instance of one element of an instance table.
using InstanceEntry = InstanceMap::iterator;
} // namespace kestrovia
