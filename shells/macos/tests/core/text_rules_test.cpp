// Output retention, the line filter and the incremental decoder, the shared decoding rules, the
// ICU text helper and the size labels.

#include <gtest/gtest.h>

#include "engine_client/ide_discovery_disk_usage.hpp"
#include "engine_client/process_scan_records.hpp"
#include "runner/output_retention.hpp"
#include "runner/output_stream.hpp"
#include "support/decoding.hpp"
#include "support/decoding_fields.hpp"
#include "support/unicode.hpp"

namespace velmora::mac {
namespace {

namespace R = CommandOutputRetention;

TEST(CommandOutputRetention, KeepsHeadMarkerAndTail) {
  // A limit of zero or below leaves no room for anything, so the result is empty.
  EXPECT_EQ(R::bounded("abc", 0), "");
  EXPECT_EQ(R::bounded("abc", -1), "");
  const std::string big(300000, 'x');
  // The marker is 44 bytes long. A limit of 44 has no room for the marker plus some text, so the
  // result is just the last 44 bytes.
  EXPECT_EQ(R::bounded(std::string(100, 'a') + std::string(44, 'b'), 44), std::string(44, 'b'));
  // One byte more is enough: 44 for the marker and one for the newest character.
  const std::string at45 = R::bounded(std::string(100, 'a') + "z", 45);
  EXPECT_EQ(at45, std::string(R::truncationMarker) + "z");
  // At the default limit the parts add up exactly: 32768 bytes of head, 44 of marker and 229332 of
  // tail make 262144. The 300000 bytes in the middle disappear.
  const std::string cut = R::bounded(std::string(32768, 'h') + big + std::string(229332, 't'));
  EXPECT_EQ(cut, std::string(32768, 'h') + std::string(R::truncationMarker) + std::string(229332, 't'));
  // Exactly at the limit the text is untouched; one byte more and it is cut.
  EXPECT_EQ(R::bounded(std::string(262144, 'q')).size(), 262144u);
  EXPECT_NE(R::bounded(std::string(262145, 'q')), std::string(262145, 'q'));
  // A multi-byte character straddling the cut is left out whole.
  EXPECT_EQ(R::utf8Suffix("\xE2\x82\xAC"
                          "ab",
                          4),
            "ab");
  // Three bytes would end inside the euro sign, so only the "a" before it is kept.
  EXPECT_EQ(R::utf8Prefix("a\xE2\x82\xAC", 3), "a");

  // The new chunk is the first argument and the text kept so far is the second. A first chunk that
  // is too large is cut just as bounded() would cut it.
  EXPECT_EQ(R::appending("", std::string(300000, 'x')), R::bounded(std::string(300000, 'x')));
  EXPECT_EQ(R::appending("b", "a"), "ab");
  // Appending chunk by chunk keeps the first head bytes ever seen and the newest tail.
  std::string kept;
  std::string all;
  // Fifty chunks make 500000 bytes, and the limit is passed at the 27th chunk. The later rounds
  // therefore append to text that was already cut, which must neither lose the original head nor
  // age the tail. The changing letters make misplaced bytes visible.
  for (int i = 0; i < 50; ++i) {
    const std::string chunk(10000, static_cast<char>('a' + i % 26));
    kept = R::appending(chunk, kept);
    all += chunk;
  }
  EXPECT_EQ(kept.substr(0, 32768), all.substr(0, 32768));
  EXPECT_EQ(kept.substr(kept.size() - 229332), all.substr(all.size() - 229332));
  // An empty prefix would match at the start of every line, so it is ignored instead of removing
  // everything.
  EXPECT_EQ(R::removingLines({"", ""}, "a\nb\n"), "a\nb\n");
  EXPECT_EQ(R::removingLines({"#"}, "#x\na\n#y\nb"), "a\nb");
}

TEST(ExcludedLineDataFilter, DecidesAcrossChunksAndReleasesUndecidedEnds) {
  ExcludedLineDataFilter filter({"@@EV"});
  // The finished line goes out at once, but "@@" could still grow into the excluded prefix and is
  // held back.
  EXPECT_EQ(filter.consume("ok\n@@"), "ok\n");
  EXPECT_EQ(filter.consume("EVx\n@@E\n"), "@@E\n");  // the first line matched, the second ended early
  EXPECT_EQ(filter.consume("@@"), "");
  // The stream ended before "@@" was decided, so it cannot be an excluded line and is released,
  // not lost.
  EXPECT_EQ(filter.finish(), "@@");
  // As with removingLines, an empty prefix excludes nothing.
  ExcludedLineDataFilter none({""});
  EXPECT_EQ(none.consume("@@EV\n"), "@@EV\n");
}

TEST(IncrementalUTF8TextDecoder, HoldsBackOnlyUnfinishedWellFormedSequences) {
  IncrementalUTF8TextDecoder decoder;
  // The lead byte of a three-byte character is kept until the other two arrive; the whole
  // character then comes out in one piece.
  EXPECT_EQ(decoder.consume("\xE2"), "");
  EXPECT_EQ(decoder.consume("\x82\xAC"), "\xE2\x82\xAC");
  // Each of the two bad bytes becomes its own replacement character. Holding them back would be
  // pointless, since no later byte could complete the sequence.
  EXPECT_EQ(decoder.consume("a\xE0\x9F"), "a\xEF\xBF\xBD\xEF\xBF\xBD");  // E0 9F is ill-formed at once
  EXPECT_EQ(decoder.consume("\xC3"), "");
  // A lead byte still waiting at the end becomes a replacement character, so cut-off input stays
  // visible.
  EXPECT_EQ(decoder.finish(), "\xEF\xBF\xBD");
  // F0 90 80 is three quarters of a valid four-byte character, so three bytes wait. ED A0 would
  // begin a surrogate, which UTF-8 forbids, so nothing waits.
  EXPECT_EQ(IncrementalUTF8TextDecoder::incompleteValidSequenceSuffixCount("a\xF0\x90\x80"), 3u);
  EXPECT_EQ(IncrementalUTF8TextDecoder::incompleteValidSequenceSuffixCount("a\xED\xA0"), 0u);
}

TEST(Decoding, AppliesTheSharedRules) {
  auto read = [](std::string_view json, auto reader) { return decodeDocument(json, reader); };
  using namespace decoding;
  EXPECT_EQ(*read("7", integer<std::uint16_t>), 7);
  // A number written with a decimal point is accepted if its value is whole. 7.5 is not, 70000
  // exceeds the 16-bit maximum of 65535, and -1 does not fit an unsigned type.
  EXPECT_EQ(*read("7.0", integer<std::uint16_t>), 7);
  EXPECT_FALSE(read("7.5", integer<std::uint16_t>));
  EXPECT_FALSE(read("70000", integer<std::uint16_t>));
  EXPECT_FALSE(read("-1", integer<std::uint32_t>));
  // This value cannot be held exactly in a double, so large integers must not be read by way of
  // one.
  EXPECT_EQ(*read("18446744073709551615", integer<std::uint64_t>), 18446744073709551615ULL);
  EXPECT_EQ(*read("-9223372036854775808", integer<std::int64_t>), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(read("\"7\"", integer<std::int64_t>));
  // A repeated key is refused when the object is opened, so neither value can silently win.
  EXPECT_FALSE(read("{\"a\":1,\"a\":2}", [](const Value& v) { return Keyed::open(v, "X"); }));
  // One required and one optional field, enough to tell apart an absent, a null and a wrongly
  // typed value.
  auto record = [](const Value& v) -> Decoded<std::pair<std::string, std::optional<bool>>> {
    auto k = Keyed::open(v, "Record");
    if (!k) return std::unexpected(k.error());
    auto name = k->required("name", string);
    if (!name) return std::unexpected(name.error());
    auto flag = k->optional("flag", boolean);
    if (!flag) return std::unexpected(flag.error());
    return std::make_pair(*name, *flag);
  };
  // For an optional field null means the same as absent, and a key the reader does not ask for is
  // ignored.
  EXPECT_EQ(read(R"({"name":"x","flag":null,"other":[1]})", record)->second, std::nullopt);
  EXPECT_FALSE(read(R"({"name":null})", record));
  // A wrong type in an optional field is an error; it is not treated as if the field were absent.
  EXPECT_FALSE(read(R"({"name":"x","flag":"yes"})", record));
  const auto missing = read(R"({"flag":true})", record);
  ASSERT_FALSE(missing);
  // The message has to name the missing key, or the reader of the error could not find the fault.
  EXPECT_NE(missing.error().description.find("name"), std::string::npos);
}

// The initial values "unset" and "kept" differ on purpose from the defaults used when reading,
// "project" and an empty list. If a reader left a field untouched, the comparison would show it.
struct TableRecord {
  std::string name;
  std::optional<std::uint16_t> port;
  std::string scope = "unset";
  std::vector<std::string> tags{"kept"};
  std::optional<std::string> label;
  bool operator==(const TableRecord&) const = default;
};

// A field table must read exactly as the hand-written decoder it replaces: same values, same
// refusals, same texts, the first fault in reading order.
TEST(Decoding, FieldTablesReadAsKeyedDoes) {
  using namespace decoding;
  // The reference for the table. It returns at the first error, so the order of the reads decides
  // which fault is reported when a document has several.
  const auto byHand = [](const Value& v) -> Decoded<TableRecord> {
    auto k = Keyed::open(v, "TableRecord");
    if (!k) return std::unexpected(k.error());
    TableRecord out;
    auto name = k->required("name", string);
    if (!name) return std::unexpected(name.error());
    auto port = k->optional("port", integer<std::uint16_t>);
    if (!port) return std::unexpected(port.error());
    auto scope = k->orDefault("scope", string, std::string("project"));
    if (!scope) return std::unexpected(scope.error());
    auto tags = k->orDefault("tags", stringList, {});
    if (!tags) return std::unexpected(tags.error());
    auto label = k->optional("label", string);
    if (!label) return std::unexpected(label.error());
    // The title is read only when the label is absent or null. A label of the wrong type has
    // already failed above, so a good title does not rescue it.
    if (!*label) label = k->optional("title", string);
    if (!label) return std::unexpected(label.error());
    out.name = *name;
    out.label = *label;
    out.port = *port;
    out.scope = *scope;
    out.tags = *tags;
    return out;
  };
  // The entries stand in the same order as the reads in byHand, because the first fault in that
  // order is the one reported. keyOr gives the fallback from label to title.
  static constexpr auto kTable = table<TableRecord>("TableRecord", required("name", &TableRecord::name, string),
                                                    optional("port", &TableRecord::port, integer<std::uint16_t>),
                                                    orDefault("scope", &TableRecord::scope, string, "project"),
                                                    orDefault("tags", &TableRecord::tags, stringList),
                                                    optional(keyOr("label", "title"), &TableRecord::label, string));
  // Some documents hold two faults, such as a text port with a numeric scope, or a numeric name
  // with numeric tags. They check that both readers stop at the same one.
  const char* const cases[] = {
      R"({"name":"a","port":8080.0,"scope":"ide","tags":["x"],"other":{}})",
      R"({"name":"a","port":null,"scope":null,"tags":null})",
      R"({"name":"a"})",
      R"({"port":1})",
      R"({"name":null})",
      R"({"name":"a","port":70000})",
      R"({"name":"a","port":"1","scope":5})",
      R"({"name":"a","tags":["x",2]})",
      R"({"name":1,"tags":3})",
      R"({"name":"a","label":"l","title":"t"})",
      R"({"name":"a","label":null,"title":"t"})",
      R"({"name":"a","title":7})",
      R"({"name":"a","label":7,"title":"t"})",
      R"([])",
  };
  for (const char* json : cases) {
    const auto expected = decodeDocument(json, byHand);
    const auto read = decodeDocument(json, [](const Value& v) { return kTable.decode(v); });
    // The whole results are compared, so a refusal must match in its error as well as a success in
    // its values.
    EXPECT_EQ(read, expected) << json << " -> " << (expected ? "a record" : expected.error().description);
  }
  // Checked separately from the reference: an absent list replaces the initial "kept" with an
  // empty one.
  EXPECT_EQ(decodeDocument(R"({"name":"a"})", [](const Value& v) { return kTable.decode(v); })->tags,
            std::vector<std::string>{});
}

TEST(Unicode, CountsCharactersAndComparesByCanonicalEquivalence) {
  EXPECT_EQ(unicode::characterCount("e\xCC\x81x"), 2u);  // e + combining acute, x
  EXPECT_EQ(unicode::characterPrefix("e\xCC\x81xy", 1), "e\xCC\x81");
  // Asking for more characters than there are returns the whole text.
  EXPECT_EQ(unicode::characterPrefix("e\xCC\x81", 3), "e\xCC\x81");
  EXPECT_EQ(unicode::characterPrefix("a\xFF", 2), "a\xEF\xBF\xBD");  // malformed bytes are replaced
  // The thumbs-up takes four bytes but counts as one character, so it is not cut apart.
  EXPECT_EQ(unicode::characterSuffix("ab\xF0\x9F\x91\x8D", 1), "\xF0\x9F\x91\x8D");
  // The first is a single code point for e with an acute accent, the second an e followed by a
  // combining accent. Their bytes differ, yet they are the same text.
  EXPECT_TRUE(unicode::canonicallyEqual("\xC3\xA9", "e\xCC\x81"));
  EXPECT_FALSE(unicode::canonicallyEqual("e", "E"));
  EXPECT_TRUE(unicode::caseInsensitiveEqual("DEV", "dev"));
  // Lowercasing reaches beyond ASCII. The literals are split because "B" and "b" are hex digits
  // and would be taken into the escape.
  EXPECT_EQ(unicode::lowercased("\xC3\x84"
                                "B"),
            "\xC3\xA4"
            "b");
  // As a double, 2.675 lies slightly below its written value, so rounding the binary number would
  // give 2.67. The label must round the decimal as written.
  EXPECT_EQ(unicode::formatDecimalPOSIX(2.675, 0, 2), "2.68");
  EXPECT_EQ(unicode::formatDecimalPOSIX(1234.0, 0, 0), "1234");
}

TEST(StorageSizeLabels, WriteDecimalUnitsTheSameEverywhere) {
  // The figure keeps fewer decimals as it grows: 1.23, then 15, then 123. The unit is chosen
  // before rounding, so 999999999999 bytes, just short of a terabyte, reads 1000 GB and not 1 TB.
  const std::pair<std::uint64_t, const char*> general[] = {{0, "0 GB"},
                                                           {1234567890, "1.23 GB"},
                                                           {15000000000, "15 GB"},
                                                           {123456000000, "123 GB"},
                                                           {1500000000000, "1.5 TB"},
                                                           {999999999999, "1000 GB"},
                                                           {999000000, "1 GB"},
                                                           {2675000000, "2.68 GB"}};
  for (const auto& [bytes, label] : general) EXPECT_EQ(IdeDiscoveryDiskUsage::storageSizeLabel(bytes), label) << bytes;
  // The last flag asks for whole units: 1.499999999 rounds down to 1 and 1.5 rounds up to 2.
  EXPECT_EQ(IdeDiscoveryDiskUsage::storageSizeLabel(1499999999, false, true), "1 GB");
  EXPECT_EQ(IdeDiscoveryDiskUsage::storageSizeLabel(1500000000, false, true), "2 GB");
  // The first flag drops the GB unit from a whole figure. A terabyte keeps its unit even then,
  // since a bare 1 would read as one gigabyte.
  EXPECT_EQ(IdeDiscoveryDiskUsage::storageSizeLabel(1500000000, true, false), "2");
  EXPECT_EQ(IdeDiscoveryDiskUsage::storageSizeLabel(1000000000000, true, true), "1 TB");
  // Below a gigabyte the size keeps its unit and its figure: never "0" or "0 GB" for a folder or a
  // process that holds something.
  const std::pair<std::uint64_t, const char*> small[] = {
      {40'000'000, "0.04 GB"}, {312'000'000, "0.31 GB"}, {4'000'000, "<0.01 GB"}, {1, "<0.01 GB"}};
  // Neither flag changes these labels, because a whole or bare figure would turn them into 0.
  for (const auto& [bytes, label] : small) {
    EXPECT_EQ(IdeDiscoveryDiskUsage::storageSizeLabel(bytes), label) << bytes;
    EXPECT_EQ(IdeDiscoveryDiskUsage::storageSizeLabel(bytes, true, false), label) << bytes;
    EXPECT_EQ(IdeDiscoveryDiskUsage::storageSizeLabel(bytes, false, true), label) << bytes;
  }
  // The argument counts tenths of a percent, so 125 is 12.5%. A zero after the point is left off,
  // as in 12%.
  EXPECT_EQ(percentLabel(125), "12.5%");
  EXPECT_EQ(percentLabel(120), "12%");
  EXPECT_EQ(percentLabel(5), "0.5%");
  EXPECT_EQ(percentLabel(0), "0%");

  const std::uint64_t gib = 1073741824;
  IdeDiscoveryDiskUsage usage{6 * gib, 100 * gib, 20 * gib, 6};
  // 20 GiB available less the 6 GiB needed leaves 14. That is under 15, so the 15 GiB warning
  // applies.
  EXPECT_EQ(*usage.projectedAvailableAfterCloneBytes(), 14 * gib);
  EXPECT_EQ(*usage.cloneFreeSpaceWarningThresholdGib(), 15u);
  usage.availableBytes = 6 * gib;
  // With 6 GiB available nothing would be left, and the tighter 5 GiB warning replaces the one for
  // 15.
  EXPECT_EQ(*usage.cloneFreeSpaceWarningThresholdGib(), 5u);
  usage.availableBytes = 5 * gib;
  // Five GiB cannot hold a clone of six, so cloning is blocked. A blocked clone has no warning
  // threshold, so a caller should check for the block separately.
  EXPECT_TRUE(usage.isCloneDiskSpaceBlocked());
  EXPECT_FALSE(usage.cloneFreeSpaceWarningThresholdGib());
  // One part in 10000 is 0.01%, which would round to 0.0%, so the label says less than 0.1%
  // instead of hiding that something is used.
  EXPECT_EQ((IdeDiscoveryDiskUsage{1, 10000, 0, 0}).usedPercentLabel(), "<0.1%");
  EXPECT_EQ((IdeDiscoveryDiskUsage{1, 3, 0, 0}).usedPercentLabel(), "33.3%");
  // With a total of zero there is nothing to divide by, and the label is a plain 0%.
  EXPECT_EQ((IdeDiscoveryDiskUsage{0, 0, 0, 0}).usedPercentLabel(), "0%");
}

}  // namespace
}  // namespace velmora::mac
