/*
 * Follows environment variables from the test process into a CommandSpec and on to the spawn
 * request a child would get, checking which names are held back on the way. A new spec takes a
 * snapshot of the environment, the builders adjust its env and removed_env, and prepare_command
 * combines them into argv and NAME=value strings. The tests inspect that request and start no
 * child. Because of the snapshot, variables a spec should pick up must be set before it is built,
 * unless clear_env is off.
 */
#include "process/command_spec.hpp"

#include <cstdlib>

#include "process/child_environment.hpp"

namespace velmora::process {
namespace {

// Sets variables in the engine's (this test process's) environment for one test.
class ScopedEnv {
 public:
  // Existing values are overwritten, so a test sees its own values whatever the shell that started
  // it had set.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      names_.emplace_back(name);
      ::setenv(name, value, 1);
    }
  }
  // Names are unset, not put back to an earlier value, so use names that no later test expects to
  // inherit.
  ~ScopedEnv() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }

 private:
  // Owned copies, so the destructor doesn't depend on the pointers in the initializer list.
  std::vector<std::string> names_;
};

// The added "=" makes the comparison cover the whole name: asking for JAVA_HOME doesn't match an
// entry JAVA_HOME_17=x.
bool child_env_has(const platform::SpawnRequest& command, const std::string& name) {
  for (const auto& e : command.env) {
    if (e.starts_with(name + "=")) return true;
  }
  return false;
}

std::string child_env_value(const platform::SpawnRequest& command, const std::string& name) {
  for (const auto& e : command.env) {
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  }
  // A marker text keeps a missing variable distinct from one that is set to an empty value.
  return "<absent>";
}

