/*
 * Drives the preload capture through its phase with tab-separated records and checks both the
 * evidence it yields and the ways it refuses. A phase goes from arming through READY, GO, BOUND
 * and the acknowledgement to FINAL; some steps are records, others are direct calls on the
 * capture. The helper class numbers the records and keeps its own count and digest of the event
 * records accepted, because FINAL must agree with what the capture has seen. A refusal ends the
 * phase for good, so a new capture is made for each case.
 */
#include "jps_watch/preload_capture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <vector>

#include "digest/sha256_hasher.hpp"
#include "jps_watch/macos_buildmain_attestation.hpp"
#include "text/base64url.hpp"

namespace velmora::headless_jps {
namespace preload_capture_cases {

namespace fs = std::filesystem;
using State = PreloadCapture::State;

const fs::path kProject = "/work/project";
const fs::path kScratch = "/work/project/.idea/settings/system/compile-server/p/_temp_";
const std::string kPhase = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";
// The flags field with and without the own-event mark. The same protected path is judged a foreign
// write when it carries the second value.
const std::string kOwn = "80000";
const std::string kForeign = "0";

// Tab-separated records as the reader hands them over: the envelope, the kind, the phase.
class PhaseRecords {
 public:
  // The scratch lies inside the one protected root, and so do its siblings; `src` lies outside.
  // The capture is held by reference and must outlive this helper.
  explicit PhaseRecords(PreloadCapture& capture)
      : capture_(capture), protected_(path_root_index::PathRootIndex::from({kProject / ".idea/settings/system"})) {}

