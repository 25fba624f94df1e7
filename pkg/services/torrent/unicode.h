#pragma once

// The Unicode case rules of the torrent filters, per character (simple mappings: one code
// point to one, so "ß" neither upper-cases to "SS" nor equals it ignoring case). A byte that
// starts no valid UTF-8 sequence counts as U+FFFD.

#include <string>
#include <string_view>

namespace fv::services {

// UpperCase maps every character to its upper case ("ǆ" to "Ǆ", "ſ" to "S", "ß" stays).
std::string UpperCase(std::string_view s);
// LowerCase maps every character to its lower case ("İ" to "i", the Kelvin sign to "k").
std::string LowerCase(std::string_view s);
// EqualFold compares two texts ignoring case under simple case folding ("ſ" equals "S",
// "µ" equals "μ", "İ" does not equal "i").
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace fv::services
