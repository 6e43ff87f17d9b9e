#pragma once
// The RAvuz build receipt: .idea/settings/system/velmora/ravuz-build-authority.json, a private
// compact JSON record of the last successful Build's identity and producer, written and read
// through descriptors opened without following links. Removed before every Build, written after a
// successful one; a RAvuz run accepts the compiled outputs only for exactly its own identity.
// Every failure reads "RAvuz Build authority is unavailable: {}; run Velmora Build again".

#include <filesystem>
#include <string>

#include "error/result.hpp"
#include "ravuz_build_authority/identity.hpp"

namespace velmora::ravuz_build_authority {

enum class BuildProducer : std::uint8_t { Jps, Gradle };

// "jps" or "gradle".
std::string_view producer_name(BuildProducer producer) noexcept;

struct BuildAuthorityReceipt {
  BuildAuthorityIdentity identity;
  std::string bytes;
  BuildProducer producer = BuildProducer::Gradle;

  // The receipt on disk is still byte for byte this one.
  Status revalidate() const;
};

Status record(const BuildAuthorityIdentity& identity, BuildProducer producer);
Result<BuildAuthorityReceipt> read(const BuildAuthorityIdentity& identity);
Status invalidate(const std::filesystem::path& project_root);

}  // namespace velmora::ravuz_build_authority
