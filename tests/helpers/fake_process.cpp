// A stand-in for any native program: accepts any argument vector, optionally burns CPU and
// listens on TCP ports, reports what it did on stdout, then sleeps until killed.
//
// Environment:
//   FAKE_SPIN_MS=N      busy-loop for N milliseconds first
//   FAKE_LISTEN=a:p,... listen on each address:port (127.0.0.1:0, ::1:0, 0.0.0.0:0, [::]:0 ...);
//                       port 0 picks a free one, port "=" reuses the previous listener's port
//   FAKE_DUAL_STACK=1   listen as a dual-stack Java server does: every FAKE_LISTEN socket is IPv6
//                       with IPV6_V6ONLY off, an IPv4 address bound as its mapped form (::ffff:a.b.c.d)
//   FAKE_UNIX_LISTEN=p  also listen on a Unix stream socket bound at path p (mode 0700)
//   FAKE_FORK=1         after listening, fork a child that keeps the sockets (it dies with us)
//   FAKE_CHILD=prog a b start "prog a b" (words split at spaces) as a child with null stdio and
//                       no inherited descriptors beyond them (it dies with us)
//   FAKE_SPAWN=argv     start a child program with this argument vector (elements separated by
//                       line feeds, element 0 the program's path) and our environment without the
//                       FAKE_ variables; it dies with us and its stdout goes to /dev/null. Several
//                       children: their vectors separated by an empty line ("\n\n")
//   FAKE_SERVER=mode    play a Zedorizid server whose stdout is its log (no report lines;
//                       FAKE_FORK, FAKE_CHILD and FAKE_SPAWN are not used): plain startup lines, then after
//                       FAKE_SERVER_DELAY_MS (default 300):
//                         ready             the ready line; from then on the first FAKE_LISTEN
//                                           listener (the UI port) answers the login exchange
//                         failed            an error line and the unable-to-start line
//                         slow              a progress line every delay, never ready
//                         exit-before-ready exits with status 1
//                       The UI port answers before readiness too, with the login page only.
//                       Login: POST .../Login.do with loginName=su&loginPassword=qj sets a session
//                       cookie and redirects to the directory of Login.do; a GET with that cookie
//                       shows a screen widget, anything else the login page (a same-origin POST
//                       form with a submit button). Each connection is served on a thread of its
//                       own, so a browser's parallel connections do not wait for each other.
//                       The signed-in screen carries the APD screen: an element whose id ends
//                       "AuthTokenButton" opens a popup (id ending "APDAuthWithTokenPopup", role
//                       dialog) with textarea[id$="tokenTextArea_Input"] and an "Update" control
//                       whose onclick calls apdServicePlugin.refreshApdClientWithToken(token): it
//                       posts the token to .../apd/commit, which appends "token <value>" to the file
//                       FAKE_APD_RECORD (a login appends "login"), and then hides the popup.
//                       FAKE_APD (comma-separated) changes that: entry-only (the button only on an
//                       address with entryPoint=ProductManagement), no-field (a popup without the
//                       text area), close-after=MS (the popup hides MS after the commit),
//                       never-close, get-form (the login form uses GET), cross-port-form (the
//                       login form posts to the next port up), redirect-port (the login redirects
//                       to the next port up).
//                       The server reads its arguments (@argfiles expanded): without FAKE_LISTEN it
//                       listens on 127.0.0.1 at -Dgw.port (the UI port) and -DSTOP.PORT; there the
//                       line -DSTOP.KEY's value, then the line "stop", get "Stopped", the log line
//                       "fake server: stopped through STOP.PORT" and exit 0.
//   FAKE_STOP=ignore    the stop port closes every connection unanswered
//   FAKE_DIE_WITH_PARENT=1  die with the process that started us (a test that crashes leaves no
//                       server behind holding its output pipe)
//   FAKE_TERM=ignore    SIGTERM is ignored (in every mode)
//   FAKE_TERM_LOG=path  with FAKE_TERM=ignore: each SIGTERM that arrives appends "term" to path
//   FAKE_ECHO_STDIN=1   write no report lines; once set up, copy standard input to standard
//                       output as it arrives (unbuffered), and exit 0 when it ends
// Stdout: line 1 = the bound ports separated by spaces (empty without FAKE_LISTEN);
//         line 2 = the forked child's pid (only with FAKE_FORK);
//         then the FAKE_CHILD child's pid (only with FAKE_CHILD);
//         then one line per FAKE_SPAWN child with its pid, once it has started its program.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fake_process: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

