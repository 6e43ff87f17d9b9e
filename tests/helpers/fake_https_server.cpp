// A scripted HTTPS server on loopback, the stand-in for the runtime download services (the
// Adoptium API, GitHub's release hosts, the JetBrains Runtime host) in the portable runtime
// tests. Usage:
//   fake_https_server CERT KEY ROUTES RECORD [PORT]
// Listens on 127.0.0.1:PORT (0 or missing: a free port), prints "PORT <n>" on the first line of
// standard output and serves each connection on a thread of its own with TLS from CERT/KEY (PEM).
// ROUTES has one route a line: "PATH STATUS [option ...]", PATH without query; options:
//   body=FILE       the body is the file's bytes
//   text=WORD       the body is WORD
//   location=URL    a Location header
//   length=N        announce Content-Length N whatever the body is
//   nolength        no Content-Length: the body ends when the connection closes
//   stall=N         send N bytes of the body, then hold the connection open without sending more
// A path not in ROUTES answers 404. The file is read again for every request, so a test may
// rewrite it between requests. Every request appends "<target> host=<Host>" to RECORD.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_routes;
std::string g_record;
std::mutex g_record_mutex;

struct Route {
  int status = 404;
  std::string body;
  std::string location;
  long long length = -1;  // announced; -1: the body's size
  bool no_length = false;
  long long stall = -1;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Route find_route(const std::string& path) {
  std::istringstream lines(read_all(g_routes));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string route_path;
    Route route;
    if (!(words >> route_path >> route.status) || route_path != path) continue;
    std::string option;
    while (words >> option) {
      const auto eq = option.find('=');
      const std::string key = option.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
      if (key == "body") route.body = read_all(value);
      if (key == "text") route.body = value;
      if (key == "location") route.location = value;
      if (key == "length") route.length = std::stoll(value);
      if (key == "nolength") route.no_length = true;
      if (key == "stall") route.stall = std::stoll(value);
    }
    return route;
  }
  Route missing;
  missing.body = "not found";
  return missing;
}

bool write_all(SSL* ssl, const char* data, std::size_t size) {
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 16));
    const int n = SSL_write(ssl, data, chunk);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void serve(SSL_CTX* context, int fd) {
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream head(request);
    std::string method, target, version;
    head >> method >> target >> version;
    std::string host;
    for (std::string line; std::getline(head, line);) {
      if (line.size() > 5 && (line.rfind("Host:", 0) == 0 || line.rfind("host:", 0) == 0)) {
        host = line.substr(5);
        while (!host.empty() && (host.front() == ' ')) host.erase(0, 1);
        while (!host.empty() && (host.back() == '\r' || host.back() == ' ')) host.pop_back();
      }
    }
    {
      std::lock_guard lock(g_record_mutex);
      std::ofstream record(g_record, std::ios::app);
      record << target << " host=" << host << "\n";
    }
    const Route route = find_route(target.substr(0, target.find('?')));
    std::string response = "HTTP/1.1 " + std::to_string(route.status) + " Scripted\r\nConnection: close\r\n";
    if (!route.location.empty()) response += "Location: " + route.location + "\r\n";
    if (!route.no_length) {
      response += "Content-Length: " +
                  std::to_string(route.length >= 0 ? route.length : static_cast<long long>(route.body.size())) + "\r\n";
    }
    response += "\r\n";
    bool sent = write_all(ssl, response.data(), response.size());
    if (sent && route.stall >= 0) {
      write_all(ssl, route.body.data(), std::min<std::size_t>(route.body.size(), static_cast<std::size_t>(route.stall)));
      for (;;) pause();  // held open until the server is ended
    }
    if (sent) write_all(ssl, route.body.data(), route.body.size());
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: fake_https_server CERT KEY ROUTES RECORD [PORT]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  g_routes = argv[3];
  g_record = argv[4];
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(context, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, argv[2], SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(argc > 5 ? std::atoi(argv[5]) : 0));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0) {
    std::perror("fake_https_server: listen");
    return 1;
  }
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("PORT %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve, context, fd).detach();
  }
}
