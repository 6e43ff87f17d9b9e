/*
 * Tests the readers of "-Dname=value" options, from argument lists, from one flat command line and
 * across running processes. The argument list readers differ in what they do with bare, blank and
 * repeated options: one drops them, one lists them, one reports ambiguity and one parses a number.
 * The command line readers have to find token boundaries themselves, as the arguments are already
 * joined into text.
 */
#include "process_scan/vm_property.hpp"

#include <unistd.h>

#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process_scan {
namespace {

using Args = std::vector<std::string>;
using Kind = NumericVmProperty::Kind;

TEST(ExactVmProperty, TakesTheOnlyPrefixedValueTrimmed) {
  EXPECT_EQ(exact_vm_property({"java", "-Dgw.port=8080", "Main"}, "gw.port"), "8080");
  // Trimming covers Unicode white space as well: U+00A0 in front and U+3000 behind are both
  // removed.
  EXPECT_EQ(exact_vm_property({"java", "-Dname=\u00a0 v \u3000"}, "name"), "v");
  EXPECT_EQ(exact_vm_property({"java", "-Dname"}, "name"), std::nullopt);      // bare: no prefix
  EXPECT_EQ(exact_vm_property({"java", "-Dname= \t"}, "name"), std::nullopt);  // blank
  // Repeated options give no value even when they agree, so the reader never picks between
  // occurrences.
  EXPECT_EQ(exact_vm_property({"java", "-Dname=a", "-Dname=a"}, "name"), std::nullopt);
  EXPECT_EQ(exact_vm_property({"java", "-Dname.x=a"}, "name"), std::nullopt);
  EXPECT_EQ(exact_vm_property({"java", "-DNAME=a"}, "name"), std::nullopt);
}

TEST(ExactVmPropertyOccurrences, ListsBareAndUntrimmedValuesInOrder) {
  const Args args = {"java", "-DSTOP.KEY", "-DSTOP.KEY= k ", "-DSTOP.KEYS=x", "-DSTOP.KEY="};
  // Three of the four options match. The bare one becomes nullopt, which keeps it apart from
  // "-DSTOP.KEY=" with its empty value, and STOP.KEYS is a different name.
  const std::vector<std::optional<std::string>> expected = {std::nullopt, " k ", ""};
  EXPECT_EQ(exact_vm_property_occurrences(args, "STOP.KEY"), expected);
  EXPECT_TRUE(exact_vm_property_occurrences(args, "other").empty());
}

TEST(UniqueExactVmProperty, SeparatesAbsentValueAndAmbiguity) {
  const UniqueExactVmProperty absent{};
  // Bare, blank and repeated options all end up here, where exact_vm_property would return the
  // same nullopt as for an absent one.
  const UniqueExactVmProperty ambiguous{.ambiguous = true, .value = std::nullopt};
  EXPECT_EQ(unique_exact_vm_property({"java"}, "p"), absent);
  // The value is returned untrimmed; trimming serves just to detect a blank one.
  EXPECT_EQ(unique_exact_vm_property({"java", "-Dp= v "}, "p"), (UniqueExactVmProperty{false, " v "}));
  EXPECT_EQ(unique_exact_vm_property({"java", "-Dp"}, "p"), ambiguous);
  EXPECT_EQ(unique_exact_vm_property({"java", "-Dp=  "}, "p"), ambiguous);
  EXPECT_EQ(unique_exact_vm_property({"java", "-Dp=a", "-Dp"}, "p"), ambiguous);
}

TEST(ExactOptionalNumericVmProperty, AcceptsOnlyOneSixteenBitDecimal) {
  struct Case {
    Args args;
    NumericVmProperty expected;
  };
  // A bare option counts as absent, not invalid. Leading zeros are fine, so 065535 reads as 65535,
  // while 65536 is one too large and the twenty-digit number would overflow even 64 bits. Signs,
  // spaces, an empty value and equal duplicates are invalid.
  const Case cases[] = {
      {{"java"}, {Kind::absent, 0}},
      {{"java", "-Dgw.port"}, {Kind::absent, 0}},
      {{"java", "-Dgw.port=8080"}, {Kind::value, 8080}},
      {{"java", "-Dgw.port=065535"}, {Kind::value, 65535}},
      {{"java", "-Dgw.port=0"}, {Kind::value, 0}},
      {{"java", "-Dgw.port=65536"}, {Kind::invalid, 0}},
      {{"java", "-Dgw.port=99999999999999999999"}, {Kind::invalid, 0}},
      {{"java", "-Dgw.port=+80"}, {Kind::invalid, 0}},
      {{"java", "-Dgw.port= 80"}, {Kind::invalid, 0}},
      {{"java", "-Dgw.port="}, {Kind::invalid, 0}},
      {{"java", "-Dgw.port=80", "-Dgw.port=80"}, {Kind::invalid, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exact_optional_numeric_vm_property(c.args, "gw.port"), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(ProcessCommandLineHasExactVmProperty, MatchesWholeTokensOnly) {
  struct Case {
    const char* text;
    bool expected;
  };
  // A token may be bounded by the ends of the text, white space or quotes. U+3000 is such a
  // boundary and the letter U+00E9 is not, though both take several bytes, so the neighbour has to
  // be read as a whole character.
  const Case cases[] = {
      {"-Dvelmora.launch.direct=true", true},
      {"java -Dvelmora.launch.direct=true Main", true},
      {"java \"-Dvelmora.launch.direct=true\" Main", true},
      {"java '-Dvelmora.launch.direct=true'", true},
      {"java\u3000-Dvelmora.launch.direct=true\u00a0Main", true},
      {"java -Dvelmora.launch.direct=truer Main", false},
      {"java x-Dvelmora.launch.direct=true", false},
      {"java \u00e9-Dvelmora.launch.direct=true", false},
      // A refused occurrence does not hide a later good one.
      {"x-Dvelmora.launch.direct=true -Dvelmora.launch.direct=true", true},
      {"java -Dvelmora.launch.direct=false", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_command_line_has_exact_vm_property(c.text, "velmora.launch.direct", "true"), c.expected)
        << c.text;
  }
  // The name is trimmed before the search, so " p\t" looks for "-Dp=/x".
  EXPECT_TRUE(process_command_line_has_exact_vm_property("a -Dp=/x y", " p\t", "/x"));
  // A name that trims to nothing gives no match, even though "-D=" stands in the text as a token
  // of its own.
  EXPECT_FALSE(process_command_line_has_exact_vm_property("a -D= b", " ", ""));
}

TEST(FindOtherProcessWithExactVmProperty, SkipsTheExcludedPidAndPartialTokens) {
  // A value unique to this test run, so that processes of parallel tests never match.
  const std::string value = "/tmp/velmora-out-" + std::to_string(::getpid()) + ".log";
  const std::string fake = testing::helper_path("fake_process").string();
  // This value merely starts with the wanted one, so a prefix match would let this process into
  // the results.
  testing::ScopedChild longer({fake, "-Dvelmora.launch.output.file=" + value + ".old"});
  testing::ScopedChild quoted({fake, "\"-Dvelmora.launch.output.file=" + value + "\"", "Main"});
  testing::ScopedChild plain({fake, "-Dvelmora.launch.output.file=" + value});

  // No child has pid 0, so nothing relevant is excluded, and the lower of the two matching pids is
  // expected.
  const auto first = find_other_process_with_exact_vm_property("velmora.launch.output.file", value, 0);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, static_cast<std::uint32_t>(std::min(quoted.pid(), plain.pid())));

  // Excluding the first hit must lead to the other match. The padded name shows that trimming
  // applies here as well.
  const auto other = find_other_process_with_exact_vm_property(" velmora.launch.output.file ", value,
                                                               static_cast<std::uint32_t>(*first.value()));
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(*other, static_cast<std::uint32_t>(std::max(quoted.pid(), plain.pid())));

  const auto none = find_other_process_with_exact_vm_property("velmora.launch.output.file", value + ".new", 0);
  ASSERT_TRUE(none) << none.error().text();
  // Finding no process is a success with an empty value, separate from a failed scan.
  EXPECT_EQ(*none, std::nullopt);
}

}  // namespace
}  // namespace velmora::process_scan