// The path SIGTERM's arrivals are recorded in (FAKE_TERM_LOG), kept where a handler can read it.
char term_log[4096];

void record_sigterm(int) {
  const int saved = errno;
  const int fd = ::open(term_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, "term\n", 5);
    ::close(fd);
  }
  errno = saved;
}

// FAKE_TERM=ignore: SIGTERM changes nothing, though with FAKE_TERM_LOG its arrival is recorded,
// so a test can tell when its sender reached that step.
void ignore_sigterm_if_asked() {
  const char* term = std::getenv("FAKE_TERM");
  if (term == nullptr || std::string(term) != "ignore") return;
  const char* log = std::getenv("FAKE_TERM_LOG");
  if (log == nullptr || std::strlen(log) >= sizeof term_log) {
    ::signal(SIGTERM, SIG_IGN);
    return;
  }
  std::strcpy(term_log, log);
  struct sigaction action {};
  action.sa_handler = record_sigterm;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
}

std::vector<int> listeners;
// A server's own ports are bound as a real server binds them: reusable while old connections of
// a previous server linger in TIME_WAIT.
bool reuse_address = false;

int listen_on(std::string spec, int previous_port) {
  const auto colon = spec.rfind(':');
  if (colon == std::string::npos) fail("bad listen entry " + spec);
  std::string host = spec.substr(0, colon);
  const std::string port_text = spec.substr(colon + 1);
  const int port = port_text == "=" ? previous_port : std::atoi(port_text.c_str());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const char* dual_text = std::getenv("FAKE_DUAL_STACK");
  const bool dual = dual_text && *dual_text == '1';
  if (dual && host.find(':') == std::string::npos) host = "::ffff:" + host;
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  int on = 1;
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    const int v6_only = dual ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &address->sin6_addr) != 1) fail("bad address " + host);
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address->sin_addr) != 1) fail("bad address " + host);
    length = sizeof *address;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) fail("bind " + spec);
  if (::listen(fd, 16) != 0) fail("listen " + spec);
  listeners.push_back(fd);
  length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) fail("getsockname");
  return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// Starts argv (line-feed separated) as a child that dies with us; returns once its program runs.
pid_t spawn_child(const std::string& argv_text) {
  std::vector<std::string> words;
  for (std::size_t start = 0; start <= argv_text.size();) {
    const auto end = argv_text.find('\n', start);
    words.push_back(argv_text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) fail("pipe");
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(0);
    ::unsetenv("FAKE_SPAWN");
    ::unsetenv("FAKE_FORK");
    ::unsetenv("FAKE_LISTEN");
    ::unsetenv("FAKE_SPIN_MS");
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  ::close(ready[1]);
  char byte;
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return child;
}

void listen_unix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) fail("unix socket path too long " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind " + path);
  if (::chmod(path.c_str(), 0700) != 0) fail("chmod " + path);
  if (::listen(fd, 16) != 0) fail("listen " + path);
}

// --- FAKE_SERVER ---

// The FAKE_APD switches.
bool apd_switch(const std::string& name) {
  const char* modes = std::getenv("FAKE_APD");
  if (modes == nullptr) return false;
  const std::string list = "," + std::string(modes) + ",";
  return list.find("," + name + ",") != std::string::npos || list.find("," + name + "=") != std::string::npos;
}

long apd_number(const std::string& name) {
  const char* modes = std::getenv("FAKE_APD");
  if (modes == nullptr) return -1;
  const std::string list = "," + std::string(modes);
  const auto at = list.find("," + name + "=");
  return at == std::string::npos ? -1 : std::atol(list.c_str() + at + name.size() + 2);
}

