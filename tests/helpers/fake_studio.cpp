// A stand-in for a running Studio's command endpoint and its native Build, installed as the
// fixture bundle's Contents/MacOS/idea and started as [idea, root] with IDEA_PROPERTIES.
// It publishes its command endpoint in the project-local profile and serves `ideScript`
// requests: it reads the script's "// velmora-input NAME VALUE" block and acts out the IDE's
// side of a Build (the forwarding marker, one JPS BuildMain child, log lines, the result
// record, the answer).
//
// Environment (read at start):
//   FAKE_STUDIO_ENDPOINT=unix|loopback  which endpoint to publish (default loopback)
//   FAKE_STUDIO_SCENARIO=path           key=value lines, read again for every request:
//     marker=ok|none|wrong|0644         the forwarding marker (default ok)
//     result=ok|errors|oversize|none    the result record (default ok; errors: compiler errors)
//     build_mains=N                     BuildMain children started per Build (default 1)
//     build_ms=N                        how long the Build runs before its result (default 400)
//     oom_below_mb=N                    a Java heap OutOfMemoryError in the logs, and compiler
//                                       errors, when the requested heap is below N MiB
//     answer=ok|lowercase-ack|seventeen|disconnect|silent|exit:N   the reply (default ok)
//     greeting=ok|other|silent          the loopback greeting's directories (default ok), or none
//     cancel=honour|ignore              wait up to 5 s for the cancel marker after forwarding;
//                                       honour it with a settled cancellation, or ignore it
//     exit_after_answer_ms=N            the BuildMain children end N ms after the answer
//                                       (default: 100 ms after the result, before the answer)
//   FAKE_STUDIO_LOG=path                one line per request: "request heap=N cancel=0|1"
//   FAKE_STUDIO_TIMES=path              one line per request: "{received} {answered}", CLOCK_MONOTONIC
//                                       nanoseconds of the request's arrival and of the answer
//   FAKE_STUDIO_LISTEN_UID=N            the Unix listener is made with effective user N, so its
//                                       connections' peer is of that account (Studio stays root's)
//   FAKE_STUDIO_ACCEPT=never            nothing is accepted and the listener's queue is kept full
// A Unix socket path too long for macOS's socket addresses (over 100 UTF-16 units) is published
// as JetBrains does: ".port" is a redirect file naming "/tmp/.ij_redirected_port_{pid}_{n}".
// Stdout: line 1 = "ready" once the endpoint is published.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  ::fchmod(fd, mode);
  (void)!::write(fd, text.data(), text.size());
  ::fsync(fd);
  ::close(fd);
}

// The IDE's way of publishing a file: a temporary sibling renamed into place.
void publish(const fs::path& tmp, const fs::path& target, const std::string& text, mode_t mode) {
  write_file(tmp, text, mode);
  ::rename(tmp.c_str(), target.c_str());
}

