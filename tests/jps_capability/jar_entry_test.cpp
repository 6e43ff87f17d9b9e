/*
 * Tests reading single entries from jars and asking whether an entry exists. `read` and `contains`
 * are run on archives from a ZIP writer whose fields can be set to contradict each other, on one
 * jar made by the JDK and on files that are no archive. Helpers build entries, then an archive,
 * then bytes, and the fixture writes those bytes to a temporary directory. Missing entries count
 * as a normal answer, whereas inconsistent archives give an error with a fixed text.
 */
#include "jps_capability/jar_entry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <fmt/format.h>
#include <cstdlib>
#include <functional>

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::ZipEntrySpec;
using testing::ZipSpec;

const std::string kManifest = "Manifest-Version: 1.0\r\nBuild-SDK: 1.2\r\n\r\n";
// The content is 3,004 bytes long and is stored uncompressed by `plain_entries`, while the
// manifest is deflated, so both storage forms are covered.
const std::string kClass = std::string("\xCA\xFE\xBA\xBE", 4) + std::string(3000, 'c');

// `edit` runs after the name and data are set, so it can override either of them or make other
// fields disagree with them.
ZipEntrySpec entry(std::string name, std::string data = "", const std::function<void(ZipEntrySpec&)>& edit = {}) {
  ZipEntrySpec spec;
  spec.name = std::move(name);
  spec.data = std::move(data);
  if (edit) edit(spec);
  return spec;
}

// The flag is set after `edit` has run, so an edit cannot turn compression off here.
ZipEntrySpec deflated(std::string name, std::string data, const std::function<void(ZipEntrySpec&)>& edit = {}) {
  ZipEntrySpec spec = entry(std::move(name), std::move(data), edit);
  spec.deflate = true;
  return spec;
}

// `edit` changes the archive as a whole, such as its prefix or end record, after the entries are
// in place.
ZipSpec zip(std::vector<ZipEntrySpec> entries, const std::function<void(ZipSpec&)>& edit = {}) {
  ZipSpec spec;
  spec.entries = std::move(entries);
  if (edit) edit(spec);
  return spec;
}

// A valid base of three entries: a directory, a deflated file and a stored file. Tests that alter
// the entry count rely on this number.
std::vector<ZipEntrySpec> plain_entries() {
  return {entry("META-INF/"), deflated("META-INF/MANIFEST.MF", kManifest), entry("a/B.class", kClass)};
}

class HeadlessJpsJarEntry : public ::testing::Test {
 protected:
  // Writing under a name already used replaces the earlier file, which the table loops below use
  // to reuse one path.
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_.path() / name;
    testing::write_file(path, bytes);
    return path;
  }
  // Errors found while inspecting an archive share this frame; the texts that begin with `invalid
  // JAR` and a path do not use it.
  std::string inspect_error(const fs::path& jar, const std::string& reason) {
    return fmt::format("cannot inspect JAR `{}`: {}", jar.string(), reason);
  }
  testing::TempDir dir_;
};

TEST_F(HeadlessJpsJarEntry, ReadsStoredAndDeflatedEntriesAndTellsAbsence) {
  const fs::path jar = write("plain.jar", build_zip(zip(plain_entries())));
  auto manifest = jar_entry::read(jar, "META-INF/MANIFEST.MF", 262'144);
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->value_or(""), kManifest);
  auto klass = jar_entry::read(jar, "a/B.class", 4 * 1024 * 1024);
  ASSERT_TRUE(klass) << klass.error().text();
  EXPECT_EQ(klass->value_or(""), kClass);
  // An absent entry gives a successful result holding an empty optional, so callers have to look
  // at both layers.
  auto absent = jar_entry::read(jar, "a/C.class", 1024);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // The fallback is the opposite of the expected answer in both lines, so an error cannot pass for
  // a correct reply.
  EXPECT_EQ(jar_entry::contains(jar, "a/B.class").value_or(false), true);
  EXPECT_EQ(jar_entry::contains(jar, "a/b.class").value_or(true), false);  // names are case-sensitive
}

