#pragma once
// What a PolicyCenter runtime JAR offers Fast Server Mode, per path (skip: gw.pm.skipvalidation,
// boost: gw.pm.boost): native support, the managed instrumentation installed, the managed
// instrumentation installable, or neither; and the capability report made from that. Reads only.
//
// The native boost chain goes through the customer product-model loader named below: a runtime
// whose loader factory bulk-loads through it when gw.pm.boost is true is native on the boost path.
// The earlier release's helper cannot be proven (its pinned digest is unknown): a JAR that carries
// it is refused.

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "digest/sha256_hasher.hpp"
#include "error/result.hpp"
#include "jar/class_reader.hpp"
#include "jar/fast_server_mode.hpp"
#include "jar/inspection/stable_jar.hpp"

namespace velmora::jar {

struct FastServerModeJarAnalysis {
  bool legacy_migration = false;
  digest::Sha256Digest source_sha256{};
  bool boost_native = false;
  bool skip_native = false;
  bool legacy_skip_patch = false;
  bool boost_installed = false;
  bool skip_installed = false;
  bool helper_present = false;
  bool boost_available = false;
  bool skip_available = false;
};

inline constexpr std::string_view kProductModelImplLoaderEntry =
    "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl$2.class";
inline constexpr std::string_view kProductModelLoaderEntry = "com/zedorizid/pc/api/productmodel/ProductModelLoader.class";
inline constexpr std::string_view kProductModelObjectBaseEntry =
    "com/zedorizid/pc/api/productmodel/ProductModelObjectBase.class";
inline constexpr std::string_view kLegacyHelperEntry = "com/zedorizid/pc/api/productmodel/PellbrookFastServerMode.class";
// The customer-specific product-model loader of the native boost chain.
inline constexpr std::string_view kCustomerProductModelLoaderClass =
    "com/zedorizid/pc/api/productmodel/CustomerProductModelLoader";
inline constexpr std::string_view kCustomerProductModelLoaderEntry =
    "com/zedorizid/pc/api/productmodel/CustomerProductModelLoader.class";

// The inspection over the JAR's bytes (the stable reader's), with the digest they were read with.
Result<FastServerModeJarAnalysis> inspect_fast_server_mode_jar_reader(const std::filesystem::path& jar,
                                                                      const inspection::StableJarReader& reader,
                                                                      const digest::Sha256Digest& digest,
                                                                      bool allow_legacy);
// The same through the stable-JAR wrapper (legacy allowed).
Result<FastServerModeJarAnalysis> analyse_fast_server_mode_jar(const std::filesystem::path& jar);

FastServerModeCapabilityReport fast_server_mode_capability_report(const std::filesystem::path& jar,
                                                                  const FastServerModeJarAnalysis& analysis,
                                                                  bool dry_run,
                                                                  std::vector<std::string> changed_entries);

// The recognisers, each false for any unexpected shape.
bool native_skip_property_gate_is_supported(const ParsedClass& parsed, const ParsedMethod& gate,
                                            std::string_view class_bytes);
// True when the loader factory's init reads gw.pm.boost and, when it is true, bulk-loads through the
// customer loader instead of the product's skeleton load, and the customer loader has the bulk
// load's shape.
bool native_boost_chain_is_supported(std::string_view loader_factory_bytes, std::string_view customer_loader_bytes);
bool managed_skip_recipe_is_supported(const ParsedClass& product_model_impl);
bool load_product_model_recipe_is_supported(const ParsedClass& loader, const ParsedMethod& method,
                                            std::string_view class_bytes);
bool add_product_model_elements_recipe_is_supported(const ParsedClass& loader, const ParsedMethod& method,
                                                    std::string_view class_bytes);
bool fast_server_mode_helper_api_is_supported(const ParsedClass& loader_factory, std::string_view loader_factory_bytes,
                                              const ParsedClass& loader, std::string_view loader_bytes,
                                              const ParsedClass& object_base, const std::set<std::string>& entries,
                                              bool companion);
// The typeloader companion of the same version supplies the node-loader API the bulk path calls.
Result<bool> inspect_fast_server_mode_companion_api(const std::filesystem::path& jar);
Result<bool> inspect_fast_server_mode_companion_reader(const std::filesystem::path& companion,
                                                       std::string_view bytes);

}  // namespace velmora::jar
