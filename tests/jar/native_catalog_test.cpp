#include "jar/performance/catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "digest/sha256.hpp"
#include "jar/jar_fixture.hpp"

namespace velmora::jar::performance {
namespace {

using nlohmann::ordered_json;

// A synthetic catalogue over a javac-built class and a Gosu source as payloads.
struct Synthetic {
  std::map<std::string, std::string> payloads;
  ordered_json units = ordered_json::array();

  std::string add_payload(const std::string& group, const std::string& bytes) {
    const std::string name = group + "/" + digest::sha256_hex(bytes) + ".bin";
    payloads[name] = bytes;
    return name;
  }
  static ordered_json entry(const std::string& jar, const std::string& name, const std::string& payload,
                            const std::string& after, ordered_json before = ordered_json::array({nullptr})) {
    return {{"jar", jar}, {"name", name}, {"before", before}, {"after", after}, {"payload", payload}, {"major", 61}};
  }
  PayloadLookup lookup() const {
    return [this](std::string_view name) -> std::optional<std::string_view> {
      const auto found = payloads.find(std::string(name));
      if (found == payloads.end()) return std::nullopt;
      return std::string_view(found->second);
    };
  }
  Result<std::vector<Unit>> load(const ordered_json& extra_document = nullptr) const {
    const std::string first = ordered_json{{"schema", 1}, {"units", units}}.dump();
    std::vector<std::string_view> documents{first};
    const std::string second = extra_document.is_null() ? std::string() : extra_document.dump();
    if (!extra_document.is_null()) documents.push_back(second);
    return load_native_catalog(documents, lookup());
  }
};

Synthetic good_catalog() {
  Synthetic s;
  const std::string klass =
      testing::read_fixture_class(17, "com/zedorizid/pc/api/productmodel/ProductModelIndexMap");
  const std::string gosu = "package gw.rating.rtm.query\nclass Fast {}\n";
  const auto class_payload = s.add_payload("01-synthetic", klass);
  const auto gosu_payload = s.add_payload("01-synthetic", gosu);
  s.units.push_back(
      {{"id", "native_synthetic"},
       {"title", "Synthetic"},
       {"effect", "A test unit."},
       {"variants",
        ordered_json::array(
            {{{"id", "v1"},
              {"entries", ordered_json::array({Synthetic::entry("pc", "a/B.class", class_payload,
                                                                digest::sha256_hex(klass),
                                                                ordered_json::array({std::string(64, 'a'), nullptr})),
                                               Synthetic::entry("pl", "a/B.class", class_payload, digest::sha256_hex(klass)),
                                               Synthetic::entry("pc", "a/Fast.gs/", gosu_payload, digest::sha256_hex(gosu))})},
              {"requires", ordered_json::array({{{"jar", "pl"}, {"name", "x/Y.class"}, {"sha256", {std::string(64, 'b')}}}})}}})}});
  return s;
}

TEST(NativeCatalog, LoadsUnitsInDocumentOrderAndIgnoresExtraMembers) {
  Synthetic s = good_catalog();
  ordered_json single = s.units[0];
  single["id"] = "native_second";
  const auto units = s.load(single);
  ASSERT_TRUE(units) << units.error().text();
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ((*units)[0].id, "native_synthetic");
  EXPECT_EQ((*units)[1].id, "native_second");
  const auto& entry = (*units)[0].variants[0].entries[0];
  EXPECT_EQ(entry.before, (std::vector<std::optional<std::string>>{std::string(64, 'a'), std::nullopt}));
  EXPECT_TRUE(entry.accepted_after.empty());
  EXPECT_EQ((*units)[0].variants[0].requires_[0].sha256.size(), 1u);
}

TEST(NativeCatalog, RefusesWhatItCannotTrust) {
  struct Case {
    std::function<void(Synthetic&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Synthetic& s) { s.units.push_back(s.units[0]); }, "Invalid native optimization catalog"},
      {[](Synthetic& s) { s.units[0]["title"] = ""; }, "Invalid native optimization catalog"},
      {[](Synthetic& s) { s.units[0]["variants"] = ordered_json::array(); }, "Invalid native optimization catalog"},
      {[](Synthetic& s) { s.units[0]["variants"][0]["entries"] = ordered_json::array(); },
       "Empty native optimization variant"},
      {[](Synthetic& s) { s.units[0]["variants"][0]["entries"][0]["name"] = "/a.class"; },
       "Invalid native optimization entry"},
      {[](Synthetic& s) { s.units[0]["variants"][0]["entries"][0]["name"] = "a/../b.class"; },
       "Invalid native optimization entry"},
      {[](Synthetic& s) { s.units[0]["variants"][0]["entries"][0]["before"] = ordered_json::array(); },
       "Invalid native optimization entry"},
      {[](Synthetic& s) { s.units[0]["variants"][0]["entries"][1]["jar"] = "pc"; },
       "Invalid native optimization entry"},
      {[](Synthetic& s) { s.units[0]["variants"][0]["entries"][0]["payload"] = "01-synthetic/missing.bin"; },
       "Missing native payload 01-synthetic/missing.bin"},
      {[](Synthetic& s) { s.units[0]["variants"][0]["entries"][0]["after"] = std::string(64, 'c'); },
       "Native optimization payload hash mismatch"},
      // The Gosu payload under a class name must parse as a class.
      {[](Synthetic& s) { s.units[0]["variants"][0]["entries"][2]["name"] = "a/NotAClass.class"; },
       "target ProductModel class is not a JVM class file"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Synthetic s = good_catalog();
    cases[i].edit(s);
    const auto units = s.load();
    ASSERT_FALSE(units) << i;
    EXPECT_EQ(units.error().text(), cases[i].error) << i;
  }
  EXPECT_FALSE(load_native_catalog({"{\"schema\":1}"}, good_catalog().lookup()));
}

TEST(NativeCatalog, EntryNamesAndTheShippedCatalogue) {
  for (const std::string_view good : {"a/b.class", "a/", "a//b", "META-INF/x"}) EXPECT_TRUE(valid_name(good)) << good;
  const std::vector<std::string_view> bad_names = {"", "/a", "a/./b", "..", "a:b", "a\\b", std::string_view("a\0b", 3)};
  for (const std::string_view bad : bad_names) {
    EXPECT_FALSE(valid_name(bad)) << bad;
  }
  const auto shipped = load_native_catalog();
  ASSERT_TRUE(shipped) << shipped.error().text();
  EXPECT_TRUE(shipped->empty());
  EXPECT_EQ(payloads::payload("01-owner_factor_query/" + std::string(64, 'a') + ".bin"), std::nullopt);
}

TEST(NativeCatalog, ReceiptsRoundTripAndRefuseUnknownKeys) {
  Receipt receipt;
  receipt.jar = "repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar";
  receipt.original_sha256 = std::string(64, '1');
  receipt.entries["b/New.class"] = {std::nullopt, std::string(64, '2')};
  receipt.entries["a/Old.class"] = {std::string(64, '3'), std::string(64, '4')};
  const std::string text = render_receipt(receipt);
  EXPECT_EQ(text, "{\n  \"schema\": 1,\n  \"jar\": \"repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar\",\n"
                  "  \"original_sha256\": \"" + std::string(64, '1') + "\",\n  \"entries\": {\n"
                  "    \"a/Old.class\": {\n      \"before\": \"" + std::string(64, '3') + "\",\n      \"after\": \"" +
                      std::string(64, '4') + "\"\n    },\n    \"b/New.class\": {\n      \"before\": null,\n"
                  "      \"after\": \"" + std::string(64, '2') + "\"\n    }\n  }\n}");
  EXPECT_EQ(read_receipt(text).value(), receipt);
  // "before" may be absent as well as null.
  const auto absent = read_receipt(R"({"schema":1,"jar":"j","original_sha256":"o","entries":{"x":{"after":"a"}}})");
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_EQ(absent->entries.at("x").before, std::nullopt);
  EXPECT_FALSE(read_receipt(R"({"schema":1,"jar":"j","original_sha256":"o","entries":{},"x":1})"));
  EXPECT_FALSE(read_receipt(R"({"schema":1,"jar":"j","original_sha256":"o","entries":{"x":{"after":"a","y":1}}})"));
}

}  // namespace
}  // namespace velmora::jar::performance
