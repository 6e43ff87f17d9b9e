#include "jar/analysis.hpp"

#include <gtest/gtest.h>

#include "jar/class_bytes.hpp"
#include "jar/jar_entries.hpp"
#include "jar/jar_fixture.hpp"
#include "jar/zip_archive.hpp"
#include "support/temp_dir.hpp"

namespace velmora::jar {
namespace {

using namespace testing;
using velmora::testing::TempDir;

const std::string kLoaderName = "com/zedorizid/pc/api/productmodel/ProductModelLoader";

struct Parsed {
  std::string bytes;
  ParsedClass parsed;
};
Parsed fixture(int release, const std::string& name) {
  Parsed p{read_fixture_class(release, name), {}};
  p.parsed = ParsedClass::parse(p.bytes).value();
  return p;
}

std::set<std::string> entries_of(const std::filesystem::path& jar) {
  const std::string bytes = velmora::testing::read_file(jar);
  const auto archive = ZipArchive::open(bytes).value();
  const auto names = archive.names().value();
  return {names.begin(), names.end()};
}

TEST(FastServerModeAnalysis, RecognisesTheFixtureRuntimesApi) {
  for (const int release : {8, 17}) {
    const auto factory = fixture(release, "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl$2");
    const auto loader = fixture(release, kLoaderName);
    const auto base = fixture(release, "com/zedorizid/pc/api/productmodel/ProductModelObjectBase");
    const auto entries = entries_of(fixture_jar(release));
    EXPECT_TRUE(fast_server_mode_helper_api_is_supported(factory.parsed, factory.bytes, loader.parsed, loader.bytes,
                                                         base.parsed, entries, true))
        << release;
    EXPECT_FALSE(fast_server_mode_helper_api_is_supported(factory.parsed, factory.bytes, loader.parsed, loader.bytes,
                                                          base.parsed, entries, false));
    auto fewer = entries;
    fewer.erase("com/zedorizid/pc/api/productmodel/CovTermPatternInternal.class");
    EXPECT_FALSE(fast_server_mode_helper_api_is_supported(factory.parsed, factory.bytes, loader.parsed, loader.bytes,
                                                          base.parsed, fewer, true));
    // The loader's own methods pass their recipes; swapping them fails both.
    const auto* load = find_parsed_method(loader.parsed, "loadProductModelSkeletonFromFiles", "()V");
    const auto* add = find_parsed_method(loader.parsed, "addProductModelElements", "(Ljava/util/Collection;)V");
    EXPECT_TRUE(load_product_model_recipe_is_supported(loader.parsed, *load, loader.bytes));
    EXPECT_TRUE(add_product_model_elements_recipe_is_supported(loader.parsed, *add, loader.bytes));
    EXPECT_FALSE(load_product_model_recipe_is_supported(loader.parsed, *add, loader.bytes));
    EXPECT_FALSE(add_product_model_elements_recipe_is_supported(loader.parsed, *load, loader.bytes));
    const auto impl = fixture(release, "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl");
    EXPECT_TRUE(managed_skip_recipe_is_supported(impl.parsed));
    EXPECT_FALSE(native_skip_property_gate_is_supported(
        impl.parsed, *find_parsed_method(impl.parsed, "shouldVerifyProductModel", "()Z"), impl.bytes));
  }
  EXPECT_TRUE(inspect_fast_server_mode_companion_reader(
                  fixture_companion(17), velmora::testing::read_file(fixture_companion(17)))
                  .value());
}

TEST(FastServerModeAnalysis, NativeSkipGateShape) {
  // 1 Code, 2 shouldVerifyProductModel, 3 ()Z, 4 "gw.pm.skipvalidation", 5 String 4, 6..11 the two calls.
  const std::vector<std::string> pool = {
      utf8_entry("Code"),        utf8_entry("shouldVerifyProductModel"), utf8_entry("()Z"),
      utf8_entry("gw.pm.skipvalidation"), one_index_entry(8, 4),          utf8_entry("java/lang/System"),
      one_index_entry(7, 6),     utf8_entry("getProperty"),               utf8_entry("(Ljava/lang/String;)Ljava/lang/String;"),
      two_index_entry(12, 8, 9), two_index_entry(10, 7, 10),              utf8_entry("java/lang/Boolean"),
      one_index_entry(7, 12),    utf8_entry("parseBoolean"),              utf8_entry("(Ljava/lang/String;)Z"),
      two_index_entry(12, 14, 15), two_index_entry(10, 13, 16)};
  // ldc #5; invokestatic #11; invokestatic #17; ifne +5; iconst_1; ireturn; iconst_0; ireturn
  const auto gate = [&](int target_opcode) {
    const std::string code = bytes({18, 5, 184, 0, 11, 184, 0, 17, 154, 0, 5, 4, 0xAC, target_opcode, 0xAC});
    const std::string c = class_file(pool, members({code_method(2, 2, 3, 1, code)}));
    const auto parsed = ParsedClass::parse(c).value();
    return native_skip_property_gate_is_supported(parsed, parsed.methods[0], c);
  };
  EXPECT_TRUE(gate(3));
  EXPECT_FALSE(gate(4));
}

TEST(FastServerModeAnalysis, NativeBoostChainThroughTheCustomerLoader) {
  const std::string factory_name = "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl$2";
  const std::string customer_name = "com/zedorizid/pc/api/productmodel/CustomerProductModelLoader";
  for (const int release : {8, 17}) {
    SCOPED_TRACE(release);
    const auto native_factory = read_native_fixture_class(release, factory_name);
    const auto customer = read_native_fixture_class(release, customer_name);
    EXPECT_TRUE(native_boost_chain_is_supported(native_factory, customer));
    // The product's plain factory, a customer loader without the bulk shape, and no class at all.
    EXPECT_FALSE(native_boost_chain_is_supported(read_fixture_class(release, factory_name), customer));
    EXPECT_FALSE(native_boost_chain_is_supported(native_factory, read_fixture_class(release, kLoaderName)));
    EXPECT_FALSE(native_boost_chain_is_supported(native_factory, "not a class"));
    EXPECT_FALSE(native_boost_chain_is_supported("not a class", customer));
  }

  // Native on both paths: the analysis never looks for the companion, which this runtime lacks.
  const auto analysis = analyse_fast_server_mode_jar(native_fixture_jar(17));
  ASSERT_TRUE(analysis) << analysis.error().text();
  EXPECT_TRUE(analysis->boost_native);
  EXPECT_TRUE(analysis->skip_native);
  EXPECT_FALSE(analysis->boost_available);
  EXPECT_FALSE(analysis->skip_available);
  EXPECT_EQ(fast_server_mode_capability_report(native_fixture_jar(17), *analysis, true, {}).capability_status,
            "native");
  // The ordinary runtime stays managed-available on the boost path.
  const auto ordinary = analyse_fast_server_mode_jar(fixture_jar(17));
  ASSERT_TRUE(ordinary) << ordinary.error().text();
  EXPECT_FALSE(ordinary->boost_native);
  EXPECT_TRUE(ordinary->boost_available);
}

TEST(FastServerModeAnalysis, RefusesDuplicatesForeignHelpersAndMissingCompanions) {
  const TempDir dir;
  const auto copy_runtime = [&](const std::string& name) {
    const auto root = dir / name;
    std::filesystem::create_directories(root);
    std::filesystem::copy(release_dir(17) / "repository", root / "repository", std::filesystem::copy_options::recursive);
    return root / "repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar";
  };
  // A duplicate ProductModelImpl.class, and a helper entry with bytes of another build.
  const auto rebuild = [&](const std::filesystem::path& jar, const std::string& extra_name, const std::string& extra) {
    const std::string bytes = velmora::testing::read_file(jar);
    const auto archive = ZipArchive::open(bytes).value();
    velmora::testing::ZipSpec spec;
    for (std::uint64_t i = 0; i < archive.size(); ++i) {
      spec.entries.push_back(zip_entry(archive.name(i).value(), archive.read(i, 1 << 24).value(), true));
    }
    spec.entries.push_back(zip_entry(extra_name, extra, true));
    velmora::testing::write_file(jar, velmora::testing::build_zip(spec));
  };
  const auto duplicate = copy_runtime("duplicate");
  rebuild(duplicate, "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl.class", "again");
  EXPECT_EQ(analyse_fast_server_mode_jar(duplicate).error().text(),
            "refusing to instrument Zedorizid jar `" + duplicate.string() +
                "` because it contains 2 `com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl.class` entries");
  const auto foreign = copy_runtime("foreign");
  rebuild(foreign, "com/zedorizid/pc/api/productmodel/VelmoraFastServerMode.class", "not ours");
  EXPECT_EQ(analyse_fast_server_mode_jar(foreign).error().text(),
            "refusing to use `" + foreign.string() +
                "` because `com/zedorizid/pc/api/productmodel/VelmoraFastServerMode.class` collides with a class not "
                "owned by this Velmora build");
  const auto legacy = copy_runtime("legacy");
  rebuild(legacy, "com/zedorizid/pc/api/productmodel/PellbrookFastServerMode.class", "earlier release");
  EXPECT_EQ(analyse_fast_server_mode_jar(legacy).error().text(),
            "refusing to migrate `" + legacy.string() +
                "` because `com/zedorizid/pc/api/productmodel/PellbrookFastServerMode.class` is not the exact helper "
                "owned by the legacy Pellbrook build");
  const auto lonely = copy_runtime("lonely");
  std::filesystem::remove_all(dir / "lonely/repository/com/zedorizid/pc/pc-typeloader");
  const auto missing = analyse_fast_server_mode_jar(lonely);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with(
      "Fast Server Mode requires canonical companion `" +
      (dir / "lonely/repository/com/zedorizid/pc/pc-typeloader/10.2.3/pc-typeloader-10.2.3.jar").string() + "`: "))
      << missing.error().text();
}

TEST(FastServerModeAnalysis, CapabilityReportStatuses) {
  const auto report = [](auto set) {
    FastServerModeJarAnalysis analysis;
    set(analysis);
    return fast_server_mode_capability_report("/absent/pc-1.0.jar", analysis, true, {});
  };
  const auto native_managed = report([](auto& a) { a.boost_native = true, a.skip_installed = true; });
  EXPECT_EQ(native_managed.capability_status, "managed");
  EXPECT_TRUE(native_managed.supported);
  EXPECT_EQ(native_managed.backup_path, std::nullopt);
  const auto available = report([](auto& a) { a.boost_available = true, a.skip_native = true; });
  EXPECT_EQ(available.capability_status, "managed_available");
  EXPECT_EQ(available.backup_path, "/absent/pc-1.0.jar.velmora-fast-server-mode.original");
  const auto legacy = report([](auto& a) { a.boost_available = true, a.legacy_skip_patch = true; });
  EXPECT_EQ(legacy.capability_status, "unsupported");
  EXPECT_EQ(legacy.skip_validation_status, "legacy_disabled");
  EXPECT_EQ(legacy.message,
            "A legacy unconditional ProductModel verification patch was detected. Restore its trusted original before "
            "installing property-gated Fast Server Mode.");
  const auto native = report([](auto& a) { a.boost_native = true, a.skip_native = true; });
  EXPECT_EQ(native.capability_status, "native");
}

}  // namespace
}  // namespace velmora::jar
