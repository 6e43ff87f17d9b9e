/*
 * Carries a reserved target through copying, path rewriting, port changes, database duplication
 * and the final commit. copy_and_rewrite_project drives the sequence and finalize_cloned_project
 * does the work on the copied files, choosing an in-memory or a streamed rewrite by file size. The
 * ownership proof is repeated between steps, so work stops once the folder is no longer the
 * reserved one. Staged results have three outcomes: an error, a value, or an empty optional for a
 * cancelled step. Removing the marker near the end is what turns the unfinished target into a
 * finished clone.
 */
#include "project_clone/rewrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "build_accelerator/provenance.hpp"
#include "messaging/redaction.hpp"
#include "paths/display.hpp"
#include "server_ports/allocation_lock.hpp"
#include "text/text.hpp"

namespace velmora::project_clone {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// Both the size of one read and the amount of output gathered before it is written, 1 MiB.
constexpr std::size_t kRewriteChunk = 1'048'576;

// Compares against max - b before adding, so the sum cannot wrap: max - 1 plus 5 gives max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A byte that can continue a path name, so a match touching it is part of a longer name.
bool continues_path_name(unsigned char c) {
  // With this rule "/work/Claims" is found in "/work/Claims/gw" but not in "/work/Claims_1" or
  // "/work/Claims-old". Bytes from 0x80 up belong to non-ASCII characters and count as part of a
  // name.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c >= 0x80;
}

Status check_ownership_and_root(CloneOwnershipContext ownership, const SecureCloneRoot& target) {
  // A context with a null pointer skips the ownership proof, but the identity of the root is
  // checked in either case.
  if (ownership.plan != nullptr && ownership.ownership != nullptr) {
    TRY(verify_clone_target_ownership(*ownership.plan, *ownership.ownership));
  }
  return target.verify_path_identity();
}

// The state of a streamed UTF-8 test: the bytes of a sequence that a chunk cut, or invalid.
enum class Utf8Tail { complete, incomplete, invalid };

// Returns 0 for bytes that cannot start a sequence: continuation bytes, 0xC0 and 0xC1, which would
// only give overlong forms, and values above 0xF4.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `tail` (shorter than its lead byte asks) can still become a well-formed sequence.
bool is_valid_prefix(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail[0]);
  for (std::size_t i = 1; i < tail.size(); ++i) {
    const auto c = static_cast<unsigned char>(tail[i]);
    unsigned char low = 0x80, high = 0xBF;
    // Only the second byte has narrower limits. They rule out overlong forms after E0 and F0,
    // surrogates after ED, and values above U+10FFFF after F4, so ED A0 is rejected before its
    // third byte arrives.
    if (i == 1) {
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (c < low || c > high) return false;
  }
  return true;
}

// Decodes `carry` completely; on an incomplete last sequence keeps just that in `carry`.
Utf8Tail consume_utf8(std::string& carry) {
  std::size_t i = 0;
  while (i < carry.size()) {
    const auto lead = static_cast<unsigned char>(carry[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t length = text::decode_one(std::string_view(carry).substr(i), &c);
    if (length > 0) {
      i += length;
      continue;
    }
    const std::size_t wanted = sequence_length(lead);
    const std::string_view rest = std::string_view(carry).substr(i);
    // With enough bytes present the sequence is malformed, not cut. For "a" followed by E2 82, the
    // lead asks for three bytes and two are there, so those two stay in carry and the next chunk
    // can complete them with AC.
    if (wanted == 0 || rest.size() >= wanted || !is_valid_prefix(rest)) return Utf8Tail::invalid;
    carry.erase(0, i);
    return Utf8Tail::incomplete;
  }
  carry.clear();
  return Utf8Tail::complete;
}

// A result of 0 means end of file. A read may return fewer bytes than asked for, so callers loop
// until they see 0.
Result<std::size_t> read_chunk(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(fd, buffer, size);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return VelmoraError::io_last();
  }
}

// Whether the file is UTF-8 text without NUL bytes, read from its current offset; none when cancelled.
Staged<bool> streamed_text_test(int fd, std::vector<char>& buffer, const std::optional<fs::path>& cancel_file) {
  std::string carry;
  for (;;) {
    if (is_clone_cancel_requested(cancel_file)) return std::optional<bool>();
    const std::size_t count = TRY(read_chunk(fd, buffer.data(), buffer.size()));
    // Bytes left over at the end are a sequence the file never finished, so the file is not valid
    // UTF-8. An empty file counts as text.
    if (count == 0) return std::optional(carry.empty());
    const std::string_view chunk(buffer.data(), count);
    if (chunk.find('\0') != std::string_view::npos) return std::optional(false);
    carry.append(chunk);
    const Utf8Tail tail = consume_utf8(carry);
    if (tail == Utf8Tail::invalid) return std::optional(false);
    // An unfinished sequence has at most three bytes; this bound keeps carry from growing with the
    // file.
    if (carry.size() >= 4) return std::optional(false);
  }
}

}  // namespace

// Lists the spellings under which the source root may appear in files, all mapped to the same
// target text. "/work/Claims" gives two pairs, itself and "\work\Claims". "\\?\C:\work\Claims"
// gives four: with and without the prefix, each with backslashes and with forward slashes.
std::vector<ReplacementPair> clone_replacement_pairs(std::string_view source_root, std::string_view target_root) {
  std::vector<std::string> bases{std::string(source_root)};
  const auto plain_form = [&](std::string_view prefix, std::string_view replacement) {
    if (source_root.starts_with(prefix)) bases.push_back(std::string(replacement) + std::string(source_root.substr(prefix.size())));
  };
  // The UNC form is tested first because the shorter prefix matches it too, and it must keep its
  // two leading separators: "\\?\UNC\srv\share" becomes "\\srv\share".
  if (source_root.starts_with("\\\\?\\UNC\\")) {
    plain_form("\\\\?\\UNC\\", "\\\\");
  } else if (source_root.starts_with("\\\\?\\")) {
    plain_form("\\\\?\\", "");
  } else if (source_root.starts_with("//?/UNC/")) {
    plain_form("//?/UNC/", "//");
  } else if (source_root.starts_with("//?/")) {
    plain_form("//?/", "");
  }
  std::vector<ReplacementPair> pairs;
  std::set<std::string> seen;
  for (const auto& base : bases) {
    std::string forward = base;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    std::string backward = base;
    std::replace(backward.begin(), backward.end(), '/', '\\');
    for (const std::string* variant : {&base, static_cast<const std::string*>(&forward), static_cast<const std::string*>(&backward)}) {
      // Skips duplicates and texts of at most one character; a bare "/" would match separators all
      // over a file, and an empty text would match everywhere.
      if (variant->size() <= 1 || !seen.insert(*variant).second) continue;
      pairs.push_back(ReplacementPair{*variant, std::string(target_root)});
    }
  }
  // Longest first, because the plain spelling is contained in the prefixed one; replacing it first
  // would leave a stray "\\?\" in front of the target path.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const ReplacementPair& a, const ReplacementPair& b) { return a.from.size() > b.from.size(); });
  return pairs;
}

// Makes one pass per pair, each over the result of the pass before. With "/work/Claims" mapped to
// "/work/Claims_1", the text "a=/work/Claims;b=/work/Claims_2" becomes
// "a=/work/Claims_1;b=/work/Claims_2" with a count of 1.
std::pair<std::string, std::uint64_t> rewrite_clone_text(std::string_view input,
                                                         const std::vector<ReplacementPair>& pairs) {
  std::string text(input);
  std::uint64_t total = 0;
  for (const auto& pair : pairs) {
    std::string out;
    std::size_t copied = 0;
    std::size_t position = 0;
    std::uint64_t count = 0;
    while ((position = text.find(pair.from, position)) != std::string::npos) {
      const std::size_t end = position + pair.from.size();
      const bool bounded_before = position == 0 || !continues_path_name(static_cast<unsigned char>(text[position - 1]));
      const bool bounded_after = end == text.size() || !continues_path_name(static_cast<unsigned char>(text[end]));
      if (!bounded_before || !bounded_after) {
        // Moves on by one byte and leaves copied alone, so the passed-over text goes out with the
        // next append.
        ++position;
        continue;
      }
      out.append(text, copied, position - copied);
      out += pair.to;
      // The search resumes behind the match in the input, so inserted target text is not searched
      // again in this pass.
      copied = position = end;
      ++count;
    }
    // Without a match the text stays as it is, and out, which is still empty, is not used.
    if (count == 0) continue;
    out.append(text, copied, std::string::npos);
    text = std::move(out);
    total = add_saturating(total, count);
  }
  return {std::move(text), total};
}

// Reads the file twice, first to test that it is text and then to rewrite it into a temporary
// sibling, so memory use does not grow with file size. An empty result means cancelled, 0 means
// not text or nothing to replace, and in both cases the original stays in place. The descriptor
// must be at the start of the file on entry.
Staged<std::uint64_t> rewrite_large_utf8_text_file(const SecureCloneRoot& root, const fs::path& relative, int file,
                                                   const std::vector<ReplacementPair>& pairs,
                                                   CloneOwnershipContext ownership,
                                                   const std::optional<fs::path>& cancel_file) {
  using Out = std::optional<std::uint64_t>;
  std::vector<char> buffer(kRewriteChunk, 0);
  const auto is_text = TRY(streamed_text_test(file, buffer, cancel_file));
  if (!is_text) return Out();
  if (!*is_text) return Out(0);
  // The text test has read to the end, so the second pass has to start over.
  if (::lseek(file, 0, SEEK_SET) != 0) return VelmoraError::io_last();
  struct stat status {};
  if (::fstat(file, &status) != 0) return VelmoraError::io_last();
  auto [temporary, output] = TRY(root.create_temporary_sibling(relative));
  // Decides how many bytes each round holds back; it must cover the longest search text.
  std::size_t longest = 0;
  for (const auto& pair : pairs) longest = std::max(longest, pair.from.size());
  std::uint64_t total = 0;
  // Runs the rewrite; false when cancelled.
  const auto rewrite = [&]() -> Result<bool> {
    std::string out;
    out.reserve(kRewriteChunk);
    const auto flush = [&]() -> Status {
      TRY(write_descriptor_fully(output.get(), out));
      out.clear();
      return ok();
    };
    std::string pending;
    int previous = -1;  // the input byte before `pending`, for the boundary test
    bool at_end = false;
    while (!at_end) {
      if (is_clone_cancel_requested(cancel_file)) return false;
      const std::size_t count = TRY(read_chunk(file, buffer.data(), buffer.size()));
      if (count == 0) {
        at_end = true;
      } else {
        pending.append(buffer.data(), count);
      }
      // A match and the byte after it may continue into the next chunk.
      const std::size_t keep = at_end ? 0 : longest;
      // Below this limit a match of any pair and the byte after it are already loaded. With a
      // longest text of 12 and 100 pending bytes, positions 0 to 87 are handled; a match at 87
      // ends before byte 99, which is there for the boundary test. The round after end of file
      // holds nothing back.
      const std::size_t limit = pending.size() > keep ? pending.size() - keep : 0;
      std::size_t position = 0;
      while (position < limit) {
        bool matched = false;
        // Pairs come longest first, so the first bounded match at a position wins. Output is never
        // searched again, unlike the in-memory version with its pass per pair.
        for (const auto& pair : pairs) {
          const std::size_t end = position + pair.from.size();
          if (end > pending.size() || std::memcmp(pending.data() + position, pair.from.data(), pair.from.size()) != 0) {
            continue;
          }
          const int before = position == 0 ? previous : static_cast<unsigned char>(pending[position - 1]);
          const bool bounded_before = before < 0 || !continues_path_name(static_cast<unsigned char>(before));
          // A match that ends with the pending data is bounded only at the real end of the file.
          const bool bounded_after = end == pending.size() ? at_end
                                                            : !continues_path_name(static_cast<unsigned char>(pending[end]));
          if (!bounded_before || !bounded_after) continue;
          out += pair.to;
          total = add_saturating(total, 1);
          position = end;
          matched = true;
          break;
        }
        if (!matched) out += pending[position++];
        if (out.size() >= kRewriteChunk) TRY(flush());
      }
      if (position > 0) {
        // Remembers the last input byte consumed, not the last one written, so the boundary test
        // always looks at the original text.
        previous = static_cast<unsigned char>(pending[position - 1]);
        pending.erase(0, position);
      }
    }
    TRY(flush());
    return true;
  };
  const auto finish = [&]() -> Staged<std::uint64_t> {
    if (!TRY(rewrite())) return Out();
    // Ends before the commit, so a file without matches is not replaced by an identical copy.
    if (total == 0) return Out(0);
    if (is_clone_cancel_requested(cancel_file)) return Out();
    // Proof and mode come before the commit, so the new file appears under its name with the
    // original's permission bits already set.
    TRY(check_ownership_and_root(ownership, root));
    if (::fchmod(output.get(), status.st_mode & 07777) != 0) return VelmoraError::io_last();
    TRY(root.commit_temporary_sibling(temporary, file));
    return Out(total);
  };
  auto result = finish();
  // On an error or a cancel the temporary file is discarded, and a failure to remove it is ignored
  // in favour of the first result.
  if (!result || !*result) {
    (void)root.remove_temporary_sibling(temporary);
    return result;
  }
  // Nothing was committed, so the temporary file still exists; here a failed removal is reported,
  // since it would leave an extra file in the clone.
  if (**result == 0) TRY(root.remove_temporary_sibling(temporary));
  return result;
}

namespace {

// Binary files, files that are not UTF-8 and files without a match all count as completed and stay
// untouched. A report entry is added only for a real replacement.
Staged<StageOutcome> rewrite_one_file(const SecureCloneRoot& target, const fs::path& relative,
                                      const std::vector<ReplacementPair>& pairs, ProjectCloneFinalizationReport& report,
                                      CloneOwnershipContext ownership, const std::optional<fs::path>& cancel_file) {
  using Out = std::optional<StageOutcome>;
  const UniqueFd file = TRY(target.open_regular_file(relative));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return VelmoraError::io_last();
  std::uint64_t total = 0;
  if (static_cast<std::uint64_t>(status.st_size) <= kInMemoryRewriteLimit) {
    // Read in pieces so a binary file is given up at its first NUL byte, not read whole.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    char piece[65536];
    for (;;) {
      const std::size_t count = TRY(read_chunk(file.get(), piece, sizeof piece));
      if (count == 0) break;
      const std::string_view chunk(piece, count);
      if (chunk.find('\0') != std::string_view::npos) return Out(StageOutcome::completed);
      bytes.append(chunk);
    }
    // Tested on the whole content, since a character may be split between two pieces.
    if (!text::is_valid_utf8(bytes)) return Out(StageOutcome::completed);
    auto [rewritten, count] = rewrite_clone_text(bytes, pairs);
    if (count == 0) return Out(StageOutcome::completed);
    if (is_clone_cancel_requested(cancel_file)) return Out(StageOutcome::cancelled);
    TRY(check_ownership_and_root(ownership, target));
    TRY(replace_secure_clone_file(target, relative, file.get(), rewritten));
    total = count;
  } else {
    const auto count = TRY(rewrite_large_utf8_text_file(target, relative, file.get(), pairs, ownership, cancel_file));
    if (!count) return Out(StageOutcome::cancelled);
    total = *count;
  }
  if (total > 0) report.path_replacements.push_back(ProjectClonePathReplacement{display_relative_path(relative), total});
  return Out(StageOutcome::completed);
}

}  // namespace

// The order is paths, then ports, then build accelerator provenance. Changes go into the given
// report as they happen, so after a cancel or an error it may hold part of them.
Staged<StageOutcome> finalize_cloned_project(std::string_view source_root_text, const fs::path& target_project_path,
                                             std::uint32_t clone_number, ProjectCloneFinalizationReport& report,
                                             bool progress, const std::optional<fs::path>& cancel_file,
                                             const SecureCloneRoot& target, CloneOwnershipContext ownership) {
  using Out = std::optional<StageOutcome>;
  const auto cancelled = Out(StageOutcome::cancelled);
  TRY(emit_progress(progress, ProjectCloneProgressEvent::plain(ProjectCloneProgressPhase::rewriting,
                                                               "Rewriting cloned project paths")));
  TRY(check_ownership_and_root(ownership, target));
  const auto pairs = clone_replacement_pairs(source_root_text, paths::display(target_project_path));
  const auto entries = TRY(target.entries(cancel_file));
  if (!entries) return cancelled;
  for (const auto& entry : *entries) {
    if (is_clone_cancel_requested(cancel_file)) return cancelled;
    // Repeated for every entry, so a target replaced during a long scan is noticed before the next
    // file is touched.
    TRY(check_ownership_and_root(ownership, target));
    if (entry.kind == SecureCloneEntryKind::Symlink) {
      // The link's target is neither opened nor rewritten, so a link may still point into the
      // source project; the warning tells the user.
      report.warnings.push_back("Skipped symlink while scanning clone " + display_relative_path(entry.relative_path));
    } else if (entry.kind == SecureCloneEntryKind::File && !pairs.empty()) {
      const auto outcome = TRY(rewrite_one_file(target, entry.relative_path, pairs, report, ownership, cancel_file));
      if (*outcome == StageOutcome::cancelled) return cancelled;
    }
  }
  if (is_clone_cancel_requested(cancel_file)) return cancelled;
  TRY(check_ownership_and_root(ownership, target));
  {
    // Taken before discovery and held until the ports are adjusted, so both happen under one lock.
    // The block releases it before the provenance step, so others do not wait for that.
    const auto lock = TRY(server_ports::ServerPortAllocationLock::acquire());
    auto allocator = TRY(CloneResourceAllocator::discover(target_project_path, cancel_file));
    if (!allocator) return cancelled;
    TRY(emit_progress(progress, ProjectCloneProgressEvent::plain(ProjectCloneProgressPhase::adjusting,
                                                                 "Adjusting cloned application ports")));
    const auto adjusted =
        TRY(adjust_application_ports(clone_number, report.port_adjustments, *allocator, lock, cancel_file, target, ownership));
    if (*adjusted == StageOutcome::cancelled) return cancelled;
  }
  if (is_clone_cancel_requested(cancel_file)) return cancelled;
  TRY(check_ownership_and_root(ownership, target));
  // Hands the proof to the rebinding code, so the check can also run in the middle of that step
  // and not only around it.
  const confined_fs::ReplaceHook hook = [&]() -> Status { return check_ownership_and_root(ownership, target); };
  (void)TRY(build_accelerator::rebind_copied_build_accelerator_provenance_with_hook(target_project_path, hook));
  TRY(check_ownership_and_root(ownership, target));
  TRY(emit_progress(progress,
                    ProjectCloneProgressEvent::plain(ProjectCloneProgressPhase::finalizing, "Finalizing clone report")));
  return Out(StageOutcome::completed);
}

// Makes an error fit for a one-line report: hides both project paths, joins runs of white space
// into single spaces and cuts long texts.
std::string bounded_redacted_clone_error(const VelmoraError& error, const ProjectClonePlan& plan) {
  // The target first: it extends the source's text, which would otherwise leave its suffix shown.
  const std::vector<std::string> hidden{paths::display(plan.target_project_root),
                                        paths::display(plan.source_project_root)};
  const std::string redacted = messaging::redact_sensitive_text(error.text(), hidden);
  std::string joined;
  for (const auto word : text::split_white_space(redacted)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::size_t characters = 0;
  std::size_t i = 0;
  // Counts characters, not bytes, so a cut never splits a multi-byte character; a byte that does
  // not decode counts as one. A text of 300 characters keeps 255 and gains "...", while one of
  // exactly 255 stays whole.
  while (i < joined.size() && characters < 255) {
    char32_t c = 0;
    const std::size_t length = text::decode_one(std::string_view(joined).substr(i), &c);
    i += length == 0 ? 1 : length;
    ++characters;
  }
  if (i < joined.size()) return joined.substr(0, i) + "...";
  return joined;
}

// Runs the commit as one attempt. Any outcome but completed first reverts the directory modes and
// then undoes the database copy, if there is one.
Staged<StageOutcome> commit_reserved_clone_target_after_database(
    const ProjectClonePlan& plan, const CloneTargetOwnership& ownership, const SecureCloneRoot& source,
    const SecureCloneRoot& target, const CloneDirectoryModePlan& modes, const std::optional<fs::path>& cancel_file,
    const std::function<Status()>* rollback) {
  using Out = std::optional<StageOutcome>;
  // Declared outside the attempt so that the modes can be reverted after it has returned early.
  AppliedCloneDirectoryModes applied;
  const auto attempt = [&]() -> Staged<StageOutcome> {
    // The last look at the cancel file; from here on the commit either finishes or fails.
    if (is_clone_cancel_requested(cancel_file)) return Out(StageOutcome::cancelled);
    TRY(verify_clone_target_ownership(plan, ownership));
    TRY(modes.revalidate_source(source));
    TRY(target.verify_path_identity());
    applied = TRY(modes.apply_to_target(target));
    // Checked a second time because the source may have changed while the modes were being applied
    // to the target.
    TRY(modes.revalidate_source(source));
    // A clone that reports done must survive a power cut: everything it wrote reaches the disk
    // in one flush of the target's file system before the marker goes, and the marker's removal
    // before the report. Cut before that, the marker stays and the next clone removes the folder.
    if (::syncfs(ownership.target_directory.get()) != 0) return VelmoraError::io_last();
    if (::unlinkat(ownership.target_directory.get(), ownership.marker_name.c_str(), 0) != 0) {
      return VelmoraError::io_last();
    }
    // Removing a file changes its directory, so the directory is what has to be flushed for the
    // removal to last.
    if (::fsync(ownership.target_directory.get()) != 0) return VelmoraError::io_last();
    applied.commit();
    return Out(StageOutcome::completed);
  };
  auto outcome = attempt();
  if (outcome && *outcome && **outcome == StageOutcome::completed) return outcome;
  applied.revert();
  // The pointer may be null and the function behind it empty; both mean there is no database copy
  // to undo.
  if (rollback == nullptr || !*rollback) return outcome;
  const Status rolled_back = (*rollback)();
  // A successful rollback does not turn into success: the caller still gets the original cancel or
  // error.
  if (rolled_back) return outcome;
  // A cancel carries no error text, so it gets a fixed phrase to combine with the rollback's
  // error.
  const std::string first = outcome ? std::string("project clone was cancelled")
                                    : bounded_redacted_clone_error(outcome.error(), plan);
  return VelmoraError::message(fmt::format("{}; local database rollback also failed: {}", first,
                                           bounded_redacted_clone_error(rolled_back.error(), plan)));
}

// Expects a fresh reservation and a report whose disk-space preflight is filled in. It does not
// remove the target itself on a cancel or an error.
Staged<StageOutcome> copy_and_rewrite_project(const ProjectClonePlan& plan, const CloneTargetOwnership& ownership,
                                              ProjectCloneReport& report, bool progress,
                                              const std::optional<fs::path>& cancel_file,
                                              const LocalDatabaseDuplicator& duplicate_database) {
  using Out = std::optional<StageOutcome>;
  const auto cancelled = Out(StageOutcome::cancelled);
  if (is_clone_cancel_requested(cancel_file)) return cancelled;
  TRY(verify_clone_target_ownership(plan, ownership));
  const SecureCloneRoot source = TRY(SecureCloneRoot::open(plan.source_project_root));
  TRY(verify_clone_target_ownership(plan, ownership));
  // SecureCloneRoot takes over the descriptor it is given, so it gets a duplicate and the
  // ownership record keeps its own for later proofs.
  const int duplicate = ::fcntl(ownership.target_directory.get(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return VelmoraError::io_last();
  const SecureCloneRoot target = TRY(SecureCloneRoot::adopt(plan.target_project_root, UniqueFd(duplicate)));
  const auto entries = TRY(source.entries(cancel_file));
  if (!entries) return cancelled;
  // Captured before copying starts, so the commit can compare the source with this state and apply
  // its modes to the target.
  const auto modes = TRY(CloneDirectoryModePlan::capture(source, *entries, cancel_file));
  if (!modes) return cancelled;
  // Looks for the project's marker file once more through the opened root, since the earlier
  // validation worked by path.
  if (!source.open_regular_file("modules/configuration/product.properties")) {
    return VelmoraError::message("project clone source marker changed before descriptor-relative copy");
  }
  std::uint64_t total_files = 0;
  // Counting costs an extra walk through the source and serves only the progress display;
  // otherwise the total stays 0.
  if (progress) {
    const auto counted = TRY(count_regular_source_files(source, cancel_file));
    if (!counted) return cancelled;
    total_files = *counted;
  }
  const std::uint64_t total_bytes = report.disk_space_preflight.source_project_size_bytes;
  TRY(emit_progress(progress, ProjectCloneProgressEvent::copy(total_bytes, total_files)));
  ProjectCloneCopyProgress copy_progress{total_bytes, total_files, 0, 0, true, 0, progress};
  const auto copied = TRY(copy_project_tree(plan.target_project_root, source, target, plan, ownership, report,
                                            copy_progress, cancel_file));
  if (*copied == StageOutcome::cancelled) return cancelled;
  if (is_clone_cancel_requested(cancel_file)) return cancelled;
  // Kept apart from the main report until the database step is over, so a cancel or an error
  // before then adds none of these entries to it.
  ProjectCloneFinalizationReport finalization;
  const auto finalized = TRY(finalize_cloned_project(paths::display(plan.source_project_root), plan.target_project_root,
                                                     plan.clone_number, finalization, progress, cancel_file, target,
                                                     CloneOwnershipContext{&plan, &ownership}));
  if (*finalized == StageOutcome::cancelled) return cancelled;
  TRY(verify_clone_target_ownership(plan, ownership));
  TRY(emit_progress(progress,
                    ProjectCloneProgressEvent::plain(ProjectCloneProgressPhase::adjusting, "Duplicating local database")));
  std::function<Status()> rollback;
  auto duplicated = duplicate_database(plan.source_project_root, plan.target_project_root, cancel_file);
  if (!duplicated) {
    // Cancellation arrives here as an error with this exact text, so the comparison must stay in
    // step with the duplicator's wording.
    const auto* message = duplicated.error().as<VelmoraError::Message>();
    if (message != nullptr && message->text == "account clone cancelled") return cancelled;
    return duplicated.error();
  }
  // A database that cannot be copied does not stop the clone; it becomes a warning and rollback
  // stays empty.
  if (const auto* unavailable = std::get_if<local_database_clone::Unavailable>(&*duplicated)) {
    finalization.warnings.push_back("Database copy skipped: " + unavailable->message);
  } else if (const auto* sql_server = std::get_if<local_database_clone::SqlServer>(&*duplicated)) {
    record_database_endpoint_rewrite(finalization.port_adjustments, finalization.database_adjustments,
                                     sql_server->rewrite);
    rollback = sql_server->rollback;
  }
  // Adds at the end, so entries already in the report, such as warnings from the copy, are kept
  // and come first.
  const auto append = [](auto& to, auto& from) { to.insert(to.end(), from.begin(), from.end()); };
  append(report.path_replacements, finalization.path_replacements);
  append(report.port_adjustments, finalization.port_adjustments);
  append(report.database_adjustments, finalization.database_adjustments);
  append(report.warnings, finalization.warnings);
  return commit_reserved_clone_target_after_database(plan, ownership, source, target, *modes, cancel_file,
                                                     rollback ? &rollback : nullptr);
}

}  // namespace velmora::project_clone
