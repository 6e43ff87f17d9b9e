#include "jps_capability/reader_compatibility.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <random>

#include "digest/sha256.hpp"
#include "jps_capability/jar_entry.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "text/hex.hpp"

namespace velmora::headless_jps::reader_compatibility {
namespace {

namespace fs = std::filesystem;
using velmora::testing::build_zip;
using velmora::testing::ZipEntrySpec;
using velmora::testing::ZipSpec;

const std::atomic<bool> kRunning{false};

// An unpatched provider class in three parts, and the class the test recipe makes of it: the
// constant-pool count's low byte rewritten, entries inserted after it, the 54 bytes before the
// last four removed, and the class end replaced by an edit that ends exactly at its last byte.
struct Provider {
  std::string head = std::string("\xCA\xFE\xBA\xBE\x00\x00\x00\x3D\x00", 9);
  std::string body = std::string(3000, 'b');
  std::string removed = std::string(54, 'r');
  std::string tail = "TAIL";

  std::string unpatched() const { return head + "\x10" + body + removed + tail; }
  std::string corrected() const {
    return head + "\x2a" + std::string("\x01\x00\x13java/lang/Throwable", 22) + body + "END!";
  }
};

struct TestEdit {
  std::uint64_t offset;
  std::uint64_t remove;
  std::string insert;
};

std::string recipe_json(const std::string& source, const std::string& target, const std::vector<TestEdit>& edits) {
  std::string out =
      fmt::format("[\n  {{\n    \"source_sha256\": \"{}\",\n    \"target_sha256\": \"{}\",\n", source, target);
  out += "    \"edits\": [";
  for (std::size_t i = 0; i < edits.size(); ++i) {
    out += fmt::format(
        "{}\n      {{\n        \"offset\": {},\n        \"remove\": {},\n        \"insert\": \"{}\"\n      }}",
        i == 0 ? "" : ",", edits[i].offset, edits[i].remove, edits[i].insert);
  }
  out += "\n    ]\n  }\n]\n";
  return out;
}

std::vector<TestEdit> provider_edits(const Provider& p) {
  const std::uint64_t body_end = 10 + p.body.size();
  return {{9, 1, "2a"},
          {10, 0, text::to_lower_hex(std::string("\x01\x00\x13java/lang/Throwable", 22))},
          {body_end, p.removed.size(), ""},
          {body_end + p.removed.size(), p.tail.size(), text::to_lower_hex("END!")}};
}

std::string provider_recipe(const Provider& p = {}) {
  return recipe_json(digest::sha256_hex(p.unpatched()), digest::sha256_hex(p.corrected()), provider_edits(p));
}

std::uint32_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(HeadlessJpsReaderCompatibility, TestRecipeCorrectsTheClassIntoAReproducibleArchive) {
  const Provider provider;
  const auto corrected = derive_with_recipe(provider.unpatched(), provider_recipe());
  ASSERT_TRUE(corrected) << corrected.error().text();
  EXPECT_EQ(*corrected, provider.corrected());
  EXPECT_EQ(derive_with_recipe(provider.unpatched(), provider_recipe()).value_or(""), *corrected);

  const auto packed = archive(*corrected);
  ASSERT_TRUE(packed) << packed.error().text();
  EXPECT_EQ(archive(*corrected).value_or(""), *packed);

  // One deflated entry dated 1980-01-01 00:00:00 with the Unix mode 0600, in local header and
  // central directory alike.
  const std::size_t central = packed->find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  EXPECT_EQ(le(*packed, 8, 2), 8u);
  EXPECT_EQ(le(*packed, 10, 2), 0u);
  EXPECT_EQ(le(*packed, 12, 2), 0x21u);
  EXPECT_EQ(le(*packed, central + 10, 2), 8u);
  EXPECT_EQ(le(*packed, central + 12, 2), 0u);
  EXPECT_EQ(le(*packed, central + 14, 2), 0x21u);
  EXPECT_EQ(le(*packed, central + 5, 1), 3u);  // made on Unix
  EXPECT_EQ(le(*packed, central + 38, 4) >> 16, 0100600u);

  velmora::testing::TempDir dir;
  const fs::path jar = dir / "corrected.jar";
  velmora::testing::write_file(jar, *packed);
  const auto read_back = jar_entry::read(jar, PROVIDER_CLASS_ENTRY, MAX_CLASS_BYTES);
  ASSERT_TRUE(read_back) << read_back.error().text();
  EXPECT_EQ(read_back->value_or(""), provider.corrected());
}

TEST(HeadlessJpsReaderCompatibility, EmbeddedRecipeIsEmptyAndRefusesEveryProvider) {
  EXPECT_EQ(reader_recipe(), "[]\n");
  EXPECT_EQ(derive(Provider{}.unpatched()).error().text(), "unsupported Zedorizid diagnostic reader class identity");
}

TEST(HeadlessJpsReaderCompatibility, DerivationRefusalsHaveTheirTexts) {
  const Provider p;
  const std::string source = digest::sha256_hex(p.unpatched());
  const std::string target = digest::sha256_hex(p.corrected());
  auto edits_with = [&](std::size_t index, TestEdit edit) {
    auto edits = provider_edits(p);
    edits[index] = std::move(edit);
    return recipe_json(source, target, edits);
  };
  const std::uint64_t length = p.unpatched().size();
  struct Case {
    std::string label;
    std::string recipe;
    std::string error;
  } cases[] = {
      {"second edit starts inside the first", edits_with(1, {9, 0, "00"}), "invalid embedded reader correction range"},
      {"edit ends beyond the class", edits_with(3, {length - 4, 5, ""}), "invalid embedded reader correction range"},
      {"offset and removal overflow", edits_with(3, {length - 4, UINT64_MAX, ""}),
       "invalid embedded reader correction range"},
      {"odd insertion", edits_with(0, {9, 1, "2"}), "Odd number of digits"},
      {"not a hexadecimal digit", edits_with(0, {9, 1, "2g"}), "Invalid character 'g' at position 1"},
      {"another source digest", recipe_json(std::string(64, '0'), target, provider_edits(p)),
       "unsupported Zedorizid diagnostic reader class identity"},
      {"another target digest", recipe_json(source, std::string(64, '0'), provider_edits(p)),
       "derived Zedorizid reader class hash mismatch"},
      {"edit without removal size",
       "[{\"source_sha256\": \"" + source + "\", \"target_sha256\": \"" + target +
           "\", \"edits\": [{\"offset\": 9, \"insert\": \"\"}]}]\n",
       "json error: missing field `remove` at line 1 column 209"},
  };
  for (const Case& c : cases) {
    const auto derived = derive_with_recipe(p.unpatched(), c.recipe);
    ASSERT_FALSE(derived) << c.label;
    EXPECT_EQ(derived.error().text(), c.error) << c.label;
  }
}

TEST(HeadlessJpsReaderCompatibility, ClassBoundsAtTheLimitAndOneOver) {
  // An unpatched class of exactly 65,536 bytes, and one byte more.
  const std::string largest(MAX_CLASS_BYTES, 'c');
  const auto keep = [](const std::string& klass) {
    return recipe_json(digest::sha256_hex(klass), digest::sha256_hex(klass), {});
  };
  EXPECT_EQ(derive_with_recipe(largest, keep(largest)).value_or(""), largest);
  EXPECT_EQ(derive_with_recipe(largest + "c", keep(largest + "c")).error().text(),
            "Zedorizid reader class exceeds its safety bound");

  // A derived class that grows to exactly 65,536 bytes, and one that would grow past it.
  const std::string smaller(MAX_CLASS_BYTES - 2, 'c');
  const auto grow = [&](const std::string& insert) {
    return recipe_json(digest::sha256_hex(smaller), digest::sha256_hex(smaller + *text::decode_hex(insert)),
                       {{smaller.size(), 0, insert}});
  };
  EXPECT_EQ(derive_with_recipe(smaller, grow("0102")).value_or("").size(), MAX_CLASS_BYTES);
  EXPECT_EQ(derive_with_recipe(smaller, grow("010203")).error().text(),
            "derived reader class exceeds its safety bound");

  // Random bytes do not compress: an archive of 140,000 of them is refused.
  std::string noise(140'000, '\0');
  std::mt19937 random(7);
  for (char& byte : noise) byte = static_cast<char>(random());
  EXPECT_EQ(archive(noise).error().text(), "reader artifact exceeds its safety bound");
}

class HeadlessJpsReaderCompatibilityFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = dir_ / "controller-cache";
    fs::create_directory(cache_);
    ::chmod(cache_.c_str(), 0700);
  }

