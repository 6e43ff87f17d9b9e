/*
 * Tests how build logs are located, followed line by line and turned into build markers, error
 * texts and server events. The tail tests write real files in steps and read after each step,
 * since what a read returns depends on the starting position and on the fragment kept from earlier
 * reads. The marker and classification tests work on single strings, and their functions append
 * errors to lists owned by the caller. Sizes sit exactly on a bound or one step past it, so a
 * shifted limit fails here.
 */
#include "monitoring/idea_build_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace velmora::monitoring {
namespace {

using bridge::EventLevel;
using bridge::MonitoringEventType;
using testing::TempDir;
using testing::write_file;

// The stream is closed on return, so the bytes are in the file before the next read of the tail.
void append(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

// For reads that are expected to succeed. An empty result means that no complete line is there
// yet; a read error also gives an empty result but marks the test as failed.
std::optional<std::string> next_line(IdeaBuildLogTail& tail) {
  auto line = tail.read_available_complete_line();
  EXPECT_TRUE(line.has_value()) << line.error().text();
  return line ? *line : std::nullopt;
}

TEST(IdeaBuildLogPaths, ThreeLogsInOrder) {
  const auto paths = idea_build_log_paths("/p/root");
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], "/p/root/.idea/settings/system/log/idea.log");
  EXPECT_EQ(paths[1], "/p/root/.idea/settings/system/log/build-log/build.log");
  EXPECT_EQ(paths[2], "/p/root/.idea/settings/system/log/velmora-build-cancel-events.log");
  EXPECT_EQ(idea_build_log_path("/p/root"), paths[0]);
}

TEST(IdeaBuildLogTail, ExistingLogsStartAtTheEndNewOnesAtTheBeginning) {
  TempDir dir;
  const auto log = dir / "idea.log";
  write_file(log, "old line\n");
  auto existing = IdeaBuildLogTail::open_existing(log);
  auto fresh = IdeaBuildLogTail::open_new(log);
  // Both tails are open before the first read. They keep separate positions in the same file, so
  // reading through one does not consume lines of the other.
  ASSERT_TRUE(existing && fresh);
  EXPECT_EQ(next_line(*existing), std::nullopt);
  EXPECT_EQ(next_line(*fresh), "old line");
  append(log, "new line\n");
  EXPECT_EQ(next_line(*existing), "new line");
  EXPECT_EQ(next_line(*existing), std::nullopt);
  EXPECT_EQ(next_line(*fresh), "new line");
}

TEST(IdeaBuildLogTail, LineEndsAndPendingFragments) {
  TempDir dir;
  const auto log = dir / "idea.log";
  write_file(log, "");
  auto tail = IdeaBuildLogTail::open_new(log);
  ASSERT_TRUE(tail);
  // A carriage return ends a line at once, without waiting to see whether a line feed follows. The
  // line feed that arrives later then ends an empty line, so a CRLF pair split across writes gives
  // "abc" and "".
  append(log, "abc\r");
  EXPECT_EQ(next_line(*tail), "abc");
  append(log, "\n");
  EXPECT_EQ(next_line(*tail), "");
  append(log, "xyz");
  EXPECT_EQ(next_line(*tail), std::nullopt);
  append(log, "w");
  EXPECT_EQ(next_line(*tail), std::nullopt);
  // Text without a line end is held back over any number of reads, here "xyz" and then "w". Taking
  // it at settlement joins the pieces and clears them, so a second call finds nothing.
  auto rest = tail->take_pending_fragment_at_settlement();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "xyzw");
  EXPECT_EQ(*tail->take_pending_fragment_at_settlement(), std::nullopt);
}