TEST_F(HeadlessJpsJarEntry, EntrySizeBoundsAtTheLimitAndOneOver) {
  const fs::path jar = write("sizes.jar", build_zip(zip({deflated("ten", "0123456789"), entry("empty")})));
  EXPECT_EQ(jar_entry::read(jar, "ten", 10)->value_or(""), "0123456789");
  // `ten` holds 10 bytes and was readable with a bound of 10, so 9 is one too few. `empty` fits
  // its bound easily but is refused for having no content, under the same text.
  for (const auto& [name, bound] : {std::pair{"ten", 9}, std::pair{"empty", 10}}) {
    const auto refused = jar_entry::read(jar, name, static_cast<std::uint64_t>(bound));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().text(),
              inspect_error(jar, fmt::format("JAR entry `{}` is empty or exceeds its safety bound", name)));
  }
}

TEST_F(HeadlessJpsJarEntry, PrefixedArchivesAreReadWithAndWithoutZip64) {
  for (const bool zip64 : {false, true}) {
    // A launcher script in front moves the ZIP structures away from the start of the file, and the
    // reader has to allow for that shift, with ZIP64 records and without.
    const fs::path jar = write(fmt::format("prefixed{}.jar", zip64), build_zip(zip(plain_entries(), [&](ZipSpec& z) {
                                 z.prefix = "#!/bin/sh\nexec java -jar \"$0\"\n";
                                 z.zip64 = zip64;
                               })));
    const auto read = jar_entry::read(jar, "a/B.class", 1 << 20);
    ASSERT_TRUE(read) << zip64 << ": " << read.error().text();
    EXPECT_EQ(read->value_or(""), kClass);
  }
  const fs::path unprefixed = write("zip64.jar", build_zip(zip(plain_entries(), [](ZipSpec& z) { z.zip64 = true; })));
  EXPECT_EQ(jar_entry::read(unprefixed, "META-INF/MANIFEST.MF", 1024)->value_or(""), kManifest);

  // A ZIP64 record that does not end exactly at its locator.
  const fs::path gap = write("gap.jar", build_zip(zip(plain_entries(), [](ZipSpec& z) {
                               z.prefix = "prefix";
                               z.zip64 = true;
                               // Three stray bytes separate the ZIP64 record from its locator.
                               // With a prefix present, the position of the record has to be
                               // worked out from the locator, and the gap breaks that.
                               z.zip64_record_gap = 3;
                             })));
  const auto refused = jar_entry::read(gap, "a/B.class", 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("invalid JAR `{}`: JAR ZIP64 prefix is malformed or exceeds its metadata bound", gap.string()));
}

