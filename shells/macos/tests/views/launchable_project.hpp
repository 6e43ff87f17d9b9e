#pragma once
// A project the engine can launch, for the tests and benchmarks that start a server through the
// card: its module output holds the server main class and its run configuration starts the fake
// JDK's java on a port pair (the server port and the stop port below it), ready at once.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/mac_test_support.hpp"

namespace velmora::mac::testing {

// A project whose Application "Server" the engine launches: the server main class in its module
// output, the run configuration on the fake JDK with a port pair, ready at once; `extraEnvironment`
// adds <env> elements to the run configuration.
inline std::filesystem::path makeLaunchableProject(const std::filesystem::path& root, const std::filesystem::path& jdk,
                                                   std::uint16_t port, const std::string& extraEnvironment = "") {
  writeFile(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  writeFile(root / ".idea/modules.xml",
            R"(<project version="4"><component name="ProjectModuleManager"><modules>)"
            R"(<module fileurl="file://$PROJECT_DIR$/modules/configuration/configuration.iml" )"
            R"(filepath="$PROJECT_DIR$/modules/configuration/configuration.iml"/>)"
            R"(</modules></component></project>)");
  writeFile(root / "modules/configuration/configuration.iml",
            R"(<module type="JAVA_MODULE" version="4"><component name="NewModuleRootManager">)"
            R"(<output url="file://$MODULE_DIR$/out/classes"/><orderEntry type="sourceFolder"/>)"
            R"(</component></module>)");
  writeFile(root / "modules/configuration/out/classes/com/zedorizid/commons/jetty/GWServerJettyServerMain.class", "");
  writeFile(root / ".idea/workspace.xml",
            R"(<project version="4"><component name="RunManager">)"
            R"(<configuration name="Server" type="Application" factoryName="Application">)"
            R"(<option name="MAIN_CLASS_NAME" value=")" +
                kServerMain + R"("/><module name="configuration"/>)" +
                R"(<option name="VM_PARAMETERS" value="-Xmx512m -Dgw.port=)" + std::to_string(port) +
                " -DSTOP.PORT=" + std::to_string(port - 1) + R"( -Dgw.pc.env=local"/>)" +
                R"(<option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/>)" +
                R"(<option name="ALTERNATIVE_JRE_PATH" value=")" + jdk.string() + R"("/>)" +
                R"(<envs><env name="FAKE_SERVER" value="ready"/>)" + extraEnvironment +
                R"(</envs><method v="2"></method>)"
                R"(</configuration></component></project>)");
  return root;
}

inline bool portIsFree(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// A server's port and, below it, its stop port, both free and reserved for this program.
inline std::uint16_t freePortPair() { return freeLoopbackPortPair(); }

}  // namespace velmora::mac::testing
