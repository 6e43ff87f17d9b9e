/*
 * Reads one Java argument file under a byte budget and splits its content into arguments. The read
 * takes the path's status, opens the file, takes the descriptor's status, reads, and then takes
 * both again, so that a file swapped or altered meanwhile is refused. Tokenizing is a separate
 * step, a state machine over the bytes that touches no file. Both report failure as a plain
 * message.
 */
#include "process_scan/java_argfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {

namespace {

// Caps only the first buffer; larger files are read by growing it.
constexpr std::size_t kFirstReadLimit = 65536;

std::string total_message() { return "Java @argfiles exceed the bounded total of 2097152 bytes"; }
std::string changed_message() { return "a Java @argfile changed during bounded inspection"; }

bool same_time(const struct timespec& a, const struct timespec& b) noexcept {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Rounding up keeps the result from lying before the real time: 1 s and 1 ns gives 1000 + 1 =
// 1001. Seconds must not be negative, because the cast to unsigned would make them huge; the
// caller checks this first.
std::uint64_t rounded_up_millis(const struct timespec& t) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto seconds = static_cast<std::uint64_t>(t.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(t.tv_nsec);
  if (seconds > kMax / 1000) return kMax;
  const std::uint64_t whole = seconds * 1000;
  const std::uint64_t part = (nanos + 999'999) / 1'000'000;
  return whole > kMax - part ? kMax : whole + part;
}

// Reads to the end, stopping one byte past `budget`; false on a read error.
bool read_at_most(int fd, std::size_t first_size, std::size_t budget, std::string& out) {
  // The extra byte leaves room to see the end of the file without growing: 100 bytes go into a
  // buffer of 101, and the next read returns 0.
  out.resize(std::min(first_size, kFirstReadLimit) + 1);
  std::size_t filled = 0;
  while (filled <= budget) {
    // The loop condition keeps `filled` at or below the budget here, so the new size is larger
    // than `filled`. A read of length zero would look like the end of the file.
    if (filled == out.size()) out.resize(std::min(out.size() * 2, budget + 1));
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return true;
}

bool is_argfile_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_line_end(char c) noexcept { return c == '\n' || c == '\r'; }

}  // namespace

bool java_argfile_path_is_potentially_zedorizid(std::string_view path) {
  static constexpr std::array<std::string_view, 8> kNeedles = {
      "zedorizid", "policycenter", "claimcenter", "billingcenter", "contactmanager", "velmora", "gwserver", "runserver",
  };
  const std::string lowered = text::ascii_lower(text::lossy_utf8(path));
  for (const std::string_view needle : kNeedles) {
    if (lowered.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool java_argfile_metadata_is_private_and_same_file(const struct stat& a, const struct stat& b) noexcept {
  const uid_t me = ::geteuid();
  const auto is_private = [me](const struct stat& s) {
    // Mode bits 022 are the write permissions of group and others. A second hard link would let
    // the same file be reached under another name.
    return S_ISREG(s.st_mode) && s.st_uid == me && (s.st_mode & 022) == 0 && s.st_nlink == 1;
  };
  return is_private(a) && is_private(b) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::expected<JavaArgfileContent, std::string> read_bounded_java_argfile(const std::string& path,
                                                                         std::size_t remaining_budget) {
  using Fail = std::unexpected<std::string>;
  struct stat first_path {};
  // The NUL test comes first because c_str() would end at the NUL and lstat would look at a
  // different, shorter path.
  if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &first_path) != 0) {
    return Fail("a Java @argfile is unavailable");
  }
  if (!S_ISREG(first_path.st_mode)) return Fail("a Java @argfile is not one stable regular file");
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail("a Java @argfile could not be opened read-only");
  struct stat first_file {};
  if (::fstat(fd.get(), &first_file) != 0) return Fail("Java @argfile metadata is unavailable");
  // The path may have been replaced between lstat and open. Comparing device and inode shows
  // whether the descriptor refers to the file that lstat saw.
  if (!java_argfile_metadata_is_private_and_same_file(first_path, first_file)) {
    return Fail("a Java @argfile does not have trustworthy private file identity");
  }
  const auto size = static_cast<std::uint64_t>(first_file.st_size);
  if (size > remaining_budget) return Fail(total_message());

  JavaArgfileContent content;
  if (!read_at_most(fd.get(), static_cast<std::size_t>(size), remaining_budget, content.bytes)) {
    return Fail("a Java @argfile could not be read completely");
  }
  // The size fitted the budget, so getting here means that the file grew after fstat; the reader
  // stops at one byte too many to make this visible.
  if (content.bytes.size() > remaining_budget) return Fail(total_message());

  struct stat second_file {};
  if (::fstat(fd.get(), &second_file) != 0) return Fail("Java @argfile metadata changed during inspection");
  struct stat second_path {};
  if (::lstat(path.c_str(), &second_path) != 0) return Fail("a Java @argfile path changed during inspection");
  // The two comparisons form a chain: the descriptor's file is unchanged, and the path still leads
  // to it. The sizes catch a file that grew or shrank while it was read.
  if (!java_argfile_metadata_is_private_and_same_file(first_file, second_file) ||
      !java_argfile_metadata_is_private_and_same_file(second_file, second_path) ||
      first_file.st_size != second_file.st_size || size != content.bytes.size()) {
    return Fail(changed_message());
  }
  // Catches a rewrite of the same length, which the size checks can't see.
  if (!same_time(first_file.st_mtim, second_file.st_mtim)) return Fail(changed_message());
  if (first_file.st_mtim.tv_sec < 0) return Fail("Java @argfile modification time predates the Unix epoch");
  content.modified_unix_ms = rounded_up_millis(first_file.st_mtim);
  return content;
}

// Quotes switch grouping on and off inside a token, so a"b c"d yields the single argument ab cd. A
// backslash is special only inside quotes; elsewhere it is kept as an ordinary byte.
std::expected<std::vector<std::string>, std::string> tokenize_java_argfile(std::string_view content) {
  enum class State { between, comment, unquoted, quoted, escape, continuation };
  State state = State::between;
  char quote = 0;
  // Kept apart from `token` being empty, so that a quoted empty string still yields an empty
  // argument.
  bool in_token = false;
  std::string token;
  std::vector<std::string> tokens;

  const auto push_java_argfile_token = [&]() -> bool {
    if (tokens.size() >= kJavaArgfileTokenLimit) return false;
    // Decoding waits for the whole token, because the bytes arrive one at a time and a multi-byte
    // character would otherwise be split.
    tokens.push_back(text::lossy_utf8(token));
    token.clear();
    in_token = false;
    return true;
  };
  const std::string too_many = "a Java @argfile exceeds 8192 arguments";

  for (std::size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    switch (state) {
      case State::between:
        if (is_argfile_space(c)) break;
        if (c == '#') {
          state = State::comment;
          break;
        }
        in_token = true;
        state = State::unquoted;
        // At index 0 this wraps around, which is defined for an unsigned type, and the loop's ++i
        // brings it back to 0.
        --i;  // processed again as part of the token
        break;
      case State::comment:
        if (is_line_end(c)) state = State::between;
        break;
      case State::unquoted:
        // A "#" ends the token even without white space before it: abc#x gives abc and a comment.
        if (is_argfile_space(c) || c == '#') {
          if (!push_java_argfile_token()) return std::unexpected(too_many);
          state = c == '#' ? State::comment : State::between;
        } else if (c == '"' || c == '\'') {
          quote = c;
          state = State::quoted;
        } else {
          token.push_back(c);
        }
        break;
      case State::quoted:
        if (is_line_end(c)) {
          if (!push_java_argfile_token()) return std::unexpected(too_many);
          state = State::between;
        } else if (c == '\\') {
          state = State::escape;
        } else if (c == quote) {
          state = State::unquoted;
        } else {
          token.push_back(c);
        }
        break;
      case State::escape:
        switch (c) {
          case 'n':
            token.push_back('\n');
            break;
          case 'r':
            token.push_back('\r');
            break;
          case 't':
            token.push_back('\t');
            break;
          case 'f':
            token.push_back('\f');
            break;
          case '\n':
          case '\r':
            state = State::continuation;
            // Continues the outer loop, skipping the assignment below that would put the state
            // back to quoted.
            continue;
          default:
            token.push_back(c);
            break;
        }
        state = State::quoted;
        break;
      case State::continuation:
        if (is_argfile_space(c)) break;
        state = State::quoted;
        --i;
        break;
    }
  }
  if (state == State::escape) return std::unexpected("a Java @argfile ends with an incomplete quoted escape");
  // Pushes a last token that no white space ended. A quote still open at the end is accepted too;
  // only an unfinished escape fails.
  if (in_token && !push_java_argfile_token()) return std::unexpected(too_many);
  return tokens;
}

}  // namespace velmora::process_scan
