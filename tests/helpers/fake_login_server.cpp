// A loopback stand-in for a Zedorizid server's web front, for the hidden login browser's tests.
// Usage: fake_login_server RECORD_FILE [REDIRECT_PORT]. Listens on 127.0.0.1 (a free port, printed
// as "PORT <n>" on the first line of standard output) and serves, one connection at a time:
//   /pc/Home.do        a screen a script builds after the load (a login cookie changes nothing)
//   /pc/Static.do      a static screen
//   /pc/Login.html     a visible login form
//   /pc/Hidden.html    a login form hidden by an ancestor with opacity 0, beside a screen
//   /pc/Frame.html     a screen whose same-origin iframe shows the login form
//   /pc/Redirect.do    a redirect to the same path on REDIRECT_PORT
//   /pc/Window.html    a script that asks for new windows (an allowed address and another host)
//   POST /pc/Login.do  sets a session cookie and shows the screen
//   /pc/reject/Home.do a visible login form; POST /pc/reject/Login.do shows it again (a refused login)
// Every request is appended to RECORD_FILE as one line: "<method> <target> cookie=<Cookie> body=<body>".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string page(const std::string& body) { return "<!doctype html><html><body>" + body + "</body></html>"; }

const std::string kScreen =
    R"(<div id="ScreenWidget" class="gw-ScreenWidget" style="width:200px;height:40px">Desktop</div>)";

std::string respond(const std::string& method, const std::string& target, int redirectPort, std::string& headers) {
  headers = "Content-Type: text/html; charset=utf-8\r\n";
  const std::string path = target.substr(0, target.find('?'));
  if (method == "POST" && path == "/pc/Login.do") {
    headers += "Set-Cookie: session=signed-in; Path=/\r\n";
    return page(kScreen);
  }
  if (path == "/pc/reject/Home.do" || (method == "POST" && path == "/pc/reject/Login.do"))
    return page(R"(<form name="loginForm"><input name="loginPassword" type="password"></form>)");
  if (path == "/pc/Home.do")
    return page(R"(<script>addEventListener("load", () => setTimeout(() => {
  const d = document.createElement("div"); d.className = "gw-ScreenWidget Desktop"; d.id = "ScreenWidget";
  d.style.width = "300px"; d.style.height = "50px"; d.textContent = "Desktop"; document.body.appendChild(d);
}, 30));</script>)");
  if (path == "/pc/Static.do") return page(kScreen);
  if (path == "/pc/Login.html")
    return page(R"(<form name="loginForm"><input name="loginPassword" type="password"></form>)");
  if (path == "/pc/Hidden.html")
    return page(
        R"(<div style="opacity:0"><form name="login"><input name="loginPassword" type="password"></form></div>)" +
        kScreen);
  if (path == "/pc/Frame.html")
    return page(kScreen + R"(<iframe src="/pc/Login.html" style="width:400px;height:200px"></iframe>)");
  if (path == "/pc/Redirect.do") {
    headers = "Location: http://127.0.0.1:" + std::to_string(redirectPort) + "/pc/Static.do\r\n";
    return "";
  }
  if (path == "/pc/Window.html")
    return page(kScreen + R"(<script>window.open("http://example.invalid/pc/Static.do");
window.open("/pc/Static.do?opened=1");</script>)");
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int redirectPort = argc > 2 ? std::atoi(argv[2]) : 1;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0)
    return 1;
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("PORT %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[8192];
    std::size_t headerEnd = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      if (headerEnd == std::string::npos && (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
        const auto at = request.find("Content-Length: ");
        wanted = headerEnd + 4 +
                 (at != std::string::npos && at < headerEnd ? std::strtoul(&request[at + 16], nullptr, 10) : 0);
      }
      if (headerEnd != std::string::npos && request.size() >= wanted) break;
    }
    if (headerEnd == std::string::npos) {
      ::close(client);
      continue;
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    const std::string method = line.substr(0, line.find(' '));
    const std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    std::string cookie;
    if (const auto at = request.find("\r\nCookie: "); at != std::string::npos && at < headerEnd)
      cookie = request.substr(at + 10, request.find("\r\n", at + 2) - at - 10);
    const std::string body = request.substr(headerEnd + 4);
    if (FILE* record = std::fopen(argv[1], "a")) {
      std::fprintf(record, "%s %s cookie=%s body=%s\n", method.c_str(), target.c_str(), cookie.c_str(), body.c_str());
      std::fclose(record);
    }
    std::string headers;
    const std::string content = respond(method, target, redirectPort, headers);
    const bool redirect = headers.starts_with("Location:");
    const std::string status = redirect ? "302 Found" : content.empty() ? "404 Not Found" : "200 OK";
    const std::string response = "HTTP/1.1 " + status + "\r\n" + headers +
                                 "Content-Length: " + std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n" +
                                 content;
    for (std::size_t done = 0; done < response.size();) {
      const ssize_t n = ::write(client, response.data() + done, response.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(client);
  }
}
