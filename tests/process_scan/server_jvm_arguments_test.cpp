/*
 * Tests how the JVM arguments of a server are recovered from a Java argument vector, and how its
 * ports are then read from them. The walk runs from the launcher to the main class, expands
 * argfiles on the way, and ends in one of three outcomes: exact arguments, not a server, or
 * ambiguous. An uncertain vector becomes ambiguous only when something marks it as a server;
 * otherwise it is dismissed. The port tests take such an argument list and pin which spellings,
 * duplicates and ranges are refused, and with which error.
 */
#include "process_scan/server_jvm_arguments.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Kind = ServerJvmArgumentsOutcome::Kind;

const std::string kMain(kZedorizidServerMainClass);

}  // namespace

// GoogleTest finds this through argument-dependent lookup, which does not look into an unnamed
// namespace. It therefore has to stand in the namespace of the outcome type itself. The name table
// is indexed by the enum value, so its order must follow that of the enumerators.
void PrintTo(const ServerJvmArgumentsOutcome& outcome, std::ostream* out) {
  static constexpr const char* kKinds[] = {"Exact", "NotServer", "Ambiguous"};
  *out << kKinds[static_cast<int>(outcome.kind)] << ::testing::PrintToString(outcome.jvm_arguments) << " "
       << outcome.message;
}

