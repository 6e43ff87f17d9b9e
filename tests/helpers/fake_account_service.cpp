// A stand-in for the maker's account service in the app's tests: HTTPS on 127.0.0.1 with a
// certificate from a CA it makes for the run, HTTP/1.1 with keep-alive, and the account endpoints
// with scripted users, random opaque tokens and their sessions. Usage:
//   fake_account_service STATE_DIR [PORT]
// At start it writes STATE_DIR/ca.pem (the run's CA; a client trusts the service through it, for
// example with SSL_CERT_FILE), then, listening, prints "PORT <n>" on standard output and writes the
// port to STATE_DIR/port.
//
// STATE_DIR/script.json, read again for every request, scripts the service (every key optional):
//   "users":   [{"id", "email", "password", "first_name"?, "last_name"?, "display_name"?,
//                "activated"? (true), "step_up"? (false: sign-ins are held for an e-mailed code),
//                "passkeys"? [{"id": credential id, "public_key": P-256 SubjectPublicKeyInfo DER},
//                both base64url]}]
//   "sessions": [{"access_token", "refresh_token"?, "user"}]        sessions that exist from the start
//   POST /support/app parses the multipart body and answers 400 unless it frames well and carries
//                "subject", "text", "submissionConfirmed" ("true") and a "requestID" of 36 characters,
//                and each file part a filename and a Content-Type; an accepted one appends a line to
//                STATE_DIR/support.jsonl: "subject", "text", "requestID" and "files" [{"filename",
//                "content_type", "size", "sha256"}].
//   A user's "security_notifications" replaces keys of the alert channels the profile answers (by
//                default e-mail ready, Telegram "not_connected", no Webex or Teams); PUT and DELETE
//                /v1/account/notification-bindings/telegram connect (recipient preview: the user's
//                "telegram_recipient_preview") and disconnect Telegram, PUT
//                /v1/account/security/notification-channels sets Webex and Teams (409 for turning on
//                one that is unavailable); the binding refuses 409 while Telegram is unavailable.
//   The profile photo: PUT /v1/account/profile/photo keeps a PNG for the run (its SHA-256 the user's
//                revision from then on), GET answers it, DELETE removes it.
//   "legal":   {"etag"?, "terms_of_use", "privacy_policy"}   GET /v1/legal/documents answers the pair
//                with its "etag" (when given), or 304 when "if-none-match" names that tag (weakly)
//   "device_keys": {"<device id>": "<request-signing public key, hex>"}  proofs of these devices are
//                verified; any other device's proof is checked for its form only
//   "routes":  [{"method"?, "path", "status", "body"?, "body_bytes"?, "html"?, "headers"?,
//                "delay_ms"?, "times"?}]
//     a scripted reply that wins over the built-in endpoint: "body" (text), "body_base64" (bytes), or
//     "body_bytes" bytes of "a", or an HTML error page; "headers" added (a redirect's "location", "set-cookie"...);
//     "delay_ms" waits first (a slow server); "times" answers only that many requests (counted in
//     STATE_DIR/route-<index>.count); "pass_through": true answers, after the delay, with the
//     built-in endpoint's reply (a slow but working service).
//   "users"[i]."access": the account's access status (see fake_account_service/access_routes.cpp)
//   "device_actions": [{action record..., "hand_out"?}]   queued device actions, each handed out
//                "hand_out" times (1); progress and completions go to STATE_DIR/device-action-*.jsonl
//   "device_capabilities": [...]   the capability list of every device answer (default: the four
//                snapshot capabilities); null leaves the key out
//   "refuse_registration_rekey": true   a registration of a known device with another
//                request-signing key is answered 401 (only the password rotation changes the key)
// Devices live in memory per account: register (its proof is verified with the key it registers),
// list, get, rename, unlink, session publication (stamped with the service's receipt time) and
// request-key rotation (the account's password and the registered previous key). Every other device
// call's proof is verified with the key its device registered; an unknown device is refused.
// The Telegram relay's routes and its recording Bot API: fake_account_service/telegram_routes.cpp.
// "/v1/auth/device-session" signs a registered device in with the session request its key signed.
// Clone requests and their transfers live in memory too (fake_account_service/clone_routes.cpp,
// with the script keys of their own listed there); their proofs are verified like the devices'.
// Every request appends one JSON line to STATE_DIR/requests.jsonl: "method", "target", "path",
// "headers" (lower-case names), "body", "body_sha256" and "proof" ("absent", "malformed",
// "verified", "unverified" or "invalid"; "none" off the device-proof paths). A device-proof path
// reached without a proof, or with a malformed or invalid one, is answered 401
// {"code": "device_proof_invalid"} unless a route scripts its reply.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fake_account_service/service.hpp"

