// The "process_scan.v1" snapshot written as JSON: key order, null and left-out keys, counts.

#include <nlohmann/json.hpp>

#include "process_scan/scan_record.hpp"

namespace velmora::process_scan {
namespace {

// Sets only what an entry needs to be named and judged. The hint, the evidence, the server fields
// and the resource figures keep their defaults, so a test can see how unset values are written.
ProcessScanEntry bare_entry() {
  ProcessScanEntry entry;
  entry.pid = 4242;
  entry.kind = ProcessScanKind::ide_build_helper;
  entry.confidence = ProcessScanConfidence::medium;
  entry.display_name = "IDE Build Helper";
  entry.executable = "java";
  entry.recommended_action = ProcessScanAction::manual_review;
  return entry;
}

// The counterpart of bare_entry() with the optional values filled in. recommended_action is left
// unset on purpose to read: the text expected of this entry shows its default, "observe_only".
ProcessScanEntry full_server_entry() {
  ProcessScanEntry entry;
  entry.pid = 77;
  entry.kind = ProcessScanKind::zedorizid_server;
  entry.confidence = ProcessScanConfidence::high;
  entry.display_name = "PolicyCenter Server";
  entry.executable = "java";
  entry.project_hint = "/home/dev/pc";
  // The JSON array keeps this order, so swapping the two items breaks the expected text of the
  // full entry.
  entry.evidence = {{"project_root", ProcessEvidenceStrength::strong, "argv"},
                    {"gw_port", ProcessEvidenceStrength::strong, "8180"}};
  entry.server_status = ServerProcessStatus::ready;
  entry.server_port = 8180;
  entry.server_url = "http://localhost:8180/pc/PolicyCenter.do";
  // Tenths of a percent: 1250 is 125.0 %, so a CPU figure may pass 100 %, and the 187 below is
  // 18.7 %.
  entry.cpu_tenths_percent = 1250;
  // 3 GiB (3 * 1024^3), more than a signed 32-bit integer holds; the writer has to carry the full
  // value.
  entry.memory_bytes = 3221225472ULL;
  entry.memory_tenths_percent = 187;
  return entry;
}

// Two kinds of absence: an unset project_hint stays as null, while unset server and resource keys
// vanish altogether. An empty evidence list is still written, as [].
TEST(ProcessScanRecord, EntryWithoutOptionalValuesWritesNullHintAndLeavesFiguresOut) {
  EXPECT_EQ(to_json_text(bare_entry(), false),
            R"({"pid":4242,"kind":"ide_build_helper","confidence":"medium","display_name":"IDE Build Helper",)"
            R"("executable":"java","command_redacted":"<redacted>","project_hint":null,"evidence":[],)"
            R"("termination_allowed":false,"recommended_action":"manual_review"})");
}

TEST(ProcessScanRecord, FullEntryWritesEveryKeyInOrder) {
  EXPECT_EQ(to_json_text(full_server_entry(), false),
            R"({"pid":77,"kind":"zedorizid_server","confidence":"high","display_name":"PolicyCenter Server",)"
            R"("executable":"java","command_redacted":"<redacted>","project_hint":"/home/dev/pc","evidence":[)"
            R"({"marker":"project_root","strength":"strong","source":"argv"},)"
            R"({"marker":"gw_port","strength":"strong","source":"8180"}],)"
            R"("termination_allowed":false,"recommended_action":"observe_only","server_status":"ready",)"
            R"("server_port":8180,"server_url":"http://localhost:8180/pc/PolicyCenter.do",)"
            R"("cpu_tenths_percent":1250,"memory_bytes":3221225472,"memory_tenths_percent":187})");
}

TEST(ProcessScanRecord, EmptySnapshotWritesAllTopLevelKeys) {
  ProcessScanSnapshot snapshot;
  snapshot.observed_at_unix_ms = 1765929600123ULL;
  // The summary is not derived while writing; the caller fills it from the same list it stores.
  // 312 processes seen with none matched shows that total_seen comes from the argument and not
  // from the list.
  snapshot.summary = summarize_process_scan(312, snapshot.processes);
  // Schema version, mode, platform and the safety block appear although the test never sets them.
  // Empty lists stay as [] instead of being dropped.
  EXPECT_EQ(to_json_text(snapshot, false),
            R"({"schema_version":"process_scan.v1","observed_at_unix_ms":1765929600123,"mode":"read_only",)"
            R"("platform":"macos","safety":{"read_only":true,"signals_sent":0,"termination_allowed":false,)"
            R"("command_lines_redacted":true},"summary":{"total_seen":312,"matched":0,"ides":0,"servers":0,)"
            R"("high_confidence":0,"medium_confidence":0,"low_confidence":0},"processes":[],"scan_warnings":[]})");
}

TEST(ProcessScanRecord, PrettyFormDiffersOnlyInWhiteSpace) {
  ProcessScanSnapshot snapshot;
  snapshot.observed_at_unix_ms = 5;
  snapshot.processes = {full_server_entry(), bare_entry()};
  snapshot.summary = summarize_process_scan(9, snapshot.processes);
  const std::string compact = to_json_text(snapshot, false);
  const std::string pretty = to_json_text(snapshot, true);
  EXPECT_NE(compact, pretty);
  // Pins the pretty layout: a line break, two spaces of indent per top-level key and a space after
  // the colon.
  EXPECT_NE(pretty.find("\n  \"schema_version\": \"process_scan.v1\",\n  \"observed_at_unix_ms\": 5,"),
            std::string::npos);
  // Re-reading either text gives the same document with the same key order.
  EXPECT_EQ(nlohmann::ordered_json::parse(pretty), nlohmann::ordered_json::parse(compact));
  // ordered_json keeps keys in the order they were read, where plain json would sort them by name.
  // Dumping the re-read pretty text must therefore give back the compact text byte for byte.
  EXPECT_EQ(nlohmann::ordered_json::parse(pretty).dump(), compact);
}

// Helpers count as matched and by confidence, but neither as IDEs nor as servers: five entries
// give one IDE and one server, and the confidence counts 2 + 2 + 1 add up to matched.
TEST(ProcessScanRecord, SummaryCountsOnlyStudiosAsIdesAndOnlyServersAsServers) {
  std::vector<ProcessScanEntry> entries(5);
  entries[0].kind = ProcessScanKind::zedorizid_studio;
  entries[0].confidence = ProcessScanConfidence::high;
  entries[1].kind = ProcessScanKind::ide_build_helper;
  entries[1].confidence = ProcessScanConfidence::medium;
  entries[2].kind = ProcessScanKind::zedorizid_server;
  entries[2].confidence = ProcessScanConfidence::high;
  entries[3].kind = ProcessScanKind::server_helper;
  entries[3].confidence = ProcessScanConfidence::low;
  entries[4].kind = ProcessScanKind::server_helper;
  entries[4].confidence = ProcessScanConfidence::medium;
  const ProcessScanSummary expected{.total_seen = 40,
                                    .matched = 5,
                                    .ides = 1,
                                    .servers = 1,
                                    .high_confidence = 2,
                                    .medium_confidence = 2,
                                    .low_confidence = 1};
  EXPECT_EQ(summarize_process_scan(40, entries), expected);
}

TEST(ProcessScanRecord, EnumerationTexts) {
  EXPECT_EQ(to_text(ProcessScanKind::server_helper), "server_helper");
  EXPECT_EQ(to_text(ProcessScanAction::observe_only), "observe_only");
  EXPECT_EQ(to_text(ServerProcessStatus::failed), "failed");
  EXPECT_EQ(to_text(ProcessEvidenceStrength::weak), "weak");
  EXPECT_EQ(to_text(ProcessScanConfidence::medium), "medium");
  EXPECT_EQ(diagnostic_text(ProcessScanConfidence::high), "High");
  EXPECT_EQ(diagnostic_text(ProcessScanConfidence::medium), "Medium");
  EXPECT_EQ(diagnostic_text(ProcessScanConfidence::low), "Low");
  // Pins the enumerator's numeric value: inserting or reordering kinds ahead of it fails here even
  // if the texts stay right.
  EXPECT_EQ(static_cast<int>(ProcessScanKind::server_helper), 3);
  EXPECT_EQ(sizeof(ProcessScanSafety), 4u);
}

TEST(ProcessScanRecord, TextThatIsNotUtf8IsWrittenWithReplacementCharacter) {
  // The byte 0xFF never occurs in UTF-8. The literal is split after it because a hex escape takes
  // in every hex digit that follows, and the "de" of "dev" would join it.
  ProcessScanEvidence evidence{"project_root", ProcessEvidenceStrength::strong,
                               "/home/\xff"
                               "dev"};
  // The one bad byte becomes U+FFFD, the bytes EF BF BD, and the text around it survives
  // unchanged.
  EXPECT_EQ(to_json_text(evidence, false),
            "{\"marker\":\"project_root\",\"strength\":\"strong\",\"source\":\"/home/\xEF\xBF\xBD"
            "dev\"}");
}

}  // namespace
}  // namespace velmora::process_scan
