/*
 * Exercises how a project root is turned into file paths, how those files are read and how a path
 * is judged fit for writing. The product name is the longest chain: the properties path is derived
 * from the root, the file is read under a size limit, and the text is then scanned for one key.
 * Most tests build their own tree in a temporary directory, run one call against it and compare
 * the exact error text, so a change of wording breaks them. The bounded read and the plain path
 * check are also driven directly, with links, folders and other entries that must be refused.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "project/bounded_read.hpp"
#include "project/plain_path.hpp"
#include "project/zedorizid_project.hpp"
#include "support/temp_dir.hpp"

namespace velmora::project {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Shared by every refusal made on the entry itself: a link, a folder, a FIFO or a size above the
// limit. A test that expects it can't tell these apart, so each one sets up a single cause.
constexpr std::string_view kUnsafe = "project metadata file is unsafe or exceeds its size limit";
// Stands for a different moment than the text above: the entry passed the first check, but the
// bytes that came out did not fit the reported size or the limit.
constexpr std::string_view kChanged = "project metadata file changed or exceeded its size limit while being read";

// An error of another kind yields its diagnostic behind a prefix, so the comparison in the test
// fails and prints what really came back instead of dereferencing nothing.
std::string message_of(const VelmoraError& e) {
  auto m = e.as<VelmoraError::Message>();
  return m ? m->text : "not a Message: " + e.diagnostic();
}

TEST(ProjectFiles, LocationsAreJoinedUnderTheRoot) {
  // Nothing is created at this root, so the accessors have to build paths without needing the
  // folders to exist.
  ZedorizidProject p("/work/proj");
  EXPECT_EQ(p.configuration_root(), "/work/proj/modules/configuration");
  EXPECT_EQ(p.product_properties(), "/work/proj/modules/configuration/product.properties");
  EXPECT_EQ(p.database_config_xml(), "/work/proj/modules/configuration/config/database-config.xml");
  EXPECT_EQ(p.log4j2_xml(), "/work/proj/modules/configuration/config/logging/log4j2.xml");
  EXPECT_EQ(p.endpoints_dir(), "/work/proj/modules/configuration/external/Upgrade/BeforeStartingServer/Endpoints");
}

TEST(ProjectFiles, ProductNameTable) {
  struct Case {
    std::string content;
    std::optional<std::string> name;  // nothing: MissingProperty
  };
  // The value ends at `;`, `#` or the line end and is trimmed, so `Policy#Center` gives `Policy`.
  // White space after `=` may include a line break: in `product.name=\nnext.key=1` the value is
  // therefore taken from the next line. With nothing at all after `=` the result is an empty name,
  // not an error. The key must start its line apart from white space, and the first match wins.
  const std::vector<Case> cases = {
      {"product.name = PolicyCenter ; main product\n", "PolicyCenter"},
      {"product.name=Policy#Center\n", "Policy"},
      {"other=1\n  product.name=", ""},
      {"#product.name=X", std::nullopt},
      {"product.name=First\nproduct.name=Second\n", "First"},
      {"product.name=PolicyCenter\r\n", "PolicyCenter"},
      {"product.name=\nnext.key=1\n", "next.key=1"},
      {"\xE2\x80\x83product.name\xC2\xA0=\xE3\x80\x80"
       "BillingCenter\xE2\x80\x83\n",
       "BillingCenter"},                    // Unicode spaces
      {"product.names=x\n", std::nullopt},  // "product.names" is another key: no `=` after the key
      {"x product.name=Y\n", std::nullopt},
      {"product.name=Claim Center\t; note\n", "Claim Center"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the properties file of one case from being seen by the
    // next.
    TempDir dir;
    ZedorizidProject p(dir.path());
    fs::create_directories(p.configuration_root());
    write_file(p.product_properties(), c.content);
    auto name = p.product_name();
    if (c.name) {
      // ASSERT stops the test here, because the next line dereferences the result and the other
      // branch asks for its error.
      ASSERT_TRUE(name) << c.content << ": " << name.error().text();
      EXPECT_EQ(*name, *c.name) << c.content;
    } else {
      ASSERT_FALSE(name) << c.content;
      EXPECT_EQ(name.error().text(), "missing property `product.name` in " + p.product_properties().string());
    }
  }
}

TEST(ProjectFiles, ProductNameFileFailures) {
  TempDir dir;
  ZedorizidProject p(dir.path());
  // The temporary root is still empty, so this covers the case where even the configuration folder
  // is absent. The error is the specific missing-file kind and names the full path.
  auto missing = p.product_name();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<VelmoraError::MissingFile>());
  EXPECT_EQ(missing.error().text(), "required file was not found: " + p.product_properties().string());

  // A link to a real file exists for the existence test but fails the bounded read.
  fs::create_directories(p.configuration_root());
  write_file(dir / "real.properties", "product.name=PolicyCenter\n");
  fs::create_symlink(dir / "real.properties", p.product_properties());
  auto linked = p.product_name();
  ASSERT_FALSE(linked);
  // The target holds a valid product name, so the link alone causes the refusal.
  EXPECT_EQ(message_of(linked.error()), kUnsafe);

  // The size limit: exactly 256 KiB is read, one byte more is refused.
  fs::remove(p.product_properties());
  // The first line takes 26 bytes and `#` fills the rest up to the limit. The filler forms a
  // comment on the second line, so the name is still found and only the length is under test.
  std::string content = "product.name=PolicyCenter\n";
  content.resize(kProductPropertiesLimit, '#');
  write_file(p.product_properties(), content);
  EXPECT_EQ(p.product_name().value(), "PolicyCenter");
  // This is the limit plus one byte, with content that would otherwise parse the same way.
  write_file(p.product_properties(), content + "#");
  EXPECT_EQ(message_of(p.product_name().error()), kUnsafe);
}

TEST(ProjectFiles, PolicyCenterNames) {
  // Case and surrounding white space are ignored, but white space inside the name counts, so
  // `Policy Center` does not match.
  EXPECT_TRUE(is_policycenter_product_name("PolicyCenter"));
  EXPECT_TRUE(is_policycenter_product_name("  POLICYCENTER \n"));
  EXPECT_FALSE(is_policycenter_product_name("Policy Center"));
  EXPECT_FALSE(is_policycenter_product_name("BillingCenter"));
}

TEST(ProjectFiles, VersionControlKind) {
  struct Case {
    std::vector<std::string> entries;  // relative paths; a trailing '/' makes a folder
    VcsKind kind;
  };
  // Two orders decide a mixed tree. Within one folder Git wins over TFVC, so `.git` beside `$tf`
  // gives Git. Across folders the root wins over modules/configuration, so a `.scc` at the root
  // beats a `.git` further down.
  const std::vector<Case> cases = {
      {{}, VcsKind::None},
      {{".git/", "$tf/"}, VcsKind::Git},
      {{".git"}, VcsKind::Git},  // a file counts
      {{"$tf/"}, VcsKind::Tfvc},
      {{".scc/"}, VcsKind::Tfvc},
      {{"modules/configuration/.scc/"}, VcsKind::Tfvc},
      {{"modules/configuration/.git/", ".scc"}, VcsKind::Tfvc},  // the root is tried first
      {{"modules/configuration/.git/"}, VcsKind::Git},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Made for every case, the empty one too, so that None results from the lack of markers and
    // not from a missing folder.
    fs::create_directories(dir / "modules/configuration");
    for (const auto& e : c.entries) {
      if (e.ends_with('/')) {
        fs::create_directories(dir / e);
      } else {
        write_file(dir / e, "");
      }
    }
    EXPECT_EQ(ZedorizidProject(dir.path()).detect_vcs_kind(), c.kind) << ::testing::PrintToString(c.entries);
  }
  // A dangling link counts as absent; a link to a folder counts.
  TempDir dir;
  // The existence test follows links, so a link without a target does not mark the folder as a Git
  // checkout.
  fs::create_symlink(dir / "nowhere", dir / ".git");
  EXPECT_EQ(ZedorizidProject(dir.path()).detect_vcs_kind(), VcsKind::None);
  fs::create_directory(dir / "target");
  // The dangling `.git` is still there. Getting Tfvc shows that it neither wins nor stops the
  // search for the other markers.
  fs::create_directory_symlink(dir / "target", dir / "$tf");
  EXPECT_EQ(ZedorizidProject(dir.path()).detect_vcs_kind(), VcsKind::Tfvc);
}

TEST(ProjectFiles, BoundedReadRefusesWhatIsNotAPlainFileWithinTheLimit) {
  TempDir dir;
  write_file(dir / "f.xml", "<a/>");
  // The content is 4 bytes long and the limit is inclusive: 4 is accepted and 3 is refused.
  EXPECT_EQ(read_bounded_project_text(dir / "f.xml", 4).value(), "<a/>");
  EXPECT_EQ(message_of(read_bounded_project_text(dir / "f.xml", 3).error()), kUnsafe);

  // The target was just read successfully, so the refusal must come from looking at the link
  // itself rather than at what it points to.
  fs::create_symlink(dir / "f.xml", dir / "link.xml");
  EXPECT_EQ(message_of(read_bounded_project_text(dir / "link.xml", 100).error()), kUnsafe);
  fs::create_directory(dir / "d.xml");
  EXPECT_EQ(message_of(read_bounded_project_text(dir / "d.xml", 100).error()), kUnsafe);
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // read has to refuse it without waiting, or the test would hang.
  ASSERT_EQ(::mkfifo((dir / "p.xml").c_str(), 0600), 0);
  EXPECT_EQ(message_of(read_bounded_project_text(dir / "p.xml", 100).error()), kUnsafe);

  auto missing = read_bounded_project_text(dir / "missing.xml", 100);
  ASSERT_FALSE(missing);
  // Here a missing file is a plain I/O error that keeps its kind, so callers can tell absence from
  // refusal. product_name reports its own missing-file error instead.
  ASSERT_TRUE(missing.error().is<VelmoraError::Io>());
  EXPECT_EQ(missing.error().as<VelmoraError::Io>()->error.kind, IoKind::not_found);

  // An empty file fits a limit of zero, so zero is an ordinary limit and does not mean unlimited.
  write_file(dir / "empty.xml", "");
  EXPECT_EQ(read_bounded_project_text(dir / "empty.xml", 0).value(), "");
}

TEST(ProjectFiles, BoundedReadRefusesInvalidUtf8) {
  TempDir dir;
  // The byte C3 opens a two-byte sequence and must be followed by a byte from 80 to BF. 28 is not
  // in that range, while A9 in the accepted file below is.
  write_file(dir / "bad.xml", "<a>\xC3\x28</a>");
  EXPECT_EQ(message_of(read_bounded_project_text(dir / "bad.xml", 100).error()),
            "project metadata file must be valid UTF-8");
  write_file(dir / "good.xml", "<a>\xC3\xA9</a>");
  EXPECT_EQ(read_bounded_project_text(dir / "good.xml", 100).value(), "<a>\xC3\xA9</a>");
}

TEST(ProjectFiles, BoundedReadDetectsMoreBytesThanReported) {
  // A /proc file reports size 0 and yields more: the bytes read don't match the size.
  EXPECT_EQ(message_of(read_bounded_project_text("/proc/self/status", 1 << 20).error()), kChanged);
  // Bytes past the limit are noticed after reading at most one more.
  EXPECT_EQ(message_of(read_bounded_project_text("/proc/self/status", 10).error()), kChanged);
}

TEST(ProjectFiles, PlainPathCheck) {
  TempDir dir;
  // The root is a subfolder of the temporary directory, which leaves room for real files beside it
  // that are outside the project.
  const fs::path root = dir / "proj";
  fs::create_directories(root / ".idea/runConfigurations");
  write_file(root / ".idea/runConfigurations/App.xml", "<a/>");
  fs::create_directory(dir / "elsewhere");
  write_file(dir / "elsewhere/App.xml", "<a/>");
  // One link leads out of the project and the other stays inside it. Both are refused, since the
  // rule is about links as such and not about where they lead.
  fs::create_directory_symlink(dir / "elsewhere", root / "linked");
  fs::create_symlink(root / ".idea/runConfigurations/App.xml", root / ".idea/link.xml");
  const std::string label = "Application VM arguments";

  EXPECT_TRUE(validate_plain_project_file_path(root, root / ".idea/runConfigurations/App.xml", label));

  struct Case {
    fs::path path;
    std::string message;
  };
  // `proj2` starts with the same letters as `proj`, so containment has to be decided by whole path
  // components and not by string prefix. The `..` path leads back to the accepted file and is
  // still refused. For a non-plain path the message names the first offending component:
  // `linked/App.xml` is reported as `linked`. A folder is refused as the last component, and a
  // file is refused in the middle of a path.
  const std::vector<Case> cases = {
      {root, "refusing to update Application VM arguments at the project root"},
      {root.string() + "/", "refusing to update Application VM arguments at the project root"},
      {dir / "elsewhere/App.xml", "refusing to update Application VM arguments outside project root `" + root.string() +
                                      "`: `" + (dir / "elsewhere/App.xml").string() + "`"},
      {dir / "proj2/App.xml", "refusing to update Application VM arguments outside project root `" + root.string() +
                                  "`: `" + (dir / "proj2/App.xml").string() + "`"},
      {root / ".idea/../.idea/runConfigurations/App.xml",
       "refusing to update Application VM arguments through a non-normal project path"},
      {root / "linked/App.xml", "refusing to update Application VM arguments through non-plain project path `" +
                                    (root / "linked").string() + "`"},
      {root / ".idea/link.xml", "refusing to update Application VM arguments through non-plain project path `" +
                                    (root / ".idea/link.xml").string() + "`"},
      {root / ".idea/runConfigurations",
       "refusing to update Application VM arguments through non-plain project "
       "path `" +
           (root / ".idea/runConfigurations").string() + "`"},
      {root / ".idea/runConfigurations/App.xml/x",
       "refusing to update Application VM arguments through non-plain "
       "project path `" +
           (root / ".idea/runConfigurations/App.xml").string() + "`"},
  };
  for (const auto& c : cases) {
    auto status = validate_plain_project_file_path(root, c.path, label);
    ASSERT_FALSE(status) << c.path;
    EXPECT_EQ(message_of(status.error()), c.message) << c.path;
  }
  // The parent folder is plain and exists, so only the last component is absent. That surfaces as
  // an I/O error and not as one of the refusal messages.
  auto missing = validate_plain_project_file_path(root, root / ".idea/Missing.xml", label);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<VelmoraError::Io>());
}

}  // namespace
}  // namespace velmora::project
