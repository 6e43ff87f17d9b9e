#include "support/mac_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace velmora::mac::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "velmora-mac-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string helperPath(const std::string& name) { return std::string(VELMORA_TEST_HELPER_DIR) + "/" + name; }
std::string engineBinary() { return VELMORA_ENGINE_BINARY; }
std::string fakeEngine() { return helperPath("fake_engine"); }

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path makeProject(const fs::path& root, const std::string& vmParameters) {
  writeFile(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  writeFile(root / ".idea/workspace.xml",
            R"(<project version="4"><component name="RunManager">)"
            R"(<configuration name="Server" type="Application" factoryName="Application">)"
            R"(<option name="MAIN_CLASS_NAME" value=")" +
                kServerMain + R"("/><option name="VM_PARAMETERS" value=")" + vmParameters +
                R"("/></configuration></component></project>)");
  return root;
}

std::string recordedRun(const fs::path& dir, const std::string& report, const std::string& stderrBytes,
                        const std::vector<std::size_t>& chunks, int status) {
  writeFile(dir / "stdout", report);
  writeFile(dir / "stderr", stderrBytes);
  std::string sizes;
  for (const auto size : chunks) sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
  writeFile(dir / "chunks", sizes);
  writeFile(dir / "status", std::to_string(status));
  return "replay:" + dir.string();
}

std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace velmora::mac::testing
