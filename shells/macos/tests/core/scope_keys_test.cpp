// The scope keys of the three Application settings: their exact text, the normalised components,
// and which IDE a key belongs to (never a key of another kind, a damaged or foreign key).

#include <gtest/gtest.h>

#include <cstdlib>

#include "ide_config/save_coordinators.hpp"
#include "ide_config/scope_keys.hpp"
#include "ide_config/scoped_value_draft.hpp"

namespace velmora::mac {
namespace {

TEST(ScopeKeys, TextsOfTheThreeKinds) {
  EXPECT_EQ(IDEApplicationPortScope::key("idea", "/Users/a/pc", "Server"),
            "ide-application-port.v1|aWRlYQ==|L1VzZXJzL2EvcGM=|U2VydmVy");
  EXPECT_EQ(IDEApplicationVMArgumentsScope::key("idea", "/Users/a/pc", "Server"),
            "aWRlLWFwcGxpY2F0aW9uLXZtLWFyZ3VtZW50cy52MQ==|aWRlYQ==|L1VzZXJzL2EvcGM=|U2VydmVy");
  EXPECT_EQ(IDEEnvironmentPreference::key(" idea\n", "/Users/a/pc/", "\tServer "),
            "ide-application-environment.v2|aWRlYQ==|L1VzZXJzL2EvcGM=|U2VydmVy");
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(IDEApplicationPortScope::key("idea", "~/pc/", "Server"),
            IDEApplicationPortScope::key("idea", std::string(home) + "/pc", "Server"));
  for (const auto& [id, root, application] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "/w/p", "Server"}, {"idea", " \n", "Server"}, {"idea", "/w/p", " "}}) {
    EXPECT_EQ(IDEApplicationPortScope::key(id, root, application), std::nullopt) << id << root << application;
    EXPECT_EQ(IDEEnvironmentPreference::key(id, root, application), std::nullopt);
    EXPECT_EQ(IDEApplicationVMArgumentsScope::key(id, root, application), std::nullopt);
  }
}

TEST(ScopeKeys, AKeyBelongsToItsIDEAndProjectForEveryApplicationAndOnlyAsItsOwnKind) {
  const auto port = *IDEApplicationPortScope::key("idea", "/w/p|q", "Sérver|2");
  const auto environment = *IDEEnvironmentPreference::key("idea", "/w/p|q", "Sérver|2");
  const auto vm = *IDEApplicationVMArgumentsScope::key("idea", "/w/p|q", "Sérver|2");
  EXPECT_TRUE(IDEApplicationPortScope::belongsToIDE(port, " idea ", "/w/p|q/"));
  EXPECT_TRUE(IDEEnvironmentPreference::belongsToIDE(environment, "idea", "/w/p|q"));
  EXPECT_TRUE(IDEApplicationVMArgumentsScope::belongsToIDE(vm, "idea", "/w/p|q"));
  // Another IDE entry or project; another kind's key.
  EXPECT_FALSE(IDEApplicationPortScope::belongsToIDE(port, "other", "/w/p|q"));
  EXPECT_FALSE(IDEApplicationPortScope::belongsToIDE(port, "idea", "/w/p"));
  EXPECT_FALSE(IDEEnvironmentPreference::belongsToIDE(port, "idea", "/w/p|q"));
  EXPECT_FALSE(IDEApplicationPortScope::belongsToIDE(environment, "idea", "/w/p|q"));
  EXPECT_FALSE(IDEApplicationPortScope::belongsToIDE(vm, "idea", "/w/p|q"));
  EXPECT_FALSE(IDEApplicationVMArgumentsScope::belongsToIDE(port, "idea", "/w/p|q"));
  // Damaged keys: a part missing or added, a component that is no base64 or no UTF-8, the bare id.
  for (const std::string& damaged :
       {port.substr(0, port.rfind('|')), port + "|U2VydmVy",
        std::string("ide-application-port.v1|aWRlYQ|L3cvcA==|U2VydmVy"),
        std::string("ide-application-port.v1|aWRlYQ==|/w==|U2VydmVy"), std::string("idea")}) {
    EXPECT_FALSE(IDEApplicationPortScope::belongsToIDE(damaged, "idea", "/w/p|q")) << damaged;
  }
  // A root component whose bytes are not UTF-8 ("/w" and 0xff).
  EXPECT_FALSE(IDEApplicationPortScope::belongsToIDE("ide-application-port.v1|aWRlYQ==|L3f/|U2VydmVy", "idea", "/w"));
}

TEST(ScopeKeys, PortTexts) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> rows{
      {" 8080 \n", 8080}, {"0", std::nullopt},  {"65535", 65535},       {"65536", std::nullopt},
      {"+80", std::nullopt}, {"8 0", std::nullopt}, {"80a", std::nullopt}, {"", std::nullopt},
      {"00080", 80},         {"\uFF18\uFF10", std::nullopt},  // full-width digits
      {"\u0668\u0660", std::nullopt},                          // Arabic-Indic digits
      {"000000000000080", 80}, {"99999999999999999999", std::nullopt}};
  for (const auto& [text, port] : rows) {
    EXPECT_EQ(IDEApplicationPort::parse(text), port) << text;
    EXPECT_EQ(IDEApplicationPort::validationMessage(text).has_value(), !port) << text;
  }
  EXPECT_EQ(IDEApplicationPort::validationMessage("x"), "Enter a port from 1 to 65535.");
}

