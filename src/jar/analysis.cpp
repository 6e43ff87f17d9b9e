#include "jar/analysis.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>

#include "jar/helper.hpp"
#include "jar/instrumentation.hpp"
#include "jar/invocations.hpp"
#include "jar/jar_entries.hpp"
#include "jar/jar_lock.hpp"
#include "jar/productmodel_gate.hpp"
#include "jar/rewrite.hpp"
#include "jar/runtime_jar_location.hpp"
#include "jar/zip_archive.hpp"

namespace velmora::jar {

namespace {

constexpr std::string_view kApi = "com/zedorizid/pc/api/productmodel/";
constexpr std::string_view kLoader = "com/zedorizid/pc/api/productmodel/ProductModelLoader";
constexpr std::string_view kIndexMap = "com/zedorizid/pc/api/productmodel/ProductModelIndexMap";
constexpr std::string_view kIndexMapType = "Lcom/zedorizid/pc/api/productmodel/ProductModelIndexMap;";
constexpr std::string_view kObjectBase = "com/zedorizid/pc/api/productmodel/ProductModelObjectBase";
constexpr std::string_view kNodeLoader = "com/zedorizid/pc/domain/productmodel/ProductModelNodeLoader";
constexpr std::string_view kNodeLoaderType = "Lcom/zedorizid/pc/domain/productmodel/ProductModelNodeLoader;";
constexpr std::string_view kNodeLoaderCtor = "(Lcom/zedorizid/pc/domain/productmodel/ProductModelNodeLoader;)V";
constexpr std::string_view kProcessNode =
    "(Lcom/zedorizid/pc/domain/productmodel/type/skeleton/ProductModelNode;)Lcom/zedorizid/pc/api/productmodel/"
    "ProductModelObjectBase;";
constexpr std::string_view kInitDescriptor = "()Lcom/zedorizid/pc/api/productmodel/ProductModelLoader;";
constexpr std::string_view kHelperLoadDescriptor = "(Lcom/zedorizid/pc/api/productmodel/ProductModelLoader;)V";
constexpr std::string_view kHelperGateDescriptor = "(Ljava/lang/Object;)Z";
constexpr std::array<std::string_view, 5> kInternalClasses = {
    "AuditSchedulePatternInternal", "CovTermPatternInternal", "OfferingSelectionInternal",
    "CovTermSelectionInternal", "ScheduledItemPropertyPatternInternal"};
constexpr std::uint16_t kPublic = 0x0001;
constexpr std::uint16_t kPrivate = 0x0002;
constexpr std::uint16_t kStatic = 0x0008;
constexpr std::uint16_t kInterface = 0x0200;
constexpr std::uint16_t kAbstract = 0x0400;

std::uint8_t op(std::string_view code, std::uint64_t at) { return static_cast<std::uint8_t>(code[at]); }

bool call_is(const ParsedClass& parsed, std::string_view code, std::uint64_t at, std::uint8_t opcode,
             std::string_view owner, std::string_view name, std::string_view descriptor) {
  if (op(code, at) != opcode) return false;
  const auto index = instruction_constant_pool_index(code, at);
  if (!index) return false;
  const auto ref = parsed.member_ref(*index);
  return ref && ref->owner == owner && ref->name == name && ref->descriptor == descriptor;
}

std::size_t count_of(const ParsedClass& parsed, const ParsedMethod& method, std::string_view bytes,
                     std::uint8_t opcode, std::string_view owner, std::string_view name, std::string_view descriptor) {
  return method_member_offsets(parsed, method, bytes, opcode, owner, name, descriptor).size();
}

// ldc of the String constant `text` (a one-byte pool index) at `at`.
bool loads_string(const ParsedClass& parsed, std::string_view code, std::uint64_t at, std::string_view text) {
  if (op(code, at) != 18 || at + 1 >= code.size()) return false;
  const std::uint16_t index = op(code, at + 1);
  if (index >= parsed.constant_pool.size()) return false;
  const auto* string = std::get_if<CpString>(&parsed.constant_pool[index]);
  return string && parsed.text_at(string->string_index) == text;
}

// The customer loader's bulk load: it installs a fresh entity map on the loader by reflection and
// hands every top-level node's objects to the loader in one call.
bool customer_loader_bulk_load_is_supported(std::string_view bytes) {
  const auto parsed = ParsedClass::parse(bytes);
  if (!parsed) return false;
  const ParsedMethod* load = find_parsed_method(*parsed, "loadProductModelSkeletonFromFiles", kHelperLoadDescriptor);
  const ParsedMethod* process = find_parsed_method(*parsed, "processNodes", "()V");
  if (!load || !process) return false;
  const std::array<std::string_view, 8> load_texts = {
      "processNodes", "_entities", "getDeclaredField", "setAccessible", "java/lang/reflect/Field", "set", "", ""};
  const std::array<std::string_view, 8> process_texts = {"getTopLevelNodes", "createAndInitializePattern",
                                                         "getAllObjects",    "addAll",
                                                         "addProductModelElements", "", "", ""};
  return method_references_all(*parsed, *load, load_texts, 6) &&
         method_references_all(*parsed, *process, process_texts, 5) &&
         method_invocation_count_with_opcode(*parsed, *process, bytes, kCustomerProductModelLoaderClass,
                                             "addProductModelElements", "(Ljava/util/Collection;)V",
                                             std::nullopt) == 1;
}

bool has_opcode(std::string_view code, const std::vector<std::uint64_t>& offsets, std::uint8_t opcode) {
  for (const auto at : offsets) {
    if (op(code, at) == opcode) return true;
  }
  return false;
}


}  // namespace

bool native_skip_property_gate_is_supported(const ParsedClass& parsed, const ParsedMethod& gate,
                                            std::string_view class_bytes) {
  if (!gate.code) return false;
  const std::string_view code = method_code(gate, class_bytes);
  const auto offsets = decode_instruction_offsets(code);
  if (!offsets || offsets->size() < 4) return false;
  for (std::size_t i = 0; i + 3 < offsets->size(); ++i) {
    if (!loads_string(parsed, code, (*offsets)[i], "gw.pm.skipvalidation")) continue;
    if (!call_is(parsed, code, (*offsets)[i + 1], kInvokeStatic, "java/lang/System", "getProperty",
                 "(Ljava/lang/String;)Ljava/lang/String;") ||
        !call_is(parsed, code, (*offsets)[i + 2], kInvokeStatic, "java/lang/Boolean", "parseBoolean",
                 "(Ljava/lang/String;)Z")) {
      continue;
    }
    const auto branch = (*offsets)[i + 3];
    if (op(code, branch) != 154) continue;
    const auto target = short_branch_target(code, branch);
    if (!target || std::find(offsets->begin(), offsets->end(), *target) == offsets->end()) continue;
    if (*target + 1 < code.size() && op(code, *target) == 3 && op(code, *target + 1) == 172) return true;
  }
  return false;
}

bool native_boost_chain_is_supported(std::string_view factory_bytes, std::string_view customer_loader_bytes) {
  const auto factory = ParsedClass::parse(factory_bytes);
  if (!factory) return false;
  const ParsedMethod* init = find_parsed_method(*factory, "init", kInitDescriptor);
  if (!init || !init->code) return false;
  const std::array<std::string_view, 8> texts = {"gw.pm.boost",     "java/lang/System", "getProperty",
                                                 "java/lang/Boolean", "parseBoolean",   kLoader,
                                                 kCustomerProductModelLoaderClass, "loadProductModelSkeletonFromFiles"};
  if (!method_references_all(*factory, *init, texts, 8)) return false;
  const std::string_view code = method_code(*init, factory_bytes);
  const auto offsets = decode_instruction_offsets(code);
  if (!offsets || offsets->size() < 4) return false;
  const auto index_of = [&](std::uint64_t at) -> std::optional<std::size_t> {
    const auto found = std::find(offsets->begin(), offsets->end(), at);
    if (found == offsets->end()) return std::nullopt;
    return static_cast<std::size_t>(found - offsets->begin());
  };
  for (std::size_t i = 0; i + 3 < offsets->size(); ++i) {
    if (!loads_string(*factory, code, (*offsets)[i], "gw.pm.boost") ||
        !call_is(*factory, code, (*offsets)[i + 1], kInvokeStatic, "java/lang/System", "getProperty",
                 "(Ljava/lang/String;)Ljava/lang/String;") ||
        !call_is(*factory, code, (*offsets)[i + 2], kInvokeStatic, "java/lang/Boolean", "parseBoolean",
                 "(Ljava/lang/String;)Z")) {
      continue;
    }
    const auto branch = (*offsets)[i + 3];
    if (op(code, branch) != 153) continue;
    const auto target = short_branch_target(code, branch);
    const auto target_index = target ? index_of(*target) : std::nullopt;
    // The product's own skeleton load stands at the branch target: aload_1, then its call.
    if (!target_index || *target_index + 1 >= offsets->size() || op(code, *target) != 43 ||
        !call_is(*factory, code, (*offsets)[*target_index + 1], kInvokeVirtual, kLoader,
                 "loadProductModelSkeletonFromFiles", "()V")) {
      continue;
    }
    const auto original_call = (*offsets)[*target_index + 1];
    std::size_t bulk_calls = 0;
    bool jumps_over_original = false;
    for (std::size_t j = i + 4; j < *target_index; ++j) {
      const auto at = (*offsets)[j];
      if (call_is(*factory, code, at, kInvokeVirtual, kCustomerProductModelLoaderClass,
                  "loadProductModelSkeletonFromFiles", kHelperLoadDescriptor)) {
        ++bulk_calls;
      }
      if (op(code, at) == 167) {
        const auto jump = short_branch_target(code, at);
        jumps_over_original = jumps_over_original || (jump && *jump > original_call);
      }
    }
    if (bulk_calls != 1 || !jumps_over_original) continue;
    // The first run that has the chain's shape decides.
    return customer_loader_bulk_load_is_supported(customer_loader_bytes);
  }
  return false;
}

bool managed_skip_recipe_is_supported(const ParsedClass& impl) {
  return impl.method_with_flags("shouldVerifyProductModel", "()Z", kPrivate, kStatic) &&
         impl.method_with_flags("verifyProductModelIfNeeded", "()V", kPrivate, kStatic) &&
         impl.method_with_flags("verifyAndUpdateLockedEntitiesIfNeeded",
                                "(ZLcom/zedorizid/pl/system/bundle/EntityBundleImpl;)V", kPrivate, kStatic);
}

bool load_product_model_recipe_is_supported(const ParsedClass& loader, const ParsedMethod& method,
                                            std::string_view bytes) {
  std::array<std::string, 5> names;
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::string(kApi) + std::string(kInternalClasses[i]);
  const std::array<std::string_view, 8> texts = {names[0], names[1], names[2], names[3], names[4], "", "", ""};
  if (!method_references_all(loader, method, texts, 5)) return false;
  if (count_of(loader, method, bytes, kInvokeVirtual, "java/lang/Class", "getFields", "()[Ljava/lang/reflect/Field;") !=
          5 ||
      count_of(loader, method, bytes, kInvokeInterface, "java/util/Collection", "iterator", "()Ljava/util/Iterator;") !=
          1 ||
      count_of(loader, method, bytes, kInvokeInterface, "java/util/Iterator", "hasNext", "()Z") != 1 ||
      count_of(loader, method, bytes, kInvokeInterface, "java/util/Iterator", "next", "()Ljava/lang/Object;") != 1 ||
      count_of(loader, method, bytes, 187, kIndexMap, "", "") != 1) {
    return false;
  }
  const std::array<ExpectedReference, 6> order = {
      ExpectedReference{187, kIndexMap, "", ""},
      {kInvokeSpecial, kIndexMap, "<init>", "()V"},
      {181, kLoader, "_entities", kIndexMapType},
      {kInvokeInterface, kNodeLoader, "getTopLevelNodes", "()Ljava/util/Collection;"},
      {kInvokeVirtual, kLoader, "processNode", kProcessNode},
      {kInvokeVirtual, kIndexMap, "lock", "()V"}};
  return ordered_member_references(loader, method, bytes, order, 6);
}

bool add_product_model_elements_recipe_is_supported(const ParsedClass& loader, const ParsedMethod& method,
                                                    std::string_view bytes) {
  if (!method.code || method.code->exception_table_length != 0) return false;
  const std::string_view code = method_code(method, bytes);
  const auto offsets = decode_instruction_offsets(code);
  if (!offsets || method_total_invocation_count(method, bytes) != 6) return false;
  if (!has_opcode(code, *offsets, 153) || !has_opcode(code, *offsets, 167)) return false;
  const std::array<ExpectedReference, 6> order = {ExpectedReference{kInvokeVirtual, kIndexMap, "unlock", "()V"},
                                                  {kInvokeVirtual, kIndexMap, "put", "(Lgw/api/productmodel/ProductModelClass;)V"},
                                                  {kInvokeVirtual, kIndexMap, "lock", "()V"},
                                                  {0, "", "", ""},
                                                  {0, "", "", ""},
                                                  {0, "", "", ""}};
  return ordered_member_references(loader, method, bytes, order, 3) &&
         count_of(loader, method, bytes, kInvokeInterface, "java/util/Collection", "iterator",
                  "()Ljava/util/Iterator;") == 1 &&
         count_of(loader, method, bytes, kInvokeInterface, "java/util/Iterator", "hasNext", "()Z") == 1 &&
         count_of(loader, method, bytes, kInvokeInterface, "java/util/Iterator", "next", "()Ljava/lang/Object;") == 1;
}

bool fast_server_mode_helper_api_is_supported(const ParsedClass& factory, std::string_view factory_bytes,
                                              const ParsedClass& loader, std::string_view loader_bytes,
                                              const ParsedClass& object_base, const std::set<std::string>& entries,
                                              bool companion) {
  if (!companion) return false;
  const ParsedMethod* init = find_parsed_method(factory, "init", kInitDescriptor);
  if (!init || !init->code) return false;
  const std::string_view code = method_code(*init, factory_bytes);
  const auto offsets = decode_instruction_offsets(code);
  if (!offsets) return false;
  std::optional<std::size_t> call;
  for (std::size_t i = 0; i < offsets->size(); ++i) {
    const auto at = (*offsets)[i];
    if (call_is(factory, code, at, kInvokeVirtual, kLoader, "loadProductModelSkeletonFromFiles", "()V") ||
        call_is(factory, code, at, kInvokeStatic, kVelmoraHelperClass, "loadProductModel", kHelperLoadDescriptor)) {
      if (call) return false;
      call = i;
    }
  }
  if (!call || *call < 5) return false;
  const auto before = [&](std::size_t back) { return (*offsets)[*call - back]; };
  const auto new_at = before(5);
  const auto new_index = instruction_constant_pool_index(code, new_at);
  if (op(code, new_at) != 187 || !new_index || factory.class_name(*new_index) != kLoader ||
      op(code, before(4)) != 89 || !call_is(factory, code, before(3), kInvokeSpecial, kLoader, "<init>", "()V") ||
      op(code, before(2)) != 76 || op(code, before(1)) != 43) {
    return false;
  }
  const ParsedMethod* no_arg = find_parsed_method(loader, "<init>", "()V");
  const ParsedMethod* with_nodes = find_parsed_method(loader, "<init>", kNodeLoaderCtor);
  const ParsedMethod* load = find_parsed_method(loader, "loadProductModelSkeletonFromFiles", "()V");
  const ParsedMethod* process = find_parsed_method(loader, "processNode", kProcessNode);
  const ParsedMethod* add = find_parsed_method(loader, "addProductModelElements", "(Ljava/util/Collection;)V");
  if (!no_arg || !with_nodes || !load || !process || !add) return false;
  if (count_of(loader, *no_arg, loader_bytes, kInvokeSpecial, kLoader, "<init>", kNodeLoaderCtor) != 1) return false;
  if (count_of(loader, *with_nodes, loader_bytes, 187, kIndexMap, "", "") != 1) return false;
  const std::array<ExpectedReference, 6> ctor_order = {ExpectedReference{187, kIndexMap, "", ""},
                                                       {kInvokeSpecial, kIndexMap, "<init>", "()V"},
                                                       {181, kLoader, "_entities", kIndexMapType},
                                                       {181, kLoader, "_nodeLoader", kNodeLoaderType},
                                                       {0, "", "", ""},
                                                       {0, "", "", ""}};
  if (!ordered_member_references(loader, *with_nodes, loader_bytes, ctor_order, 4)) return false;
  if (method_total_invocation_count(*load, loader_bytes) != 12 ||
      !load_product_model_recipe_is_supported(loader, *load, loader_bytes)) {
    return false;
  }
  const std::array<ExpectedReference, 6> process_order = {
      ExpectedReference{kInvokeStatic, kLoader, "createAndInitializePattern", kProcessNode},
      {kInvokeVirtual, kObjectBase, "getAllObjects", "()Ljava/util/List;"},
      {kInvokeVirtual, kLoader, "addProductModelElements", "(Ljava/util/Collection;)V"},
      {0, "", "", ""},
      {0, "", "", ""},
      {0, "", "", ""}};
  if (!ordered_member_references(loader, *process, loader_bytes, process_order, 3) ||
      method_total_invocation_count(*process, loader_bytes) != 3) {
    return false;
  }
  if (!add_product_model_elements_recipe_is_supported(loader, *add, loader_bytes)) return false;
  bool node_loader_field = false;
  for (const auto& field : loader.fields) {
    if (loader.text_at(field.name_index) == "_nodeLoader" && loader.text_at(field.descriptor_index) == kNodeLoaderType &&
        (field.access_flags & kStatic) == 0) {
      node_loader_field = true;
    }
  }
  if (!node_loader_field) return false;
  if (!loader.method_with_flags("<init>", "()V", kPublic, kStatic) ||
      !loader.method_with_flags("<init>", kNodeLoaderCtor, kPublic, kStatic) ||
      !loader.method_with_flags("loadProductModelSkeletonFromFiles", "()V", kPublic, kStatic) ||
      !loader.method_with_flags("addProductModelElements", "(Ljava/util/Collection;)V", kPublic, kStatic) ||
      !loader.method_with_flags("createAndInitializePattern", kProcessNode, kPublic | kStatic, 0) ||
      !object_base.method_with_flags("getAllObjects", "()Ljava/util/List;", kPublic, kStatic)) {
    return false;
  }
  for (const auto name : kInternalClasses) {
    if (!entries.contains(fmt::format("{}{}.class", kApi, name))) return false;
  }
  return true;
}

Result<bool> inspect_fast_server_mode_companion_reader(const std::filesystem::path& companion,
                                                       std::string_view bytes) {
  const ZipArchive archive = TRY(ZipArchive::open(bytes));
  TRY(reject_signed_jar(archive, companion));
  std::map<std::string, std::size_t> counts;
  for (std::uint64_t i = 0; i < archive.size(); ++i) {
    const std::string name = TRY(archive.name(i));
    if (name.starts_with("META-INF/versions/")) {
      return VelmoraError::message(fmt::format("Fast Server Mode companion `{}` is multi-release because `{}` is present",
                                               companion.string(), name));
    }
    ++counts[name];
  }
  for (const auto& [name, count] : counts) {
    if (count > 1) {
      return VelmoraError::message(
          fmt::format("Fast Server Mode companion `{}` contains {} `{}` entries", companion.string(), count, name));
    }
  }
  const std::string node_loader_bytes =
      TRY(read_required_jar_entry(archive, companion, "com/zedorizid/pc/domain/productmodel/ProductModelNodeLoader.class"));
  const std::string node_bytes = TRY(read_required_jar_entry(
      archive, companion, "com/zedorizid/pc/domain/productmodel/type/skeleton/ProductModelNode.class"));
  const ParsedClass node_loader = TRY(ParsedClass::parse(node_loader_bytes));
  const ParsedClass node = TRY(ParsedClass::parse(node_bytes));
  return (node_loader.access_flags & kInterface) != 0 &&
         node_loader.method_with_flags("getTopLevelNodes", "()Ljava/util/Collection;", kPublic | kAbstract, kStatic) &&
         (node.access_flags & kInterface) == 0;
}

Result<bool> inspect_fast_server_mode_companion_api(const std::filesystem::path& jar) {
  const auto version = policycenter_runtime_jar_version(jar);
  if (!version) {
    return VelmoraError::message(
        fmt::format("cannot derive the PolicyCenter runtime version from `{}`", jar.string()));
  }
  const auto version_dir = jar.parent_path();
  if (version_dir.empty() || version_dir == jar) {
    return VelmoraError::message(fmt::format("PolicyCenter runtime jar `{}` has no version directory", jar.string()));
  }
  const auto artifact_dir = version_dir.parent_path();
  if (artifact_dir.empty() || artifact_dir == version_dir) {
    return VelmoraError::message(fmt::format("PolicyCenter runtime jar `{}` has no artifact directory", jar.string()));
  }
  const auto family = artifact_dir.parent_path();
  if (family.empty() || family == artifact_dir) {
    return VelmoraError::message(
        fmt::format("PolicyCenter runtime jar `{}` has no coordinate family root", jar.string()));
  }
  if (version_dir.filename() != *version || artifact_dir.filename() != "pc") {
    return VelmoraError::message(
        fmt::format("PolicyCenter runtime jar `{}` is not in the canonical pc/<version> coordinate shape", jar.string()));
  }
  const auto companion = family / "pc-typeloader" / *version / fmt::format("pc-typeloader-{}.jar", *version);
  auto answer = [&]() -> Result<bool> {
    TRY(ensure_plain_file(companion));
    return inspection::with_stable_jar_value<bool>(
        companion, [&](const inspection::StableJarReader& reader, const digest::Sha256Digest&) -> Result<bool> {
          const std::string bytes = TRY(reader.read_all(inspection::kStableJarMaxBytes));
          return inspect_fast_server_mode_companion_reader(companion, bytes);
        });
  }();
  if (!answer) {
    return VelmoraError::message(fmt::format("Fast Server Mode requires canonical companion `{}`: {}",
                                             companion.string(), answer.error().text()));
  }
  return *answer;
}

Result<FastServerModeJarAnalysis> inspect_fast_server_mode_jar_reader(const std::filesystem::path& jar,
                                                                      const inspection::StableJarReader& reader,
                                                                      const digest::Sha256Digest& digest,
                                                                      bool allow_legacy) {
  // Only the central directory and the named classes are read, not the whole JAR.
  const ZipArchive archive = TRY(ZipArchive::open_descriptor(reader.fd(), reader.size()));
  TRY(reject_signed_jar(archive, jar));
  std::map<std::string, std::size_t> counts;
  for (std::uint64_t i = 0; i < archive.size(); ++i) {
    const std::string name = TRY(archive.name(i));
    if (name.starts_with("META-INF/versions/")) {
      return VelmoraError::message(fmt::format(
          "refusing to instrument multi-release Zedorizid jar `{}` because `{}` can override runtime bytecode",
          jar.string(), name));
    }
    ++counts[name];
  }
  std::set<std::string> entries;
  for (const auto& [name, count] : counts) {
    if (count > 1) {
      return VelmoraError::message(fmt::format("refusing to instrument Zedorizid jar `{}` because it contains {} `{}` entries",
                                               jar.string(), count, name));
    }
    entries.insert(name);
  }
  if (entries.contains(std::string(kLegacyHelperEntry))) {
    if (!allow_legacy) {
      return VelmoraError::message(fmt::format(
          "refusing to trust legacy Fast Server Mode backup for `{}` because it contains `{}`", jar.string(),
          kLegacyHelperEntry));
    }
    if (entries.contains(std::string(kFastServerModeHelperEntry))) {
      return VelmoraError::message(fmt::format(
          "refusing to migrate `{}` because both legacy and Velmora Fast Server Mode helpers are present", jar.string()));
    }
    // The earlier release's helper is trusted only by its pinned digest, which this build does
    // not have: no helper matches it, so the migration is refused before anything is read.
    return VelmoraError::message(fmt::format(
        "refusing to migrate `{}` because `{}` is not the exact helper owned by the legacy Pellbrook build",
        jar.string(), kLegacyHelperEntry));
  }
  const std::string impl_bytes = TRY(read_required_jar_entry(archive, jar, kProductModelImplEntry));
  const std::string factory_bytes = TRY(read_required_jar_entry(archive, jar, kProductModelImplLoaderEntry));
  const std::string loader_bytes = TRY(read_required_jar_entry(archive, jar, kProductModelLoaderEntry));
  const std::string base_bytes = TRY(read_required_jar_entry(archive, jar, kProductModelObjectBaseEntry));
  const std::string helper = TRY(fast_server_mode_helper_bytes());
  const bool helper_present = entries.contains(std::string(kFastServerModeHelperEntry));
  if (helper_present && TRY(read_required_jar_entry(archive, jar, kFastServerModeHelperEntry)) != helper) {
    return VelmoraError::message(fmt::format("refusing to use `{}` because `{}` collides with a class not owned by this Velmora build",
                                             jar.string(), kFastServerModeHelperEntry));
  }
  const ProductModelGateInspection gate = TRY(inspect_productmodel_impl_class(impl_bytes));
  const ParsedClass impl = TRY(ParsedClass::parse(impl_bytes));
  const ParsedMethod* gate_method = find_parsed_method(impl, "shouldVerifyProductModel", "()Z");
  const bool native_gate = gate_method && native_skip_property_gate_is_supported(impl, *gate_method, impl_bytes);
  const bool boost_native =
      entries.contains(std::string(kCustomerProductModelLoaderEntry)) &&
      native_boost_chain_is_supported(factory_bytes,
                                      TRY(read_required_jar_entry(archive, jar, kCustomerProductModelLoaderEntry)));
  const ParsedClass factory = TRY(ParsedClass::parse(factory_bytes));
  const ParsedClass loader = TRY(ParsedClass::parse(loader_bytes));
  const ParsedClass base = TRY(ParsedClass::parse(base_bytes));
  const bool skip_native = gate.uses_skip_property && !gate.verification_disabled && native_gate;
  const bool companion = (skip_native && boost_native) ? true : TRY(inspect_fast_server_mode_companion_api(jar));
  const bool api =
      fast_server_mode_helper_api_is_supported(factory, factory_bytes, loader, loader_bytes, base, entries, companion);
  const bool boost_available_shape =
      boost_invocation_shape(factory, factory_bytes, kLoader, "loadProductModelSkeletonFromFiles", "()V",
                             kInvokeVirtual) &&
      class_invocation_count(factory, factory_bytes, kVelmoraHelperClass, "loadProductModel", kHelperLoadDescriptor,
                             true) == 0;
  const bool boost_managed_shape =
      boost_invocation_shape(factory, factory_bytes, kVelmoraHelperClass, "loadProductModel", kHelperLoadDescriptor,
                             kInvokeStatic) &&
      class_invocation_count(factory, factory_bytes, kLoader, "loadProductModelSkeletonFromFiles", "()V", false) == 0;
  const bool skip_available_shape =
      skip_invocation_shape(impl, impl_bytes, kProductModelImplClass, "()Z", kInvokeVirtual) &&
      class_invocation_count(impl, impl_bytes, kVelmoraHelperClass, "shouldVerifyProductModel", kHelperGateDescriptor,
                             true) == 0;
  const bool skip_managed_shape =
      skip_invocation_shape(impl, impl_bytes, kVelmoraHelperClass, kHelperGateDescriptor, kInvokeStatic) &&
      class_invocation_count(impl, impl_bytes, kProductModelImplClass, "shouldVerifyProductModel", "()Z", false) == 0;
  const bool recipe = managed_skip_recipe_is_supported(impl);

  FastServerModeJarAnalysis analysis;
  analysis.source_sha256 = digest;
  analysis.boost_native = boost_native;
  analysis.skip_native = skip_native;
  analysis.legacy_skip_patch = gate.verification_disabled;
  analysis.helper_present = helper_present;
  analysis.boost_installed = boost_managed_shape && api && helper_present;
  analysis.skip_installed = skip_managed_shape && api && helper_present && recipe;
  analysis.boost_available = !boost_native && !helper_present && api && factory.constant_pool_count < 65530 &&
                             boost_available_shape;
  analysis.skip_available = !helper_present && api && recipe && !gate.verification_disabled && !skip_native &&
                            skip_available_shape && impl.constant_pool_count < 65530;
  return analysis;
}

Result<FastServerModeJarAnalysis> analyse_fast_server_mode_jar(const std::filesystem::path& jar) {
  return inspection::with_stable_jar_value<FastServerModeJarAnalysis>(
      jar, [&](const inspection::StableJarReader& reader, const digest::Sha256Digest& digest) {
        return inspect_fast_server_mode_jar_reader(jar, reader, digest, true);
      });
}

FastServerModeCapabilityReport fast_server_mode_capability_report(const std::filesystem::path& jar,
                                                                  const FastServerModeJarAnalysis& analysis,
                                                                  bool dry_run,
                                                                  std::vector<std::string> changed_entries) {
  FastServerModeCapabilityReport report;
  report.dry_run = dry_run;
  report.boost_status = analysis.boost_native      ? "native"
                        : analysis.boost_installed ? "managed"
                        : analysis.boost_available ? "managed_available"
                                                   : "unsupported";
  report.skip_validation_status = analysis.skip_native         ? "native"
                                  : analysis.skip_installed    ? "managed"
                                  : analysis.legacy_skip_patch ? "legacy_disabled"
                                  : analysis.skip_available    ? "managed_available"
                                                               : "unsupported";
  if (report.boost_status == "unsupported" || report.skip_validation_status == "unsupported" ||
      report.skip_validation_status == "legacy_disabled") {
    report.capability_status = "unsupported";
  } else if (report.boost_status == "native" && report.skip_validation_status == "native") {
    report.capability_status = "native";
  } else if (report.boost_status == "managed_available" || report.skip_validation_status == "managed_available") {
    report.capability_status = "managed_available";
  } else {
    report.capability_status = "managed";
  }
  report.supported = report.capability_status != "unsupported";
  report.jar_path = jar.string();
  if (const auto backup = fast_server_mode_sibling_path(jar, "original")) {
    struct stat st{};
    if (::stat(backup->c_str(), &st) == 0 || report.capability_status == "managed_available") {
      report.backup_path = backup->string();
    }
  }
  report.changed_entries = std::move(changed_entries);
  if (report.capability_status == "native") {
    report.message =
        "The PolicyCenter runtime natively supports verification skip and Product Model bulk loading; no jar mutation "
        "is required.";
  } else if (report.capability_status == "managed") {
    report.message = "Velmora managed Fast Server Mode capability is installed and both property-gated paths are verified.";
  } else if (report.capability_status == "managed_available") {
    report.message = analysis.legacy_migration
                         ? "The exact legacy Pellbrook Fast Server Mode post-image and its trusted original backup were "
                           "verified; they can be atomically migrated to the Velmora managed helper."
                         : "The PolicyCenter bytecode matches the managed Fast Server Mode recipe and can be "
                           "instrumented safely.";
  } else if (analysis.legacy_skip_patch) {
    report.message =
        "A legacy unconditional ProductModel verification patch was detected. Restore its trusted original before "
        "installing property-gated Fast Server Mode.";
  } else {
    report.message =
        "The PolicyCenter bytecode does not match a supported native or managed Fast Server Mode recipe; the jar was "
        "left unchanged.";
  }
  return report;
}

}  // namespace velmora::jar