std::mutex apd_record_mutex;
void apd_record(const std::string& line) {
  const char* path = std::getenv("FAKE_APD_RECORD");
  if (path == nullptr) return;
  std::lock_guard lock(apd_record_mutex);
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

std::string login_page(int port) {
  std::string method = apd_switch("get-form") ? "get" : "post";
  std::string action = "Login.do";
  if (apd_switch("cross-port-form")) action = "http://127.0.0.1:" + std::to_string(port + 1) + "/pc/Login.do";
  return "<html><body><form id=\"login\" method=\"" + method + "\" action=\"" + action +
         "\"><input name=\"loginName\"/><input name=\"loginPassword\" type=\"password\"/>"
         "<button type=\"submit\">Log In</button></form></body></html>";
}

// The signed-in page as a real server writes it: the screen root's id and class in their own case,
// and the APD token screen.
std::string screen_page(const std::string& query) {
  const bool button = !apd_switch("entry-only") || query.find("entryPoint=ProductManagement") != std::string::npos;
  const long close_after = apd_switch("never-close") ? -1 : std::max(0L, apd_number("close-after"));
  const std::string field = apd_switch("no-field") ? "" : "<textarea id=\"APDPanel:tokenTextArea_Input\"></textarea>";
  std::string page = "<html><body><div id=\"ScreenWidget\" class=\"gw-ScreenWidget\">Desktop</div>";
  if (button) page += "<div id=\"TabBar:AuthTokenButton\" role=\"button\" onclick=\"openApdPopup()\">Token</div>";
  page +=
      "<script>\n"
      "Object.defineProperty(window, 'token', {get() {\n"
      "  const area = document.querySelector('textarea[id$=\"tokenTextArea_Input\"]');\n"
      "  return area ? area.value : ''; }});\n"
      "window.apdServicePlugin = {refreshApdClientWithToken(value) {\n"
      "  fetch('apd/commit', {method: 'POST', body: value}).then(() => {\n"
      "    const close = " +
      std::to_string(close_after) +
      ";\n"
      "    if (close < 0) return;\n"
      "    setTimeout(() => { document.getElementById('APDAuthWithTokenPopup').style.display = 'none'; }, close);\n"
      "  });\n"
      "}};\n"
      "function openApdPopup() {\n"
      "  const popup = document.createElement('div');\n"
      "  popup.id = 'APDAuthWithTokenPopup';\n"
      "  popup.setAttribute('role', 'dialog');\n"
      "  popup.innerHTML = '" +
      field +
      "<div id=\"APDPopup:Update\" role=\"button\" "
      "onclick=\"apdServicePlugin.refreshApdClientWithToken(token)\">Update</div>';\n"
      "  document.body.appendChild(popup);\n"
      "}\n"
      "</script></body></html>";
  return page;
}
constexpr const char* kSession = "JSESSIONID=fake-session";

void send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One request per connection; the answer closes it.
void answer_http(int connection, bool ready, int port) {
  std::string data;
  std::size_t header_end = std::string::npos;
  std::size_t content_length = 0;
  char buffer[4096];
  while (header_end == std::string::npos || data.size() < header_end + 4 + content_length) {
    pollfd fd{connection, POLLIN, 0};
    if (::poll(&fd, 1, 2000) <= 0) return;
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > 65536) return;
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = lower(data.substr(0, header_end));
      if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        content_length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      }
    }
  }
  const std::string head = data.substr(0, header_end);
  const std::string body = data.substr(header_end + 4, content_length);
  const std::string method = head.substr(0, head.find(' '));
  const auto target_start = head.find(' ') + 1;
  const std::string target = head.substr(target_start, head.find(' ', target_start) - target_start);
  const std::string path = target.substr(0, target.find('?'));
  const bool has_session = head.find(kSession) != std::string::npos;
  std::string response;
  const auto page_response = [](const std::string& page) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nConnection: close\r\n\r\n" + page;
  };
  if (ready && method == "POST" && lower(path).ends_with("/login.do") && body == "loginName=su&loginPassword=qj") {
    apd_record("login");
    std::string location = path.substr(0, path.rfind('/') + 1);
    if (apd_switch("redirect-port")) location = "http://127.0.0.1:" + std::to_string(port + 1) + location;
    response = "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nSet-Cookie: " + kSession +
               "; Path=/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else if (ready && method == "POST" && has_session && path.ends_with("/apd/commit")) {
    apd_record("token " + body);
    response = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else if (ready && method == "GET" && has_session) {
    const auto question = target.find('?');
    response = page_response(screen_page(question == std::string::npos ? "" : target.substr(question + 1)));
  } else {
    response = page_response(login_page(port));
  }
  send_all(connection, response);
}