TEST(ScopeKeys, EnvironmentSelectionsMoveFromTheEarlierFormatAndAreDroppedPerIDE) {
  const auto key = *IDEEnvironmentPreference::key("idea", "/w/p", "Server|1");
  EXPECT_EQ(IDEEnvironmentPreference::applicationName(key), "Server|1");
  EXPECT_EQ(IDEEnvironmentPreference::applicationName(*IDEApplicationPortScope::key("idea", "/w/p", "S")),
            std::nullopt);
  const std::vector<std::string> available{"Dev", "UAT"};
  using Map = IDEEnvironmentPreference::Selections;
  EXPECT_EQ(IDEEnvironmentPreference::migratingLegacySelection({{"idea", "uat"}}, " idea ", "/w/p", "Server|1",
                                                               available),
            (Map{{key, "UAT"}}));
  EXPECT_EQ(IDEEnvironmentPreference::migratingLegacySelection({{"idea", "prod"}}, "idea", "/w/p", "Server|1",
                                                               available),
            Map{});
  EXPECT_EQ(IDEEnvironmentPreference::migratingLegacySelection({{"idea", "uat"}, {key, "Dev"}}, "idea", "/w/p",
                                                               "Server|1", available),
            (Map{{key, "Dev"}}));
  EXPECT_EQ(IDEEnvironmentPreference::migratingLegacySelection({{"idea", "uat"}}, "idea", "/w/p", " ", available),
            (Map{{"idea", "uat"}}));

  const auto other = *IDEEnvironmentPreference::key("idea", "/w/p", "Other");
  const auto elsewhere = *IDEEnvironmentPreference::key("idea", "/w/q", "Server");
  const Map map{{"idea", "Dev"}, {key, "UAT"}, {other, "Dev"}, {elsewhere, "Dev"}, {"damaged|key", "x"}};
  EXPECT_EQ(IDEEnvironmentPreference::removingSelections(map, " idea", "/w/p/"),
            (Map{{elsewhere, "Dev"}, {"damaged|key", "x"}}));
  EXPECT_EQ(IDEEnvironmentPreference::removingLegacySelection(map, "idea\n").size(), map.size() - 1);
  EXPECT_EQ(IDEEnvironmentPreference::removingLegacySelection(map, " "), map);
}

TEST(ScopeKeys, ASaveOfAKeyIsFreedOnlyByItsOwnToken) {
  IDEApplicationPortSaveCoordinator coordinator;
  EXPECT_EQ(coordinator.begin(""), std::nullopt);
  const auto token = coordinator.begin("k");
  ASSERT_TRUE(token);
  EXPECT_EQ(coordinator.begin("k"), std::nullopt);
  EXPECT_FALSE(coordinator.finish("k", "stale"));
  EXPECT_TRUE(coordinator.isPending("k"));
  EXPECT_TRUE(coordinator.finish("k", *token));
  EXPECT_TRUE(coordinator.pendingKeys().empty());
  EXPECT_TRUE(coordinator.begin("k"));
}

TEST(ScopedValueDraft, ADraftCommitsOnlyARealChangeOfTheValueItStartedFrom) {
  ScopedValueDraft<std::string, std::string> draft;
  const auto trim = [](const std::string& v) { return v.substr(0, v.find_last_not_of(' ') + 1); };
  // An update without a begin starts from the confirmed value.
  draft.update("8081 ", "a", "8080");
  EXPECT_TRUE(draft.isEditing("a", "8080"));
  EXPECT_EQ(draft.value("a", "8080"), "8081 ");
  EXPECT_EQ(draft.value("b", "8080"), "8080");
  // Another scope's commit leaves the edit in place.
  EXPECT_EQ(draft.takeCommit("b", "8080", trim), std::nullopt);
  EXPECT_TRUE(draft.edit());
  EXPECT_EQ(draft.takeCommit("a", "8080", trim), "8081");
  EXPECT_FALSE(draft.edit());
  // Begun but never typed in; typed back to the confirmed value.
  draft.begin("a", "8080", "8080");
  EXPECT_EQ(draft.takeCommit("a", "8080", trim), std::nullopt);
  draft.update("8080  ", "a", "8080");
  EXPECT_EQ(draft.takeCommit("a", "8080", trim), std::nullopt);
  EXPECT_FALSE(draft.edit());
  // The confirmed value changed under the editor: the old text is neither shown nor committed.
  draft.update("9000", "a", "8080");
  EXPECT_EQ(draft.value("a", "8090"), "8090");
  int normalized = 0;
  EXPECT_EQ(draft.takeCommit("a", "8090",
                             [&](const std::string& v) {
                               ++normalized;
                               return v;
                             }),
            std::nullopt);
  EXPECT_EQ(normalized, 0);
  EXPECT_FALSE(draft.edit());
}

}  // namespace
}  // namespace velmora::mac
