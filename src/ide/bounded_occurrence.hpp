#pragma once
// Search for a text inside a command line where it stands between delimiters: the character
// before an occurrence and the one after it must each be absent or accepted by a predicate.

#include <functional>
#include <string_view>

namespace velmora::ide {

using BoundaryTest = std::function<bool(char32_t)>;

// True when some occurrence of `needle` in `haystack` is bounded on both sides. Occurrences are
// examined left to right; the search resumes after the end of each rejected one. An empty
// needle never matches. A neighbour that is not valid UTF-8 is never accepted.
bool contains_bounded_occurrence(std::string_view haystack, std::string_view needle, const BoundaryTest& before,
                                 const BoundaryTest& after);

}  // namespace velmora::ide
