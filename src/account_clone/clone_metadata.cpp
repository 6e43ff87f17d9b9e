/*
 * Turns clone metadata into JSON and back, finds it inside a decrypted archive, and derives
 * directory names for the target. Both archive readers end in read_from_zip, which locates the
 * entry, reads it under a size limit, parses it and validates it before returning.
 * resolve_clone_archive_metadata then validates again and picks the project name and database
 * artifact from the metadata or from the manifest, depending on their versions. The naming helpers
 * are tied to validation: a version 2 project name must already be in the form
 * sanitize_directory_name produces.
 */
#include "account_clone/clone_metadata.hpp"

#include <sys/stat.h>

#include "account_clone/archive_budget.hpp"
#include "account_clone/clone_binding.hpp"
#include "account_clone/database_artifact.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "text/text.hpp"
#include "transfer/primitives.hpp"
#include "transfer/records_fields.hpp"

namespace velmora::transfer {

using platform::UniqueFd;

namespace {

// Counted in bytes and applied to both schema versions.
constexpr std::size_t kSourceRootLimit = 16'384;

inline constexpr auto kCloneArchiveMetadata = json::strict(json::record<CloneArchiveMetadata>(
    "struct CloneArchiveMetadata", json::required("schema_version", &CloneArchiveMetadata::schema_version),
    json::required("source_project_root", &CloneArchiveMetadata::source_project_root),
    json::optional("project_name", &CloneArchiveMetadata::project_name),
    json::optional("archive_name", &CloneArchiveMetadata::archive_name),
    json::optional("source_ide_instance_id", &CloneArchiveMetadata::source_ide_instance_id),
    json::optional("database_artifact", &CloneArchiveMetadata::database_artifact, fields::kDatabaseArtifactManifest)));

VelmoraError invalid() { return VelmoraError::message("encrypted clone metadata is invalid"); }

bool bounded(std::string_view text, std::size_t max) { return is_bounded_clone_text(text, max); }

Result<CloneArchiveMetadata> read_from_zip(int fd, std::uint64_t size) {
  const project_import::ZipReader reader = TRY(open_clone_zip(fd, size));
  std::optional<std::size_t> found;
  for (std::size_t index = 0; index < reader.size(); ++index) {
    // Entries that cannot be read are passed over during the search, and the first one with the
    // exact name wins.
    auto entry = reader.entry(index);
    if (entry && entry->name == kCloneMetadataEntry) {
      found = index;
      break;
    }
  }
  if (!found) return VelmoraError::message("encrypted clone metadata is missing");
  auto entry = open_clone_zip_entry(reader, *found);
  if (!entry) return VelmoraError::message("encrypted clone metadata is missing");
  // The declared size is checked before it is used to reserve memory, so a huge claim costs
  // nothing.
  if (entry->uncompressed_size == 0 || entry->uncompressed_size > kCloneMetadataLimit) return invalid();
  auto stream = reader.stream(*found);
  if (!stream) return VelmoraError::message("encrypted clone metadata is missing");
  std::string bytes;
  bytes.reserve(entry->uncompressed_size);
  char block[4'096];
  for (;;) {
    const std::size_t got = TRY(stream->read(block, sizeof block));
    if (got == 0) break;
    bytes.append(block, got);
    // The limit is applied again to the bytes that really arrive, since the declared size is only
    // a claim by the archive. The buffer can pass the limit by at most one 4,096-byte block before
    // this stops it.
    if (bytes.size() > kCloneMetadataLimit) return invalid();
  }
  const CloneArchiveMetadata metadata = TRY(parse_clone_archive_metadata(bytes));
  TRY(validate_clone_archive_metadata(metadata));
  return metadata;
}

}  // namespace

Result<std::string> to_json(const CloneArchiveMetadata& metadata) {
  return json::dump_exact(kCloneArchiveMetadata.write(metadata), false);
}

Result<CloneArchiveMetadata> parse_clone_archive_metadata(std::string_view json) {
  auto parsed = kCloneArchiveMetadata.read_document(json);
  if (!parsed) return invalid();
  return std::move(*parsed);
}

Result<CloneArchiveMetadata> read_clone_archive_metadata(std::string_view archive) {
  const UniqueFd file = TRY(memory_file(archive));
  return read_from_zip(file.get(), archive.size());
}

Result<CloneArchiveMetadata> read_clone_archive_metadata_from_file(const SecureCloneArchiveFile& archive) {
  // The archive is verified before and after the read, and the reader's descriptor is closed
  // before the second check. If that check fails, the metadata already parsed is discarded.
  TRY(archive.verify_unchanged());
  CloneArchiveMetadata metadata;
  {
    const UniqueFd reader = TRY(archive.reader());
    metadata = TRY(read_from_zip(reader.get(), archive.size()));
  }
  TRY(archive.verify_unchanged());
  return metadata;
}

Status validate_clone_archive_metadata(const CloneArchiveMetadata& metadata) {
  if (metadata.source_project_root.empty() || metadata.source_project_root.size() > kSourceRootLimit) return invalid();
  // Version 1 knows only the source root. Any version 2 field beside it is refused, not ignored,
  // so a mislabelled record cannot pass.
  if (metadata.schema_version == kCloneMetadataV1) {
    if (metadata.project_name || metadata.archive_name || metadata.source_ide_instance_id || metadata.database_artifact) {
      return invalid();
    }
    return ok();
  }
  if (metadata.schema_version != kCloneMetadataV2) {
    return VelmoraError::message("encrypted clone metadata version is unsupported");
  }
  // Absent fields become empty text, which bounded refuses, so all three are in effect required.
  // The name must survive sanitizing unchanged and the archive name must follow from it: "my-app"
  // needs "my-app.zip", while "my app" is refused because it would become "my-app".
  const std::string project_name = metadata.project_name.value_or("");
  if (!bounded(project_name, kCloneProjectNameLimit) || sanitize_directory_name(project_name) != project_name ||
      metadata.archive_name.value_or("") != project_name + ".zip" ||
      !bounded(metadata.source_ide_instance_id.value_or(""), 512)) {
    return invalid();
  }
  if (metadata.database_artifact) TRY(validate_database_artifact_manifest(*metadata.database_artifact));
  return ok();
}

// The result holds views and a pointer into payload and metadata, so both arguments must outlive
// it.
Result<ResolvedCloneArchiveMetadata> resolve_clone_archive_metadata(const TransferSignedPayload& payload,
                                                                    const CloneArchiveMetadata& metadata) {
  TRY(validate_clone_archive_metadata(metadata));
  const bool v2 = metadata.schema_version == kCloneMetadataV2;
  // Only two pairings are accepted: a version 2 manifest with version 2 metadata, and an
  // unversioned manifest with version 1 metadata. An absent version compares unequal to 2, so
  // mixed pairs fall through to the mismatch error.
  if (payload.private_metadata_version == 2u && v2) {
    if (!metadata.project_name) return invalid();
    return ResolvedCloneArchiveMetadata{metadata.source_project_root, *metadata.project_name,
                                        metadata.database_artifact ? &*metadata.database_artifact : nullptr};
  }
  if (!payload.private_metadata_version && !v2) {
    if (!payload.project_name) return VelmoraError::message("legacy clone manifest metadata is invalid");
    return ResolvedCloneArchiveMetadata{metadata.source_project_root, *payload.project_name,
                                        payload.database_artifact ? &*payload.database_artifact : nullptr};
  }
  return VelmoraError::message("clone manifest and encrypted metadata versions do not match");
}

// "Mein Büro!" first maps to "Mein-B-ro-" and then loses the outer dash, giving "Mein-B-ro".
// Sanitizing a result again leaves it unchanged, which validate_clone_archive_metadata depends on.
std::string sanitize_directory_name(std::string_view name) {
  std::string mapped;
  mapped.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    mapped += kept ? static_cast<char>(c) : '-';
    // A multi-byte character counts once; a stray byte is one character of its own.
    std::size_t length = 1;
    if (c >= 0xC0) {
      length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      for (std::size_t k = 1; k < length; ++k) {
        // A sequence cut short ends at the first byte that is not a continuation byte, so that
        // byte is handled as its own character. E2 82 followed by "a" gives "-a" and does not
        // swallow the "a".
        if (i + k >= name.size() || (static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80) {
          length = k;
          break;
        }
      }
    }
    i += length;
  }
  const std::size_t first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return std::string(kFallbackProjectName);
  const std::size_t last = mapped.find_last_not_of('-');
  return mapped.substr(first, last - first + 1);
}

std::string clone_project_name(const std::filesystem::path& source_root, const std::optional<std::string>& requested) {
  std::string name;
  if (requested) {
    name = sanitize_directory_name(*requested);
  } else {
    // A trailing slash leaves an empty last component, so it is stripped first: "/work/app/"
    // yields "app". The root directory has no name to offer and ends in the fallback, as do "."
    // and "..".
    std::filesystem::path trimmed = source_root;
    while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
    std::string last = trimmed.has_relative_path() ? trimmed.filename().string() : std::string();
    if (last == "." || last == "..") last.clear();
    name = !last.empty() && text::is_valid_utf8(last) ? sanitize_directory_name(last)
                                                       : std::string(kFallbackProjectName);
  }
  // Sanitized names are plain ASCII, so cutting at a byte count cannot split a character.
  if (name.size() > kCloneProjectNameLimit) name.resize(kCloneProjectNameLimit);
  return name;
}

std::filesystem::path unique_target_path(const std::filesystem::path& parent, std::string project_name,
                                         std::string_view discriminator) {
  // Any stat failure counts as free. Because stat follows links, a dangling symlink does too.
  const auto free = [](const std::filesystem::path& candidate) {
    struct stat status {};
    return ::stat(candidate.c_str(), &status) != 0;
  };
  std::filesystem::path candidate = parent / project_name;
  if (free(candidate)) return candidate;
  // Advances by whole decoded characters, so the cut never falls inside a multi-byte one; a
  // shorter discriminator is used in full. With "app" and "0123456789" the second candidate is
  // "app-01234567".
  std::size_t short_end = 0;
  for (int count = 0; count < 8 && short_end < discriminator.size(); ++count) {
    char32_t c = 0;
    short_end += text::decode_one(discriminator.substr(short_end), &c);
  }
  const std::string stem = project_name + "-" + std::string(discriminator.substr(0, short_end));
  candidate = parent / stem;
  if (free(candidate)) return candidate;
  // Numbering starts at 2 because the stem without a number counts as the first. At most 1,000
  // names are probed: the plain one, the stem and 998 numbered ones.
  for (int n = 2; n <= 999; ++n) {
    candidate = parent / (stem + "-" + std::to_string(n));
    if (free(candidate)) return candidate;
  }
  // If no random token can be had, a fixed suffix is used, so the function still returns a path
  // instead of an error.
  auto token = random_token(6);
  return parent / (stem + "-" + (token ? *token : std::string("000000")));
}

}  // namespace velmora::transfer