namespace {

using namespace fake_account;

// The built-in endpoints; nullopt for a path the service does not know.
std::optional<Response> builtIn(const Request& request, const json& scripted) {
  const std::string& path = request.path;
  const json body = bodyJSON(request);
  if (auto legal = legalDocuments(request, scripted)) return legal;
  if (auto auth = authEndpoint(request, scripted, body)) return auth;
  // Everything below needs a signed-in user.
  const Session* session = sessionOf(request);
  const auto user = session ? userByID(scripted, session->userID) : std::nullopt;
  const bool account = path.rfind("/v1/account/", 0) == 0 || path.rfind("/v1/auth/passkeys", 0) == 0 ||
                       path == "/support/app";
  if (account && !user) return errorReply(401, "", "Sign in again.");
  if (user) {
    if (auto response = accessEndpoint(request, body, *user)) return response;
  }
  if (user) {
    if (auto response = actionEndpoint(request, body, session->userID, scripted)) return response;
    if (auto response = deviceEndpoint(request, body, session->userID, *user, scripted)) return response;
    if (auto response = cloneEndpoint(request, body, session->userID, scripted)) return response;
  }
  if (user) return accountEndpoint(request, *session, *user);
  return std::nullopt;
}

void record(const Request& request, const std::string& proof) {
  json headers = json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  // A chunk's bytes are logged by their digest alone.
  const std::string* type = request.header("content-type");
  const bool bytes = type != nullptr && *type == "application/octet-stream";
  const std::string body = bytes ? "[" + std::to_string(request.body.size()) + " bytes]" : request.body;
  json line = {{"method", request.method},     {"target", request.target}, {"path", request.path},
               {"headers", headers},           {"body", body},     {"body_sha256", sha256Hex(request.body)},
               {"proof", proof}};
  std::ofstream(g_state + "/requests.jsonl", std::ios::app)
      << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// The scripted route for the request, counting its uses.
std::optional<json> scriptedRoute(const Request& request, const json& scripted) {
  const json routes = scripted.value("routes", json::array());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const json& route = routes[i];
    if (route.value("path", "") != request.path) continue;
    if (route.contains("method") && route["method"].get<std::string>() != request.method) continue;
    if (route.contains("times")) {
      const std::string counter = g_state + "/route-" + std::to_string(i) + ".count";
      const long used = std::atol(readFile(counter).c_str());
      if (used >= route["times"].get<long>()) continue;
      std::ofstream(counter) << used + 1;
    }
    return route;
  }
  return std::nullopt;
}

// The reply of the service's own endpoints (under the service's lock).
Response unscripted(const Request& request, const json& scripted, const std::string& proof) {
  const bool devicePath = request.path == "/v1/account/devices" || request.path.rfind("/v1/account/devices/", 0) == 0 ||
                          request.path == "/v1/account/device-clone-requests" ||
                          request.path.rfind("/v1/account/device-clone-requests/", 0) == 0;
  if (proof == "malformed" || proof == "invalid" || (proof == "absent" && requiresProof(request.path)) ||
      (proof == "unverified" && devicePath))
    return errorReply(401, "device_proof_invalid", "Device proof was rejected.");
  if (auto telegram = telegramEndpoint(request, scripted, bodyJSON(request), proof)) return *telegram;
  if (auto response = builtIn(request, scripted)) return *response;
  return errorReply(404, "not_found", "Not found.");
}

Response answer(const Request& request) {
  std::unique_lock lock(g_mutex);
  const json scripted = script();
  if (!g_service.loadedSessions) {
    g_service.loadedSessions = true;
    for (const auto& s : scripted.value("sessions", json::array())) {
      g_service.sessions.push_back({s.value("access_token", ""), s.value("refresh_token", ""), s.value("user", "")});
    }
  }
  const std::string proof = requiresProof(request.path) ? checkProof(request, scripted) : "none";
  record(request, proof);
  if (const auto route = scriptedRoute(request, scripted)) {
    const long delay = route->value("delay_ms", 0L);
    if (route->value("pass_through", false)) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      lock.lock();
      return unscripted(request, scripted, proof);
    }
    Response response;
    response.status = route->value("status", 200);
    if (route->contains("body_base64")) {
      const std::string encoded = route->at("body_base64").get<std::string>();
      std::string decoded(encoded.size(), '\0');
      const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
      const std::size_t padding = std::count(encoded.end() - std::min<std::size_t>(2, encoded.size()), encoded.end(), '=');
      decoded.resize(size < 0 ? 0 : static_cast<std::size_t>(size) - padding);
      response.body = std::move(decoded);
    } else if (route->contains("body_bytes")) {
      response.body.assign(route->at("body_bytes").get<std::size_t>(), 'a');
    } else if (route->value("html", false)) {
      response.body = "<!DOCTYPE html><html><head><title>502</title></head><body>Bad gateway</body></html>";
      response.headers.emplace_back("Content-Type", "text/html");
    } else if (route->contains("body")) {
      response.body = route->at("body").is_string() ? route->at("body").get<std::string>() : route->at("body").dump();
    }
    const json headers = route->value("headers", json::object());
    for (const auto& [name, value] : headers.items()) response.headers.emplace_back(name, value.get<std::string>());
    lock.unlock();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return response;
  }
  return unscripted(request, scripted, proof);
}