void log_line(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// --- FAKE_SERVER: arguments and the stop port ---

std::vector<std::string> server_arguments;
int stop_listener = -1;

// The Java launcher's argfile grammar, as far as our launches write it: white space separates,
// double or single quotes group, a backslash inside quotes escapes the next byte.
void add_argfile_arguments(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) fail("argfile " + path);
  std::string token;
  bool in_token = false;
  char quote = 0;
  for (int c; (c = std::fgetc(file)) != EOF;) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\') {
        const int next = std::fgetc(file);
        if (next != EOF) token.push_back(static_cast<char>(next));
      } else {
        token.push_back(static_cast<char>(c));
      }
    } else if (c == '"' || c == '\'') {
      quote = static_cast<char>(c);
      in_token = true;
    } else if (std::isspace(c)) {
      if (in_token) server_arguments.push_back(token);
      token.clear();
      in_token = false;
    } else {
      token.push_back(static_cast<char>(c));
      in_token = true;
    }
  }
  if (in_token) server_arguments.push_back(token);
  std::fclose(file);
}

void read_server_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.size() > 1 && argument.front() == '@') {
      add_argfile_arguments(argument.substr(1));
    } else {
      server_arguments.push_back(argument);
    }
  }
}

// The value of the last -D{name}= argument, empty when absent.
std::string server_property(const std::string& name) {
  std::string value;
  const std::string prefix = "-D" + name + "=";
  for (const auto& argument : server_arguments) {
    if (argument.rfind(prefix, 0) == 0) value = argument.substr(prefix.size());
  }
  return value;
}

// Without FAKE_LISTEN: the UI port at -Dgw.port, then the stop port at -DSTOP.PORT.
void listen_on_server_ports() {
  reuse_address = true;
  const std::string ui = server_property("gw.port");
  if (!ui.empty()) listen_on("127.0.0.1:" + ui, 0);
  const std::string stop = server_property("STOP.PORT");
  if (stop.empty()) return;
  listen_on("127.0.0.1:" + stop, 0);
  stop_listener = listeners.back();
}