  fs::path jar(const std::string& name, std::vector<ZipEntrySpec> entries) {
    ZipSpec spec;
    spec.entries = std::move(entries);
    const fs::path path = dir_ / name;
    velmora::testing::write_file(path, build_zip(spec));
    return path;
  }
  static ZipEntrySpec entry(std::string name, std::string data, bool deflate = false) {
    ZipEntrySpec spec;
    spec.name = std::move(name);
    spec.data = std::move(data);
    spec.deflate = deflate;
    return spec;
  }
  fs::path plain_jar(const std::string& name) { return jar(name, {entry("a/B.class", "class")}); }
  fs::path provider_jar(const std::string& name, const std::string& klass = Provider{}.unpatched()) {
    return jar(name, {entry("a/B.class", "class"), entry(std::string(PROVIDER_CLASS_ENTRY), klass, true)});
  }
  Correction correction_for(const std::vector<fs::path>& classpath) {
    auto resolved = resolve_with_recipe(classpath, kRunning, rt::Deadline::never(), provider_recipe());
    EXPECT_TRUE(resolved && *resolved) << (resolved ? "no correction" : resolved.error().text());
    return resolved && *resolved ? **resolved : Correction{};
  }
  std::vector<std::string> builder_arguments(const std::string& classpath) {
    return {"-Xmx512m", "-classpath", classpath, std::string(BUILD_MAIN_ENTRY_POINT), "127.0.0.1", "4040"};
  }

