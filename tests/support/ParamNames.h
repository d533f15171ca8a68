// Readable names and printouts for parameterised test cases. A case's name is its index and a
// piece of its own text (test names may hold only letters, digits and '_'), so a failing case
// is found in the table by reading, not by counting.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace qzv::testsupport {

inline std::string CaseName(size_t index, std::string_view text, size_t maxText = 40) {
  std::string name = std::to_string(index);
  if (!text.empty()) name += '_';
  for (char ch : text.substr(0, maxText))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

}  // namespace qzv::testsupport