// One stop request: the key line, then "stop".
void answer_stop(int connection) {
  const char* stop_mode = std::getenv("FAKE_STOP");
  if (stop_mode != nullptr && std::string(stop_mode) == "ignore") return;
  std::string data;
  char buffer[512];
  while (std::count(data.begin(), data.end(), '\n') < 2 && data.size() < 4096) {
    pollfd fd{connection, POLLIN, 0};
    if (::poll(&fd, 1, 2000) <= 0) return;
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = data.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  const std::string key = server_property("STOP.KEY");
  if (lines.size() < 2 || lines[0] != key || lines[1] != "stop") return;
  send_all(connection, "Stopped\r\n");
  ::close(connection);
  log_line("fake server: stopped through STOP.PORT");
  std::exit(0);
}

[[noreturn]] void play_server(const std::string& mode) {
  const char* delay_text = std::getenv("FAKE_SERVER_DELAY_MS");
  const auto delay = std::chrono::milliseconds(delay_text ? std::atol(delay_text) : 300);
  log_line("INFO Server.RunLevel Starting Zedorizid server (fake)");
  log_line("INFO Server.Config Loading configuration");
  auto next_step = std::chrono::steady_clock::now() + delay;
  bool ready = false;
  bool settled = false;
  const int ui = listeners.empty() ? -1 : listeners.front();
  int ui_port = 0;
  if (ui >= 0) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(ui, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      ui_port = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
  }
  ignore_sigterm_if_asked();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!settled && now >= next_step) {
      if (mode == "ready") {
        log_line("INFO Server.RunLevel ***** PolicyCenter ready *****");
        ready = settled = true;
      } else if (mode == "failed") {
        log_line("ERROR Server.Database Could not connect to the database");
        log_line("INFO Server.RunLevel ***** PolicyCenter unable to start *****");
        settled = true;
      } else if (mode == "exit-before-ready") {
        log_line("INFO Server.RunLevel Shutting down");
        std::exit(1);
      } else {
        log_line("INFO Server.RunLevel Still starting");
        next_step = now + delay;
      }
    }
    const int wait_ms =
        settled ? 1000
                : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next_step - now).count()) + 1;
    pollfd fds[2] = {{ui, POLLIN, 0}, {stop_listener, POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) > 0) {
      if (ui >= 0 && (fds[0].revents & POLLIN) != 0) {
        const int connection = ::accept4(ui, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          std::thread([connection, ready, ui_port] {
            answer_http(connection, ready, ui_port);
            ::close(connection);
          }).detach();
        }
      }
      if (stop_listener >= 0 && (fds[1].revents & POLLIN) != 0) {
        const int connection = ::accept4(stop_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          answer_stop(connection);
          ::close(connection);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("FAKE_DIE_WITH_PARENT") != nullptr) {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 0;
  }
  ignore_sigterm_if_asked();
  if (const char* spin = std::getenv("FAKE_SPIN_MS")) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(spin));
    volatile unsigned long sink = 0;
    while (std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned long>(i);
    }
  }
  std::string line;
  if (const char* listen = std::getenv("FAKE_LISTEN")) {
    std::string rest = listen;
    int previous = 0;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      previous = listen_on(rest.substr(0, comma), previous);
      line += (line.empty() ? "" : " ") + std::to_string(previous);
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
  }
  if (const char* unix_path = std::getenv("FAKE_UNIX_LISTEN")) listen_unix(unix_path);
  if (const char* mode = std::getenv("FAKE_SERVER"); mode && *mode) {
    read_server_arguments(argc, argv);
    if (std::getenv("FAKE_LISTEN") == nullptr) listen_on_server_ports();
    play_server(mode);
  }
  const char* echo = std::getenv("FAKE_ECHO_STDIN");
  const bool echo_stdin = echo && *echo == '1';
  if (!echo_stdin) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  if (const char* fork_child = std::getenv("FAKE_FORK"); fork_child && *fork_child == '1') {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) std::_Exit(0);
      for (;;) ::pause();
    }
    std::printf("%d\n", static_cast<int>(child));
  }
  if (const char* program = std::getenv("FAKE_CHILD"); program && *program) {
    std::vector<std::string> words;
    std::string rest = program;
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      if (space != 0) words.push_back(rest.substr(0, space));
      rest = space == std::string::npos ? "" : rest.substr(space + 1);
    }
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) std::_Exit(0);
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0) std::_Exit(127);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::close_range(3, ~0U, 0);
      ::execvp(argv[0], argv.data());
      std::_Exit(127);
    }
    std::printf("%d\n", static_cast<int>(child));
  }
  if (const char* spawn = std::getenv("FAKE_SPAWN")) {
    const std::string all = spawn;
    for (std::size_t start = 0; start < all.size();) {
      const auto end = all.find("\n\n", start);
      std::printf("%d\n",
                  static_cast<int>(spawn_child(all.substr(start, end == std::string::npos ? end : end - start))));
      if (end == std::string::npos) break;
      start = end + 2;
    }
  }
  std::fflush(stdout);
  if (echo_stdin) {
    // A log writer for tests: every chunk read is written through at once.
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("read stdin");
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(STDOUT_FILENO, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          fail("write stdout");
        }
        done += w;
      }
    }
  }
  for (;;) ::pause();
}
