/*
 * Walks a launcher's argument vector once and builds the expanded one, replacing each argfile
 * reference by the file's tokens. Every argument after the first goes through one push step, which
 * enforces the overall limit and advances the launcher state; that state decides whether the next
 * "@" is still a reference. The relevance flag is only ever raised along the way, and a failure
 * carries its value at that moment.
 */
#include "process_scan/java_expansion.hpp"

#include <string_view>

#include "process_scan/java_argfile.hpp"
#include "process_scan/java_launcher.hpp"
#include "process_scan/row_filters.hpp"

namespace velmora::process_scan {

namespace {

// The failure messages spell these limits out in words of their own, so a changed number needs its
// message changed too.
constexpr std::size_t kArgfileLimit = 32;
constexpr std::size_t kArgfileByteLimit = 2'097'152;
constexpr std::size_t kExpandedArgumentLimit = 8192;

class Expansion {
 public:
  explicit Expansion(bool initially_relevant) { result_.potentially_zedorizid = initially_relevant; }

  std::expected<ExpandedJavaLauncherArguments, JavaLauncherExpansionFailure> run(
      const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::move(result_);
    // Element 0 is the program: it is neither expanded nor shown to the launcher state, but it
    // counts towards the argument limit.
    result_.arguments.push_back(arguments.front());
    for (std::size_t i = 1; i < arguments.size(); ++i) {
      if (!expand_one(arguments[i])) return std::unexpected(std::move(failure_));
    }
    return std::move(result_);
  }

 private:
  bool fail(std::string message) {
    // Copies the relevance flag now, so code that may raise it has to run before the check that
    // fails.
    failure_ = {std::move(message), result_.potentially_zedorizid};
    return false;
  }

  bool push_expanded_java_argument(std::string argument) {
    if (result_.arguments.size() >= kExpandedArgumentLimit) {
      return fail("Java argv exceeds the bounded limit of 8192 expanded arguments");
    }
    // Must precede the move below, which leaves `argument` without its text.
    state_.observe(argument);
    result_.arguments.push_back(std::move(argument));
    return true;
  }

  bool expand_one(const std::string& argument) {
    // A pending option value is not a reason to stay literal: after "-cp", a reference is still
    // expanded and its first token becomes the value.
    const bool literal = state_.main_reached || !state_.argfiles_enabled || argument.empty() ||
                         argument.front() != '@' || argument == "@";
    if (literal) return push_expanded_java_argument(argument);
    // A doubled "@" is the escape for a literal one: "@@x" becomes "@x".
    if (argument.starts_with("@@")) return push_expanded_java_argument(argument.substr(1));
    return expand_argfile(argument.substr(1));
  }

  bool expand_argfile(const std::string& path) {
    ++argfiles_;
    // Judged before any limit or read can fail, so that even an unread file's name counts towards
    // relevance.
    if (java_argfile_path_is_potentially_zedorizid(path)) result_.potentially_zedorizid = true;
    if (argfiles_ > kArgfileLimit) return fail("Java argv exceeds the bounded limit of 32 @argfiles");
    if (!path.starts_with('/')) {
      return fail("a Java @argfile path is relative and its process working directory is unavailable");
    }
    if (total_bytes_ >= kArgfileByteLimit) return fail("Java @argfiles exceed the bounded total of 2097152 bytes");
    // The files share one budget: after 2,000,000 bytes, the next may hold at most 97,152.
    auto content = read_bounded_java_argfile(path, kArgfileByteLimit - total_bytes_);
    if (!content) return fail(std::move(content.error()));

    auto& newest = result_.newest_argfile_modified_unix_ms;
    if (!newest || content->modified_unix_ms > *newest) newest = content->modified_unix_ms;
    total_bytes_ += content->bytes.size();
    result_.used_argfiles = true;
    if (java_row_text_has_zedorizid_server_safety_marker(content->bytes)) result_.potentially_zedorizid = true;
    if (content->bytes.find('\0') != std::string::npos) return fail("a Java @argfile contains an unsupported NUL byte");

    auto tokens = tokenize_java_argfile(content->bytes);
    if (!tokens) return fail(std::move(tokens.error()));
    // Tokens are never expanded again, even when they begin with "@".
    for (std::string& token : *tokens) {
      // Checked again per token, because quotes, escapes and continuations can break up a marker
      // in the raw bytes.
      if (java_row_text_has_zedorizid_server_safety_marker(token)) result_.potentially_zedorizid = true;
      if (!push_expanded_java_argument(std::move(token))) return false;
    }
    return true;
  }

  ExpandedJavaLauncherArguments result_;
  JavaLauncherExpansionFailure failure_;
  // Carried across argfile boundaries: a file that names the main class makes later "@" arguments
  // literal.
  JavaLauncherArgumentState state_;
  std::size_t argfiles_ = 0;
  std::size_t total_bytes_ = 0;
};

}  // namespace

std::expected<ExpandedJavaLauncherArguments, JavaLauncherExpansionFailure> expand_java_launcher_arguments(
    const std::vector<std::string>& arguments, bool initially_relevant) {
  return Expansion(initially_relevant).run(arguments);
}

}  // namespace velmora::process_scan
