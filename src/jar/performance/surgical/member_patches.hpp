#pragma once
// Reviewed member patches of the runtime JARs (jar::performance::surgical): each recipe is an exact
// list of byte splices turning one known image of a JAR member into another, both named by their
// SHA-256. They reach an optimized member from a known variant (can_apply, apply), reverse
// optimizations byte for byte or, failing that, produce an equivalent member (restore), and give
// every produced image its canonical digest (canonical). Pure: no file is touched.
//
// The catalog is embedded (resources/jar/member-patches.json) and loaded once per process. The
// reviewed recipes derive from the vendor's JARs, which this build does not have: the shipped
// catalog holds no recipes, and an empty list loads as "no recipes" (nothing applies, nothing
// restores beyond identical bytes, every digest is its own canonical form).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::jar::performance::surgical {

struct Hunk {
  std::uint64_t offset = 0;
  std::string before;  // hexadecimal
  std::string after;   // hexadecimal
  std::string label;
};

struct Recipe {
  std::string name;
  std::string before;
  std::string after;
  std::string canonical_after;
  bool legacy_restore = false;
  std::vector<Hunk> hunks;
};

// A loaded catalog: the validated recipes, or the text of the load failure.
class MemberPatchCatalog {
 public:
  static MemberPatchCatalog load(std::string_view json_text);

  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::vector<Recipe>& recipes() const { return recipes_; }

  std::string canonical(std::string_view digest) const;
  bool can_apply(std::string_view name, std::string_view image, std::string_view target) const;
  Result<std::string> apply(std::string_view name, std::string_view image, std::string_view target) const;
  Result<std::string> restore(std::string_view name, std::string_view current, std::string_view original) const;

 private:
  std::vector<Recipe> recipes_;
  std::string failure_;
};

// The forward or backward splice of one recipe, verified by both digests (and, for a ".class"
// member, by the class reader).
Result<std::string> splice(const Recipe& recipe, std::string_view input, bool reverse);

// The process-wide catalog (loaded on first use, thread-safe) and the operations over it.
const MemberPatchCatalog& catalog();
std::string canonical(std::string_view digest);
bool can_apply(std::string_view name, std::string_view image, std::string_view target);
Result<std::string> apply(std::string_view name, std::string_view image, std::string_view target);
Result<std::string> restore(std::string_view name, std::string_view current, std::string_view original);

// Lowercase or uppercase hexadecimal to bytes: "Odd number of digits", or "Invalid character
// '{c}' at position {i}".
Result<std::string> decode_hex(std::string_view hex);

}  // namespace velmora::jar::performance::surgical
