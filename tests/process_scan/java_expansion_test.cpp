/*
 * Checks how a Java command line is expanded the way the launcher does it: an @argfile reference
 * is replaced in place by the tokens of its file, within limits on files, bytes and arguments. The
 * tests write small argfiles, build an argument list that refers to them by absolute path, and
 * compare the resulting list or the failure message. Next to the arguments travels a relevance
 * flag, which starts from the caller's value and is raised by telling words in a path or in the
 * content; a failure carries it too.
 */
#include "process_scan/java_expansion.hpp"

#include <stdlib.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Argfiles in a directory whose path names no product, so relevance comes only from the test.
class PlainDir {
 public:
  PlainDir() {
    std::string pattern = (fs::temp_directory_path() / "argfiles-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the buffer has to be writable and holds the
    // real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
  }
  ~PlainDir() {
    // The overload with an error code reports a failed removal instead of throwing, which in a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Returns an absolute path that callers prefix with "@". The content is a view with its own
  // length, so it may hold a NUL byte.
  std::string file(const std::string& name, std::string_view content) const {
    testing::write_file(path_ / name, content, 0600);
    return (path_ / name).string();
  }

 private:
  fs::path path_;
};

// An unexpected success becomes a marker text, so the comparison fails readably instead of
// accessing an error that is not there.
std::string failure_of(const Args& args, bool initially_relevant = false) {
  auto result = expand_java_launcher_arguments(args, initially_relevant);
  return result ? std::string("<expanded>") : result.error().message;
}

TEST(ExpandJavaLauncherArguments, ReplacesArgfilesByTheirTokens) {
  PlainDir dir;
  // A token is never expanded again; "@@" escapes a literal "@" (and that is the main class).
  const std::string options = dir.file("options", "-cp @nested\n-Dname=\"two words\" # comment\n");
  const std::string more = dir.file("more", "-Xmx1g");
  // The two files expand in order, and "@@literal" becomes "@literal", the main class. The
  // reference after it is an application argument, so the missing file causes no failure.
  const auto result =
      expand_java_launcher_arguments({"java", "@" + options, "@" + more, "@@literal", "@/missing"}, false);
  ASSERT_TRUE(result) << result.error().message;
  const Args expected = {"java", "-cp", "@nested", "-Dname=two words", "-Xmx1g", "@literal", "@/missing"};
  EXPECT_EQ(result->arguments, expected);
  EXPECT_TRUE(result->used_argfiles);
  EXPECT_FALSE(result->potentially_zedorizid);
  ASSERT_TRUE(result->newest_argfile_modified_unix_ms);
  EXPECT_GT(*result->newest_argfile_modified_unix_ms, 0u);

  // Without an argfile there is no modification time to report, and the caller's relevance passes
  // through unchanged.
  const auto plain = expand_java_launcher_arguments({"java", "Main"}, true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->arguments, (Args{"java", "Main"}));
  EXPECT_FALSE(plain->used_argfiles);
  EXPECT_FALSE(plain->newest_argfile_modified_unix_ms);
  EXPECT_TRUE(plain->potentially_zedorizid);
  EXPECT_TRUE(expand_java_launcher_arguments({}, false)->arguments.empty());
}

TEST(ExpandJavaLauncherArguments, LeavesReferencesLiteralWhereTheLauncherWould) {
  // No file is read: the named paths do not exist.
  for (const Args& args :
       {Args{"java", "--disable-@files", "@/missing/a"}, Args{"java", "-jar", "app.jar", "@/missing/a"},
        Args{"java", "@", "@/missing/a"}, Args{"java", "", "@/missing/a"}}) {
    // Each list comes back as it was. "--disable-@files" turns references off, the value of "-jar"
    // takes the main position, and a lone "@" or an empty argument also ends the expansion.
    EXPECT_EQ(expand_java_launcher_arguments(args, false)->arguments, args) << ::testing::PrintToString(args);
  }
  // The value of an option is still a launcher argument: a reference there is read.
  EXPECT_EQ(failure_of({"java", "-cp", "@/missing/a", "Main"}), "a Java @argfile is unavailable");
}

TEST(ExpandJavaLauncherArguments, EnforcesFileCountAndPathRules) {
  PlainDir dir;
  const std::string small = "@" + dir.file("small", "-Dx=1");
  Args args = {"java"};
  // Repeated references to one file are counted separately, so 32 of them reach the limit; their
  // 32 tokens and "java" make 33 arguments.
  for (int i = 0; i < 32; ++i) args.push_back(small);
  EXPECT_EQ(expand_java_launcher_arguments(args, false)->arguments.size(), 33u);
  args.push_back(small);
  EXPECT_EQ(failure_of(args), "Java argv exceeds the bounded limit of 32 @argfiles");

  // The engine's own working directory is never used for a relative path.
  const fs::path previous = fs::current_path();
  // The file does exist in this directory, so a lookup through the current directory would succeed
  // and the expected error would not appear.
  fs::current_path(fs::path(small.substr(1)).parent_path());
  EXPECT_EQ(failure_of({"java", "@small"}),
            "a Java @argfile path is relative and its process working directory is unavailable");
  // The current directory belongs to the whole process, so it is restored before other tests run
  // and before the temporary directory is removed.
  fs::current_path(previous);

  // The explicit length of 5 keeps the NUL and the letter after it, which construction from a
  // plain C string would cut off.
  EXPECT_EQ(failure_of({"java", "@" + dir.file("nul", std::string("-Da\0b", 5))}),
            "a Java @argfile contains an unsupported NUL byte");
  EXPECT_EQ(failure_of({"java", "@" + dir.file("escape", "\"x\\")}),
            "a Java @argfile ends with an incomplete quoted escape");
}

TEST(ExpandJavaLauncherArguments, BoundsTotalBytesAndExpandedArguments) {
  PlainDir dir;
  // Two characters plus 2,097,146 letters make 2,097,148 bytes, which leaves four. The four-byte
  // file then lands exactly on the limit, and the five-byte one exceeds it by one.
  const std::string most = "@" + dir.file("most", "-X" + std::string(2'097'152 - 6, 'a'));
  const std::string five = "@" + dir.file("five", "-Dx=1");
  const std::string four = "@" + dir.file("four", "-Dx=");
  EXPECT_EQ(failure_of({"java", most, five}), "Java @argfiles exceed the bounded total of 2097152 bytes");
  EXPECT_TRUE(expand_java_launcher_arguments({"java", most, four}, false));
  // At the total already, the next argfile fails before it is read (even a missing one).
  EXPECT_EQ(failure_of({"java", most, four, "@/missing"}), "Java @argfiles exceed the bounded total of 2097152 bytes");

  std::string tokens;
  // 8191 tokens and "java" make exactly 8192 arguments. The file stays below its own token limit,
  // so the failures that follow concern the whole list.
  for (int i = 0; i < 8191; ++i) tokens += "-X ";
  const std::string full = "@" + dir.file("full", tokens);
  EXPECT_EQ(expand_java_launcher_arguments({"java", full}, false)->arguments.size(), 8192u);
  EXPECT_EQ(failure_of({"java", full, "Main"}), "Java argv exceeds the bounded limit of 8192 expanded arguments");
  // An argument in front of the file takes up room just like one behind it.
  EXPECT_EQ(failure_of({"java", "-X", full}), "Java argv exceeds the bounded limit of 8192 expanded arguments");
}

TEST(ExpandJavaLauncherArguments, FailureCarriesRelevanceAsItStood) {
  PlainDir dir;
  // A lambda that returns a value cannot use the fatal assertions, so an unexpected success is
  // recorded and then reported as false.
  const auto relevance_of = [](const Args& args, bool initially) {
    const auto result = expand_java_launcher_arguments(args, initially);
    EXPECT_FALSE(result);
    return result ? false : result.error().potentially_zedorizid;
  };
  const std::string broken = "\"x\\";
  EXPECT_FALSE(relevance_of({"java", "@" + dir.file("plain", broken)}, false));
  EXPECT_TRUE(relevance_of({"java", "@" + dir.file("plain", broken)}, true));
  // The broken escape prevents a token list, yet the marker in the text before it still raises the
  // flag.
  EXPECT_TRUE(relevance_of({"java", "@" + dir.file("marked", "-Dgw.port=1 " + broken)}, false));
  // With no file to read, the path alone decides: RunServer is a telling word, plain.args holds
  // none.
  EXPECT_TRUE(relevance_of({"java", "@/missing/RunServer.args"}, false));
  EXPECT_FALSE(relevance_of({"java", "@/missing/plain.args"}, false));

  const auto marked =
      expand_java_launcher_arguments({"java", "@" + dir.file("token", "-Dvelmora.launch.id=abc")}, false);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->potentially_zedorizid);
}

}  // namespace
}  // namespace velmora::process_scan
