#pragma once
// Real JVMs as Zedorizid servers for the server-memory tests: a server main class compiled by
// javac at test time (once per test program) that idles until told to exit or to run out of
// heap, started from a real JDK with a server command line (heap options, gw.port, STOP.PORT,
// environment, devroot, optional launch id and output file), and a project whose "Server"
// Application runs that class on that JDK (Alternative JRE).

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.hpp"
#include "process/command_spec.hpp"
#include "process_scan/bounded_output.hpp"
#include "process_scan/instance_id.hpp"
#include "support/fake_java.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

inline const std::filesystem::path kJdk17Home = "/usr/lib/jvm/java-17-openjdk-amd64";
inline const std::filesystem::path kTemurin25Home = "/usr/lib/jvm/temurin-25-jdk-amd64";

inline bool jdk_present(const std::filesystem::path& home) { return std::filesystem::exists(home / "bin/java"); }

// The directory of the compiled server class (compiled on first use, removed at exit).
inline const std::filesystem::path& server_class_directory() {
  static TempDir dir;
  static const bool compiled = [] {
    const auto source = dir / "GWServerJettyServerMain.java";
    write_file(source, R"(package com.zedorizid.commons.jetty;
import java.nio.file.*;
import java.util.*;
public class GWServerJettyServerMain {
  public static void main(String[] args) throws Exception {
    Path control = Paths.get(args[0]);
    List<long[]> held = new ArrayList<>();
    System.out.println("server started");
    Files.createFile(Paths.get(args[0] + ".started"));
    while (true) {
      String command = Files.exists(control) ? new String(Files.readAllBytes(control)).trim() : "";
      if (command.equals("exit")) return;
      if (command.equals("oom")) { while (true) held.add(new long[1 << 16]); }
      Thread.sleep(20);
    }
  }
}
)");
    auto ran =
        process_scan::run_bounded_process_output(process::CommandSpec((kJdk17Home / "bin/javac").string())
                                                     .append_args({"-d", (dir / "classes").string(), source.string()}),
                                                 std::chrono::milliseconds(120000), 1 << 20, 1 << 20);
    return ran && ran->exit_code == 0;
  }();
  EXPECT_TRUE(compiled) << "javac of the server class failed";
  static const std::filesystem::path classes = dir / "classes";
  return classes;
}

// A project (with its product marker) whose Application "Server" runs the server class on
// `java_home` with these VM parameters.
inline void write_real_server_project(const std::filesystem::path& root, const std::filesystem::path& java_home,
                                      const std::string& vm_parameters) {
  std::filesystem::create_directories(root / "modules/configuration");
  write_file(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  std::filesystem::create_directories(root / ".idea");
  write_file(root / ".idea/workspace.xml",
             R"(<project version="4"><component name="RunManager">)"
             R"(<configuration name="Server" type="Application" factoryName="Application">)"
             R"(<option name="MAIN_CLASS_NAME" value=")" +
                 kServerMain + R"("/><option name="VM_PARAMETERS" value=")" + vm_parameters +
                 R"("/><option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/>)"
                 R"(<option name="ALTERNATIVE_JRE_PATH" value=")" +
                 java_home.string() + R"("/></configuration></component></project>)");
}

// One server JVM, killed and reaped when the test ends.
class RealServerJvm {
 public:
  // `output`: a file that takes the JVM's standard output and error (or none).
  RealServerJvm(const std::filesystem::path& java_home, const std::filesystem::path& project_root,
                std::vector<std::string> vm_arguments, const std::optional<std::filesystem::path>& output = {}) {
    control_ = control_dir_ / "control";
    platform::SpawnRequest request;
    request.program = (java_home / "bin/java").string();
    request.argv = {request.program};
    for (auto& argument : vm_arguments) request.argv.push_back(std::move(argument));
    request.argv.push_back("-Dgw.devroot.dir=" + project_root.string());
    for (const std::string& tail :
         {std::string("-cp"), server_class_directory().string(), kServerMain, control_.string()}) {
      request.argv.push_back(tail);
    }
    request.env = platform::current_environment();
    platform::UniqueFd out;
    if (output) {
      out.reset(::open(output->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      EXPECT_TRUE(out.valid()) << output->string();
      request.out = platform::Stdio::from_fd(out.get());
      request.err = platform::Stdio::from_fd(out.get());
    } else {
      request.out = platform::Stdio::null();
      request.err = platform::Stdio::null();
    }
    auto spawned = platform::spawn(request);
    if (!spawned) {
      ADD_FAILURE() << spawned.error().text();
      return;
    }
    child_ = std::move(*spawned);
  }
  ~RealServerJvm() {
    if (child_.pid > 0 && !reaped_) {
      ::kill(child_.pid, SIGKILL);
      reap();
    }
  }
  RealServerJvm(const RealServerJvm&) = delete;
  RealServerJvm& operator=(const RealServerJvm&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid); }
  std::string instance_id() const { return process_scan::current_process_instance_id(child_.pid).value_or(""); }
  // Waits until the server's main has started (the JVM has published all its start-up counters
  // by then) and its performance data is accessible.
  bool wait_for_perfdata() const {
    return eventually([&] {
      if (!std::filesystem::exists(control_.string() + ".started")) return false;
      std::error_code error;
      if (std::filesystem::file_size(perfdata_file(), error) < 32 || error) return false;
      const std::string head = read_file(perfdata_file()).substr(0, 8);
      return head.size() == 8 && head[7] == 1;
    });
  }
  std::filesystem::path perfdata_file() const {
    return std::filesystem::path("/tmp") / ("hsperfdata_" + user_name()) / std::to_string(child_.pid);
  }
  // "exit" or "oom".
  void command(const std::string& word) const {
    write_file(control_dir_ / "next", word);
    std::filesystem::rename(control_dir_ / "next", control_);
  }
  // Waits for the exit (at most 30 s) and reaps; returns the exit status, or -1.
  int reap() {
    if (reaped_ || child_.pid <= 0) return -1;
    siginfo_t info{};
    pollfd exited{child_.pidfd.get(), POLLIN, 0};
    if (::poll(&exited, 1, 30'000) <= 0) ::kill(child_.pid, SIGKILL);
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child_.pidfd.get()), &info, WEXITED);
    reaped_ = true;
    return info.si_code == CLD_EXITED ? info.si_status : -1;
  }

  static std::string user_name() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "";
  }

 private:
  TempDir control_dir_;
  std::filesystem::path control_;
  platform::SpawnedChild child_;
  bool reaped_ = false;
};

}  // namespace velmora::testing