bool writeAll(SSL* ssl, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const int n = SSL_write(ssl, data.data() + done, static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 16)));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  return text;
}

void serve(SSL_CTX* context, int fd) {
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string buffer;
    char chunk[16384];
    for (bool open = true; open;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) {
          open = false;
          break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      if (!open) break;
      Request request;
      std::istringstream head(buffer.substr(0, end));
      std::string version;
      head >> request.method >> request.target >> version;
      std::string line;
      std::getline(head, line);
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[lower(line.substr(0, colon))] = value;
      }
      buffer.erase(0, end + 4);
      const std::size_t length = request.header("content-length") ? std::stoul(*request.header("content-length")) : 0;
      while (buffer.size() < length) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      request.body = buffer.substr(0, std::min(length, buffer.size()));
      buffer.erase(0, std::min(length, buffer.size()));
      const auto question = request.target.find('?');
      request.path = request.target.substr(0, question);
      if (question != std::string::npos) request.query = request.target.substr(question + 1);
      const Response response = answer(request);
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\nContent-Length: " +
                        std::to_string(response.body.size()) + "\r\n";
      for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
      const bool close = response.close || (request.header("connection") && lower(*request.header("connection")) == "close");
      if (close) out += "Connection: close\r\n";
      out += "\r\n" + response.body;
      if (!writeAll(ssl, out) || close) break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake_account_service STATE_DIR [PORT]\n");
    return 2;
  }
  // It never outlives the test that started it.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 0;
  signal(SIGPIPE, SIG_IGN);
  g_state = argv[1];
  const Credentials credentials = makeCredentials(g_state + "/ca.pem");
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(context, credentials.certificate) != 1 ||
      SSL_CTX_use_PrivateKey(context, credentials.key) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0) {
    std::perror("fake_account_service: listen");
    return 1;
  }
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("PORT %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  {
    std::ofstream(g_state + "/port.partial") << ntohs(address.sin_port) << "\n";
  }
  std::rename((g_state + "/port.partial").c_str(), (g_state + "/port").c_str());
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::thread(serve, context, fd).detach();
  }
}
