/*
 * Tests the parser for the line protocol in which a probe program reports class paths, open flags
 * and provider jars, and then runs the real probe in a JVM. The parser tests start from one
 * complete report, change a single aspect of it and compare the resulting error text. `lines`
 * numbers and encodes the records, so edits to the record list keep the framing valid, while
 * framing faults are written out by hand. The JVM test feeds real output to the same parser, tying
 * both ends of the protocol together.
 */
#include "jps_capability/dynamic_capability.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jps_capability/bounded_javac.hpp"
#include "support/fake_ide.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::headless_jps::dynamic_capability {
namespace {

namespace fs = std::filesystem;

// The nonce appears in each generated line and is also handed to the parser, which refuses a line
// carrying a different one.
const std::string kNonce(64, 'a');

// `value` is the decoded text; `lines` applies the base64url encoding when it writes the record.
struct Record {
  std::string kind;
  std::string value;
};

// Protocol lines for the records, numbered from 1; `edit` changes one line's fields.
std::string lines(const std::vector<Record>& records, const std::string& ending = "\n") {
  std::string out;
  std::uint64_t sequence = 0;
  for (const Record& record : records) {
    // A line has five tab-separated fields: tag, nonce, sequence, kind and payload. The increment
    // comes before the use, so the first record gets 1. Encoding keeps tabs and line breaks in a
    // value from splitting the line.
    out += fmt::format("VLJPSCAP\t{}\t{}\t{}\t{}{}", kNonce, ++sequence, record.kind,
                       text::base64url_encode(record.value), ending);
  }
  return out;
}

// The smallest useful report with both providers. The first four numbers in DONE count the CORE,
// OPEN, GOSU and STUDIO records; the fifth is 2 in all the reports here. Tests that add or remove
// records must adjust these numbers, or they fail on the counts instead of on their own subject.
// Several tests also edit by index, so the order of the list matters.
std::vector<Record> complete_report() {
  return {{"CORE", "/ide/lib/a.jar"},
          {"CORE", "/ide/lib/b.jar"},
          {"OPEN", "--add-opens"},
          {"OPEN", "java.base/java.util=ALL-UNNAMED"},
          {"GOSU_PROVIDER", "/p/ij-gosu/lib/g.jar"},
          {"GOSU", "/p/ij-gosu/lib/g.jar"},
          {"STUDIO_PROVIDER", "/p/ij-studio/lib/s.jar"},
          {"STUDIO", "/p/ij-studio/lib/s.jar"},
          {"DONE", "2,2,1,1,2"}};
}

// Returns "accepted" on success, a word that cannot be mistaken for one of the expected error
// texts.
std::string error_of(std::string_view output) {
  const auto parsed = parse_probe_output(output, kNonce);
  return parsed ? std::string("accepted") : parsed.error().text();
}

TEST(HeadlessJpsProbeProtocol, ACompleteReportParsesWithEitherLineEnding) {
  // The carriage return must be stripped along with the line feed, or it would end up in the
  // payload field.
  for (const std::string ending : {"\n", "\r\n"}) {
    const auto parsed = parse_probe_output(lines(complete_report(), ending), kNonce);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->core_entries, (std::vector<std::string>{"/ide/lib/a.jar", "/ide/lib/b.jar"}));
    EXPECT_EQ(parsed->reflection_opens.size(), 2u);
    EXPECT_EQ(parsed->gosu_provider_jar, "/p/ij-gosu/lib/g.jar");
    EXPECT_EQ(parsed->studio_provider_classpath, (std::vector<std::string>{"/p/ij-studio/lib/s.jar"}));
  }
  // No OPEN record is the opens check's business, not the parser's.
  std::vector<Record> without_opens = complete_report();
  // Indexes 2 and 3 are the OPEN records. `lines` renumbers what is left, and the second DONE
  // number drops to 0, so the report stays coherent.
  without_opens.erase(without_opens.begin() + 2, without_opens.begin() + 4);
  without_opens.back().value = "2,0,1,1,2";
  EXPECT_EQ(error_of(lines(without_opens)), "accepted");
}