TEST_F(HeadlessJpsJarEntry, HostileDirectoriesAreRefusedWithTheirTexts) {
  // Appends one bad entry to the valid base, so `a/B.class` stays intact and a refusal when asking
  // for it comes from its neighbour.
  auto entries_with = [](ZipEntrySpec extra_entry) {
    auto entries = plain_entries();
    entries.push_back(std::move(extra_entry));
    return entries;
  };
  // Each row is run through `read` and then `contains`, which do not agree in all cases.
  struct Case {
    std::string label;
    ZipSpec spec;
    std::string entry;
    std::string reason;
    std::string contains_reason{};  // empty: the read's reason; "found": contains mode finds the entry
  } cases[] = {
      {"duplicate", zip(entries_with(entry("a/B.class", "again"))), "a/B.class",
       "JAR contains an invalid or duplicate `a/B.class` entry"},
      {"directory name", zip(plain_entries()), "META-INF/", "JAR contains an invalid or duplicate `META-INF/` entry"},
      {"unicode path names another entry",
       zip(entries_with(
           entry("x.txt", "x", [](ZipEntrySpec& e) { e.central_extra = testing::unicode_path_extra("y.txt"); }))),
       "a/B.class", "JAR contains an ambiguous Unicode entry name"},
      {"extra field of 3 bytes",
       zip(entries_with(entry("x.txt", "x", [](ZipEntrySpec& e) { e.central_extra = "abc"; }))), "a/B.class",
       "JAR contains truncated entry metadata"},
      {"encrypted neighbour", zip(entries_with(entry("secret", "s", [](ZipEntrySpec& e) { e.flags = 1; }))),
       "a/B.class", "JAR entry is encrypted or uses unsupported compression", "found"},
      {"encrypted selected", zip(entries_with(entry("secret", "s", [](ZipEntrySpec& e) { e.flags = 1; }))), "secret",
       "JAR entry is encrypted or uses unsupported compression",
       "JAR selected entry is encrypted or uses unsupported compression"},
      {"unsupported method selected", zip(entries_with(entry("bz", "s", [](ZipEntrySpec& e) { e.method = 12; }))), "bz",
       "JAR entry is encrypted or uses unsupported compression",
       "JAR selected entry is encrypted or uses unsupported compression"},
      {"lying local name", zip(entries_with(entry("x.txt", "xxxxx", [](ZipEntrySpec& e) { e.local_name = "y.txt"; }))),
       "x.txt", "JAR selected local header disagrees with its directory entry"},
      {"lying entry count", zip(plain_entries(), [](ZipSpec& z) { z.eocd_total_entries = 2; }), "a/B.class",
       "JAR central directory entry count is inconsistent"},
      {"multi-disk", zip(plain_entries(), [](ZipSpec& z) { z.eocd_disk = 1; }), "a/B.class",
       "JAR has inconsistent or multi-disk ZIP framing"},
  };
  // An encrypted neighbour stops `read` even for an intact entry, while `contains` still finds
  // that entry. If the encrypted entry is the one asked for, both refuse, with different texts. In
  // the entry count row, the directory lists three entries but the end record claims 2.
  for (const Case& c : cases) {
    const fs::path jar = write("hostile.jar", build_zip(c.spec));
    const auto read = jar_entry::read(jar, c.entry, 1 << 20);
    ASSERT_FALSE(read) << c.label;
    EXPECT_EQ(read.error().text(), inspect_error(jar, c.reason)) << c.label;
    const auto contains = jar_entry::contains(jar, c.entry);
    if (c.contains_reason == "found") {
      EXPECT_TRUE(contains.value_or(false)) << c.label;
    } else {
      ASSERT_FALSE(contains) << c.label;
      // An empty `contains_reason` falls back to the reason for `read`, so rows spell out a second
      // text just where the two differ.
      EXPECT_EQ(contains.error().text(), inspect_error(jar, c.contains_reason.empty() ? c.reason : c.contains_reason))
          << c.label;
    }
  }
  // A Unicode path field that repeats the entry's own name is fine.
  const fs::path own = write("own.jar", build_zip(zip(entries_with(entry("\xC3\xA9.txt", "e", [](ZipEntrySpec& e) {
                               e.central_extra = testing::unicode_path_extra("\xC3\xA9.txt");
                             })))));
  EXPECT_EQ(jar_entry::read(own, "\xC3\xA9.txt", 10)->value_or(""), "e");
}

