/*
 * Brings idea-gclasses into line with gclasses by opening the directories once, keeping their
 * descriptors, and checking repeatedly that the names still lead to them. BoundTrees holds those
 * descriptors for a whole call. When the digests differ or there is no target, sync reserves a
 * staging directory beside the target, and copy_and_publish fills it, compares digests, renames it
 * into place and verifies the result. A failed verification goes through rollback_publication, and
 * sync then removes the staging directory if its name still leads to it. The order matters:
 * nothing is renamed before the copy is proved, and the old tree is deleted last.
 */
#include "idea_gclasses_sync/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "idea_gclasses_sync/tree_operations.hpp"
#include "paths/display.hpp"
#include "platform/fs.hpp"
#include "text/hex.hpp"

namespace velmora::idea_gclasses_sync {

using platform::UniqueFd;
using namespace unix;
namespace fs = std::filesystem;

namespace {

// Path order matters: entry i is opened inside BoundTrees::chain[i] and its descriptor is stored
// at chain[i + 1], because the project root takes slot 0.
constexpr std::array<const char*, 4> kChain = {"modules", "configuration", "plugins", "Gosu"};
constexpr const char* kSource = "gclasses";
constexpr const char* kTarget = "idea-gclasses";
// Staging directories are created in Gosu itself, next to the target, so publishing is a rename
// within one directory.
constexpr std::string_view kStagingPrefix = ".idea-gclasses.velmora-sync";

VelmoraError with_os(std::string_view message, int error_number) {
  return VelmoraError::message(fmt::format("{}: {}", message, IoError::from_errno(error_number).text()));
}

// The descriptors stay open for the whole call, so work goes on in the directories that were first
// opened even if a path is renamed meanwhile; revalidate tells whether the names still lead to
// them.
struct BoundTrees {
  fs::path project_root;
  std::vector<UniqueFd> chain;  // root, modules, configuration, plugins, Gosu
  UniqueFd source;
  // Empty when idea-gclasses did not exist at opening. This decides between exclusive and exchange
  // renames, and whether an old tree has to be removed.
  std::optional<UniqueFd> target;

  int gosu() const { return chain.back().get(); }

  // Takes a fresh stat of each name and of its held descriptor and compares the pair, so a change
  // that shows on both sides, such as Gosu's link count growing with a staging directory, does not
  // count as a swap.
  Status revalidate() const {
    struct stat named {};
    if (::lstat(project_root.c_str(), &named) != 0) {
      return with_os("idea-gclasses project root changed before alignment", errno);
    }
    struct stat opened {};
    if (::fstat(chain.front().get(), &opened) != 0) return IoError::last();
    if (!S_ISDIR(named.st_mode) || !same_identity(named, opened)) {
      return VelmoraError::message("idea-gclasses project root changed before alignment");
    }
    // Each component is looked up in its parent's descriptor. For i = 1, `configuration` is looked
    // up in chain[1] (modules) and must match chain[2].
    for (std::size_t i = 0; i < kChain.size(); ++i) {
      struct stat component {};
      if (::fstatat(chain[i].get(), kChain[i], &component, AT_SYMLINK_NOFOLLOW) != 0) {
        return with_os(fmt::format("idea-gclasses path component `{}` changed before alignment", kChain[i]), errno);
      }
      struct stat held {};
      if (::fstat(chain[i + 1].get(), &held) != 0) {
        return with_os(fmt::format("could not recheck opened idea-gclasses path component `{}`", kChain[i]), errno);
      }
      if (!S_ISDIR(component.st_mode) || !same_identity(component, held)) {
        return VelmoraError::message(
            fmt::format("idea-gclasses path component `{}` changed before alignment", kChain[i]));
      }
    }
    TRY(verify_named_directory(gosu(), kSource, source.get(), "gclasses source changed before alignment"));
    if (target) {
      TRY(verify_named_directory(gosu(), kTarget, target->get(), "idea-gclasses target changed before alignment"));
    } else {
      TRY(require_name_absent(gosu(), kTarget, "idea-gclasses target appeared before alignment"));
    }
    return ok();
  }

