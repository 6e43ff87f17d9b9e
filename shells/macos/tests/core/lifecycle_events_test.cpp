// Lifecycle event lines: the record's bridge contract, the stream decoder's line discipline, and
// the engine options of a lifecycle session.

#include <gtest/gtest.h>

#include "engine_client/lifecycle_events.hpp"
#include "server_ops/lifecycle_launch_authority.hpp"
#include "support/mac_records.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {
namespace {

using Args = std::vector<std::string>;
using E = VelmoraLifecycleEvent;

// Checks which event records the stream decoder lets through, how it cuts a byte stream into
// lines, and when the launch authorities hand out session options. The helpers build one valid
// record as JSON text, overlay the changes of a case, and frame it with the stream marker and a
// line feed. A refused record or option set shows up as an empty result, not as an error. The
// second test feeds a single decoder from start to end, so a step that left a partial line behind
// would spoil the one after it.
const std::string kID = "lifecycle-" + std::string(64, 'a');

// The values are raw JSON text, so a string carries its own quotes while null, 3 or [] stand bare.
// A key that the record lacks is added to it.
std::string lifecycleEventJSON(const testing::JSONFields& changes = {}) {
  return testing::jsonObject({{"schema_version", R"("velmora_lifecycle_event.v1")"},
                              {"event_id", '"' + kID + '"'},
                              {"event_type", R"("server_ready")"},
                              {"level", R"("info")"},
                              {"source", R"("startup-monitor")"},
                              {"message", R"("Server ready")"},
                              {"body", R"("PolicyCenter is ready")"},
                              {"timestamp", R"("2026-01-01T00:00:00Z")"}},
                             changes);
}

std::string line(const testing::JSONFields& changes = {}) {
  return E::streamPrefix + lifecycleEventJSON(changes) + "\n";
}

// The count leaves out the two quotes: quoted(8192) is 8194 characters of JSON but a field of 8192
// bytes.
std::string quoted(std::size_t bytes) { return '"' + std::string(bytes, 'x') + '"'; }

bool accepts(const testing::JSONFields& changes) {
  VelmoraLifecycleEventStreamDecoder decoder;
  return decoder.consume(line(changes)).size() == 1;
}

TEST(LifecycleEvents, BridgeContract) {
  EXPECT_TRUE(accepts({}));
  // The id is the 10 characters of its prefix and 64 lowercase digits, 74 in all, so the first
  // four rows try 73, 75, an uppercase digit and a wrong prefix of the right length. The size rows
  // come in pairs, the last accepted length and one byte more. The level depends on the event
  // type: server_stopped takes error but not warning.
  const struct {
    testing::JSONFields changes;
    bool accepted;
  } cases[] = {
      {{{"event_id", '"' + kID.substr(0, 73) + '"'}}, false},
      {{{"event_id", '"' + kID + "a\""}}, false},
      {{{"event_id", R"("lifecycle-)" + std::string(63, 'a') + R"(A")"}}, false},
      {{{"event_id", R"("lifecycles)" + std::string(64, 'a') + '"'}}, false},
      {{{"schema_version", R"("velmora_lifecycle_event.v2")"}}, false},
      {{{"event_type", R"("  ")"}}, false},
      {{{"message", quoted(8192)}}, true},
      {{{"message", quoted(8193)}}, false},
      {{{"body", quoted(16384)}}, true},
      {{{"body", quoted(16385)}}, false},
      {{{"project_root", quoted(4096)}}, true},
      {{{"project_root", quoted(4097)}}, false},
      {{{"project_name", R"("")"}}, true},
      {{{"correlation_id", quoted(256)}}, true},
      {{{"correlation_id", quoted(257)}}, false},
      {{{"event_type", R"("server_stopped")"}, {"level", R"("error")"}}, true},
      {{{"event_type", R"("server_stopped")"}, {"level", R"("warning")"}}, false},
      {{{"source", R"("ide-build-monitor")"}}, false},
      {{{"timestamp", "null"}}, true},
      {{{"timestamp", ""}}, true},
      {{{"level", "null"}}, false},
      {{{"project_name", "3"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(c.changes), c.accepted) << lifecycleEventJSON(c.changes);

  // Decoding without the stream shows what became of the fields: an unknown key is ignored, and a
  // null timestamp and an unsent project name both end up absent.
  auto decoded = decodeDocument(lifecycleEventJSON({{"timestamp", "null"}, {"extra", "[]"}}), E::decode);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->timestamp);
  EXPECT_FALSE(decoded->projectName);
  EXPECT_TRUE(E::isCanonicalLifecycleEventID(kID));
}

TEST(LifecycleEvents, StreamDecoderLines) {
  VelmoraLifecycleEventStreamDecoder decoder;
  // The chunks are bytes 0 to 9, 10 to 49 and 50 to the end, so the decoder has to carry the
  // partial line from call to call.
  const std::string one = line();
  // Split across three chunks, one inside the marker: nothing before the line feed.
  EXPECT_TRUE(decoder.consume(one.substr(0, 10)).empty());
  EXPECT_TRUE(decoder.consume(one.substr(10, 40)).empty());
  EXPECT_EQ(decoder.consume(one.substr(50)).size(), 1u);

  // Build records come under a marker of their own. The chunk below holds five lines, and just the
  // two lifecycle lines come out, in stream order.
  const std::string build = "VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\"}\n";
  const auto two = decoder.consume(build + line({{"message", R"("first")"}}) + build + line() + "plain text\n");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].message, "first");

  // Blanks are tolerated around the JSON, a carriage return included, but the marker must be the
  // first byte of the line and no other text may follow the object.
  EXPECT_EQ(decoder.consume(E::streamPrefix + lifecycleEventJSON() + "\r\n").size(), 1u);
  EXPECT_TRUE(decoder.consume(" " + line()).empty());
  EXPECT_EQ(decoder.consume(E::streamPrefix + " " + lifecycleEventJSON() + " \n").size(), 1u);
  EXPECT_TRUE(decoder.consume(E::streamPrefix + lifecycleEventJSON() + " x\n").empty());

  // A body of exactly the limit is decoded, one byte more is not; the next line is.
  const std::string base = E::streamPrefix + lifecycleEventJSON({{"pad", R"("")"}});
  // The empty pad field already counts its key and quotes, so each byte of fill makes the line one
  // byte longer and the difference lands on the limit. The marker counts towards it, the line feed
  // does not.
  const std::string fill(VelmoraLifecycleEventStreamDecoder::maximumRecordUTF8Bytes - base.size(), 'x');
  const std::string atLimit = E::streamPrefix + lifecycleEventJSON({{"pad", '"' + fill + '"'}});
  ASSERT_EQ(atLimit.size(), VelmoraLifecycleEventStreamDecoder::maximumRecordUTF8Bytes);
  EXPECT_EQ(decoder.consume(atLimit + "\n").size(), 1u);
  const std::string over = E::streamPrefix + lifecycleEventJSON({{"pad", '"' + fill + "x\""}});
  // The cut at 20000 needs a line at least that long, as substr throws past the end. The long line
  // is skipped up to its line feed, and the event after it in the same chunk is still decoded.
  EXPECT_TRUE(decoder.consume(over.substr(0, 20000)).empty());
  EXPECT_EQ(decoder.consume(over.substr(20000) + "\n" + line()).size(), 1u);

  // finish: an oversized line still being dropped yields nothing; a last line without a feed does.
  EXPECT_TRUE(decoder.consume(over).empty());
  // finish also ends the dropping state, or the event fed next would be lost with the long line.
  EXPECT_TRUE(decoder.finish().empty());
  EXPECT_TRUE(decoder.consume(E::streamPrefix + lifecycleEventJSON()).empty());
  EXPECT_EQ(decoder.finish().size(), 1u);
  EXPECT_TRUE(decoder.finish().empty());
}

TEST(LifecycleEvents, SessionOptions) {
  const std::string session = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  EXPECT_EQ(NativeAppLifecycleLaunchAuthority::arguments(OverviewServerAction::restart, false, true, " Claims\n",
                                                         session, 42),
            (Args{"--project-name", "Claims", "--lifecycle-session", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
                  "--native-parent-pid", "42"}));
  // An empty list means that no session options are added. A row is ruled out by one input: the
  // action, a dry run, a false trusted flag, a tab inside the name, 1025 bytes of name, a blank
  // name, a malformed id or a parent pid of 0.
  for (const auto& [action, dryRun, trusted, name, id, pid] :
       std::vector<std::tuple<OverviewServerAction, bool, bool, std::string, std::string, int>>{
           {OverviewServerAction::stop, false, true, "P", session, 42},
           {OverviewServerAction::forceStop, false, true, "P", session, 42},
           {OverviewServerAction::start, true, true, "P", session, 42},
           {OverviewServerAction::start, false, false, "P", session, 42},
           {OverviewServerAction::start, false, true, "P\tQ", session, 42},
           {OverviewServerAction::start, false, true, std::string(1025, 'p'), session, 42},
           {OverviewServerAction::start, false, true, "  ", session, 42},
           {OverviewServerAction::start, false, true, "P", "not-a-uuid", 42},
           {OverviewServerAction::start, false, true, "P", session, 0},
       }) {
    EXPECT_TRUE(NativeAppLifecycleLaunchAuthority::arguments(action, dryRun, trusted, name, id, pid).empty()) << name;
  }

  const std::string fresh = makeUUID();
  // Index 14 opens the third group, after 8 + 1 + 4 + 1 characters, where a random UUID has its
  // version digit 4.
  EXPECT_EQ(fresh[14], '4');
  EXPECT_EQ(canonicalLowercaseUUID(fresh), text::ascii_lower(fresh));
  EXPECT_NE(fresh, makeUUID());

  // The server name and the cancellation path are checked, as the refusals below show, but do not
  // appear among the options.
  const auto build = NativeAppProjectBuildLifecycleAuthority::make(IDEProjectBuildTask::build, false, true, "P",
                                                                   " Server ", "/tmp/m/cancel", session, 7);
  ASSERT_TRUE(build);
  EXPECT_EQ(build->arguments, (Args{"--project-name", "P", "--lifecycle-session",
                                    "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "--native-parent-pid", "7"}));
  EXPECT_TRUE(NativeAppProjectBuildLifecycleAuthority::make(IDEProjectBuildTask::build, false, true, "P", "S",
                                                            "~/cancel", session, 7));
  EXPECT_FALSE(NativeAppProjectBuildLifecycleAuthority::make(IDEProjectBuildTask::clean, false, true, "P", "S", "/c",
                                                             session, 7));
  EXPECT_FALSE(NativeAppProjectBuildLifecycleAuthority::make(IDEProjectBuildTask::build, false, true, "P", "S", "rel/c",
                                                             session, 7));
  EXPECT_FALSE(NativeAppProjectBuildLifecycleAuthority::make(IDEProjectBuildTask::build, false, true, "P", "  ", "/c",
                                                             session, 7));
  EXPECT_FALSE(NativeAppProjectBuildLifecycleAuthority::make(IDEProjectBuildTask::build, true, true, "P", "S", "/c",
                                                             session, 7));
}

}  // namespace
}  // namespace velmora::mac
