/*
 * Checks how a JSON array of targets is parsed and how a run over it writes one JSON line per
 * target. Parsing is tested through targets() with exact error texts, including positions, and
 * with the limits on count and size. The run is tested against a project on disk with a fake JDK,
 * its output going to a file that is read back and looked up by entry index. Malformed input fails
 * the whole run, whereas a target that cannot be inspected fails only its own entry.
 */
#include "server_memory_monitor/batch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_java.hpp"
#include "support/outcome_text.hpp"
#include "support/real_jvm.hpp"
#include "support/scoped_env.hpp"

namespace velmora::server_memory_monitor::batch {
namespace {

namespace fs = std::filesystem;
using testing::outcome_text;

// extra is placed just before the closing brace, so it must begin with a comma. root is inserted
// without escaping and must hold no quotes or backslashes.
std::string target_object(const std::string& root, const std::string& extra = "") {
  return R"({"project_root":")" + root + R"(","application_name":"Server","environment":"dev")" + extra + "}";
}

TEST(BatchTargets, ShapeSizeAndCount) {
  const auto one = targets("[" + target_object("/p") + "]").value();
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(one[0].project_root, fs::path("/p"));
  EXPECT_EQ(one[0].environment, "dev");
  // A target may also be an array, its values then taken in the order root, application name,
  // environment.
  EXPECT_EQ(targets(R"([["/q","App","test"]])").value()[0].application_name, "App");

  EXPECT_EQ(outcome_text(targets("[]")), "server-memory batch requires 1..32 targets");
  std::string many = "[";
  // 33 targets, one more than allowed; the empty list above is the other side of the range.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + target_object("/p");
  EXPECT_EQ(outcome_text(targets(many + "]")), "server-memory batch requires 1..32 targets");

  EXPECT_EQ(outcome_text(targets("[" + target_object("/p", R"(,"pid":1)") + "]")),
            "json error: unknown field `pid`, expected one of `project_root`, `application_name`, `environment` at "
            "line 1 column 77");
  // Column 50 is the closing brace, the point at which the field is known to be missing.
  EXPECT_EQ(outcome_text(targets(R"([{"project_root":"/p","application_name":"Server"}])")),
            "json error: missing field `environment` at line 1 column 50");
  EXPECT_EQ(outcome_text(targets(R"([["/q","App"]])")),
            "json error: invalid length 2, expected struct ServerMemoryTargetInspectionRequest with 3 elements at line "
            "1 column 13");
  EXPECT_EQ(outcome_text(targets(R"([{"project_root":1,"application_name":"S","environment":"dev"}])")),
            "json error: invalid type: integer `1`, expected a string at line 1 column 18");
  // Compares the first 30 characters, up to and including "map,", and leaves the rest of the
  // message open.
  EXPECT_EQ(outcome_text(targets(R"({"project_root":"/p"})")).substr(0, 30), "json error: invalid type: map,");

  // The input bound counts bytes of the text, white space included.
  std::string exact = "[" + target_object("/p") + "]";
  // Padding with spaces keeps the JSON valid while bringing it to exactly the limit, so the one
  // extra space below can fail for no reason but its length.
  exact.resize(kMaxInputBytes, ' ');
  EXPECT_TRUE(targets(exact));
  exact.push_back(' ');
  EXPECT_EQ(outcome_text(targets(exact)), "server-memory batch exceeds input limit");
}

TEST(BatchRun, OneLinePerTargetAndAFailedTargetHasANullReport) {
  testing::FakeJdk jdk;
  const fs::path root = jdk.base() / "project";
  testing::write_real_server_project(root, jdk.java().parent_path().parent_path(),
                                     "-Xms1g -Dgw.port=8123 -Dgw.pc.env=dev");
  testing::ScopedEnv store("VELMORA_SERVER_MEMORY_TUNING_PATH", (jdk.base() / "store/s.json").c_str());
  const fs::path out = jdk.base() / "out";
  testing::write_file(out, "");
  platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CLOEXEC));
  // The second target's directory does not exist, yet the run as a whole succeeds.
  ASSERT_TRUE(
      run("[" + target_object(root.string()) + "," + target_object((jdk.base() / "none").string()) + "]", fd.get()));
  const std::string text = testing::read_file(out);
  // Keyed by the index in the entry, so the test does not depend on the order of the lines. Two
  // lines with the same index would collapse into one and fail the size check below.
  std::map<std::size_t, nlohmann::json> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    EXPECT_TRUE(line.starts_with(R"({"schema_version":"server_memory_inspection_batch_entry.v1","index":)")) << line;
    auto entry = nlohmann::json::parse(line);
    lines[entry["index"].get<std::size_t>()] = entry;
  }
  ASSERT_EQ(lines.size(), 2U) << text;
  EXPECT_EQ(lines[0]["report"]["schema_version"], "server_memory_target_inspection.v1");
  // The project's -Xms1g comes back in bytes: 2^30, or 1073741824.
  EXPECT_EQ(lines[0]["report"]["xms_floor_bytes"], 1ULL << 30);
  EXPECT_TRUE(lines[1]["report"].is_null());
  EXPECT_TRUE(text.ends_with("\n"));
  // Input that does not parse gives an error from run() itself and not an entry with a null
  // report.
  EXPECT_EQ(outcome_text(run("[", fd.get())).substr(0, 11), "json error:");
}

}  // namespace
}  // namespace velmora::server_memory_monitor::batch
