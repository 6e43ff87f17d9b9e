// A stand-in for sqlcmd that knows three queries byte for byte (the snapshot's table and
// foreign-key queries and the access probe, kept in fixtures/database/sqlcmd/queries) and answers
// each as FOR JSON reaches the real client: the scenario's compact JSON cut into lines of 2,033
// characters, wherever the cut falls (inside strings too).
//
// Environment:
//   FAKE_SQLCMD_SCENARIO=dir  tables.json, foreign_keys.json and probe.json hold the answers; an
//                             optional file "mode" holds one word:
//                               normal      the answer alone (also without the file)
//                               prefix      a line of text before the answer
//                               blank       white space only
//                               no_bracket  a line of text without any bracket
//                               fail        exit 1, naming the user and the password on stderr
//                               hang        never answer
//   FAKE_SQLCMD_LOG=file      each run appends a line "argv" and its arguments, tab-separated
//                             (line feeds written as \n, tabs as \t), and a line "password" with
//                             the SHA-256 of SQLCMDPASSWORD, or "absent"
// A query it does not know ends it with status 2.
//
// Apply mode (no -Q): the script arrives on standard input. Each run appends one JSON line to
// FAKE_SQLCMD_LOG: {"mode":"apply","run":N,"argv":[...],"stdin_sha256":…,"password_set":…,
// "password_sha256":…|null,"reserved_seen":[…]}, N counting the apply runs already logged plus one.
//   FAKE_SQLCMD_EXIT="N:code,…"      exit with `code` on run N (else 0)
//   FAKE_SQLCMD_SLEEP_MS="N:ms,…"    sleep that long on run N after reading the script

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kLine = 2033;

std::optional<std::string> read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string escaped(const std::string& arg) {
  std::string out;
  for (const char c : arg) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string sha256_hex(const std::string& value) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest);
  std::string hex;
  char byte[3];
  for (const unsigned char b : digest) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    hex += byte;
  }
  return hex;
}

void log_run(const std::vector<std::string>& args) {
  const char* log = std::getenv("FAKE_SQLCMD_LOG");
  if (log == nullptr) return;
  std::ofstream out(log, std::ios::app | std::ios::binary);
  out << "argv";
  for (const auto& arg : args) out << '\t' << escaped(arg);
  const char* password = std::getenv("SQLCMDPASSWORD");
  out << "\npassword\t" << (password == nullptr ? std::string("absent") : sha256_hex(password)) << '\n';
}

std::string trimmed_word(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped_char[8];
      std::snprintf(escaped_char, sizeof escaped_char, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped_char;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// The value given for run `run` in a "N:value,…" list, if any.
std::optional<long> per_run(const char* variable, long run) {
  const char* list = std::getenv(variable);
  if (list == nullptr) return std::nullopt;
  std::string text = list;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto comma = text.find(',', at);
    const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const auto colon = item.find(':');
    if (colon != std::string::npos && std::stol(item.substr(0, colon)) == run) return std::stol(item.substr(colon + 1));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return std::nullopt;
}

int apply_mode(const std::vector<std::string>& args) {
  std::string script(std::istreambuf_iterator<char>(std::cin), {});
  long run = 1;
  const char* log = std::getenv("FAKE_SQLCMD_LOG");
  if (log != nullptr) {
    if (auto existing = read(log)) {
      std::size_t at = 0;
      while ((at = existing->find("{\"mode\":\"apply\"", at)) != std::string::npos) {
        ++run;
        ++at;
      }
    }
    std::string line = "{\"mode\":\"apply\",\"run\":" + std::to_string(run) + ",\"argv\":[";
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + json_text(args[i]);
    const char* password = std::getenv("SQLCMDPASSWORD");
    line += "],\"stdin_sha256\":" + json_text(sha256_hex(script));
    line += std::string(",\"password_set\":") + (password ? "true" : "false");
    line += ",\"password_sha256\":" + (password ? json_text(sha256_hex(password)) : std::string("null"));
    line += ",\"reserved_seen\":[";
    bool first = true;
    for (const char* name : {"ZEDORIZID_SERVER_LOGIN_USER", "ZEDORIZID_SERVER_LOGIN_PASSWORD", "ZEDORIZID_DB_SQL_PASSWORD"}) {
      if (std::getenv(name) == nullptr) continue;
      line += (first ? "" : ",") + json_text(name);
      first = false;
    }
    line += "]}\n";
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << line;
  }
  if (auto ms = per_run("FAKE_SQLCMD_SLEEP_MS", run)) ::usleep(static_cast<useconds_t>(*ms) * 1000);
  return static_cast<int>(per_run("FAKE_SQLCMD_EXIT", run).value_or(0));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::find(args.begin(), args.end(), "-Q") == args.end()) return apply_mode(args);
  log_run(args);
  std::string query;
  std::string user;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-Q") query = args[i + 1];
    if (args[i] == "-U") user = args[i + 1];
  }
  const std::string queries = VELMORA_FAKE_SQLCMD_QUERIES;
  std::string answer_file;
  for (const char* name : {"tables", "foreign_keys", "probe"}) {
    if (read(queries + "/" + name + ".sql") == query) answer_file = std::string(name) + ".json";
  }
  if (answer_file.empty()) {
    std::fputs("fake sqlcmd: unexpected query\n", stderr);
    return 2;
  }
  const char* scenario = std::getenv("FAKE_SQLCMD_SCENARIO");
  const std::string dir = scenario == nullptr ? "." : scenario;
  const std::string mode = trimmed_word(read(dir + "/mode").value_or("normal"));
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "fail") {
    const char* password = std::getenv("SQLCMDPASSWORD");
    std::fprintf(stderr, "Sqlcmd: Error: Login failed for user '%s' (password '%s').\n", user.c_str(),
                 password == nullptr ? "" : password);
    return 1;
  }
  if (mode == "blank") {
    std::fputs("\n   \n", stdout);
    return 0;
  }
  if (mode == "no_bracket") {
    std::fputs("Changed database context to 'pc'.\n", stdout);
    return 0;
  }
  if (mode == "prefix") std::fputs("Changed database context to 'pc'.\n", stdout);
  const auto answer = read(dir + "/" + answer_file);
  if (!answer) {
    std::fputs("fake sqlcmd: the scenario has no answer\n", stderr);
    return 3;
  }
  for (std::size_t at = 0; at < answer->size(); at += kLine) {
    std::fwrite(answer->data() + at, 1, std::min(kLine, answer->size() - at), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}
