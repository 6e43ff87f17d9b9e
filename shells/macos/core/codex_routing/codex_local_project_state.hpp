#pragma once
// The Codex app's global state file (~/.codex/.codex-global-state.json), read and never written, to
// answer three questions about a project root: is the project registered in the Codex app exactly
// once, which Codex project does a folder belong to, and is the project the Codex app has selected
// right now exactly the expected one. Folders compare only in their canonical form
// (`CodexSessionPresentation::canonicalProjectPathForMatching`).
//
// Every read goes through one bounded reader: a readable regular file of at most 4 MiB, read whole
// and charged to the byte budget the routing request shares among its reads. Nothing throws: an
// unreadable, oversized, changing, undecodable or ambiguous file gives no answer (none, or
// `unavailable`).

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac {

struct CodexSelectedLocalProjectMatch {
  std::string projectID;
  std::string displayName;  // the "name" exactly as stored
  std::string canonicalRoot;
  bool operator==(const CodexSelectedLocalProjectMatch&) const = default;
};

// The Codex app's local projects with exactly one usable root that no other project claims.
struct CodexLocalProjectCatalog {
  std::map<std::string, CodexSelectedLocalProjectMatch> matchesByCanonicalRoot;
  // The project of that root, else the one whose root is the nearest enclosing folder.
  std::optional<CodexSelectedLocalProjectMatch> match(std::string_view expectedProjectRoot) const;
  bool operator==(const CodexLocalProjectCatalog&) const = default;
};

enum class CodexProjectRegistrationState { registered, missing, unavailable };

// The bytes all global-state reads of one routing request may read together. Thread-safe.
class CodexLocalProjectStateReadBudget {
 public:
  // A negative allowance counts as 0.
  explicit CodexLocalProjectStateReadBudget(std::int64_t maximumBytes) : remainingBytes_(std::max<std::int64_t>(maximumBytes, 0)) {}
  std::int64_t remainingBytes() const;
  // Subtracts `bytes` when that many remain; false (nothing subtracted) otherwise.
  bool charge(std::int64_t bytes);

 private:
  mutable std::mutex lock_;
  std::int64_t remainingBytes_;
};

namespace CodexSelectedLocalProjectState {
inline constexpr std::int64_t maximumStateFileBytes = 4'194'304;
// "$HOME/.codex/.codex-global-state.json".
std::string defaultStateURL();

// Each reads the file once within the budget and answers from its bytes.
std::optional<CodexSelectedLocalProjectMatch> readMatch(std::string_view expectedProjectRoot,
                                                        const std::string& stateURL,
                                                        CodexLocalProjectStateReadBudget& readBudget);
std::optional<CodexSelectedLocalProjectMatch> readExactSelectedMatch(std::string_view expectedProjectRoot,
                                                                     const std::string& stateURL,
                                                                     CodexLocalProjectStateReadBudget& readBudget);
std::optional<CodexLocalProjectCatalog> readCatalog(const std::string& stateURL,
                                                    CodexLocalProjectStateReadBudget& readBudget);
CodexProjectRegistrationState readProjectRegistrationState(std::string_view expectedProjectRoot,
                                                           const std::string& stateURL,
                                                           CodexLocalProjectStateReadBudget& readBudget);

// The selected project when it is the catalog's match for the root.
std::optional<CodexSelectedLocalProjectMatch> match(std::string_view in, std::string_view expectedProjectRoot);
// The selected project when it is the one project that claims exactly this root.
std::optional<CodexSelectedLocalProjectMatch> exactSelectedMatch(std::string_view in,
                                                                 std::string_view expectedProjectRoot);
std::optional<CodexLocalProjectCatalog> catalog(std::string_view in);
// Registered when exactly one project claims the root cleanly, missing when none does,
// unavailable when the file or the root does not allow a decision.
CodexProjectRegistrationState projectRegistrationState(std::string_view in, std::string_view expectedProjectRoot);
}  // namespace CodexSelectedLocalProjectState

}  // namespace velmora::mac