TEST(IdeaBuildLogTail, LineBoundAndInvalidUtf8EndTheObservation) {
  TempDir dir;
  const auto log = dir / "idea.log";
  // Exactly 65,536 bytes with the line feed, written in pieces: accepted.
  write_file(log, "");
  auto tail = IdeaBuildLogTail::open_new(log);
  ASSERT_TRUE(tail);
  append(log, std::string(40'000, 'a'));
  EXPECT_EQ(next_line(*tail), std::nullopt);
  // 40,000 + 25,535 + 1 for the line feed makes 65,536 bytes. The returned line leaves out the
  // line feed, hence 65,535 below.
  append(log, std::string(25'535, 'a') + "\n");
  auto line = next_line(*tail);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), 65'535u);
  // One byte more, across two reads: refused.
  append(log, std::string(40'000, 'b'));
  EXPECT_EQ(next_line(*tail), std::nullopt);
  // 40,000 + 25,536 + 1 makes 65,537. The first piece alone is still within the bound, so the
  // refusal has to count the kept fragment together with the new bytes.
  append(log, std::string(25'536, 'b') + "\n");
  auto too_long = tail->read_available_complete_line();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "IDEA build log line exceeds 64 KiB; observation rejected");

  const auto latin1 = dir / "latin1.log";
  // The byte e9 opens a three-byte UTF-8 sequence, and a line feed cannot continue it.
  write_file(latin1, "caf\xe9\n");
  auto bad = IdeaBuildLogTail::open_new(latin1);
  ASSERT_TRUE(bad);
  auto refused = bad->read_available_complete_line();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "IDEA build log contains invalid UTF-8; observation rejected");
}

TEST(IdeaBuildLogTail, OnlyRegularFilesOpen) {
  TempDir dir;
  auto directory = IdeaBuildLogTail::open_new(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "IDEA build observation requires a regular log file");
  const auto fifo = dir / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = IdeaBuildLogTail::open_existing(fifo);  // non-blocking open: no writer needed
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().text(), "IDEA build observation requires a regular log file");
  auto missing = IdeaBuildLogTail::open_new(dir / "missing.log");
  ASSERT_FALSE(missing);
  // A file that cannot be opened is reported as an I/O error, apart from the fixed message for
  // things that open but are not regular files.
  EXPECT_TRUE(missing.error().is<VelmoraError::Io>());
}

TEST(IdeaBuildMarkers, StartAndFinishedMarkers) {
  EXPECT_TRUE(idea_build_start_marker("2024 INFO - #c.i.c.i.CompileDriver - COMPILATION STARTED (BUILD PROCESS)"));
  EXPECT_TRUE(idea_build_start_marker("x Building project; isRebuild:false"));
  // The start phrase is matched with its letter case, so the same words in lower case do not start
  // a build.
  EXPECT_FALSE(idea_build_start_marker("compilation started"));

  const std::string finished = "INFO - #c.i.c.i.CompilerUtil - \tCOMPILATION FINISHED (BUILD PROCESS); ";
  struct Case {
    std::string line;
    std::vector<std::string> errors;
  };
  // A count that is not a number, or too large to be read as one, still finishes the build but
  // adds no error text. Status words are found behind quotes, dashes and either separator, and are
  // reported in capitals.
  const std::vector<Case> cases = {
      {finished + "Errors: 0; warnings: 2", {}},
      {finished + "Errors:  3; warnings: 2", {"IDEA reported 3 build error(s)"}},
      {finished + "Errors: many", {}},
      {finished + "Errors: 99999999999", {}},
      {"Build Completed successfully in 3 s", {}},
      {"JPS: build completed, status = \"failed\".", {"JPS reported build completed with status FAILED"}},
      {"build completed; status: -error- now", {"JPS reported build completed with status ERROR"}},
  };
  for (const auto& c : cases) {
    // The function appends to this list, so a fresh one for each line keeps the cases apart.
    std::vector<std::string> errors;
    EXPECT_EQ(idea_build_terminal_marker(c.line, "/l/idea.log", errors),
              IdeaBuildLogTerminalMarker::finished("/l/idea.log"))
        << c.line;
    EXPECT_EQ(errors, c.errors) << c.line;
  }
  std::vector<std::string> errors;
  // A cancelled build must not count as finished. These lines give no terminal marker and leave
  // the error list untouched.
  EXPECT_EQ(idea_build_terminal_marker("build completed: CANCELED", "/l", errors), std::nullopt);
  EXPECT_EQ(idea_build_terminal_marker("build completed: Canceled", "/l", errors), std::nullopt);
  EXPECT_EQ(idea_build_terminal_marker("nothing to see", "/l", errors), std::nullopt);
  EXPECT_TRUE(errors.empty());
}

TEST(IdeaBuildMarkers, CancellationMarkers) {
  const std::string click =
      "WASKICI_NMLU_SNOJM_WYXQHB_DAVQW_E5\t1700000000000\tcom.intellij.compiler.progress.CompilerTask";
  // The last argument says that the line comes from the click log. The middle one gates the
  // phrases of the ordinary logs further down; a click counts without it.
  EXPECT_EQ(idea_build_cancellation_marker(click, false, true), "WASKICI_NMLU_SNOJM_WYXQHB_DAVQW_E5");
  EXPECT_EQ(idea_build_cancellation_marker(
                "WASKICI_NMLU_SNOJM_WYXQHB_DAVQW_E5\t+17\tcom.intellij.compiler.progress.CompilerTask", false, true),
            "WASKICI_NMLU_SNOJM_WYXQHB_DAVQW_E5");
  // Both flags are set here, so only the form of the line can refuse it: exactly three fields, a
  // positive number in the second and the known task class in the third.
  for (const std::string& bad :
       {click + "\textra",
        std::string("WASKICI_NMLU_SNOJM_WYXQHB_DAVQW_E5\t0\tcom.intellij.compiler.progress.CompilerTask"),
        std::string("WASKICI_NMLU_SNOJM_WYXQHB_DAVQW_E5\tsoon\tcom.intellij.compiler.progress.CompilerTask"),
        std::string("WASKICI_NMLU_SNOJM_WYXQHB_DAVQW_E5\t17\tcom.other.Task")}) {
    EXPECT_EQ(idea_build_cancellation_marker(bad, true, true), std::nullopt) << bad;
  }
  EXPECT_EQ(idea_build_cancellation_marker(click, true, false), std::nullopt);  // not from the click log

  EXPECT_EQ(idea_build_cancellation_marker("x Compilation aborted", false, false), std::nullopt);
  EXPECT_EQ(idea_build_cancellation_marker("x Compilation aborted", true, false), "Compilation aborted");
  EXPECT_EQ(idea_build_cancellation_marker("The build has been canceled", true, false), "The build has been canceled");
  EXPECT_EQ(idea_build_cancellation_marker("Build Completed: CANCELED", true, false), "build completed: CANCELED");
  // The words "build completed" match in any letter case, but the status must be CANCELED in
  // capitals. With "Canceled" the line is neither a cancellation nor, as tested above, a finish.
  EXPECT_EQ(idea_build_cancellation_marker("build completed: Canceled", true, false), std::nullopt);
}

TEST(IdeaBuildErrors, BuilderLinesBecomeRootRelativeOnce) {
  const IdeaBuildErrorPattern pattern;
  const std::string prefix = "#c.i.c.s.BuildManager - BUILDER_PROCESS [stderr]: ";
  // A trailing slash on the root must not change the relative paths.
  for (const std::filesystem::path root : {"/p/root", "/p/root/"}) {
    // This set carries the memory of what was already reported. The first two lines name the same
    // file, once quoted after two spaces and once bare, and give one entry.
    std::set<std::string> recorded;
    std::vector<std::string> errors;
    record_idea_build_error(prefix + "file cache for file  '/p/root/modules/a.gs' does not have sourceFilePath set",
                            pattern, root, recorded, errors);
    record_idea_build_error(prefix + "file cache for file /p/root/modules/a.gs does not have sourceFilePath set",
                            pattern, root, recorded, errors);
    record_idea_build_error(prefix + "file cache for file \"/p/root\" does not have sourceFilePath set", pattern, root,
                            recorded, errors);
    // A path outside the root stays absolute, with its backslashes turned into slashes. The
    // separator after it is a three-byte Unicode space; the literal is split there because the d
    // of "does" would be read as part of the hex escape.
    record_idea_build_error(prefix +
                                "file cache for file C:\\other\\b.gs\xe2\x80\x83"
                                "does not have sourceFilePath set",
                            pattern, root, recorded, errors);
    record_idea_build_error("file cache for file /p/root/x.gs does not have sourceFilePath set", pattern, root,
                            recorded, errors);  // no builder prefix
    EXPECT_EQ(errors, (std::vector<std::string>{"../modules/a.gs", "..", "C:/other/b.gs"})) << root;
  }
}

TEST(IdeaBuildErrors, RetentionAndMessageBounds) {
  std::vector<std::string> errors;
  // The first 128 errors are kept. The 129th is replaced by the notice and the 130th adds nothing,
  // so the list ends at 129 entries.
  for (int i = 0; i < 130; ++i) retain_idea_build_error(errors, "e" + std::to_string(i));
  ASSERT_EQ(errors.size(), 129u);
  EXPECT_EQ(errors[127], "e127");
  EXPECT_EQ(errors[128], "[additional build errors truncated]");

  EXPECT_EQ(bounded_idea_build_error(std::string(2048, 'x')), std::string(2048, 'x'));
  // The suffix takes 12 bytes, so 2,036 bytes of text are left within the bound of 2,048. A text
  // of exactly 2,048 bytes needs no cut.
  EXPECT_EQ(bounded_idea_build_error(std::string(3000, 'x')), std::string(2036, 'x') + " [truncated]");
  // Byte 2,036 inside a two-byte character: the cut moves back to its start.
  const std::string accented = std::string(2035, 'x') + "\xc3\xa9" + std::string(1000, 'y');
  EXPECT_EQ(bounded_idea_build_error(accented), std::string(2035, 'x') + " [truncated]");
}

TEST(ServerLogLineClassification, FirstRuleWins) {
  using Label = std::optional<std::pair<MonitoringEventType, EventLevel>>;
  const Label ready{{MonitoringEventType::ServerReady, EventLevel::Info}};
  const Label stopped{{MonitoringEventType::ServerStopped, EventLevel::Info}};
  const Label restarted{{MonitoringEventType::ServerRestarted, EventLevel::Info}};
  const Label error{{MonitoringEventType::ServerError, EventLevel::Error}};
  const Label warning{{MonitoringEventType::ServerWarning, EventLevel::Warning}};
  // The order of the rules decides mixed lines: "server ready but Exception" is ready, not an
  // error. ERROR counts only as a whole word, so "ERRORS" gives no label, while "warning" is found
  // even inside "swarning".
  const std::vector<std::pair<std::string, Label>> cases = {
      {"INFO Server.RunLevel ***** PolicyCenter ready *****", ready},
      {"server ready but Exception", ready},
      {"SHUTDOWN COMPLETE", stopped},
      {"Restart complete", restarted},
      {"bind: Address already in use", error},
      {"java.lang.NullPointerException", error},
      {"2024 ERROR boom", error},
      {"x\tError y", error},
      {"ERROR at start", error},
      {"ERRORS everywhere", std::nullopt},
      {"WARN something", warning},
      {"a swarning", warning},
      {"ok WARN ok", warning},
      {"warned", std::nullopt},
      {"\xc4\xb0NFO plain line", std::nullopt},
  };
  for (const auto& [line, label] : cases) EXPECT_EQ(classify_log_line(line), label) << line;
}

TEST(NormalizedPathText, TrimsAndUnifiesSeparators) {
  EXPECT_EQ(normalized_path_text("  C:\\p\\root\\\\ "), "C:/p/root");
  EXPECT_EQ(normalized_path_text("/p/root///"), "/p/root");
  // Trailing slashes are removed without exception, so the file-system root becomes an empty text.
  EXPECT_EQ(normalized_path_text("/"), "");
}

}  // namespace
}  // namespace velmora::monitoring
