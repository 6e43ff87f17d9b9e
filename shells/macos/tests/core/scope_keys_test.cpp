// The scope keys of the three Application settings: their exact text, the normalised components,
// and which IDE a key belongs to (never a key of another kind, a damaged or foreign key).

#include <gtest/gtest.h>

#include <cstdlib>

#include "ide_config/scope_keys.hpp"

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

}  // namespace
}  // namespace velmora::mac