void append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string base64url_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) break;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// The script's input block, decoded where the engine encoded.
std::map<std::string, std::string> script_inputs(const fs::path& script) {
  std::map<std::string, std::string> inputs;
  std::istringstream lines(read_text(script));
  const std::string prefix = "// velmora-input ";
  for (std::string line; std::getline(lines, line) && line.starts_with(prefix);) {
    const std::string rest = line.substr(prefix.size());
    const auto space = rest.find(' ');
    inputs[rest.substr(0, space)] = space == std::string::npos ? "" : rest.substr(space + 1);
  }
  for (const char* name : {"REQUEST_ID", "PROJECT_ROOT", "APPLICATION_NAME", "BEFORE_LAUNCH_TASK_ID", "RESULT_PATH",
                           "FORWARDED_PATH", "IDEA_PROPERTIES_PATH", "IDEA_CONFIG_PATH", "IDEA_SYSTEM_PATH",
                           "CANCEL_FILE"}) {
    inputs[name] = base64url_decode(inputs[name]);
  }
  return inputs;
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::uint64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::string log_stamp() { return "2026-03-01 10:00:05,000 [ 1000]   INFO - #c.i.c.i.CompilerUtil - "; }

struct Studio {
  fs::path root;
  fs::path config;
  fs::path system;
  fs::path java;
  std::string token = "fixture-token-7f3a";
  std::string scenario_path;
  std::string request_log;
  std::string times_log;
  std::vector<pid_t> build_mains;
};

void stop_build_mains(Studio& studio) {
  for (pid_t pid : studio.build_mains) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  studio.build_mains.clear();
}

// Returns once the child runs BuildMain's command line (or has failed to): a child still between
// its fork and its exec would be no BuildMain to a scan made meanwhile.
pid_t start_build_main(const Studio& studio, std::uint64_t heap) {
  int exec_seen[2];
  if (::pipe2(exec_seen, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(exec_seen[1]);
    char byte = 0;
    while (pid > 0 && ::read(exec_seen[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_seen[0]);
    return pid;
  }
  ::close(exec_seen[0]);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 1);
  ::unsetenv("FAKE_STUDIO_ENDPOINT");
  const std::string xmx = "-Xmx" + std::to_string(heap) + "m";
  const std::string java = studio.java.string();
  std::vector<const char*> argv{java.c_str(),  xmx.c_str(), "-cp", "/opt/jps/jps-builders.jar",
                                "org.jetbrains.jps.cmdline.BuildMain", nullptr};
  ::execv(argv[0], const_cast<char* const*>(argv.data()));
  ::_exit(127);
}

// Acts out the Build the script asks for; the reply's exit code and message.
std::pair<std::string, std::string> run_build(Studio& studio, const fs::path& script,
                                              std::map<std::string, std::string>& scenario) {
  auto in = script_inputs(script);
  const std::uint64_t heap = std::strtoull(in["BUILD_PROCESS_HEAP_MIB"].c_str(), nullptr, 10);
  if (!studio.request_log.empty()) {
    append(studio.request_log, "request heap=" + std::to_string(heap) +
                                   " cancel=" + (in["CANCEL_FILE"].empty() ? "0" : "1") + "\n");
  }
  const fs::path forwarded = in["FORWARDED_PATH"];
  const fs::path result = in["RESULT_PATH"];
  // The Build's BuildMain processes all run before the marker is published: the engine binds its
  // compiler once it sees the marker, and a second BuildMain started after that first scan would
  // be a race with it, not the case a scenario of several means.
  stop_build_mains(studio);
  const int mains = scenario.count("build_mains") ? std::atoi(scenario["build_mains"].c_str()) : 1;
  for (int i = 0; i < mains; ++i) studio.build_mains.push_back(start_build_main(studio, heap));
  const std::string marker = scenario["marker"];
  if (marker != "none") {
    std::string id = in["REQUEST_ID"];
    if (marker == "wrong") id = std::string(32, 'f');
    publish(forwarded.parent_path() / "forwarded.tmp", forwarded, id, marker == "0644" ? 0644 : 0600);
  }
  const fs::path log_dir = studio.root / ".idea/settings/system/log";
  const bool oom = scenario.count("oom_below_mb") && heap < std::strtoull(scenario["oom_below_mb"].c_str(), nullptr, 10);
  append(log_dir / "idea.log", log_stamp() + "IdeScriptStarter - " + script.string() + "\n" + log_stamp() +
                                   "COMPILATION STARTED (BUILD PROCESS)\n");
  append(log_dir / "build-log/build.log", "2026-03-01 10:00:05,100 [ 1100]   INFO - Building project; isRebuild:false\n");
  const int build_ms = scenario.count("build_ms") ? std::atoi(scenario["build_ms"].c_str()) : 400;
  std::this_thread::sleep_for(std::chrono::milliseconds(build_ms));
  bool cancelled = false;
  if (scenario.count("cancel") && !in["CANCEL_FILE"].empty()) {
    for (int i = 0; i < 100 && !cancelled; ++i) {
      cancelled = fs::exists(in["CANCEL_FILE"]);
      if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (scenario["cancel"] != "honour") cancelled = false;
  }
  if (oom) append(log_dir / "build-log/build.log", "java.lang.OutOfMemoryError: Java heap space\n");
  const bool errors = oom || scenario["result"] == "errors";
  append(log_dir / "idea.log", log_stamp() + "COMPILATION FINISHED (BUILD PROCESS); errors: " +
                                   (errors ? "1" : "0") + "\n");
  append(log_dir / "build-log/build.log", "2026-03-01 10:00:05,900 [ 1900]   INFO - FilePageCache stats: 0\n");
  const std::string mode = scenario["result"];
  if (mode != "none") {
    const std::string root = fs::canonical(in["PROJECT_ROOT"]).string();
    std::string message = errors ? "IntelliJ Build Project completed with compiler errors"
                                 : "IntelliJ incremental Build Project completed";
    if (cancelled) message = "The exact IntelliJ direct Project Build returned an aborted result";
    std::ostringstream json;
    json << "{\"schema_version\":\"ide_project_build_result.v2\",\"request_id\":" << json_text(in["REQUEST_ID"])
         << ",\"requested_project_root\":" << json_text(root) << ",\"matched_project_root\":" << json_text(root)
         << ",\"ide_pid\":" << ::getpid() << ",\"profile_verified\":true,\"project_files_refreshed\":true"
         << ",\"before_launch_task_id\":"
         << (in["BEFORE_LAUNCH_TASK_ID"].empty() ? std::string("null") : json_text(in["BEFORE_LAUNCH_TASK_ID"]))
         << ",\"requested_build_process_heap_mib\":" << heap << ",\"applied_build_process_heap_mib\":" << heap
         << ",\"build_memory_configuration_changed\":false,\"preloaded_build_retirement_required\":false"
         << ",\"preloaded_build_retirement_requested\":false,\"preloaded_build_retirement_completed\":false"
         << ",\"completed\":true,\"success\":" << (!errors && !cancelled ? "true" : "false")
         << ",\"aborted\":" << (cancelled ? "true" : "false")
         << ",\"cancellation_settled\":" << (cancelled ? "true" : "false")
         << ",\"has_errors\":" << (errors && !cancelled ? "true" : "false") << ",\"error_code\":null";
    if (errors && !cancelled) {
      json << ",\"compiler_diagnostics\":[{\"message\":\"cannot find symbol Widget\",\"file_path\":"
           << json_text(root + "/modules/A.java") << ",\"line\":12,\"column\":5,\"location_prefix\":\"(12, 5)\"}]";
    }
    if (mode == "oversize") json << ",\"padding\":\"" << std::string(2 * 1024 * 1024, 'x') << "\"";
    json << ",\"message\":" << json_text(message) << "}";
    publish(result.parent_path() / "result.tmp", result, json.str(), 0600);
  }
  // A real JPS build process ends with its Build.
  if (!scenario.count("exit_after_answer_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop_build_mains(studio);
  }
  return {"0", ""};
}

bool read_exact(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Java modified UTF-8 frames (our texts are ASCII, NUL as C0 80).
std::string frame(const std::string& text) {
  std::string payload;
  for (char c : text) {
    if (c == '\0') {
      payload += "\xC0\x80";
    } else {
      payload.push_back(c);
    }
  }
  std::string out{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xFF)};
  return out + payload;
}

bool read_frame(int fd, std::string& text) {
  unsigned char length[2];
  if (!read_exact(fd, reinterpret_cast<char*>(length), 2)) return false;
  std::string payload((length[0] << 8) | length[1], '\0');
  if (!read_exact(fd, payload.data(), payload.size())) return false;
  text.clear();
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (static_cast<unsigned char>(payload[i]) == 0xC0 && i + 1 < payload.size() &&
        static_cast<unsigned char>(payload[i + 1]) == 0x80) {
      text.push_back('\0');
      ++i;
    } else {
      text.push_back(payload[i]);
    }
  }
  return true;
}

std::string packet(const std::vector<std::string>& fields) {
  std::string body;
  for (const auto& field : fields) {
    body.push_back(static_cast<char>(field.size() >> 8));
    body.push_back(static_cast<char>(field.size() & 0xFF));
    body += field;
  }
  const std::size_t total = body.size() + 6;
  std::string out("\x00\xFA\xCA\xDE", 4);
  out.push_back(static_cast<char>(total >> 8));
  out.push_back(static_cast<char>(total & 0xFF));
  return out + body;
}

bool read_packet(int fd, std::vector<std::string>& fields) {
  unsigned char header[6];
  if (!read_exact(fd, reinterpret_cast<char*>(header), 6)) return false;
  const std::size_t total = (header[4] << 8) | header[5];
  if (total < 6) return false;
  std::string body(total - 6, '\0');
  if (!read_exact(fd, body.data(), body.size())) return false;
  fields.clear();
  for (std::size_t at = 0; at + 2 <= body.size();) {
    const std::size_t size = (static_cast<unsigned char>(body[at]) << 8) | static_cast<unsigned char>(body[at + 1]);
    fields.push_back(body.substr(at + 2, size));
    at += 2 + size;
  }
  return true;
}

void serve_loopback(Studio& studio, int client) {
  auto scenario = key_values(read_text(studio.scenario_path));
  if (scenario["greeting"] == "silent") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return;
  }
  const bool other = scenario["greeting"] == "other";
  write_all(client, frame(other ? (studio.root / "elsewhere").string() : studio.config.string()) +
                        frame(studio.system.string()) + frame("---"));
  std::string command;
  if (!read_frame(client, command)) return;
  std::vector<std::string> parts;
  std::string part;
  for (char c : command) {
    if (c == '\0') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(part);
  if (parts.size() != 4 || parts[0] != "activate " + studio.token || parts[2] != "ideScript") {
    write_all(client, frame("denied") + frame("---"));
    return;
  }
  const std::string answer = scenario["answer"];
  if (answer == "silent") {
    std::this_thread::sleep_for(std::chrono::hours(1));
    return;
  }
  auto [code, message] = run_build(studio, parts[3], scenario);
  if (answer.starts_with("exit:")) {
    code = answer.substr(5);
    message = "script failed in the IDE";
  }
  if (answer == "disconnect") {
    write_all(client, std::string("\x00\x05o", 3));
    return;
  }
  if (answer == "lowercase-ack") {
    write_all(client, frame("OK") + frame(code) + frame("---"));
    return;
  }
  write_all(client, frame("ok") + frame(code) + (message.empty() ? "" : frame(message)) + frame("---"));
}

void serve_unix(Studio& studio, int client) {
  auto scenario = key_values(read_text(studio.scenario_path));
  std::vector<std::string> fields;
  if (!read_packet(client, fields) || fields.size() != 3 || fields[1] != "ideScript") return;
  const std::string answer = scenario["answer"];
  if (answer == "silent") {
    std::this_thread::sleep_for(std::chrono::hours(1));
    return;
  }
  // A wrong acknowledgement comes after the Build here, so the engine's proof of it ends at once.
  if (answer != "lowercase-ack") write_all(client, packet({"<<ACK>>"}));
  auto [code, message] = run_build(studio, fields[2], scenario);
  if (answer == "lowercase-ack") {
    write_all(client, packet({"<<ack>>"}));
    return;
  }
  if (answer.starts_with("exit:")) {
    code = answer.substr(5);
    message = "script failed in the IDE";
  }
  if (answer == "disconnect") {
    write_all(client, std::string("\x00\xFA\xCA\xDE\x00\x20\x00", 7));
    return;
  }
  if (answer == "seventeen") {
    write_all(client, packet(std::vector<std::string>(17, "x")));
    return;
  }
  write_all(client, packet({code, message}));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) return 2;
  Studio studio;
  studio.root = fs::canonical(argv[1]);
  studio.config = fs::canonical(studio.root / ".idea/settings/config");
  studio.system = fs::canonical(studio.root / ".idea/settings/system");
  studio.java = fs::canonical("/proc/self/exe").parent_path().parent_path() / "jbr/Contents/Home/bin/java";
  if (const char* path = std::getenv("FAKE_STUDIO_SCENARIO")) studio.scenario_path = path;
  if (const char* path = std::getenv("FAKE_STUDIO_LOG")) studio.request_log = path;
  if (const char* path = std::getenv("FAKE_STUDIO_TIMES")) studio.times_log = path;
  const std::string kind = std::getenv("FAKE_STUDIO_ENDPOINT") ? std::getenv("FAKE_STUDIO_ENDPOINT") : "loopback";
  // Studio's logs exist once it runs.
  fs::create_directories(studio.system / "log/build-log");
  append(studio.system / "log/idea.log", "");
  append(studio.system / "log/build-log/build.log", "");

  const bool never_accept =
      std::getenv("FAKE_STUDIO_ACCEPT") && std::string(std::getenv("FAKE_STUDIO_ACCEPT")) == "never";
  int filler = -1;
  int listener = -1;
  if (kind == "unix") {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const fs::path port = studio.system / ".port";
    std::string path = port.string();
    std::error_code ec;
    fs::remove(port, ec);
    if (path.size() > 100) {
      std::uint64_t n = 0;
      std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(&n), sizeof n);
      path = "/tmp/.ij_redirected_port_" + std::to_string(::getpid()) + "_" + std::to_string(n % 1'000'000'000 + 1);
      write_file(port, path, 0600);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    const mode_t old = ::umask(0077);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
    ::umask(old);
    // The peer's credentials are those in effect when listen is called.
    const char* uid = std::getenv("FAKE_STUDIO_LISTEN_UID");
    if (uid != nullptr && ::seteuid(static_cast<uid_t>(std::atoi(uid))) != 0) return 3;
    ::listen(listener, never_accept ? 0 : 8);
    if (uid != nullptr && ::seteuid(0) != 0) return 3;
    if (never_accept) {
      // One connection of its own fills the queue: a further connect waits.
      filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
    }
    write_file(studio.config / ".lock", std::to_string(::getpid()), 0600);
  } else {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
    ::listen(listener, never_accept ? 0 : 8);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    if (never_accept) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
    }
    const std::string port = std::to_string(ntohs(address.sin_port));
    write_file(studio.config / "port", port, 0644);
    write_file(studio.system / "port", port, 0644);
    write_file(studio.system / "token", studio.token, 0600);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (never_accept) {
    for (;;) ::pause();
  }
  (void)filler;
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const std::uint64_t received = monotonic_ns();
    if (kind == "unix") {
      serve_unix(studio, client);
    } else {
      serve_loopback(studio, client);
    }
    if (!studio.times_log.empty()) {
      append(studio.times_log, std::to_string(received) + " " + std::to_string(monotonic_ns()) + "\n");
    }
    ::close(client);
    if (!studio.build_mains.empty()) {
      auto scenario = key_values(read_text(studio.scenario_path));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(scenario["exit_after_answer_ms"].c_str())));
      stop_build_mains(studio);
    }
  }
}
