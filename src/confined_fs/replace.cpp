/*
 * Carries out a compare-and-replace: it pins the parent, compares the current file with what the
 * caller expects, prepares the new content under a temporary name and hands the change of names to
 * commit_step. The public functions only fill an Update and call run. An update that would change
 * nothing leaves through no_op before a temporary is made. When the caller asks for the identity
 * of the resulting file, it is captured last, while the descriptor of that file is still open.
 */
#include "confined_fs/replace.hpp"

#include <fmt/format.h>

#include "confined_fs/commit.hpp"
#include "confined_fs/entry_read.hpp"
#include "confined_fs/stage_hook.hpp"
#include "confined_fs/target.hpp"
#include "confined_fs/temporary.hpp"

namespace velmora::confined_fs {

namespace {

constexpr std::string_view kChangedBefore = "the target changed before the update; it was preserved";
constexpr std::string_view kNonPrivateIdentity = "a committed private identity was requested for a non-private update";

// The arguments of one call, held by reference and view, so the caller's objects must outlive run.
struct Update {
  const std::filesystem::path& root;
  const std::filesystem::path& path;
  // No value means that the target must not exist. This differs from an empty view, which expects
  // an existing file of zero bytes.
  std::optional<std::string_view> expected;
  std::optional<FileIdentity> expected_identity;
  // No value asks for removal, while an empty view asks for an empty file.
  std::optional<std::string_view> replacement;
  std::uint64_t max_bytes;
  bool is_private;
  std::string_view label;
  const ReplaceHook* hook;
  // Null when no identity is wanted. A request also makes the parent's privacy a condition of the
  // update.
  std::optional<FileIdentity>* committed;
};

// Returns the identity of fd only if it is the file under the target name. The fstat sits between
// two rounds of the same checks, so a change of parent, mode or name during the capture is noticed
// in the second round. The fd must be the file that the name should lead to now: the current file
// for a no-op, the former temporary after a commit.
Result<FileIdentity> capture_committed_private_identity(const Update& u, const ConfinedTarget& target, int fd,
                                                        std::string_view stage) {
  TRY(require_private_parent(target, u.path, u.label));
  TRY(verify_parent_identity(u.root, u.path, target, stage, u.label));
  TRY(ensure_name_identity(target, target.name, fd, true, u.path, u.label, stage));
  const struct stat st = TRY(fstat_fd(fd));
  TRY(validate_file_metadata(st, true, u.path, u.label));
  TRY(verify_parent_identity(u.root, u.path, target, stage, u.label));
  TRY(require_private_parent(target, u.path, u.label));
  TRY(ensure_name_identity(target, target.name, fd, true, u.path, u.label, stage));
  return FileIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<void> no_op(const Update& u, const ConfinedTarget& target, const std::optional<ConfinedEntry>& current) {
  TRY(verify_parent_identity(u.root, u.path, target, "before the no-op update completed", u.label));
  if (u.committed == nullptr) return {};
  if (!u.is_private) return message(u.label, u.path, kNonPrivateIdentity);
  // Reached when the file was expected to be absent and is to stay absent, so there is no file
  // whose identity could be returned.
  if (!current) return message(u.label, u.path, "the no-op private replacement has no committed file identity");
  *u.committed = TRY(capture_committed_private_identity(u, target, current->file.get(),
                                                        "before the no-op private identity was returned"));
  return {};
}

Result<void> run(const Update& u) {
  // Refused before the parent is opened or created. A replacement of exactly max_bytes is
  // accepted.
  if (u.replacement && u.replacement->size() > u.max_bytes) {
    return message(u.label, u.path, "the replacement exceeds its size limit");
  }
  // Misuse of the committed-identity slot is refused on the arguments, before anything changes,
  // so a caller never gets an error for an update that was in fact carried out.
  if (u.committed != nullptr) {
    if (!u.is_private && (u.expected || u.replacement)) return message(u.label, u.path, kNonPrivateIdentity);
    if (u.expected && !u.replacement) {
      return message(u.label, u.path, "the private replacement completed without a retained committed descriptor");
    }
  }

  // Only a creation may make missing directories. For an update or a removal, a missing parent
  // already shows that the expected file is gone.
  const bool create_parents = !u.expected && u.replacement;
  auto pinned = TRY(open_confined_target(u.root, u.path, create_parents, u.is_private, u.label));
  if (!pinned) {
    // Absent was expected and absent is wanted, so a missing parent fulfils the request. A
    // requested identity stays unset in this case.
    if (!u.expected && !u.replacement) return {};
    return message(u.label, u.path, kChangedBefore);
  }
  const ConfinedTarget& target = *pinned;
  if (u.committed != nullptr) TRY(require_private_parent(target, u.path, u.label));

  const auto current = TRY(read_entry(target, target.name, u.max_bytes, u.is_private, u.path, u.label));
  // The content comparison alone would accept another file with the same bytes. This check demands
  // the very file the caller read earlier, and fails for a missing one too.
  if (u.expected_identity) {
    if (!current) return message(u.label, u.path, "the identity-authorized target disappeared before the update");
    const struct stat st = TRY(fstat_fd(current->file.get()));
    if (static_cast<std::int64_t>(st.st_dev) != u.expected_identity->device ||
        static_cast<std::uint64_t>(st.st_ino) != u.expected_identity->inode) {
      return message(u.label, u.path, "the target changed identity before the update; the replacement was preserved");
    }
  }

  constexpr std::string_view initial = "after the initial comparison";
  // Sorts the request by what exists now. With a file holding "a", expecting "a" and replacing it
  // with "b" goes on to the commit, replacing it with "a" is a no-op, and expecting "b" or no file
  // is refused. With no file, only a request that expects none can continue.
  if (!current) {
    if (u.expected) return message(u.label, u.path, kChangedBefore);
    TRY(ensure_name_absent(target, target.name, u.path, u.label, initial));
    if (!u.replacement) return no_op(u, target, current);
  } else {
    if (!u.expected || *u.expected != current->bytes) return message(u.label, u.path, kChangedBefore);
    // Equal bytes are not enough, because the name may have moved to another file since it was
    // opened. Later steps rely on the descriptor and the name meaning the same file.
    TRY(ensure_name_identity(target, target.name, current->file.get(), u.is_private, u.path, u.label, initial));
    if (u.replacement && *u.replacement == *u.expected) return no_op(u, target, current);
  }

  // Stays empty for a removal. It is declared outside the branch because the commit and the later
  // capture need its open descriptor.
  std::optional<PreparedTemporary> temporary;
  if (u.replacement) {
    temporary =
        TRY(prepare_temporary(target, u.path, *u.replacement, current ? &*current : nullptr, u.is_private, u.label));
  }
  // The two pointers select the operation: temporary alone is a creation, both together a
  // replacement, current alone a removal. Neither being set cannot occur here, since that case
  // left through no_op. They point at locals, which therefore have to live until commit_step
  // returns.
  const CommitRequest request{.root = u.root,
                              .path = u.path,
                              .label = u.label,
                              .target = target,
                              .current = current ? &*current : nullptr,
                              .temporary = temporary ? &*temporary : nullptr,
                              .expected = u.expected,
                              .max_bytes = u.max_bytes,
                              .is_private = u.is_private,
                              .hook = u.hook,
                              .check_private_parent = u.committed != nullptr};
  auto committed = commit_step(request);

  if (temporary) {
    // After a commit the temporary name is gone; after a rollback it holds our file again.
    auto cleaned =
        cleanup_owned_name_if_present(target, temporary->name, temporary->file.get(), u.is_private, u.path, u.label);
    // The commit error has to survive the cleanup, so both results are combined instead of
    // returning the cleanup's result alone.
    if (!committed) return combine_rollback_error(std::move(committed).error(), cleaned);
    TRY(std::move(cleaned));
  } else {
    TRY(std::move(committed));
  }
  if (u.committed != nullptr) {
    // A removal with a requested identity was refused above, so a temporary exists here.
    *u.committed = TRY(capture_committed_private_identity(u, target, temporary->file.get(),
                                                          "before the committed private identity was returned"));
  }
  // No-op updates return earlier and do not reach this stage.
  reach_stage(kUpdateCompletedStage, target.name);
  return {};
}

}  // namespace

Result<void> compare_replace(const std::filesystem::path& root, const std::filesystem::path& target,
                             std::optional<std::string_view> expected, std::optional<std::string_view> replacement,
                             std::uint64_t max_bytes, bool is_private, std::string_view label) {
  return run(Update{root, target, expected, std::nullopt, replacement, max_bytes, is_private, label, nullptr, nullptr});
}

Result<void> compare_replace_with_identity_and_cleanup_hook(
    const std::filesystem::path& root, const std::filesystem::path& target, std::optional<std::string_view> expected,
    std::optional<FileIdentity> expected_identity, std::optional<std::string_view> replacement, std::uint64_t max_bytes,
    bool is_private, std::string_view label, const ReplaceHook& hook, std::optional<FileIdentity>* committed_identity) {
  // An empty hook becomes a null pointer, because calling an empty std::function would throw.
  return run(Update{root, target, expected, expected_identity, replacement, max_bytes, is_private, label,
                    hook ? &hook : nullptr, committed_identity});
}

Result<FileIdentity> compare_replace_private_with_identity_hooks(const std::filesystem::path& root,
                                                                 const std::filesystem::path& target,
                                                                 std::optional<ExpectedPrivateFile> expected,
                                                                 std::string_view replacement, std::uint64_t max_bytes,
                                                                 std::string_view label) {
  std::optional<FileIdentity> committed;
  // Bytes and identity are passed together or not at all, so an existing file must match in both,
  // and a missing expectation means creation.
  TRY(run(Update{root, target, expected ? std::optional<std::string_view>(expected->bytes) : std::nullopt,
                 expected ? std::optional<FileIdentity>(expected->identity) : std::nullopt, replacement, max_bytes,
                 true, label, nullptr, &committed}));
  // Always set at this point: a replacement is given, so each successful path through run,
  // including the no-op, has stored an identity.
  return *committed;
}

}  // namespace velmora::confined_fs
