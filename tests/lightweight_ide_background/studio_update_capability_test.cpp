/*
 * Checks how the capability probe decides whether the Studio plugin installed in a profile can
 * handle automatic updates. The helpers build plugin descriptors and complete ZIP archives in
 * memory, so a test can damage one detail at a time, and the fixture places them in the plugin
 * library of a temporary project. The probe has three outcomes, yes, no and a refusal with a
 * reason, which the fixture folds into one string for comparison. Other tests vary the properties
 * file that can move the plugin directory, and the last one calls the property decoder directly.
 */
#include "lightweight_ide_background/studio_update_capability.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "lightweight_ide/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide::background_capability {
namespace {

namespace fs = std::filesystem;
using lightweight_ide::testing::error_of;
using velmora::testing::write_file_creating_parents;

constexpr std::string_view kPrefix = "Lightweight IDE cannot verify Zedorizid Studio automatic updates: ";
constexpr std::string_view kSettingsClass = "com/zedorizid/studio/settings/StudioSettings.class";
constexpr std::string_view kUpdateClass = "com/zedorizid/studio/update/StudioUpdateService.class";

// The ids text is inserted as it stands, so a caller can pass two ids or a foreign one, and
// services repeats the same registration line. The defaults give the one shape that the probe
// accepts.
std::string descriptor(std::string_view ids = "<id>com.zedorizid.studio</id>", int services = 1) {
  std::string out = fmt::format("<idea-plugin>\n  {}\n  <extensions defaultExtensionNs=\"com.intellij\">\n", ids);
  for (int i = 0; i < services; ++i) {
    out += "    <applicationService serviceImplementation=\"com.zedorizid.studio.settings.StudioSettings\"/>\n";
  }
  return out + "  </extensions>\n</idea-plugin>\n";
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    // One step of the reflected CRC-32 without a table. The subtraction turns the low bit into a
    // mask: for 1 it is 0xFFFFFFFF and the polynomial is applied, for 0 it is 0 and only the shift
    // remains. A crc of 1 thus becomes 0xEDB88320.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// ZIP numbers are little-endian, so the low byte goes first: 0x0102 is written as 02 01. put32
// relies on the same order and writes its low half before its high half.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive of stored entries, written byte by byte.
std::string zip(const Entries& entries, std::string_view comment = "") {
  std::string out;
  // Central directory records gather here while the local headers and data go straight to out,
  // because the directory has to follow the last entry.
  std::string directory;
  for (const auto& [name, data] : entries) {
    // Taken before the local header is appended, since the central record must point at the start
    // of that header. It is 0 for the first entry.
    auto offset = static_cast<std::uint32_t>(out.size());
    auto crc = crc32(data);
    // Both header kinds share most of their fields in the same order, so one lambda writes either.
    // The central form adds a version field in front and the comment, disk, attribute and offset
    // fields before the name.
    auto header = [&](std::string& to, bool central) {
      put32(to, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(to, 20);
      put16(to, 20);
      put16(to, 0);
      put16(to, 0);
      put32(to, 0);
      put32(to, crc);
      // The compressed and uncompressed sizes are equal because the entries are stored, which also
      // matches the method value of 0 written above.
      put32(to, static_cast<std::uint32_t>(data.size()));
      put32(to, static_cast<std::uint32_t>(data.size()));
      put16(to, static_cast<std::uint32_t>(name.size()));
      put16(to, 0);
      if (central) {
        put16(to, 0);
        put16(to, 0);
        put16(to, 0);
        put32(to, 0);
        put32(to, offset);
      }
      to += name;
    };
    header(out, false);
    out += data;
    header(directory, true);
  }
  // Must be read before the directory is appended; afterwards the size would point at the end of
  // the directory instead of its start.
  auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  // The footer declares the comment length, and a reader uses it to confirm that the archive ends
  // exactly there. The trailing bytes case breaks this by adding one byte after the archive is
  // built.
  put16(out, static_cast<std::uint32_t>(comment.size()));
  return out + std::string(comment);
}

// The order matters to callers: index 1 is the settings class, which the small class case
// shortens. The class bodies are 64 bytes of filler, not real class files, so the accepted cases
// do not depend on valid bytecode.
Entries studio_entries(std::string plugin = descriptor()) {
  return {{"META-INF/plugin.xml", std::move(plugin)},
          {std::string(kSettingsClass), std::string(64, 'c')},
          {std::string(kUpdateClass), std::string(64, 'u')}};
}

class LightweightIdeStudioCapability : public lightweight_ide::testing::ProjectTest {
 protected:
  // Set while the fixture is being constructed, so it uses the context as the base class
  // constructor left it.
  fs::path lib = context.profile_config_dir / "plugins/ij-studio/lib";

  void archive(const std::string& name, const std::string& bytes) const {
    write_file_creating_parents(lib / name, bytes);
  }
  void properties(std::string_view text) const {
    write_file_creating_parents(context.project_root / ".idea/settings/idea.properties", text);
  }
  // Folds the outcomes into one string: "true", "false", or the error text. The common prefix is
  // cut off when present; an error without it is returned whole, so it cannot match a shortened
  // expectation by accident.
  std::string answer() const {
    auto result = studio_update_capability(context);
    if (!result) {
      auto text = result.error().text();
      return text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : text;
    }
    return *result ? "true" : "false";
  }
};

TEST_F(LightweightIdeStudioCapability, ALibraryWithOneCapableArchiveAnswersYes) {
  // With no library directory the plugin is simply absent, which is a plain no. Once the directory
  // exists but holds no main archive, the answer turns into an error.
  EXPECT_EQ(answer(), "false");
  fs::create_directories(lib);
  EXPECT_EQ(answer(), "the Studio library has no supported main archive");
  // Both archives have capable contents, so their names alone rule them out: one has the wrong
  // extension and the other the wrong stem.
  archive("ij-studio-extras.zip", zip(studio_entries()));
  archive("other.jar", zip(studio_entries()));
  EXPECT_EQ(answer(), "the Studio library has no supported main archive");
  // The archive comment pushes the footer away from the end of the file, so the reader has to look
  // for it further back.
  archive("ij-studio.jar", zip(studio_entries(), "a comment"));
  EXPECT_EQ(answer(), "true");
  // Names the default plugin directory explicitly, with spaces around the equals sign. The last
  // line holds two backslashes in the file, an escaped backslash and not a continuation, so it
  // must not be refused.
  properties("# chosen by the project\nidea.plugins.path = ${idea.config.path}/plugins\nother=a\\\\\n");
  EXPECT_EQ(answer(), "true");
  // A versioned name counts as a main archive too, so there are now two candidates and the probe
  // refuses to choose between them.
  archive("ij-studio-2.0.jar", zip(studio_entries()));
  EXPECT_EQ(answer(), "the Studio plugin descriptor or update capability is ambiguous");
}

TEST_F(LightweightIdeStudioCapability, TheJdkJarToolsArchiveIsRead) {
  auto tree = dir.path() / "jar-tree";
  for (const auto& [name, bytes] : studio_entries()) write_file_creating_parents(tree / name, bytes);
  fs::create_directories(lib);
  // Needs a jar tool on the PATH. The paths are wrapped in single quotes for the shell, and -C
  // with the dot packs the contents of the tree without its own folder name.
  auto command = fmt::format("jar --create --file '{}' -C '{}' . >/dev/null 2>&1", (lib / "ij-studio.jar").string(),
                             tree.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The tool adds directory entries and a manifest; both are ignored.
  EXPECT_EQ(answer(), "true");
}

TEST_F(LightweightIdeStudioCapability, ArchivesItCannotTrustAreRefused) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  auto two_ids = studio_entries(descriptor("<id>com.zedorizid.studio</id><id>com.zedorizid.studio</id>"));
  auto other_id = studio_entries(descriptor("<id>com.example</id>"));
  auto twice = studio_entries(descriptor("<id>com.zedorizid.studio</id>", 2));
  auto duplicate = studio_entries();
  duplicate.push_back({std::string(kUpdateClass), "x"});
  auto tiny_class = studio_entries();
  // Seven bytes at index 1, the settings class. The entry is present under the right name but is
  // too small to be accepted as a class.
  tiny_class[1].second = "1234567";
  Entries many;
  // Together with the three Studio entries this makes 16,384, the largest count accepted. One more
  // entry gives 16,385 and is refused, so the pair pins the limit from both sides.
  for (int i = 0; i < 16'381; ++i) many.push_back({fmt::format("f{}", i), ""});
  for (auto& entry : studio_entries()) many.push_back(entry);
  auto too_many = many;
  too_many.push_back({"one-more", ""});
  const std::string ambiguous = "the Studio plugin descriptor or update capability is ambiguous";
  // Each case departs from an accepted archive in one respect, so the expected text also shows
  // which check caught it. The short case is only 4 bytes, less than the 22 that a ZIP footer
  // takes, and fails on size before any parsing.
  const std::vector<Case> cases = {
      {"two ids", zip(two_ids), ambiguous},
      {"another id", zip(other_id), ambiguous},
      {"service twice", zip(twice), ambiguous},
      {"no descriptor", zip({{std::string(kSettingsClass), std::string(64, 'c')}}), ambiguous},
      {"duplicate names", zip(duplicate), "duplicate Studio archive entries"},
      {"small class", zip(tiny_class), "duplicate or malformed Studio capability class"},
      {"trailing bytes", zip(studio_entries(), "note") + "x", "missing supported JAR directory footer"},
      {"short", "PK\x05\x06", "invalid Studio archive size"},
      {"16384 entries", zip(many), "true"},
      {"16385 entries", zip(too_many), "unsupported or oversized Studio archive directory"},
      {"bad root", zip(studio_entries("<plugin/>")), "unexpected Studio descriptor root"},
  };
  for (const auto& c : cases) {
    archive("ij-studio.jar", c.bytes);
    EXPECT_EQ(answer(), c.expected) << c.name;
  }
  fs::remove(lib / "ij-studio.jar");
  // The old archive is removed first because a link cannot be created over an existing path. The
  // link target does not exist, yet the answer is a refusal and not a missing archive, so the link
  // itself is examined.
  fs::create_symlink(dir.path() / "elsewhere.jar", lib / "ij-studio.jar");
  EXPECT_EQ(answer(), "the Studio archive is not a regular non-symlink file");
}

TEST_F(LightweightIdeStudioCapability, ThePluginPathSettingIsResolvedStrictly) {
  struct Case {
    std::string properties;
    std::string expected;
  };
  // Values that leave the project, stay undefined, are empty or occur twice are errors, while a
  // valid path to a missing folder is a plain no. One backslash at the end of a line continues it
  // and is refused; two before a CRLF are an escaped backslash and pass. In the last case the
  // escaped dots and the colon separator must still yield the real key, since otherwise its value
  // would be ignored.
  const std::vector<Case> cases = {
      {"idea.plugins.path=$PROJECT_DIR$/../outside\n", "idea.plugins.path is unresolved or outside the project"},
      {"idea.plugins.path=${undefined}/plugins\n", "idea.plugins.path is unresolved or outside the project"},
      {"idea.plugins.path=/\n", "idea.plugins.path is unresolved or outside the project"},
      {"idea.plugins.path=\n", "idea.plugins.path is empty or malformed"},
      {"idea.plugins.path=a\nidea.plugins.path=b\n", "multiple idea.plugins.path entries were found"},
      {"other=value\\\n", "continued idea.properties entries are unsupported"},
      {"other=value\\\\\r\nidea.plugins.path=$PROJECT_DIR$/none\n", "false"},
      {"idea\\u12.plugins=x\n", "malformed Unicode property escape"},
      {"idea\\u002eplugins\\u002Epath:${PROJECT_DIR}/none\n", "false"},
  };
  for (const auto& c : cases) {
    properties(c.properties);
    EXPECT_EQ(answer(), c.expected) << c.properties;
  }
}

TEST(LightweightIdeStudioCapabilityText, PropertyEscapesDecode) {
  // The decoder returns UTF-8, so the escape for U+00E9 becomes the two bytes C3 A9. An escaped
  // colon loses its backslash.
  EXPECT_EQ(decode_property("a\\tb\\n\\r\\f\\:\\u00e9").value(), "a\tb\n\r\f:\xC3\xA9");
  EXPECT_EQ(error_of(decode_property("a\\")), std::string(kPrefix) + "continued property");
  // D800 is half of a surrogate pair and has no UTF-8 form of its own, so it is refused although
  // its four hex digits are well formed. The next case fails on the digit g.
  EXPECT_EQ(error_of(decode_property("\\uD800")), std::string(kPrefix) + "malformed Unicode property escape");
  EXPECT_EQ(error_of(decode_property("\\u00g0")), std::string(kPrefix) + "malformed Unicode property escape");
}

}  // namespace
}  // namespace velmora::lightweight_ide::background_capability
