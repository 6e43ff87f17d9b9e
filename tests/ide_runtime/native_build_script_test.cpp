#include "ide_runtime/native_build_script.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "process/bounded_output.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;

// Every value is fixed, including the ids and the process number, because the rendered text is
// compared byte for byte. The space in the paths and the quotes in the application name bring
// characters into that comparison that a careless rendering could break.
IdeProjectBuildScriptInputs fixed_inputs() {
  IdeProjectBuildScriptInputs in;
  in.request_id = "0123456789abcdef0123456789abcdef";
  in.project_root = "/work/Zedorizid PC";
  in.application_name = "Server \"one\"";
  in.result_path = "/tmp/velmora-idea-build-7-0123456789abcdef0123456789abcdef/result.json";
  in.ide_pid = 4242;
  in.idea_properties_path = "/work/Zedorizid PC/.idea/settings/idea.properties";
  in.idea_config_path = "/work/Zedorizid PC/.idea/settings/config";
  in.idea_system_path = "/work/Zedorizid PC/.idea/settings/system";
  in.build_process_heap_mib = 2048;
  in.safe_heap_ceiling_mib = 12288;
  in.cancel_file = "/work/private/cancel";
  in.before_launch_task = "MakeNoErrorCheck";
  in.wait_for_active_build = true;
  return in;
}

// The expected output. A change to the template or to the inputs above has to be matched in this
// file.
fs::path golden() { return velmora::testing::fixture_dir() / "ide_build/rendered_build.groovy"; }

TEST(NativeBuildScript, RendersTheTemplateByteForByte) {
  const std::string rendered = render_ide_project_build_script(fixed_inputs());
  EXPECT_EQ(rendered, testing::read_file(golden()));
  // Catches a placeholder that was added to the template but never given a value. It would also
  // catch one that had slipped into the stored copy.
  EXPECT_FALSE(std::regex_search(rendered, std::regex("__[A-Z][A-Z_]*__"))) << "every placeholder is filled";
  // The input block: one line per input in the template's order, values as rendered.
  const std::string b64 = [](std::string_view text) { return text::base64url_encode(text); }("/work/private/cancel");
  EXPECT_TRUE(rendered.starts_with("// velmora-input MAX_BUILD_RESULT_BYTES 2097152\n")) << rendered.substr(0, 200);
  EXPECT_NE(rendered.find("\n// velmora-input BUILD_PROCESS_HEAP_MIB 2048\n"), std::string::npos);
  EXPECT_NE(rendered.find("\n// velmora-input CANCEL_FILE " + b64 + "\n"), std::string::npos);
  EXPECT_NE(rendered.find("\n// velmora-input WAIT_FOR_ACTIVE_BUILD true\n"), std::string::npos);
  // No input names this marker. Its path is derived from the result path, as forwarded.marker in
  // the same directory.
  EXPECT_NE(rendered.find("\n// velmora-input FORWARDED_PATH " +
                          text::base64url_encode("/tmp/velmora-idea-build-7-0123456789abcdef0123456789abcdef/forwarded.marker") +
                          "\n"),
            std::string::npos);

  // Inputs that are not set keep their line with an empty value after the space, so the block has
  // the same lines in either case.
  IdeProjectBuildScriptInputs direct = fixed_inputs();
  direct.cancel_file.reset();
  direct.before_launch_task.reset();
  const std::string plain = render_ide_project_build_script(direct);
  EXPECT_NE(plain.find("\n// velmora-input CANCEL_FILE \n"), std::string::npos);
  EXPECT_NE(plain.find("\n// velmora-input BEFORE_LAUNCH_TASK_ID \n"), std::string::npos);
}

// The IDE classes the template imports, for the stand-ins of the compile check.
std::vector<std::string> imported_ide_classes() {
  std::vector<std::string> names;
  std::istringstream lines(testing::read_file(velmora::testing::resource_dir() / "ide_build/ide_project_build.groovy"));
  for (std::string line; std::getline(lines, line);) {
    // Dropping the first 7 characters removes "import " and leaves the full class name. The rest
    // of the line is taken as it stands, so the template's imports must have nothing after the
    // name.
    if (line.starts_with("import com.intellij.")) names.push_back(line.substr(7));
  }
  return names;
}

// Debian's groovy (2.4) compiles the rendered script through class generation, against empty
// stand-ins for the IDE's classes: its syntax (which both it and the IDE's Groovy accept), its
// imports and class names, and its own classes' declarations. The IDE-side behaviour itself
// cannot run without an IDE.
TEST(NativeBuildScript, TheRenderedScriptCompilesWithGroovyAgainstTheIdesClassNames) {
  if (!fs::exists("/usr/bin/groovy")) GTEST_SKIP() << "groovy is not installed";
  testing::TempDir dir;
  const std::string rendered = render_ide_project_build_script(fixed_inputs());
  const std::vector<std::string> stand_ins = imported_ide_classes();
  // Guards against a list that is empty or nearly so, for example after a change in how the
  // template writes its imports. Without it the compile step would fail with a less obvious cause.
  ASSERT_GT(stand_ins.size(), 20u);
  const auto compile = [&](const std::string& name, const std::string& text) {
    testing::write_file(dir / name, text);
    process::CommandSpec groovy("/usr/bin/groovy");
    // The argument order matters to the checking script: first the script itself, then the file to
    // compile, then the class names.
    groovy.append_args({(velmora::testing::fixture_dir() / "ide_build/compile_check.groovy").string(),
                        (dir / name).string()});
    groovy.append_args(stand_ins);
    // The first Java home that exists is used. If neither does, JAVA_HOME is not set here.
    for (const char* home : {"/usr/lib/jvm/java-17-openjdk-amd64", "/usr/lib/jvm/default-java"}) {
      if (fs::exists(fs::path(home) / "bin/java")) {
        groovy.set_env("JAVA_HOME", home);
        break;
      }
    }
    // Bounds the run to 120 seconds and each output stream to 1 MiB, so a stuck or noisy Groovy
    // cannot hold up the tests.
    return process::run_bounded_process_output(groovy, std::chrono::seconds(120), 1 << 20, 1 << 20);
  };
  const auto ran = compile("build.ij.groovy", rendered);
  // This shows only that Groovy was run. Whether the script compiled is the next check, which
  // prints both streams on failure.
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_TRUE(ran->success()) << ran->stdout_bytes << ran->stderr_bytes;

  // The check refuses a syntax error and a class that does not exist.
  for (const std::string tail : {"\ndef x = {\n", "\nnew com.intellij.openapi.project.ProjectManagerEx()\n"}) {
    SCOPED_TRACE(tail);
    const auto refused = compile("broken.groovy", rendered + tail);
    // A Groovy that could not be run at all must not pass for a refusal.
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_FALSE(refused->success());
  }
}

}  // namespace
}  // namespace velmora::ide_runtime