  // Puts the fixed envelope and the next sequence number in front of the record, splits the result
  // at its tabs and hands both forms to the capture. The number advances even when the record is
  // refused.
  Status send(const std::string& kind_and_fields) {
    const std::string body = fmt::format("v8\tn\ts\tg\t4242\t{}\t{}", sequence_++, kind_and_fields);
    stored_.push_back(body);
    // These are views into the string just stored. They hold for the call below, but a later
    // `push_back` may move the strings, so they must not be used after that.
    std::vector<std::string_view> fields;
    std::string_view text = stored_.back();
    // Empty fields are kept and the last one needs no closing tab. For `v8\tn` the first tab is at
    // 2, giving `v8`; the search resumes at 3, finds no tab and takes `n` as the final field.
    for (std::size_t at = 0;;) {
      const std::size_t tab = text.find('\t', at);
      fields.push_back(text.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    auto reduced = capture_.reduce(stored_.back(), fields, kProject, protected_);
    // Just the two event kinds end in `_REL`, so READY, BOUND and FINAL stay out of the digest and
    // the count. A refused event stays out as well, and the whole body is hashed, envelope
    // included.
    if (reduced && kind_and_fields.find("_REL\t") != std::string::npos) digest_.update(stored_.back());
    if (reduced && kind_and_fields.find("_REL\t") != std::string::npos) ++events_;
    return reduced;
  }
  // The path travels as base64url, so a tab inside a file name cannot split the record into extra
  // fields.
  Status event(std::string_view kind, std::uint64_t id, const std::string& flags, std::string_view relative) {
    return send(fmt::format("{}\t{}\t{}\t{}\t{}", kind, kPhase, id, flags, text::base64url_encode(relative)));
  }
  Status final_record(std::uint64_t bound) {
    // Finishing a copy leaves the running digest able to take further records.
    auto copy = digest_.clone();
    return send(fmt::format("PRELOAD_FINAL\t{}\t{}\t{}\t{}", kPhase, events_, digest::to_hex(copy.finish()), bound));
  }

 private:
  PreloadCapture& capture_;
  path_root_index::PathRootIndex protected_;
  std::vector<std::string> stored_;
  std::uint64_t sequence_ = 1;
  std::uint64_t events_ = 0;
  digest::Sha256Hasher digest_;
};

PreloadCapture fresh_capture() { return *PreloadCapture::create(kPhase, kProject, kScratch); }

TEST(PreloadCapture, DurableIdsAreCanonicalDecimalsBetweenOneAndTheLastConcreteId) {
  // The range is 1 to 2^64-2. The value 2^64-1 fits the type but is reserved, and 2^64 does not
  // fit at all. `007` and `+7` would read as 7 in a lenient parser, which would give one id
  // several spellings.
  for (const std::string_view refused : {"0", "007", "+7", "", "18446744073709551615", "18446744073709551616", "7a"}) {
    EXPECT_FALSE(durable_id(refused)) << refused;
  }
  EXPECT_EQ(durable_id("18446744073709551614").value(), 18446744073709551614ull);
  EXPECT_EQ(durable_id("7").value(), 7u);
  EXPECT_EQ(durable_id("0").error().text(), "preload event id/bound is non-durable or non-canonical");
}

TEST(PreloadCapture, TheBindingRefusesAPhaseOrScratchOfAnotherShape) {
  // In order: an upper-case phase, a hyphen moved by one place with the length unchanged, a last
  // directory not called `_temp_`, a scratch outside the project, and a path that is not in normal
  // form.
  const std::vector<std::pair<std::string, fs::path>> refused = {
      {"0A1B2C3D-4e5f-4789-abcd-ef0123456789", kScratch},
      {"0a1b2c3d4-e5f-4789-abcd-ef0123456789", kScratch},
      {kPhase, "/work/project/.idea/settings/system/compile-server/p/temp"},
      {kPhase, "/work/_temp_"},
      {kPhase, "/work/project/./_temp_"},
  };
  for (const auto& [phase, scratch] : refused) {
    auto capture = PreloadCapture::create(phase, kProject, scratch);
    ASSERT_FALSE(capture) << phase << " " << scratch;
    EXPECT_EQ(capture.error().text(), "preload phase/scratch binding is invalid") << phase << " " << scratch;
  }
}

// The whole phase: READY, GO, the builder's own writes in the scratch and an unprotected event,
// BOUND, ACK and a FINAL whose count and digest cover every event packet.
TEST(PreloadCapture, ACompletePhaseYieldsTheBuildersOwnScratchWritesOnce) {
  PreloadCapture capture = fresh_capture();
  PhaseRecords records(capture);
  ASSERT_TRUE(capture.mark_arm());
  ASSERT_TRUE(records.send("PRELOAD_READY\t" + kPhase));
  // GO is not a record: the caller announces it by naming the state it expects the capture to be
  // in and the one to enter.
  ASSERT_TRUE(capture.transition(State::Ready, 0, State::GoSent, 0));
  const std::string inside = ".idea/settings/system/compile-server/p/_temp_/stale.bin";
  ASSERT_TRUE(records.event("PRELOAD_MARK_REL", 11, "81000", inside));
  ASSERT_TRUE(records.event("PRELOAD_MARK_REL", 12, "81000", inside));
  // A foreign write is harmless off the protected roots. It still adds to the event count, which
  // becomes 3, but it leaves no evidence.
  ASSERT_TRUE(records.event("PRELOAD_IGNORE_REL", 13, kForeign, "src/Unrelated.java"));
  // The bound must not lie below a protected event already seen; here the highest is 12.
  ASSERT_TRUE(records.send(fmt::format("PRELOAD_BOUND\t{}\t20", kPhase)));
  EXPECT_EQ(capture.state(), State::BoundAnnounced);
  ASSERT_TRUE(capture.acknowledge_bound(20));
  ASSERT_TRUE(records.final_record(20));
  EXPECT_EQ(capture.event_count(), 3u);

  // Taking the evidence uses it up, which is why the second attempt at the end is refused.
  auto evidence = capture.take_evidence();
  ASSERT_TRUE(evidence) << evidence.error().text();
  EXPECT_EQ(evidence->phase, kPhase);
  EXPECT_EQ(evidence->phase_bound, 20u);
  ASSERT_EQ(evidence->events.size(), 2u);  // two ids, one path; the unprotected event is not kept
  for (const auto& [event, count] : evidence->events) {
    EXPECT_EQ(event.relative_path(), inside);
    EXPECT_EQ(count, 1u);
  }
  EXPECT_EQ(capture.take_evidence().error().text(), "preload evidence is not final or was already consumed");
}

// `steps` returns at its first refusal. If a preparatory step fails, its error comes back in place
// of the expected one and shows up as a mismatch in the text.
struct Refusal {
  std::string name;
  std::function<Status(PreloadCapture&, PhaseRecords&)> steps;
  std::string text;
};

// Every refusal leaves the capture failed: later records are refused as of a failed phase.
TEST(PreloadCapture, EachRefusalFailsThePhaseForGood) {
  const std::string scratch_file = ".idea/settings/system/compile-server/p/_temp_/f";
  // Brings a capture to the point where protected events are allowed. Cases that break an earlier
  // rule do without it.
  const auto to_go = [](PreloadCapture& capture, PhaseRecords& records) -> Status {
    TRY(capture.mark_arm());
    TRY(records.send("PRELOAD_READY\t" + kPhase));
    return capture.transition(State::Ready, 0, State::GoSent, 0);
  };
  const std::vector<Refusal> cases = {
      {"protected before GO",
       [&](PreloadCapture& capture, PhaseRecords& records) -> Status {
         TRY(capture.mark_arm());
         return records.event("PRELOAD_MARK_REL", 5, kOwn, scratch_file);
       },
       "protected preload event preceded GO"},
      {"at the scratch itself",
       [&](PreloadCapture& capture, PhaseRecords& records) -> Status {
         TRY(to_go(capture, records));
         return records.event("PRELOAD_MARK_REL", 5, kOwn, ".idea/settings/system/compile-server/p/_temp_");
       },
       "protected preload event is outside the exact scratch descendants"},
      {"beside the scratch",
       [&](PreloadCapture& capture, PhaseRecords& records) -> Status {
         TRY(to_go(capture, records));
         return records.event("PRELOAD_MARK_REL", 5, kOwn, ".idea/settings/system/compile-server/p/stray.bin");
       },
       "protected preload event is outside the exact scratch descendants"},
      {"a foreign writer",
       [&](PreloadCapture& capture, PhaseRecords& records) -> Status {
         TRY(to_go(capture, records));
         return records.event("PRELOAD_MARK_REL", 5, kForeign, scratch_file);
       },
       "preload observed an external protected write"},
      {"IgnoreSelf with OwnEvent off the protected roots",
       [&](PreloadCapture& capture, PhaseRecords& records) -> Status {
         TRY(to_go(capture, records));
         return records.event("PRELOAD_IGNORE_REL", 5, kOwn, "src/A.java");
       },
       "preload IgnoreSelf unexpectedly carried OwnEvent"},
      {"a bound below protected evidence",
       [&](PreloadCapture& capture, PhaseRecords& records) -> Status {
         TRY(to_go(capture, records));
         TRY(records.event("PRELOAD_MARK_REL", 9, kOwn, scratch_file));
         // The event has id 9 and the bound claims 8, so the bound would leave out evidence
         // already held.
         return records.send(fmt::format("PRELOAD_BOUND\t{}\t8", kPhase));
       },
       "preload bound precedes protected pre-bound evidence"},
      {"FINAL before ACK",
       [&](PreloadCapture& capture, PhaseRecords& records) -> Status {
         TRY(to_go(capture, records));
         TRY(records.send(fmt::format("PRELOAD_BOUND\t{}\t8", kPhase)));
         // Count, digest and bound are all correct here, which leaves the missing acknowledgement
         // as the sole ground for refusal.
         return records.final_record(8);
       },
       "preload phase transition is stale or out of order"},
      {"FINAL with another count",
       [&](PreloadCapture& capture, PhaseRecords& records) -> Status {
         TRY(to_go(capture, records));
         TRY(records.send(fmt::format("PRELOAD_BOUND\t{}\t8", kPhase)));
         TRY(capture.acknowledge_bound(8));
         // No event was sent in this phase, so the count of 1 is already wrong.
         return records.send(fmt::format("PRELOAD_FINAL\t{}\t1\t{}\t8", kPhase, std::string(64, '0')));
       },
       "preload FINAL count/digest does not match the complete phase"},
      {"GO before READY",
       [&](PreloadCapture& capture, PhaseRecords&) -> Status {
         TRY(capture.mark_arm());
         return capture.transition(State::Ready, 0, State::GoSent, 0);
       },
       "preload phase transition is stale or out of order"},
      {"another phase",
       [&](PreloadCapture& capture, PhaseRecords& records) -> Status {
         TRY(capture.mark_arm());
         // The phase is well formed and differs in its first character, so it is refused for
         // belonging elsewhere and not for its shape.
         return records.send("PRELOAD_READY\t1a1b2c3d-4e5f-4789-abcd-ef0123456789");
       },
       "preload packet has a foreign, retired or failed phase"},
  };
  for (const auto& refusal : cases) {
    PreloadCapture capture = fresh_capture();
    PhaseRecords records(capture);
    const Status outcome = refusal.steps(capture, records);
    ASSERT_FALSE(outcome) << refusal.name;
    EXPECT_EQ(outcome.error().text(), refusal.text) << refusal.name;
    EXPECT_EQ(capture.state(), State::Failed) << refusal.name;
    // READY for the right phase, which a new armed capture accepts, is now refused as well.
    EXPECT_EQ(records.send("PRELOAD_READY\t" + kPhase).error().text(),
              "preload packet has a foreign, retired or failed phase")
        << refusal.name;
  }
}

TEST(PreloadCapture, OnlyAReplacementPreloadShowsItsIdentityAsThePreloadIdentity) {
  HeadlessJpsIdentity identity;
  identity.session_id = "s";
  // Treats the position of a name as the numeric value of its phase, so the names must stay in
  // enumerator order starting at 0.
  for (std::size_t phase = 0; phase < kPhaseNames.size(); ++phase) {
    const auto shown = visible_preload_identity(static_cast<HeadlessJpsPhase>(phase), identity);
    EXPECT_EQ(shown.has_value(), static_cast<HeadlessJpsPhase>(phase) == HeadlessJpsPhase::ReplacementPreloading)
        << kPhaseNames[phase];
  }
}

}  // namespace preload_capture_cases
}  // namespace velmora::headless_jps
