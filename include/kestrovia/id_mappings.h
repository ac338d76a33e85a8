// Pairs of a host identifier and the instance identifier it stands for, in the user's order.
#pragma once

#include <utility>
#include <vector>

namespace kestrovia
{
using id_mappings = std::vector<std::pair<int, int>>;
} // namespace kestrovia