namespace {

TEST(ExactZedorizidServerJvmArguments, WalksToTheServerMainClass) {
  struct Case {
    Args argv;
    std::string command_line;
    ServerJvmArgumentsOutcome expected;
  };
  // An exact result keeps the launcher and stops before the main class, so the first case loses
  // the class and the -Dgw.port=1 after it. An option such as -cp takes the next word as its
  // value; when that word is missing the walk cannot tell where the class stands. The same gap is
  // ambiguous with a gw.port present and dismissed with just -Xmx1g. The command line text is
  // filled in for the empty vectors, where it is the one remaining hint of a server.
  const Case cases[] = {
      // Application arguments after the main class are never JVM arguments.
      {{"/jdk/bin/java", "-Xmx2g", "-cp", "a.jar", kMain, "-Dgw.port=1"},
       "",
       ServerJvmArgumentsOutcome::exact({"/jdk/bin/java", "-Xmx2g", "-cp", "a.jar"})},
      {{"java", "-Dgw.port=8080", "com.other.Main"}, "", ServerJvmArgumentsOutcome::not_server()},
      {{"java", "-Dgw.port=8080", "-jar", "server.jar"}, "", ServerJvmArgumentsOutcome::not_server()},
      {{"java", "-Dgw.port=8080", "-m", "mod/" + kMain}, "", ServerJvmArgumentsOutcome::not_server()},
      {{"java", "--module=mod", kMain}, "", ServerJvmArgumentsOutcome::not_server()},
      {{"java", "", kMain}, "", ServerJvmArgumentsOutcome::not_server()},
      {{"java", "-Dx=1"}, "", ServerJvmArgumentsOutcome::not_server()},
      {{"java"}, "", ServerJvmArgumentsOutcome::not_server()},
      // The main class is compared exactly.
      {{"java", "com.zedorizid.commons.jetty.gwserverjettyservermain"}, "", ServerJvmArgumentsOutcome::not_server()},
      // Where the class stands is unknown: ambiguous only for what looks like a server.
      {{"java", "-Dgw.port=8080", "-cp"},
       "",
       ServerJvmArgumentsOutcome::ambiguous(
           "Java launcher arguments remain ambiguous after bounded @argfile expansion")},
      {{"java", "-Xmx1g", "-cp"}, "", ServerJvmArgumentsOutcome::not_server()},
      {{"java", "-Dgw.port=8080", "--", kMain},
       "",
       ServerJvmArgumentsOutcome::ambiguous(
           "Java launcher arguments remain ambiguous after bounded @argfile expansion")},
      {{"java", "--", "com.other.Main"}, "", ServerJvmArgumentsOutcome::not_server()},
      // The main class is itself a mark of a server.
      {{"java", "--", kMain},
       "",
       ServerJvmArgumentsOutcome::ambiguous(
           "Java launcher arguments remain ambiguous after bounded @argfile expansion")},
      // An unreadable argument vector.
      {{}, "java -Dgw.port=8080 " + kMain, ServerJvmArgumentsOutcome::ambiguous("the exact Java argv is empty")},
      {{}, "java Other", ServerJvmArgumentsOutcome::not_server()},
  };
  for (const Case& c : cases) {
    // No start time is passed; none of these vectors contains an argfile, so it is not needed to
    // reach an exact result.
    EXPECT_EQ(exact_zedorizid_server_jvm_arguments(c.command_line, c.argv, std::nullopt), c.expected)
        << ::testing::PrintToString(c.argv);
  }
}

// A private argfile in a directory whose name suggests no product.
class Argfile {
 public:
  Argfile() {
    // mkdtemp replaces the X characters in place, so it needs a writable string of its own. The
    // path is made canonical afterwards, so that no link in the temporary directory's path is left
    // in the argfile reference.
    std::string pattern = (fs::temp_directory_path() / "jvmargs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = fs::canonical(pattern);
  }
  ~Argfile() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Returns the reference in the form the launcher takes, an @ before the path. Calling it again
  // overwrites the same file, and with it what an earlier reference reads.
  std::string write(std::string_view content, std::int64_t mtime_unix_ms) const {
    const fs::path path = dir_ / "server.args";
    testing::write_file(path, content, 0600);
    // Splits milliseconds into seconds and nanoseconds and adds 1 ns, so the time never falls on a
    // whole millisecond. For example, 1'700'000'000'250 becomes 1'700'000'000 s and 250'000'001
    // ns. It is set after the content, because writing would move the modification time again.
    const timespec times[2] = {{mtime_unix_ms / 1000, (mtime_unix_ms % 1000) * 1'000'000 + 1},
                               {mtime_unix_ms / 1000, (mtime_unix_ms % 1000) * 1'000'000 + 1}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
    return "@" + path.string();
  }

 private:
  fs::path dir_;
};

TEST(ExactZedorizidServerJvmArguments, ArgfilesMustNotBeNewerThanTheProcess) {
  Argfile file;
  // Modified at 1,700,000,000,000 ms and 1 ns: rounded up, 1 ms later.
  const std::string ref = file.write("-Dgw.port=8080\n" + kMain + "\n", 1'700'000'000'000);
  // The argfile supplies both the port and the main class. Its content takes the place of the
  // reference, so the class ends the walk and app-argument is left out of the expected list.
  const Args argv = {"java", "-Xmx1g", ref, "app-argument"};
  const auto exact = ServerJvmArgumentsOutcome::exact({"java", "-Xmx1g", "-Dgw.port=8080"});
  // This start equals the rounded-up file time and is still accepted. One millisecond earlier, in
  // the third call, the file counts as newer than the process and its content can no longer be
  // relied on.
  EXPECT_EQ(exact_zedorizid_server_jvm_arguments("", argv, 1'700'000'000'001), exact);
  EXPECT_EQ(exact_zedorizid_server_jvm_arguments("", argv, 1'700'000'005'000), exact);
  EXPECT_EQ(exact_zedorizid_server_jvm_arguments("", argv, 1'700'000'000'000),
            ServerJvmArgumentsOutcome::ambiguous(
                "a relevant Java @argfile is newer than the earliest possible process start"));
  // With no start time there is nothing to compare the file with, so even an old argfile leaves
  // the answer open.
  EXPECT_EQ(exact_zedorizid_server_jvm_arguments("", argv, std::nullopt),
            ServerJvmArgumentsOutcome::ambiguous("a Zedorizid Java @argfile cannot be tied to the process start time"));
}

TEST(ExactZedorizidServerJvmArguments, UnreadableArgfileMattersOnlyForAServer) {
  // The visible gw.port marks a server, so the missing file has to be reported. Without that mark
  // the same missing file is ignored, which keeps unrelated Java processes from raising ambiguity.
  const auto relevant = exact_zedorizid_server_jvm_arguments("", {"java", "-Dgw.port=8080", "@/missing/args"}, 1);
  EXPECT_EQ(relevant.kind, Kind::Ambiguous);
  EXPECT_FALSE(relevant.message.empty());
  EXPECT_EQ(exact_zedorizid_server_jvm_arguments("", {"java", "@/missing/args"}, 1).kind, Kind::NotServer);
}

TEST(ZedorizidRuntimePorts, ReadsThePairAndRefusesWhatIsNotExact) {
  using Case = ZedorizidRuntimePortError::Case;
  using Expected = std::expected<ZedorizidRuntimePorts, ZedorizidRuntimePortError>;
  // These two helpers build the expected success or error, so a table row states the ports or the
  // error case alone.
  const auto ports = [](std::uint16_t server, std::optional<std::uint16_t> stop) {
    return Expected(ZedorizidRuntimePorts{server, stop});
  };
  const auto error = [](Case c) { return Expected(std::unexpect, ZedorizidRuntimePortError{c}); };
  struct Row {
    Args args;
    Expected expected;
  };
  // Duplicates are refused even when both values agree. A bare -Dgw.port counts as missing, while
  // a bare -DSTOP.PORT counts as invalid, because an absent STOP.PORT is allowed and must stay
  // distinguishable from a broken one. The adjacent stop port is gw.port minus 1 and must be
  // positive: 2 gives 1, the lowest pair, while 1 gives 0 and is refused. The plus sign is refused
  // here, although row classification accepts it.
  const Row rows[] = {
      {{"java", "-Dgw.port=8080", "-DSTOP.PORT=8079"}, ports(8080, 8079)},
      {{"java", "-Dgw.port=8080", "-DSTOP.PORT=9000"}, ports(8080, 9000)},  // drift is returned
      {{"java", "-Dgw.port=8080"}, ports(8080, std::nullopt)},
      {{"java", "-Dgw.port=2", "-DSTOP.PORT=1"}, ports(2, 1)},
      {{"java"}, error(Case::MissingGwPort)},
      {{"java", "-Dgw.port"}, error(Case::MissingGwPort)},
      {{"java", "-Dgw.port=8080", "-Dgw.port=8080"}, error(Case::InvalidGwPort)},
      {{"java", "-Dgw.port=+8080"}, error(Case::InvalidGwPort)},
      {{"java", "-Dgw.port=70000"}, error(Case::InvalidGwPort)},
      {{"java", "-Dgw.port=1"}, error(Case::NoAdjacentStopPort)},
      {{"java", "-Dgw.port=0"}, error(Case::NoAdjacentStopPort)},
      {{"java", "-Dgw.port=8080", "-DSTOP.PORT=0"}, error(Case::InvalidStopPort)},
      {{"java", "-Dgw.port=8080", "-DSTOP.PORT"}, error(Case::InvalidStopPort)},
      {{"java", "-Dgw.port=8080", "-DSTOP.PORT=8079", "-DSTOP.PORT=8079"}, error(Case::InvalidStopPort)},
      {{"java", "-Dgw.port=8080", "-DSTOP.PORT="}, error(Case::InvalidStopPort)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(exact_zedorizid_runtime_ports_allowing_concrete_stop_port_drift(row.args), row.expected)
        << ::testing::PrintToString(row.args);
  }
  EXPECT_EQ(ZedorizidRuntimePortError{Case::NoAdjacentStopPort}.description(),
            "`gw.port` does not have a positive adjacent STOP.PORT");
  EXPECT_EQ(ZedorizidRuntimePortError{Case::MissingGwPort}.description(), "missing exact JVM `gw.port`");
}

TEST(ProcessStopPortMatchesConfiguredPort, ComparesTheTrimmedText) {
  EXPECT_TRUE(process_stop_port_matches_configured_port("java -DSTOP.PORT=8079 Main", "8079"));
  // Spaces around the equals sign, the quotes and the blank inside them are all dropped before
  // comparing. What remains is compared as text, so 08079 does not match 8079, and a command
  // without STOP.PORT matches nothing.
  EXPECT_TRUE(process_stop_port_matches_configured_port("java -DSTOP.PORT = \"8079 \" Main", "8079"));
  EXPECT_FALSE(process_stop_port_matches_configured_port("java -DSTOP.PORT=8079 Main", "08079"));
  EXPECT_FALSE(process_stop_port_matches_configured_port("java -Dgw.port=8080 Main", "8079"));
}

}  // namespace
}  // namespace velmora::process_scan