  static Result<BoundTrees> open(const fs::path& project_root) {
    BoundTrees bound;
    bound.project_root = project_root;
    const std::string shown = paths::display(project_root);
    struct stat named {};
    if (::lstat(project_root.c_str(), &named) != 0) {
      return with_os(fmt::format("could not inspect idea-gclasses project root `{}`", shown), errno);
    }
    if (!S_ISDIR(named.st_mode)) {
      return VelmoraError::message(
          fmt::format("idea-gclasses project root `{}` must be a non-symlink directory", shown));
    }
    UniqueFd root(::open(project_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) {
      return with_os(fmt::format("could not open idea-gclasses project root `{}` without following links", shown),
                     errno);
    }
    struct stat opened {};
    if (::fstat(root.get(), &opened) != 0) return IoError::last();
    // The lstat and the open are two separate lookups of the path; comparing their results shows a
    // directory swapped in between.
    if (!same_identity(named, opened)) {
      return VelmoraError::message("idea-gclasses project root changed while it was opened");
    }
    bound.chain.push_back(std::move(root));
    for (const char* component : kChain) {
      UniqueFd next(open_directory_at(bound.chain.back().get(), component));
      if (!next) {
        return with_os(
            fmt::format("idea-gclasses path component `{}` is missing, unsafe, or not a directory", component), errno);
      }
      struct stat listed {};
      if (::fstatat(bound.chain.back().get(), component, &listed, AT_SYMLINK_NOFOLLOW) != 0) {
        return with_os(fmt::format("could not inspect idea-gclasses path component `{}`", component), errno);
      }
      struct stat held {};
      if (::fstat(next.get(), &held) != 0) {
        return with_os(fmt::format("could not inspect opened idea-gclasses path component `{}`", component), errno);
      }
      if (!S_ISDIR(listed.st_mode) || !same_identity(listed, held)) {
        return VelmoraError::message(
            fmt::format("idea-gclasses path component `{}` changed while it was opened", component));
      }
      bound.chain.push_back(std::move(next));
    }
    auto source = TRY(open_named_directory(bound.gosu(), kSource, "source gclasses"));
    if (!source) {
      return VelmoraError::message(fmt::format("idea-gclasses alignment source `{}` does not exist", kSource));
    }
    bound.source = std::move(*source);
    bound.target = TRY(open_named_directory(bound.gosu(), kTarget, "target idea-gclasses"));
    if (bound.target && TRY(same_file_identity(bound.source.get(), bound.target->get()))) {
      return VelmoraError::message("gclasses and idea-gclasses unexpectedly identify the same directory");
    }
    // The pieces were checked at different moments; this goes over the whole set once more now
    // that all of it is open.
    TRY(bound.revalidate());
    return bound;
  }
};

IdeaGclassesSyncReport report_of(const TreeDigest& tree, bool replaced_existing, bool already_aligned) {
  return IdeaGclassesSyncReport{
      text::to_lower_hex(std::string_view(reinterpret_cast<const char*>(tree.digest.data()), tree.digest.size())),
      tree.files,
      tree.directories,
      tree.bytes,
      replaced_existing,
      already_aligned};
}

// With no old target the staging directory takes the free name. With one, the two names are
// exchanged, so the old tree ends up under staging_name, where rollback and cleanup look for it.
Status publish_staging(const BoundTrees& bound, const std::string& staging_name) {
  if (!bound.target) {
    TRY(require_name_absent(bound.gosu(), kTarget, "idea-gclasses target appeared immediately before publication"));
    if (auto renamed =
            platform::rename_in_directory(bound.gosu(), staging_name, kTarget, platform::RenameMode::exclusive);
        !renamed) {
      return VelmoraError::message("could not atomically publish idea-gclasses: " + renamed.error().text());
    }
    return ok();
  }
  TRY(verify_named_directory(bound.gosu(), kTarget, bound.target->get(),
                             "idea-gclasses target changed immediately before publication"));
  if (auto swapped = platform::rename_in_directory(bound.gosu(), staging_name, kTarget, platform::RenameMode::exchange);
      !swapped) {
    return VelmoraError::message("could not atomically exchange idea-gclasses: " + swapped.error().text());
  }
  return ok();
}

// BoundTrees::revalidate cannot serve after publication, because it expects the old target, or
// none, under the target name. Here that name must lead to `published`, the staging descriptor,
// which still refers to the same directory after its rename.
Status verify_fixed_chain_and_published_target(const BoundTrees& bound, int published) {
  struct stat named {};
  if (::lstat(bound.project_root.c_str(), &named) != 0) return IoError::last();
  struct stat opened {};
  if (::fstat(bound.chain.front().get(), &opened) != 0) return IoError::last();
  if (!S_ISDIR(named.st_mode) || !same_identity(named, opened)) {
    return VelmoraError::message("idea-gclasses project root changed after publication");
  }
  for (std::size_t i = 0; i < kChain.size(); ++i) {
    TRY(verify_named_directory(bound.chain[i].get(), kChain[i], bound.chain[i + 1].get(),
                               "idea-gclasses fixed path changed after publication"));
  }
  TRY(verify_named_directory(bound.gosu(), kSource, bound.source.get(), "gclasses source changed after publication"));
  TRY(verify_named_directory(bound.gosu(), kTarget, published, "published idea-gclasses changed after publication"));
  return ok();
}

// Undoes publish_staging with the matching rename. The names involved are checked first, and a
// mismatch stops the rollback before it moves anything. On success the new tree is back under
// staging_name, where sync can find and remove it.
Status rollback_publication(const BoundTrees& bound, const std::string& staging_name, int staging) {
  TRY(verify_named_directory(bound.gosu(), kTarget, staging, "published idea-gclasses changed before rollback"));
  if (!bound.target) {
    TRY(require_name_absent(bound.gosu(), staging_name, "idea-gclasses staging name was occupied before rollback"));
    if (auto renamed =
            platform::rename_in_directory(bound.gosu(), kTarget, staging_name, platform::RenameMode::exclusive);
        !renamed) {
      return VelmoraError::message("could not roll back new idea-gclasses: " + renamed.error().text());
    }
    TRY(require_name_absent(bound.gosu(), kTarget, "new idea-gclasses remained published after rollback"));
  } else {
    TRY(verify_named_directory(bound.gosu(), staging_name, bound.target->get(),
                               "previous idea-gclasses changed before rollback"));
    if (auto swapped =
            platform::rename_in_directory(bound.gosu(), kTarget, staging_name, platform::RenameMode::exchange);
        !swapped) {
      return VelmoraError::message("could not atomically roll back idea-gclasses: " + swapped.error().text());
    }
    TRY(verify_named_directory(bound.gosu(), kTarget, bound.target->get(),
                               "previous idea-gclasses was not restored by rollback"));
  }
  return platform::flush_to_storage(bound.gosu());
}

// Steps 6 to 15 of a synchronisation with a reserved staging directory.
Result<IdeaGclassesSyncReport> copy_and_publish(const BoundTrees& bound, const std::string& staging_name, int staging,
                                                mode_t source_mode) {
  const TreeDigest copied = TRY(copy_tree(bound.source.get(), staging));
  // The root's mode bits are part of the digest, so they must be set before the staging tree is
  // hashed below.
  if (::fchmod(staging, source_mode & 07777) != 0) return with_os("could not set staging directory mode", errno);
  TRY(platform::flush_to_storage(staging));
  if (copied.files == 0) return VelmoraError::message("refusing to publish an empty gclasses source tree");
  // Reads the staging tree back from the file system; the digest in `copied` was computed from the
  // bytes read from the source, not from what was written.
  if (TRY(digest_tree(staging)) != copied) {
    return VelmoraError::message("staged idea-gclasses tree does not match the gclasses source");
  }
  TRY(bound.revalidate());
  // A second digest of the source catches edits made to files that the copy had already passed.
  if (TRY(digest_tree(bound.source.get())) != copied) {
    return VelmoraError::message("gclasses changed while idea-gclasses alignment was being prepared");
  }
  TRY(verify_named_directory(bound.gosu(), staging_name, staging,
                             "idea-gclasses staging directory changed before publication"));
  TRY(publish_staging(bound, staging_name));
  // Everything here runs after the rename, and any failure leads to the rollback below. The
  // staging descriptor now refers to the directory under the target name, so hashing it reads the
  // published tree.
  const auto verify = [&]() -> Status {
    TRY(platform::flush_to_storage(bound.gosu()));
    TRY(verify_named_directory(bound.gosu(), kTarget, staging,
                               "published idea-gclasses directory changed during verification"));
    if (TRY(digest_tree(staging)) != copied) {
      return VelmoraError::message("published idea-gclasses tree failed post-commit verification");
    }
    return verify_fixed_chain_and_published_target(bound, staging);
  };
  if (auto verified = verify(); !verified) {
    return combine_error(std::move(verified).error(), rollback_publication(bound, staging_name, staging),
                         "idea-gclasses rollback also failed");
  }
  // Only a verified publication gets here. There is no rollback from this point: if removing the
  // old tree fails, the error is returned while the new tree stays published.
  if (bound.target) {
    TRY(verify_named_directory(bound.gosu(), staging_name, bound.target->get(),
                               "retained previous idea-gclasses directory changed before cleanup"));
    TRY(remove_directory_entry(bound.gosu(), staging_name, bound.target->get(), 0,
                               "could not remove retained previous idea-gclasses directory"));
    TRY(platform::flush_to_storage(bound.gosu()));
  }
  return report_of(copied, bound.target.has_value(), false);
}

}  // namespace

// Accepts a missing target but not a missing source. The trees are not walked, so an empty source
// or a link inside a tree is found only by sync.
Status validate_plan(const fs::path& project_root) {
  const BoundTrees bound = TRY(BoundTrees::open(project_root));
  return bound.revalidate();
}

Result<IdeaGclassesSyncReport> sync(const fs::path& project_root) {
  const BoundTrees bound = TRY(BoundTrees::open(project_root));
  if (bound.target) {
    const TreeDigest source = TRY(digest_tree(bound.source.get()));
    if (source.files == 0) return VelmoraError::message("refusing to publish an empty gclasses source tree");
    const TreeDigest target = TRY(digest_tree(bound.target->get()));
    // The two digests were taken at different moments, so both trees are hashed once more between
    // two revalidations before the call reports them as aligned without writing.
    if (source == target) {
      TRY(bound.revalidate());
      const TreeDigest source_again = TRY(digest_tree(bound.source.get()));
      const TreeDigest target_again = TRY(digest_tree(bound.target->get()));
      TRY(bound.revalidate());
      if (source_again != source) {
        return VelmoraError::message("gclasses changed while existing idea-gclasses alignment was being verified");
      }
      if (target_again != target) {
        return VelmoraError::message("idea-gclasses changed while existing alignment was being verified");
      }
      if (source_again.digest != target_again.digest) {
        return VelmoraError::message("gclasses and idea-gclasses diverged while existing alignment was being verified");
      }
      return report_of(source_again, false, true);
    }
  }
  struct stat source_status {};
  // The mode read here is given to the staging root after the copy; the walk sets modes only below
  // the root.
  if (::fstat(bound.source.get(), &source_status) != 0) return IoError::last();

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count, which would wrap to a huge number when
  // made unsigned.
  const std::uint64_t stamp = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  std::string staging_name;
  // mkdirat tests and reserves the name in one step. With pid 4242, stamp 5 and attempt 0 the name
  // is `.idea-gclasses.velmora-sync-4242-5-0`; if it exists, the next one ends in `-1`. After 64
  // taken names the call gives up, and an error other than EEXIST stops it at once.
  for (int attempt = 0; attempt < 64 && staging_name.empty(); ++attempt) {
    const std::string candidate = fmt::format("{}-{}-{}-{}", kStagingPrefix, ::getpid(), stamp, attempt);
    if (::mkdirat(bound.gosu(), candidate.c_str(), 0700) == 0) {
      staging_name = candidate;
    } else if (errno != EEXIST) {
      return with_os("could not reserve sibling idea-gclasses staging directory", errno);
    }
  }
  if (staging_name.empty()) {
    return VelmoraError::message("could not reserve a unique sibling idea-gclasses staging directory");
  }
  UniqueFd staging(open_directory_at(bound.gosu(), staging_name.c_str()));
  if (!staging) return with_os("could not open reserved idea-gclasses staging directory", errno);
  TRY(verify_named_directory(bound.gosu(), staging_name, staging.get(),
                             "reserved idea-gclasses staging directory changed"));

  auto published = copy_and_publish(bound, staging_name, staging.get(), source_status.st_mode);
  if (published) return published;
  VelmoraError failure = std::move(published).error();
  // By now staging_name may name the old tree, or nothing, after a failed rollback or a failed
  // removal of the old tree. Only a match with the staging descriptor allows the deletion below,
  // so the old tree is not deleted by mistake.
  const auto matches = named_directory_matches(bound.gosu(), staging_name, staging.get());
  if (!matches) return std::move(matches).error();
  if (!*matches) return failure;
  Status cleanup = remove_directory_entry(bound.gosu(), staging_name, staging.get(), 0,
                                          "could not clean failed idea-gclasses staging directory");
  if (cleanup) cleanup = platform::flush_to_storage(bound.gosu());
  return combine_error(std::move(failure), cleanup, "idea-gclasses staging cleanup also failed");
}

}  // namespace velmora::idea_gclasses_sync
