#pragma once

// What the player handler logs its path variables with, for the unit tests.

#include <map>
#include <string>

namespace fv::handlers::players {

// formatVars prints path variables as map[name:value ...], names in order.
std::string formatVars(const std::map<std::string, std::string>& vars);

}  // namespace fv::handlers::players
