// The server log transcript and search over 1,000,000 log lines (~140 bytes, 5 % with non-ASCII
// text), each against its plainest counterpart:
// 1. appends in batches of 256 against building the same content and index bytes and writing each
//    with one pwrite per batch;
// 2. a case-insensitive literal search for a rare word against `grep -F -i -c`;
// 3. a case-insensitive regular expression (budget lifted) against `grep -E -i -c`;
// and how many lines the default 1 s regular-expression budget covers, for that pattern (whose
// required text passes over most lines) and for one whose required text every line holds.
// Run: server_log_bench [runs]. Medians of the runs are printed.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server_ops/server_log_search.hpp"
#include "support/unicode.hpp"

namespace {

using namespace velmora::mac;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// With the default 5 runs this is v[2], the third smallest; an even count gives the larger of the
// two middle values. The vector must hold at least one sample, so the run count must be 1 or more.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seven points per UTF-16 unit; a real font measure is a per-line cost of the app, not of storage.
struct FixedWidth final : TextMeasurer {
  // Counts units, not bytes: "café" is five bytes but four units, so it measures 28.
  double width(std::string_view text) const override { return 7.0 * static_cast<double>(unicode::utf16Length(text)); }
};

// Each line depends on its index alone, so every run, and grep through the file, works on the same
// text.
std::vector<ServerLogLine> makeLines(std::size_t count) {
  std::vector<ServerLogLine> lines;
  lines.reserve(count);
  const char* levels[] = {"INFO ", "DEBUG", "WARN ", "ERROR"};
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = "2026-03-01 10:20:30,123 " + std::string(levels[i % 4]) + " [Server.Thread-" +
                       std::to_string(i % 32) + "] com.zedorizid.pl.system.Handler - request " + std::to_string(i) +
                       " handled in " + std::to_string(i % 997) + " ms for policy PC-" +
                       std::to_string(i * 7919 % 100000);
    // A hex escape takes in as many hex digits as follow it. Here a space, an "s" or the end of
    // the string comes after each character, so the literal needs no splitting; other words might.
    if (i % 20 == 7) text += " caf\xc3\xa9 \xe2\x82\xac r\xc3\xa9sum\xc3\xa9";  // 5 % non-ASCII
    // Ten lines of the million get the word: 42, 100042 and so on up to 900042, counted from 0.
    if (i % 100'000 == 42) text += " QuarantineBreach";                         // the rare word
    if (i % 1000 == 3) text += " timeout after 30000 ms";
    // Pads shorter lines to 140 bytes. The max keeps resize from cutting a longer line, which
    // would lose text and could split a UTF-8 character.
    text.resize(std::max<std::size_t>(text.size(), 140), ' ');
    lines.push_back({i + 1, std::move(text)});
  }
  return lines;
}

// The baseline for transcriptAppends: the same lines in the same batch size, with bare system
// calls. O_TRUNC makes each run start from empty files, and the clock covers neither opening nor
// closing them.
double plainPwrite(const std::vector<ServerLogLine>& lines, const std::filesystem::path& dir) {
  const int content = ::open((dir / "content").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int index = ::open((dir / "index").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto start = Clock::now();
  std::int64_t contentOffset = 0, indexOffset = 0;
  for (std::size_t at = 0; at < lines.size(); at += 256) {
    std::string text, records;
    for (std::size_t i = at; i < std::min(at + 256, lines.size()); ++i) {
      // One index record is three 64-bit fields, 24 bytes: sequence, offset in the content file,
      // length in bytes. The offset is the batch's start plus the text gathered so far, so it must
      // be taken before this line is added to `text`. The third line of the first batch gets 3,
      // 280, 140.
      std::uint64_t fields[3] = {lines[i].sequence,
                                 static_cast<std::uint64_t>(contentOffset + std::int64_t(text.size())),
                                 lines[i].text.size()};
      records.append(reinterpret_cast<const char*>(fields), sizeof fields);
      text += lines[i].text;
    }
    if (::pwrite(content, text.data(), text.size(), contentOffset) < 0) std::abort();
    if (::pwrite(index, records.data(), records.size(), indexOffset) < 0) std::abort();
    contentOffset += static_cast<std::int64_t>(text.size());
    indexOffset += static_cast<std::int64_t>(records.size());
  }
  const double elapsed = seconds(start);
  ::close(content);
  ::close(index);
  return elapsed;
}

// The new transcript replaces the last run's before the clock starts, so neither its creation nor
// the old one's destruction is timed. The caller keeps it for the searches.
double transcriptAppends(const std::vector<ServerLogLine>& lines, std::unique_ptr<ServerLogTranscript>& transcript) {
  transcript = *ServerLogTranscript::create(std::make_shared<FixedWidth>());
  const auto start = Clock::now();
  for (std::size_t at = 0; at < lines.size(); at += 256) {
    // Copying the lines into the batch is part of the timed work. The min shortens the last batch:
    // a million lines make 3,906 full batches and one of 64.
    const std::vector<ServerLogLine> batch(
        lines.begin() + static_cast<std::ptrdiff_t>(at),
        lines.begin() + static_cast<std::ptrdiff_t>(std::min(at + 256, lines.size())));
    if (!transcript->append(batch)) std::abort();
  }
  return seconds(start);
}

// The count goes to a real file because GNU grep may stop at the first match when its output is
// /dev/null. Pattern and path stand in single quotes, so neither may contain one.
double grep(const std::string& flags, const std::string& pattern, const std::filesystem::path& file) {
  const std::string command =
      "grep " + flags + " -c '" + pattern + "' '" + file.string() + "' >'" + file.string() + ".count'";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double elapsed = seconds(start);
  // Grep exits with 1 when nothing matched, which is still a valid timing; 2 or more is an error,
  // and 127 means the shell found no grep.
  if (status < 0 || WEXITSTATUS(status) > 1) {
    std::fprintf(stderr, "%s failed\n", command.c_str());
    std::abort();
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  // The process id keeps two benches running at once out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-server-log-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);

  const auto lines = makeLines(1'000'000);
  std::size_t bytes = 0;
  {
    // The block closes the stream, so the whole file is written out before the first grep reads
    // it.
    std::ofstream out(dir / "server.log", std::ios::binary);
    for (const auto& l : lines) {
      out << l.text << '\n';
      bytes += l.text.size() + 1;
    }
  }
  std::printf("%zu lines, %.1f MB\n", lines.size(), static_cast<double>(bytes) / 1e6);

  std::vector<double> plain, appends, literal, grepF, regex, grepE, dense;
  std::unique_ptr<ServerLogTranscript> transcript;
  std::size_t literalMatches = 0, regexMatches = 0;
  for (int r = 0; r < runs; ++r) {
    plain.push_back(plainPwrite(lines, dir));
    appends.push_back(transcriptAppends(lines, transcript));
    const auto snapshot = *transcript->snapshot();

    auto start = Clock::now();
    // The query is in lower case and the log has "QuarantineBreach", so it is found only when case
    // is ignored, as grep's -i does.
    literalMatches = ServerLogSearchEngine::search(*transcript, snapshot, {.query = "quarantinebreach"}).matchCount();
    literal.push_back(seconds(start));
    grepF.push_back(grep("-F -i", "quarantinebreach", dir / "server.log"));

    start = Clock::now();
    // The budget is raised far above its 1 s default so that the search reaches the end of the
    // log, as grep does. The pattern fits the 1,000 lines that makeLines gave a timeout.
    const auto found = ServerLogSearchEngine::search(*transcript, snapshot,
                                                     {.query = "timeout after [0-9]+ ms",
                                                      .mode = ServerLogSearchMode::regularExpression,
                                                      .maximumRegexEvaluationDuration = 1e6});
    regex.push_back(seconds(start));
    regexMatches = found.matchCount();
    grepE.push_back(grep("-E -i", "timeout after [0-9]+ ms", dir / "server.log"));

    start = Clock::now();
    // Every line holds " ms" after its handling time, so that text rules no line out. The handling
    // time has at most three digits, so the five-digit pattern fits just the "30000 ms" lines. The
    // result is dropped because the time alone is wanted.
    ServerLogSearchEngine::search(*transcript, snapshot,
                                  {.query = "[0-9]{5} ms",
                                   .mode = ServerLogSearchMode::regularExpression,
                                   .maximumRegexEvaluationDuration = 1e6});
    dense.push_back(seconds(start));
  }
  std::printf("appends in batches of 256: %.3f s, plain pwrite: %.3f s, ratio %.2f\n", median(appends), median(plain),
              median(appends) / median(plain));
  std::printf("literal search (%zu matches): %.3f s, grep -F -i -c: %.3f s, ratio %.2f\n", literalMatches,
              median(literal), median(grepF), median(literal) / median(grepF));
  std::printf("regular expression (%zu matches): %.3f s, grep -E -i -c: %.3f s, ratio %.2f\n", regexMatches,
              median(regex), median(grepE), median(regex) / median(grepE));
  // Scales the full search time to one second: a median of 0.5 s over a million lines would print
  // 2,000,000.
  std::printf("the 1 s budget covers about %.0f lines of this log, or %.0f for \"[0-9]{5} ms\"\n",
              static_cast<double>(lines.size()) / median(regex), static_cast<double>(lines.size()) / median(dense));
  // The transcript goes before the folder that TMPDIR names, so nothing it may keep there is still
  // in use when the folder is removed.
  transcript.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
