#include "jar/instrumentation.hpp"

#include <gtest/gtest.h>

#include "digest/sha256.hpp"
#include "jar/class_reader.hpp"
#include "jar/crafted_callers.hpp"
#include "jar/helper.hpp"
#include "jar/invocations.hpp"
#include "jar/jar_fixture.hpp"
#include "jar/rewrite.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::jar {
namespace {

using namespace testing;

const std::string kImplName(kProductModelImplClass);
const std::string kLoaderFactoryName(kProductModelImplLoaderClass);

TEST(FastStartInstrumentation, SkipRewriteIsDeterministicAndOwnerDiffersOnlyInThePool) {
  const std::string original = read_fixture_class(17, kImplName);
  const auto first = instrument_fast_server_mode_skip_class_for_owner(original, kVelmoraHelperClass);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, instrument_fast_server_mode_skip_class_for_owner(original, kVelmoraHelperClass).value());
  const auto legacy = instrument_fast_server_mode_skip_class_for_owner(original, kPellbrookHelperClass).value();
  const auto end = ParsedClass::parse(original)->constant_pool_end;
  const std::size_t tail = original.size() - end;
  EXPECT_EQ(first->substr(0, end), legacy.substr(0, end));
  EXPECT_EQ(first->substr(first->size() - tail), legacy.substr(legacy.size() - tail));
  EXPECT_EQ(legacy.size() - first->size(), 2u);  // "Pellbrook" against "Velmora"

  // Every method keeps its length; only the two callers changed, three bytes each.
  const auto before = ParsedClass::parse(original).value();
  const auto after = ParsedClass::parse(*first).value();
  std::size_t changed_methods = 0;
  for (std::size_t i = 0; i < before.methods.size(); ++i) {
    const auto a = method_code(before.methods[i], original);
    const auto b = method_code(after.methods[i], *first);
    ASSERT_EQ(a.size(), b.size());
    std::size_t differing = 0;
    for (std::size_t k = 0; k < a.size(); ++k) differing += a[k] != b[k];
    if (differing) ++changed_methods;
    EXPECT_LE(differing, 3u);
  }
  EXPECT_EQ(changed_methods, 2u);

  // A second run finds the calls gone and never stacks a rewrite.
  EXPECT_EQ(instrument_fast_server_mode_skip_class_for_owner(*first, kVelmoraHelperClass).error().text(),
            "ProductModel verification callers changed before managed instrumentation");
}

TEST(FastStartInstrumentation, RefusesShapesItDoesNotKnow) {
  EXPECT_EQ(instrument_fast_server_mode_skip_class_for_owner(crafted_skip_class(true), kVelmoraHelperClass)
                .error()
                .text(),
            "ProductModel verification callers changed before managed instrumentation");
  EXPECT_TRUE(instrument_fast_server_mode_skip_class_for_owner(crafted_skip_class(false), kVelmoraHelperClass));
  // javac 8 calls the private gate through invokespecial: not the managed shape.
  EXPECT_EQ(instrument_fast_server_mode_skip_class_for_owner(read_fixture_class(8, kImplName), kVelmoraHelperClass)
                .error()
                .text(),
            "ProductModel verification callers changed before managed instrumentation");
  EXPECT_EQ(instrument_fast_server_mode_boost_class_for_owner(read_fixture_class(17, kImplName), kVelmoraHelperClass)
                .error()
                .text(),
            "ProductModel loader init method changed before managed boost instrumentation");
  EXPECT_EQ(instrument_fast_server_mode_skip_class_for_owner("junk", kVelmoraHelperClass).error().text(),
            "target ProductModel class is not a JVM class file");
}

TEST(FastStartInstrumentation, BoostRewriteOnBothReleases) {
  for (const int release : {8, 17}) {
    const std::string original = read_fixture_class(release, kLoaderFactoryName);
    const auto rewritten = instrument_fast_server_mode_boost_class_for_owner(original, kVelmoraHelperClass);
    ASSERT_TRUE(rewritten) << release << ": " << rewritten.error().text();
    const auto parsed = ParsedClass::parse(*rewritten).value();
    EXPECT_TRUE(boost_invocation_shape(parsed, *rewritten, kVelmoraHelperClass, "loadProductModel",
                                       "(Lcom/zedorizid/pc/api/productmodel/ProductModelLoader;)V", kInvokeStatic));
  }
}

