#pragma once
// An APD-managed PolicyCenter project (product.properties, one policy line pattern with
// apdManaged, the Application "Server" with its gw.port) and its running fake server: the fake
// JDK's java with the server's command line, answering the login and the APD screen (see
// tests/helpers/fake_process.cpp, FAKE_SERVER and FAKE_APD), recording the login and the committed
// token in a file of the test.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/loopback_listener.hpp"
#include "support/fake_java.hpp"
#include "support/loopback_ports.hpp"
#include "support/scoped_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

class ApdProject {
 public:
  ApdProject() {
    const auto patterns = root_ / "modules/configuration/config/resources/productmodel/policylinepatterns";
    std::filesystem::create_directories(patterns);
    write_file(patterns / "PersonalAuto.xml", R"(<PolicyLinePattern apdManaged="true"/>)");
    write_server_run_configuration(root_, fmt::format("-Dgw.port={} -Dgw.pc.env=local", port_));
    write_file(record_, "");
  }

  const std::filesystem::path& root() const noexcept { return root_; }
  std::uint16_t port() const noexcept { return port_; }
  std::string server_url() const { return fmt::format("http://127.0.0.1:{}/pc/PolicyCenter.do", port_); }
  // What the server saw: "login" per accepted login, "token <value>" per commit.
  std::string record() const { return read_file(record_); }

  // Starts the server (ready at once) with these FAKE_APD switches; returns its pid once it listens
  // on its UI port itself.
  pid_t start_server(const std::string& apd_switches = "") {
    server_.reset();
    ScopedEnv mode("FAKE_SERVER", "ready");
    ScopedEnv delay("FAKE_SERVER_DELAY_MS", "0");
    // No FAKE_LISTEN: the server listens at its gw.port with address reuse, so a restarted server
    // binds the port again while the browser's old connections linger in TIME_WAIT.
    ScopedEnv listen("FAKE_LISTEN", nullptr);
    ScopedEnv record("FAKE_APD_RECORD", record_.c_str());
    ScopedEnv switches("FAKE_APD", apd_switches.c_str());
    server_ = std::make_unique<ScopedChild>(java_argv(jdk_, {"-Dgw.port=" + std::to_string(port_), "-Dgw.pc.env=local",
                                                             "-Dgw.devroot.dir=" + root_.string(), kServerMain}));
    // Listening on the port means this server's own socket: a port chosen before the server binds
    // it may meanwhile be taken by a process that reserves nothing, and a page of that process
    // would then stand in for the login page.
    const auto pid = static_cast<std::uint32_t>(server_->pid());
    platform::LoopbackListenerOwnerState owner;
    const bool up = eventually([&] {
      owner = platform::exact_loopback_listener_owner_state(port_);
      return owner == platform::LoopbackListenerOwnerState::owned(pid);
    });
    EXPECT_TRUE(up) << "the fake server (pid " << pid << ") did not listen on " << port_ << ": listener "
                    << static_cast<int>(owner.kind) << " held by pid " << owner.owner_pid;
    return server_->pid();
  }
  void stop_server() { server_.reset(); }

 private:
  FakeJdk jdk_;
  std::filesystem::path root_ = jdk_.project("project");
  std::uint16_t port_ = free_loopback_port();
  TempDir files_;
  std::filesystem::path record_ = files_.path() / "apd-record";
  std::unique_ptr<ScopedChild> server_;
};

}  // namespace velmora::testing