  velmora::testing::TempDir dir_;
  fs::path cache_;
};

TEST_F(HeadlessJpsReaderCompatibilityFiles, ClassPathWithoutProviderNeedsNoCorrection) {
  const std::vector<fs::path> classpath = {plain_jar("a.jar"), plain_jar("b.jar")};
  const auto resolved = resolve(classpath, kRunning, rt::Deadline::never());
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_FALSE(resolved->has_value());

  ASSERT_TRUE(publish(cache_, std::nullopt));
  EXPECT_FALSE(fs::exists(cache_ / ARTIFACT_FILE_NAME));
  auto arguments = builder_arguments(classpath[0].native() + ":" + classpath[1].native());
  const auto before = arguments;
  ASSERT_TRUE(configure_builder(arguments, cache_, std::nullopt));
  EXPECT_EQ(arguments, before);

  // An artifact in a cache whose preparation found no provider.
  velmora::testing::write_file(cache_ / ARTIFACT_FILE_NAME, "stray", 0600);
  EXPECT_EQ(verify(cache_, std::nullopt).error().text(), "unexpected private reader artifact");
  EXPECT_EQ(configure_builder(arguments, cache_, std::nullopt).error().text(), "unexpected private reader artifact");
}

TEST_F(HeadlessJpsReaderCompatibilityFiles, ProviderIsCorrectedPublishedAndPutFirstOnTheClassPath) {
  const fs::path provider = provider_jar("studio.jar");
  const std::vector<fs::path> classpath = {plain_jar("a.jar"), provider, plain_jar("c.jar")};
  const Correction correction = correction_for(classpath);
  EXPECT_EQ(correction.provider, provider);
  EXPECT_EQ(correction.archive, *archive(Provider{}.corrected()));
  EXPECT_EQ(resolve(classpath, kRunning, rt::Deadline::never()).error().text(),
            "unsupported Zedorizid diagnostic reader class identity");

  ASSERT_TRUE(publish(cache_, correction.archive));
  const fs::path artifact = cache_ / ARTIFACT_FILE_NAME;
  struct stat status {};
  ASSERT_EQ(::lstat(artifact.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(velmora::testing::read_file(artifact), correction.archive);
  EXPECT_TRUE(
      publish(cache_, correction.archive).error().text().starts_with("cannot create private reader artifact: "));

  const std::string listed = classpath[0].native() + ":" + provider.native() + ":" + classpath[2].native();
  auto arguments = builder_arguments(listed);
  ASSERT_TRUE(configure_builder(arguments, cache_, correction));
  EXPECT_EQ(arguments[2], artifact.native() + ":" + listed);
  EXPECT_EQ(arguments[3], BUILD_MAIN_ENTRY_POINT);
  // The list already carries the artifact.
  EXPECT_EQ(configure_builder(arguments, cache_, correction).error().text(),
            "reader correction provider classpath drift");

  // A provider listed in another spelling of the same path is still the provider.
  auto respelled = builder_arguments((dir_ / "." / "studio.jar").native());
  EXPECT_TRUE(configure_builder(respelled, cache_, correction));
}

TEST_F(HeadlessJpsReaderCompatibilityFiles, ResolutionRefusalsHaveTheirTexts) {
  const fs::path provider = provider_jar("studio.jar");
  const fs::path twin = provider_jar("twin.jar");
  const fs::path empty = dir_ / "empty.jar";
  velmora::testing::write_file(empty, "");
  const fs::path directory = dir_ / "classes";
  fs::create_directory(directory);
  const fs::path large = provider_jar("large.jar", std::string(MAX_CLASS_BYTES + 1, 'c'));

  const std::atomic<bool> stopped{true};
  const auto resolve_error = [&](const std::vector<fs::path>& classpath, const std::atomic<bool>& stop = kRunning,
                                 rt::Deadline deadline = rt::Deadline::never()) {
    const auto resolved = resolve_with_recipe(classpath, stop, deadline, provider_recipe());
    return resolved ? std::string("resolved") : resolved.error().text();
  };
  EXPECT_EQ(resolve_error({provider, twin}), "ambiguous Zedorizid diagnostic reader provider");
  EXPECT_EQ(resolve_error({provider, provider}), "ambiguous Zedorizid diagnostic reader provider");
  EXPECT_EQ(resolve_error({provider}, stopped), "reader correction preparation stopped or timed out");
  EXPECT_EQ(resolve_error({provider}, kRunning, rt::Deadline::after(std::chrono::seconds(-1))),
            "reader correction preparation stopped or timed out");
  EXPECT_EQ(
      resolve_error({empty}),
      fmt::format("reader provider `{}` has an unsafe identity or exceeds its fingerprint bound", empty.native()));
  EXPECT_EQ(resolve_error({directory}),
            fmt::format("reader provider `{}` is not a real regular file", directory.native()));
  EXPECT_EQ(resolve_error({large}),
            fmt::format("cannot inspect JAR `{}`: JAR entry `{}` is empty or exceeds its safety bound", large.native(),
                        PROVIDER_CLASS_ENTRY));

  // At most 256 class path entries are searched.
  std::vector<fs::path> classpath(MAX_CLASSPATH_ENTRIES, plain_jar("a.jar"));
  EXPECT_EQ(resolve_error(classpath), "resolved");
  classpath.push_back(classpath.back());
  EXPECT_EQ(resolve_error(classpath), "reader correction classpath exceeds its safety bound");
}

TEST_F(HeadlessJpsReaderCompatibilityFiles, VerificationRefusesAChangedArtifactOrDirectory) {
  const Correction correction = correction_for({provider_jar("studio.jar")});
  EXPECT_EQ(verify(cache_, correction.archive).error().text(),
            fmt::format("cannot open reader artifact `{}`: No such file or directory (os error 2)",
                        (cache_ / ARTIFACT_FILE_NAME).native()));
  ASSERT_TRUE(publish(cache_, correction.archive));
  ASSERT_TRUE(verify(cache_, correction.archive));

  std::string changed = correction.archive;
  changed[changed.size() / 2] ^= 1;
  velmora::testing::write_file(cache_ / ARTIFACT_FILE_NAME, changed, 0600);
  EXPECT_EQ(verify(cache_, correction.archive).error().text(), "private reader artifact identity mismatch");

  ::chmod(cache_.c_str(), 0755);
  EXPECT_EQ(verify(cache_, correction.archive).error().text(),
            fmt::format("controller cache `{}` must be an owner-only mode 700 non-symlink directory", cache_.native()));
  ::chmod(cache_.c_str(), 0700);
  const fs::path link = dir_ / "linked-cache";
  fs::create_directory_symlink(cache_, link);
  EXPECT_TRUE(verify(link, correction.archive)
                  .error()
                  .text()
                  .starts_with(
                      fmt::format("cannot open broker directory chain `{}` without following links: ", link.native())));
}

TEST_F(HeadlessJpsReaderCompatibilityFiles, ConfiguringTheBuilderRefusalsHaveTheirTexts) {
  const fs::path provider = provider_jar("studio.jar");
  const fs::path other = plain_jar("other.jar");
  const Correction correction = correction_for({provider});
  ASSERT_TRUE(publish(cache_, correction.archive));

  const auto configure_error = [&](std::vector<std::string> arguments) {
    const auto configured = configure_builder(arguments, cache_, correction);
    return configured ? std::string("configured") : configured.error().text();
  };
  const std::string entry(BUILD_MAIN_ENTRY_POINT);
  EXPECT_EQ(configure_error({provider.native(), entry, entry}), "reader correction lost exact BuildMain entrypoint");
  EXPECT_EQ(configure_error({provider.native(), "BuildMain"}), "reader correction lost exact BuildMain entrypoint");
  EXPECT_EQ(configure_error({entry, provider.native()}), "reader correction lost builder classpath");
  EXPECT_EQ(configure_error({other.native(), entry}), "reader correction provider classpath drift");
  EXPECT_EQ(configure_error({(dir_ / "x" / ARTIFACT_FILE_NAME).native() + ":" + provider.native(), entry}),
            "reader correction provider classpath drift");
  EXPECT_EQ(configure_error({provider.native() + ":" + other.native(), entry}), "configured");

  // The provider JAR replaced between the cache build and the builder launch.
  const fs::path replacement = provider_jar("replacement.jar");
  fs::rename(replacement, provider);
  EXPECT_EQ(configure_error({provider.native(), entry}),
            fmt::format("reader provider `{}` changed while it was fingerprinted", provider.native()));
}

}  // namespace
}  // namespace velmora::headless_jps::reader_compatibility