TEST_F(HeadlessJpsJarEntry, PayloadsThatDisagreeWithTheirDirectoryAreRefused) {
  const std::string data = "payload bytes, payload bytes, payload bytes";
  // The CRC covers the first 10 of the 43 bytes. A reader that stopped at the declared size of 10
  // would find a matching CRC, so the refusal has to come from noticing that the stream goes on.
  const auto first_ten_crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), 10));
  // Rows set the directory against the payload. A declared size of 100 is more than the 43 bytes
  // that come out. Twenty FF bytes are no DEFLATE stream, as the first three bits select the
  // reserved block type. Flag value 8 announces a data descriptor after the payload, whose CRC is
  // then set wrong.
  struct Case {
    std::string label;
    ZipEntrySpec entry;
    std::string reason_start;
  } cases[] = {
      {"inflates to more than declared",
       deflated("e", data,
                [&](ZipEntrySpec& e) {
                  e.central_size = 10;
                  e.central_crc = first_ten_crc;
                }),
       "JAR entry `e` has an invalid decompressed size"},
      {"inflates to less than declared", deflated("e", data, [](ZipEntrySpec& e) { e.central_size = 100; }),
       "invalid JAR entry `e`: "},
      {"stored bytes with a wrong CRC", entry("e", data, [](ZipEntrySpec& e) { e.central_crc = 7; }),
       "invalid JAR entry `e`: "},
      {"corrupt stream", deflated("e", data, [](ZipEntrySpec& e) { e.raw_payload = std::string(20, '\xFF'); }),
       "invalid JAR entry `e`: corrupt DEFLATE stream"},
      {"descriptor disagrees",
       deflated("e", data,
                [](ZipEntrySpec& e) {
                  e.flags = 8;
                  e.descriptor_crc = 1;
                }),
       "JAR entry `e` has an inconsistent data descriptor"},
  };
  for (const Case& c : cases) {
    const fs::path jar = write("payload.jar", build_zip(zip({c.entry})));
    const auto read = jar_entry::read(jar, "e", 1 << 20);
    ASSERT_FALSE(read) << c.label;
    // Some reasons stop at the colon, so the beginning is compared and the detail after it stays
    // open.
    EXPECT_TRUE(read.error().text().starts_with(inspect_error(jar, c.reason_start)))
        << c.label << ": " << read.error().text();
  }
  // With a data descriptor the local header carries zero sizes and CRC; with or without its signature.
  for (const bool signature : {true, false}) {
    const fs::path jar = write("descriptor.jar", build_zip(zip({deflated("e", data, [&](ZipEntrySpec& e) {
                                 e.flags = 8;
                                 e.descriptor_signature = signature;
                               })})));
    const auto read = jar_entry::read(jar, "e", 1 << 20);
    ASSERT_TRUE(read) << read.error().text();
    // The sizes and CRC must be taken from elsewhere than the local header for the full text to
    // come back.
    EXPECT_EQ(read->value_or(""), data);
  }
}

// Checks the reader against an archive from an independent writer, as the other archives here come
// from the test's own one. It needs the `jar` tool on the path.
TEST_F(HeadlessJpsJarEntry, ReadsAJarWrittenByTheJdk) {
  const fs::path classes = dir_.path() / "classes";
  fs::create_directories(classes / "pkg");
  // 70,003 bytes is more than 65,536, so the content is larger than a 64 KiB block. The
  // replacement keeps the length, and the test later checks the size.
  std::string resource(70'003, 'r');
  resource.replace(70'000, 3, "end");
  testing::write_file(classes / "pkg/Resource.txt", resource);
  const fs::path jar = dir_.path() / "tool.jar";
  // Changing directory first makes the entry names start with `pkg/` instead of a temporary path.
  // The tool adds a manifest by itself, which the final check looks for.
  const std::string command = fmt::format("cd '{}' && jar cf '{}' pkg", classes.string(), jar.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto read = jar_entry::read(jar, "pkg/Resource.txt", 1 << 20);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->value_or("").size(), 70'003u);
  EXPECT_TRUE(jar_entry::contains(jar, "META-INF/MANIFEST.MF").value_or(false));
}

TEST_F(HeadlessJpsJarEntry, NotAJarAndEmptyFiles) {
  const fs::path junk = write("junk.jar", "this is not a zip archive at all");
  const auto refused = jar_entry::read(junk, "x", 10);
  ASSERT_FALSE(refused);
  // Just the start is compared, leaving the detail of the ZIP failure open.
  EXPECT_TRUE(refused.error().text().starts_with(fmt::format("invalid JAR `{}`: ", junk.string())));
  const fs::path empty = write("empty.jar", "");
  const auto empty_refused = jar_entry::contains(empty, "x");
  ASSERT_FALSE(empty_refused);
  // A file of zero bytes is turned away by the check on file identity and size, with a different
  // text from the junk file, which gets as far as being parsed as a ZIP.
  EXPECT_EQ(empty_refused.error().text(),
            fmt::format("JAR `{}` has an unsafe identity or exceeds its fingerprint bound", empty.string()));
}

}  // namespace
}  // namespace velmora::headless_jps