TEST(HeadlessJpsProbeProtocol, EachViolationHasItsText) {
  const std::string good = lines(complete_report());
  const std::string first = good.substr(0, good.find('\n') + 1);
  const std::string rest = good.substr(first.size());
  const auto with_first = [&](std::string line) { return line + "\n" + rest; };
  const std::string payload = text::base64url_encode(std::string_view("/ide/lib/a.jar"));
  std::vector<Record> second_gosu_provider = complete_report();
  // Index 5 is right after the first GOSU_PROVIDER, so the kind is known and the fault is purely
  // its repetition.
  second_gosu_provider.insert(second_gosu_provider.begin() + 5, {"GOSU_PROVIDER", "/x.jar"});
  std::vector<Record> early_done = complete_report();
  // Drops both STUDIO records, so DONE comes directly after GOSU. Its studio count is set to 0 to
  // match, leaving the missing provider as the fault.
  early_done.erase(early_done.begin() + 6, early_done.end() - 1);
  early_done.back().value = "2,2,1,0,2";
  std::vector<Record> wrong_counts = complete_report();
  wrong_counts.back().value = "2,2,1,2,2";
  std::vector<Record> no_gosu = complete_report();
  // Removes the GOSU record but keeps its provider, with a matching count of 0. DONE is coherent
  // this way, and the refusal comes from the final completeness test.
  no_gosu.erase(no_gosu.begin() + 5);
  no_gosu.back().value = "2,2,0,1,2";
  std::vector<Record> unknown = complete_report();
  unknown[0].kind = "CLASSPATH";

  // Rows follow the stages of parsing: line shape, identity, sequence, payload, record kind,
  // completion. Sequence `2` is a valid number in the wrong place, while `-1` and `+` are not
  // valid numbers, hence the two texts. `YWI=` is correct padded base64 for `ab` and is refused
  // for the padding. Byte FF cannot occur in UTF-8, whereas 7F is valid UTF-8 but a control
  // character, so it fails one stage later.
  const struct {
    std::string label;
    std::string output;
    std::string error;
  } cases[] = {
      {"empty line", "\n" + good, "JPS capability probe emitted a malformed line"},
      {"line after DONE", good + first, "JPS capability probe emitted a malformed line"},
      {"line over 65,536 bytes", std::string(65'537, 'x') + "\n", "JPS capability probe emitted a malformed line"},
      {"other nonce", with_first(fmt::format("VLJPSCAP\t{}\t1\tCORE\t{}", std::string(64, 'b'), payload)),
       "JPS capability probe protocol identity drifted"},
      {"four fields", with_first(fmt::format("VLJPSCAP\t{}\t1\tCORE", kNonce)),
       "JPS capability probe protocol identity drifted"},
      {"sequence 2 first", with_first(fmt::format("VLJPSCAP\t{}\t2\tCORE\t{}", kNonce, payload)),
       "JPS capability probe sequence is discontinuous"},
      {"minus sign", with_first(fmt::format("VLJPSCAP\t{}\t-1\tCORE\t{}", kNonce, payload)),
       "JPS capability probe sequence is invalid"},
      {"lone plus", with_first(fmt::format("VLJPSCAP\t{}\t+\tCORE\t{}", kNonce, payload)),
       "JPS capability probe sequence is invalid"},
      {"padding",
       with_first(fmt::format("VLJPSCAP\t{}\t1\tCORE\t{}=", kNonce, text::base64url_encode(std::string_view("ab")))),
       "JPS capability probe payload is not base64url"},
      {"standard alphabet", with_first(fmt::format("VLJPSCAP\t{}\t1\tCORE\t+/+/", kNonce)),
       "JPS capability probe payload is not base64url"},
      {"not UTF-8",
       with_first(fmt::format("VLJPSCAP\t{}\t1\tCORE\t{}", kNonce, text::base64url_encode(std::string_view("\xFF")))),
       "JPS capability probe payload is not UTF-8"},
      {"control character",
       with_first(fmt::format("VLJPSCAP\t{}\t1\tCORE\t{}", kNonce, text::base64url_encode(std::string_view("a\x7F")))),
       "JPS capability probe payload is malformed"},
      {"second provider", lines(second_gosu_provider), "JPS capability probe emitted an unknown record"},
      {"unknown kind", lines(unknown), "JPS capability probe emitted an unknown record"},
      {"DONE before STUDIO_PROVIDER", lines(early_done), "JPS capability probe completion record is incoherent"},
      {"DONE with wrong counts", lines(wrong_counts), "JPS capability probe completion record is incoherent"},
      {"no DONE", good.substr(0, good.rfind("VLJPSCAP")), "JPS capability probe output is incomplete"},
      {"no GOSU", lines(no_gosu), "JPS capability probe output is incomplete"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.output), c.error) << c.label;

  // A leading plus is accepted; a final line without its line feed is a line.
  EXPECT_EQ(error_of(with_first(fmt::format("VLJPSCAP\t{}\t+1\tCORE\t{}", kNonce, payload))), "accepted");
  EXPECT_EQ(error_of(good.substr(0, good.size() - 1)), "accepted");
}

TEST(HeadlessJpsProbeProtocol, PayloadAndRecordBounds) {
  std::vector<Record> at_bound = complete_report();
  // 32,768 bytes encode to 43,691 characters, well under the 65,536-byte line limit. The extra
  // byte below is thus refused by the payload bound and not by the line bound.
  at_bound[0].value = std::string(32'768, 'p');
  EXPECT_EQ(error_of(lines(at_bound)), "accepted");
  at_bound[0].value += "p";
  EXPECT_EQ(error_of(lines(at_bound)), "JPS capability probe payload is malformed");

  // 2,048 records pass the count bound and fail just because DONE is absent. The next record is of
  // another kind and trips the bound, so the limit covers the total and not one kind.
  std::vector<Record> many(2'048, Record{"OPEN", "x"});
  EXPECT_EQ(error_of(lines(many)), "JPS capability probe output is incomplete");
  many.push_back({"CORE", "/a.jar"});
  EXPECT_EQ(error_of(lines(many)), "JPS capability probe record count exceeds its safety bound");
}

TEST(HeadlessJpsProbeProtocol, TheEmbeddedProbeIsTheResourceByteForByte) {
  // A change to the resource must reach the embedded copy too, since the JVM test below runs the
  // embedded text.
  EXPECT_EQ(probe_source(),
            testing::read_file(velmora::testing::resource_dir() / "headless_jps" / std::string(PROBE_SOURCE_FILE_NAME)));
}

// Runs the embedded probe against the fake IDE and two plugin library directories. It needs a Java
// runtime at the path set below.
TEST(HeadlessJpsProbeRealJvm, TheProbeReportsTheFakeIdesClassPathsAndProviders) {
  const fs::path ide = velmora::testing::fake_ide_dir() / "FakeIdea.app/Contents";
  const fs::path plugins = velmora::testing::fake_ide_dir() / "studio-plugins";
  testing::TempDir dir;
  testing::write_file(dir / std::string(PROBE_SOURCE_FILE_NAME), probe_source(), 0600);
  const std::string nonce(64, 'c');
  std::string classpath;
  std::vector<std::string> libraries;
  // The class path string and the expected list are filled in the same loop, because the reported
  // CORE entries are compared in order.
  for (const fs::path& entry : testing::fake_ide_builder_libraries(ide)) {
    classpath += (classpath.empty() ? "" : ":") + entry.string();
    libraries.push_back(entry.string());
  }
  platform::SpawnRequest command;
  command.program = "/usr/bin/java";
  // The java launcher compiles and runs a source file given in place of a main class. The nonce is
  // at index 4 of this list, and the second run overwrites it by that index, so inserting an
  // argument earlier would break that step.
  command.argv = {"java",
                  "-cp",
                  classpath,
                  (dir / std::string(PROBE_SOURCE_FILE_NAME)).string(),
                  nonce,
                  (plugins / "ij-gosu/lib").string(),
                  (plugins / "ij-studio/lib").string()};
  command.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  const BoundedJavacRun run = run_bounded_controller_javac(command);
  // A true result means that the process ran and was collected; whether the probe succeeded is
  // told by the exit status. The refused run below relies on this difference: its result is true
  // and its status is not 0.
  ASSERT_TRUE(run) << run.error().error;
  ASSERT_EQ(run->exit_status, 0) << run->stderr_text;
  const auto parsed = parse_probe_output(run->stdout_text, nonce);
  ASSERT_TRUE(parsed) << parsed.error().text() << "\n" << run->stdout_text;
  EXPECT_EQ(parsed->core_entries, libraries);
  // Flag and target arrive as separate records and stay alternating, which is the form
  // `validate_reflection_opens` takes.
  EXPECT_EQ(parsed->reflection_opens,
            (std::vector<std::string>{"--add-opens", "jdk.compiler/com.sun.tools.javac.api=ALL-UNNAMED", "--add-opens",
                                      "jdk.compiler/com.sun.tools.javac.util=ALL-UNNAMED"}));
  EXPECT_EQ(parsed->gosu_provider_jar, (plugins / "ij-gosu/lib/jps-gosu.jar").string());
  EXPECT_EQ(parsed->gosu_provider_classpath,
            (std::vector<std::string>{(plugins / "ij-gosu/lib/jps-gosu.jar").string()}));
  EXPECT_EQ(parsed->studio_provider_jar, (plugins / "ij-studio/lib/jps-studio.jar").string());

  // A wrong nonce on the command line is refused by the program itself.
  command.argv[4] = "not-a-nonce";
  const BoundedJavacRun refused = run_bounded_controller_javac(command);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->exit_status, 0);
  EXPECT_NE(refused->stderr_text.find("invalid capability probe arguments"), std::string::npos) << refused->stderr_text;
}

}  // namespace
}  // namespace velmora::headless_jps::dynamic_capability
