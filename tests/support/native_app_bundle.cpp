#include "support/native_app_bundle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "digest/sha256.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

NativeAppBundle make_native_app_bundle(const std::filesystem::path& dir, const std::string& executable_name,
                                       const std::string& identifier) {
  NativeAppBundle out;
  out.bundle = dir / "VelmoraMac.app";
  const auto contents = out.bundle / "Contents";
  std::filesystem::create_directories(contents / "MacOS");
  std::filesystem::create_directories(contents / "_CodeSignature");
  for (const auto& d : {dir, out.bundle, contents, contents / "MacOS", contents / "_CodeSignature"}) {
    std::filesystem::permissions(d, std::filesystem::perms(0755));
  }
  out.executable = contents / "MacOS" / executable_name;
  std::filesystem::copy_file(helper_path("native_app_parent"), out.executable,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(out.executable, std::filesystem::perms(0755));
  write_file(contents / "Info.json",
             R"({"CFBundleIdentifier":")" + identifier + R"(","CFBundleExecutable":"VelmoraMac"})", 0644);
  write_file(contents / "_CodeSignature" / "CodeResources.json",
             R"({"executable_sha256":")" + digest::sha256_hex(read_file(out.executable)) + R"("})", 0644);
  return out;
}

AppBundleWithEngine make_app_bundle_with_engine(const std::filesystem::path& dir) {
  AppBundleWithEngine out{make_native_app_bundle(dir), {}};
  const auto contents = out.app.bundle / "Contents/Helpers/VelmoraHelper.app/Contents";
  std::filesystem::create_directories(contents / "MacOS");
  std::filesystem::create_directories(contents / "_CodeSignature");
  for (auto d = contents / "MacOS"; d != out.app.bundle; d = d.parent_path()) {
    std::filesystem::permissions(d, std::filesystem::perms(0755));
  }
  std::filesystem::permissions(contents / "_CodeSignature", std::filesystem::perms(0755));
  out.engine = contents / "MacOS/Velmora";
  std::filesystem::copy_file(engine_path(), out.engine, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(out.engine, std::filesystem::perms(0755));
  write_file(contents / "Info.json", R"({"CFBundleIdentifier":"com.dunmere.velmora","CFBundleExecutable":"Velmora"})", 0644);
  write_file(contents / "_CodeSignature/CodeResources.json",
             R"({"executable_sha256":")" + digest::sha256_hex(read_file(out.engine)) + R"("})", 0644);
  return out;
}

ProgramRun run_under_app(const std::filesystem::path& parent, const std::filesystem::path& program,
                         const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env) {
  TempDir dir;
  write_file(dir / "stdout", "");
  write_file(dir / "stderr", "");
  platform::UniqueFd out_fd(::open((dir / "stdout").c_str(), O_WRONLY | O_CLOEXEC));
  platform::UniqueFd err_fd(::open((dir / "stderr").c_str(), O_WRONLY | O_CLOEXEC));
  platform::SpawnRequest request;
  request.program = parent.string();
  request.argv = {"VelmoraMac", program.string()};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  for (const auto& entry : platform::current_environment()) {
    if (!env.contains(entry.substr(0, entry.find('=')))) request.env.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) request.env.push_back(name + "=" + *value);
  }
  request.out = platform::Stdio::from_fd(out_fd.get());
  request.err = platform::Stdio::from_fd(err_fd.get());
  auto child = platform::spawn(request);
  ProgramRun result;
  if (!child) {
    ADD_FAILURE() << "spawn failed: " << child.error().text();
    return result;
  }
  pollfd exited{child->pidfd.get(), POLLIN, 0};
  if (::poll(&exited, 1, 60'000) == 0) {
    ADD_FAILURE() << "the program did not exit within 60 s";
    ::kill(child->pid, SIGKILL);
  }
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED) != 0 && errno == EINTR) {
  }
  if (info.si_code == CLD_EXITED) result.exit_status = info.si_status;
  result.out = read_file(dir / "stdout");
  result.err = read_file(dir / "stderr");
  return result;
}

}  // namespace velmora::testing