TEST(ReservedChildEnvironmentKey, Rule) {
  struct Case {
    const char* name;
    bool reserved;
  };
  // The rule ignores case and surrounding blanks, including a no-break space, and treats
  // punctuation as a word break. Words must match whole: GITLAB_AUTH_TOKEN is reserved,
  // TOKENIZER_PATH and MONKEY aren't. API and KEY count together when adjacent and in that order,
  // so API__X_KEY and KEY_API pass, while the joined XAPIKEY is still caught.
  const Case cases[] = {
      {"ZEDORIZID_SERVER_LOGIN_USER", true},
      {"zedorizid_server_login_password", true},
      {"VELMORA_CLI_PATH", true},
      {"velmora_x", true},
      {"PELLBROOK_SERVER_URL", true},
      {"GH_TOKEN", true},
      {" gh_token ", true},
      {"\u00a0GITHUB_TOKEN\t", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", true},
      {"AWS_ACCESS_KEY_ID", true},
      {"my_api_key", true},
      {"SIGNING.KEY", true},
      {"Db_Password_File", true},
      {"session-cookie", true},
      {"X_PRIVATEKEY_PATH", true},
      {"XAPIKEY", true},
      {"MY_PRIVATE_KEY", true},
      {"GITLAB_AUTH_TOKEN", true},
      {"TOKENIZER_PATH", false},
      {"MONKEY", false},
      {"KEYBOARD_API", false},
      {"API__X_KEY", false},
      {"KEY_API", false},
      {"PATH", false},
      {"HOME", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_reserved_child_environment_key(c.name), c.reserved) << "name: [" << c.name << "]";
  }
}

TEST(JavaHomeKey, Rule) {
  struct Case {
    const char* name;
    bool java_home;
  };
  // Between JAVA or JDK and _HOME there may be a version made of digits only, with or without an
  // underscore before it. So java11_home matches, while JAVA_X_HOME and JAVA_1.8_HOME don't, and
  // neither does a number after HOME.
  const Case cases[] = {{"JAVA_HOME", true},     {"jdk_home", true},     {"PROJECT_JAVA_HOME", true},
                        {"JAVA_17_HOME", true},  {"java11_home", true},  {"JDK_21_HOME", true},
                        {"JAVA_HOME_17", false}, {"JAVA_X_HOME", false}, {"JAVAHOME", false},
                        {"JAVA_HOME2", false},   {"JDK-17_HOME", false}, {"JAVA_1.8_HOME", false},
                        {"MY_JAVA_HOME", false}};
  for (const auto& c : cases) EXPECT_EQ(is_java_home_key(c.name), c.java_home) << c.name;
}

TEST(ReservedChildEnvironmentKeys, LoginNamesAlwaysPresentAndEnvironmentNamesAsSpelled) {
  ScopedEnv env({{" aws_session_token ", "s"}, {"My_Secret", "x"}, {"PLAIN_NAME", "y"}});
  ::unsetenv("ZEDORIZID_SERVER_LOGIN_USER");
  ::unsetenv("ZEDORIZID_SERVER_LOGIN_PASSWORD");
  const auto keys = reserved_child_environment_keys();
  EXPECT_TRUE(keys.contains("ZEDORIZID_SERVER_LOGIN_USER"));
  EXPECT_TRUE(keys.contains("ZEDORIZID_SERVER_LOGIN_PASSWORD"));
  // The blanks are ignored when the name is judged but kept in the set, since a removal has to
  // match the variable as it is really spelled.
  EXPECT_TRUE(keys.contains(" aws_session_token "));
  EXPECT_TRUE(keys.contains("My_Secret"));
  EXPECT_FALSE(keys.contains("PLAIN_NAME"));
}

TEST(CommandSpec, NewSpecDefaults) {
  ScopedEnv env({{"VELMORA_SPEC_TEST", "1"}, {"SPEC_TEST_PLAIN", "plain"}});
  const CommandSpec spec("git");
  EXPECT_EQ(spec.program, "git");
  EXPECT_TRUE(spec.args.empty());
  EXPECT_FALSE(spec.cwd.has_value());
  EXPECT_TRUE(spec.clear_env);
  EXPECT_EQ(spec.env.at("SPEC_TEST_PLAIN"), "plain");
  // The snapshot is sorted on creation: plain names go to env, and reserved ones are listed for
  // removal.
  EXPECT_TRUE(spec.removed_env.contains("VELMORA_SPEC_TEST"));
  EXPECT_TRUE(spec.removed_env.contains("ZEDORIZID_SERVER_LOGIN_USER"));
  EXPECT_EQ(CommandSpec().program, "");

  // Later changes to the engine's environment don't reach a spec already made.
  ::setenv("SPEC_TEST_PLAIN", "changed", 1);
  // Environment lists are compared element by element, so a copied spec must give the same entries
  // in the same order.
  EXPECT_EQ(prepare_command(spec).env, prepare_command(CommandSpec(spec)).env);
  EXPECT_EQ(child_env_value(prepare_command(spec), "SPEC_TEST_PLAIN"), "plain");
}

TEST(CommandSpec, BuildersAppendInOrder) {
  // Arguments are stored as they come, with no shell parsing: the empty string stays an argument
  // of its own, and blanks and quotes are left alone.
  auto spec = CommandSpec("tool").arg("a").arg("").append_args({"b c", "'d'"}).append_args({});
  EXPECT_EQ(spec.args, (std::vector<std::string>{"a", "", "b c", "'d'"}));
  spec.arg("e");
  EXPECT_EQ(spec.args.back(), "e");
  const auto command = prepare_command(spec);
  // argv starts with the program name, so the spec's first argument is at index 1.
  EXPECT_EQ(command.argv, (std::vector<std::string>{"tool", "a", "", "b c", "'d'", "e"}));
  EXPECT_EQ(command.program, "tool");
}

TEST(CommandSpec, ExplicitReservedSettingBecomesRemoval) {
  auto spec = CommandSpec("x")
                  .set_env("ZEDORIZID_SERVER_LOGIN_PASSWORD", "hunter2")
                  .set_env(" gh_token", "t")
                  .set_env("SAFE", "1");
  EXPECT_FALSE(spec.env.contains("ZEDORIZID_SERVER_LOGIN_PASSWORD"));
  // set_env turns a reserved name into a removal instead of reporting an error, and keeps its
  // leading blank.
  EXPECT_TRUE(spec.removed_env.contains(" gh_token"));
  EXPECT_EQ(spec.env.at("SAFE"), "1");
  // A name in both env and removed_env never reaches the child.
  spec.env["BOTH"] = "v";
  spec.removed_env.insert("BOTH");
  const auto command = prepare_command(spec);
  EXPECT_FALSE(child_env_has(command, "BOTH"));
  EXPECT_FALSE(child_env_has(command, " gh_token"));
  EXPECT_EQ(child_env_value(command, "SAFE"), "1");
}

TEST(CommandSpec, ResolvedProjectJavaHome) {
  ScopedEnv env({{"JAVA_17_HOME", "/jdk17"}, {"jdk_home", "/jdk"}, {"JAVA_HOME", "/old"}});
  auto bound = CommandSpec("java").resolved_project_java_home("/opt/jdk 21");
  ASSERT_TRUE(bound.has_value());
  // Binding also covers later calls: another Java home name set afterwards is dropped, so /again
  // doesn't reach the child.
  auto spec = std::move(*bound).set_env("jdk_home", "/again");
  const auto command = prepare_command(spec);
  EXPECT_EQ(child_env_value(command, "JAVA_HOME"), "/opt/jdk 21");
  EXPECT_EQ(child_env_value(command, "PROJECT_JAVA_HOME"), "/opt/jdk 21");
  EXPECT_FALSE(child_env_has(command, "JAVA_17_HOME"));
  EXPECT_FALSE(child_env_has(command, "jdk_home"));
  EXPECT_TRUE(spec.removed_env.contains("JAVA_17_HOME"));
  // A removal wins over a value in env, so JAVA_HOME left in removed_env would lose the path just
  // bound.
  EXPECT_FALSE(spec.removed_env.contains("JAVA_HOME"));

  // The byte 0xff can't occur in UTF-8 text, so this path is refused instead of being passed on
  // altered.
  auto bad = CommandSpec("java").resolved_project_java_home(std::filesystem::path("/opt/\xff"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "the resolved project Java home cannot be represented in the child environment");
}

TEST(PrepareCommand, InheritedEnvironmentWhenNotCleared) {
  auto spec = CommandSpec("x");
  spec.clear_env = false;
  spec.env.clear();
  spec.env["ADDED"] = "a";
  // Set after the spec was made, so PREPARE_LATE can only come from the environment as it is when
  // prepare_command runs.
  ScopedEnv env({{"PREPARE_LATE", "late"}, {"VELMORA_LATE", "v"}});
  spec.removed_env.insert("VELMORA_LATE");
  const auto command = prepare_command(spec);
  EXPECT_EQ(child_env_value(command, "PREPARE_LATE"), "late");
  EXPECT_EQ(child_env_value(command, "ADDED"), "a");
  EXPECT_FALSE(child_env_has(command, "VELMORA_LATE"));
  EXPECT_EQ(command.in.mode, platform::StdioMode::null);
  EXPECT_EQ(command.out.mode, platform::StdioMode::pipe);
  EXPECT_EQ(command.err.mode, platform::StdioMode::pipe);
}

TEST(CredentialFreeStdCommand, StripsReservedKeys) {
  ScopedEnv env({{"ZEDORIZID_SERVER_LOGIN_USER", "u"}, {"Some_Token", "t"}, {"KEEP_ME", "k"}});
  auto command = credential_free_std_command("sqlcmd");
  EXPECT_EQ(command.program, "sqlcmd");
  EXPECT_EQ(command.argv, std::vector<std::string>{"sqlcmd"});
  EXPECT_FALSE(child_env_has(command, "ZEDORIZID_SERVER_LOGIN_USER"));
  EXPECT_FALSE(child_env_has(command, "Some_Token"));
  EXPECT_EQ(child_env_value(command, "KEEP_ME"), "k");
  // Puts a reserved name into a command that is already built, to show that the stripping also
  // works on a finished entry list.
  command.env.push_back("VELMORA_ADDED=1");
  ::setenv("VELMORA_ADDED", "1", 1);
  remove_login_probe_credentials_from_std_command(command);
  ::unsetenv("VELMORA_ADDED");
  EXPECT_FALSE(child_env_has(command, "VELMORA_ADDED"));
}

TEST(DirectLaunchBudget, LimitsAndNeed) {
  CommandSpec spec;
  // Strings count with their closing NUL: java is 4 + 1, -jar is 4 + 1, x is 1 + 1 and the entry
  // A=b is 3 + 1.
  spec.program = "java";      // 5
  spec.args = {"-jar", "x"};  // 5 + 2
  spec.env = {{"A", "b"}};    // 4
  spec.removed_env = {"A"};   // removed entries still count
  // need = 5 + 7 + 4 + (2 + 1 + 1 + 2) * 8 = 64
  EXPECT_TRUE(validate_direct_launch_arg_env_budget(spec, 65'536 + 64).has_value());
  // 65,536 bytes of the limit are held back, which leaves 63 for a need of 64. One byte more, as
  // above, is an exact fit and passes.
  auto over = validate_direct_launch_arg_env_budget(spec, 65'536 + 63);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(),
            "selected IntelliJ Application direct launch exceeds the safe argv/environment budget (64 > 63 bytes)");
  // A system limit of at most 65,536 leaves no budget at all.
  auto small = validate_direct_launch_arg_env_budget(spec, 65'536);
  ASSERT_FALSE(small.has_value());
  EXPECT_THAT(small.error().text(), ::testing::EndsWith("(64 > 0 bytes)"));
  // The limit is capped at 786,432.
  auto capped = validate_direct_launch_arg_env_budget(CommandSpec(std::string(786'432, 'x')), 100'000'000);
  // Without the cap, 100,000,000 - 65,536 would leave 99,934,464 bytes. With it, the program name
  // alone fills the 786,432 and its NUL goes over.
  ASSERT_FALSE(capped.has_value());
  EXPECT_THAT(capped.error().text(), ::testing::HasSubstr("> 786432 bytes"));
}

}  // namespace
}  // namespace velmora::process