TEST(ManagedCodeDelta, RefusesAnyOtherChange) {
  const std::string original = crafted_skip_class(false);
  const std::string managed = instrument_fast_server_mode_skip_class_for_owner(original, kVelmoraHelperClass).value();
  const std::array<MethodKey, 2> targets{MethodKey{"verifyProductModelIfNeeded", "()V"},
                                         MethodKey{"verifyAndUpdateLockedEntitiesIfNeeded",
                                                   "(ZLcom/zedorizid/pl/system/bundle/EntityBundleImpl;)V"}};
  const CallTriple unmanaged{kProductModelImplClass, "shouldVerifyProductModel", "()Z"};
  const CallTriple helper{kVelmoraHelperClass, "shouldVerifyProductModel", "(Ljava/lang/Object;)Z"};
  ASSERT_TRUE(verify_managed_class_code_delta(original, managed, targets, unmanaged, helper));

  const auto parsed = ParsedClass::parse(managed).value();
  const auto code_at = [&](std::size_t method) { return parsed.methods[method].code->offset; };
  struct Case {
    std::string bytes;
    std::span<const MethodKey> targets;
    std::string error;
  };
  std::string constant = managed;
  constant[code_at(0) + 5] = 0x05;  // iconst_1 -> iconst_2 beside the call
  std::string unrelated = managed;
  unrelated[code_at(1) + 5] = 0x05;
  std::string unbridged = managed;
  unbridged.replace(code_at(0), 4, std::string("\x2A\x00\x00\x00", 4));
  const std::vector<Case> cases = {
      {constant, targets, "managed Fast Server Mode changed more than the three-byte invocation in "
                          "`verifyProductModelIfNeeded()V`"},
      {unrelated, std::span<const MethodKey>(targets).first(1),
       "managed Fast Server Mode changed unrelated method "
       "`verifyAndUpdateLockedEntitiesIfNeeded(ZLcom/zedorizid/pl/system/bundle/EntityBundleImpl;)V`"},
      {unbridged, targets,
       "managed Fast Server Mode invocation bridge in `verifyProductModelIfNeeded()V` did not retain its bytecode "
       "offset"},
      {crafted_skip_class(false, 61, true), targets, "managed Fast Server Mode unexpectedly changed the method table"},
  };
  for (const auto& c : cases) {
    const auto status = verify_managed_class_code_delta(original, c.bytes, c.targets, unmanaged, helper);
    ASSERT_FALSE(status) << c.error;
    EXPECT_EQ(status.error().text(), c.error);
  }
  EXPECT_EQ(mutation_hook_not_implemented().text(),
            "bytecode mutation is intentionally not implemented; use inspection, backup, and reporting APIs first");
}

// The rewritten classes and the embedded helper load and run on HotSpot with verification on:
// without the properties the product behaves as before, each property switches its own path.
TEST(FastStartInstrumentation, RealJvmRunsTheRewrittenClassesWithTheHelper) {
  const velmora::testing::TempDir dir;
  const auto classes = dir / "classes";
  std::filesystem::copy(release_dir(17) / "classes", classes, std::filesystem::copy_options::recursive);
  for (const auto& [name, rewrite] :
       {std::pair{kImplName, &instrument_fast_server_mode_skip_class_for_owner},
        std::pair{kLoaderFactoryName, &instrument_fast_server_mode_boost_class_for_owner}}) {
    const auto path = classes / (name + ".class");
    const auto rewritten = rewrite(velmora::testing::read_file(path), kVelmoraHelperClass);
    ASSERT_TRUE(rewritten) << rewritten.error().text();
    velmora::testing::write_file(path, *rewritten);
  }
  velmora::testing::write_file(classes / std::string(kFastServerModeHelperEntry), fast_server_mode_helper_bytes().value());
  const auto java = [&](const std::string& properties) {
    return run_tool("java -Xshare:off -XX:TieredStopAtLevel=1 " + properties + " -cp " + quoted(classes) + ":" +
                    quoted(release_dir(17) / "typeloader") + ":" + quoted(release_dir(17) / "harness.jar") +
                    " fixture.Harness");
  };
  const auto plain = java("");
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(plain.output, "ProductModel ready\nVERIFY ProductModel\nVERIFY locked entities 0\nLOADED 2 unlocks=2 locked=true\n");
  const auto skip = java("-Dgw.pm.skipvalidation=true");
  EXPECT_EQ(skip.output, "ProductModel ready\nSKIP ProductModel verification\nLOADED 2 unlocks=2 locked=true\n");
  const auto boost = java("-Dgw.pm.boost=true");
  EXPECT_EQ(boost.output, "ProductModel ready\nVERIFY ProductModel\nVERIFY locked entities 0\nLOADED 2 unlocks=1 locked=true\n");
}

TEST(FastServerModeHelper, EmbeddedBytesAreTheJava8ClassPinned) {
  const auto helper = fast_server_mode_helper_bytes();
  ASSERT_TRUE(helper) << helper.error().text();
  const auto parsed = ParsedClass::parse(*helper).value();
  EXPECT_EQ(parsed.major_version, 52);
  EXPECT_TRUE(parsed.method_with_flags("shouldVerifyProductModel", "(Ljava/lang/Object;)Z", 0x0009, 0));
  EXPECT_TRUE(parsed.method_with_flags("loadProductModel", "(Lcom/zedorizid/pc/api/productmodel/ProductModelLoader;)V",
                                       0x0009, 0));
  const std::string pin = digest::sha256_hex(*helper);
  EXPECT_EQ(verified_helper_bytes("not base64!", pin).error().text(),
            "embedded Fast Server Mode helper is not valid Base64: not a padded standard Base64 text");
  EXPECT_EQ(verified_helper_bytes(text::base64_encode("PK\x03\x04 zip bytes"), pin).error().text(),
            "embedded Fast Server Mode helper is not a JVM class file");
  const std::string java17 = read_fixture_class(17, kImplName);
  EXPECT_EQ(verified_helper_bytes(text::base64_encode(java17), pin).error().text(),
            "embedded Fast Server Mode helper has class major 61; expected Java 8 major 52");
  EXPECT_EQ(verified_helper_bytes(text::base64_encode(*helper), std::string(64, '0')).error().text(),
            "embedded Fast Server Mode helper SHA-256 mismatch: expected " + std::string(64, '0') + ", got " + pin);
}

}  // namespace
}  // namespace velmora::jar
