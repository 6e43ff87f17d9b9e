#include "control/credential.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>

#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"
#include "paths/display.hpp"
#include "platform/random.hpp"
#include "text/base64url.hpp"
#include "text/text.hpp"

namespace velmora::control {
namespace {

constexpr std::uint64_t kTokenFileLimit = 512;
constexpr std::string_view kLabel = "control auth token file";

Result<std::optional<std::string>> read_token_file(const std::filesystem::path& parent,
                                                   const std::filesystem::path& path) {
  return confined_fs::read_optional_with_policy(parent, path, {.max_bytes = kTokenFileLimit, .is_private = true},
                                                kLabel);
}

bool is_token_whitespace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

Result<ControlCredential> ControlCredential::load_or_create(const std::filesystem::path& path) {
  if (!path.is_absolute() || !path.has_filename()) {
    return VelmoraError::message("control auth token file path must be absolute");
  }
  const std::filesystem::path parent = path.parent_path();
  struct stat parent_stat {};
  if (::lstat(parent.c_str(), &parent_stat) != 0) {
    // Still the system's error, after the folder it was about.
    IoError error = IoError::last();
    error.message = fmt::format("control auth token parent `{}` must be an existing directory: {}",
                                paths::display(parent), std::move(error.message));
    return error;
  }
  if (!S_ISDIR(parent_stat.st_mode)) {
    return VelmoraError::message("control auth token parent must be a regular directory");
  }
  if ((parent_stat.st_mode & (S_IWGRP | S_IWOTH)) != 0 || parent_stat.st_uid != ::geteuid()) {
    return VelmoraError::message("control auth token parent must be current-user-owned and not group/other writable");
  }
  // A start racing this one may create the file between the read's look and its check that
  // the name stayed absent; read again once, since the creator's rename makes it whole.
  auto first = read_token_file(parent, path);
  if (!first) first = read_token_file(parent, path);
  std::optional<std::string> stored = TRY(std::move(first));
  if (!stored) {
    std::array<unsigned char, 48> random{};
    TRY(platform::fill_random(random));
    const std::string created = text::base64url_encode(random) + "\n";
    // The private creation: asking for the committed identity makes it require a 0700 parent.
    std::optional<confined_fs::FileIdentity> committed;
    auto creation = confined_fs::compare_replace_with_identity_and_cleanup_hook(
        parent, path, std::nullopt, std::nullopt, created, kTokenFileLimit, true, kLabel, {}, &committed);
    // Another start that created the file first wins: its token is the one to use. Nothing is
    // overwritten either way; without a file now, the creation's own error stands.
    auto reread = read_token_file(parent, path);
    if (!creation && (!reread || !*reread)) return std::move(creation).error();
    stored = TRY(std::move(reread));
    if (!stored) return VelmoraError::message("control auth token file disappeared after creation");
  }
  if (!text::is_valid_utf8(*stored)) {
    return VelmoraError::message("control auth token file must contain UTF-8 base64url text");
  }
  std::string_view token = *stored;
  while (!token.empty() && (token.back() == '\r' || token.back() == '\n')) token.remove_suffix(1);
  if (token.size() < 43 || token.size() > 256 || !text::is_base64url_alphabet(token)) {
    return VelmoraError::message("control auth token must contain at least 32 random bytes encoded as base64url");
  }
  const auto decoded = text::base64url_decode(token);
  if (!decoded) return VelmoraError::message("control auth token must be unpadded base64url");
  if (decoded->size() < 32) return VelmoraError::message("control auth token must contain at least 32 random bytes");
  return ControlCredential(digest::sha256(token));
}

ControlCredential ControlCredential::of_token(std::string_view token) {
  return ControlCredential(digest::sha256(token));
}

bool ControlCredential::authorizes(const std::vector<http::Header>& headers) const noexcept {
  const std::string* value = http::find_header(headers, "Authorization");
  if (value == nullptr || value->empty()) return false;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!((byte >= 0x20 && byte <= 0x7e) || byte == '\t')) return false;
  }
  if (value->size() < 8 || !value->starts_with("Bearer ")) return false;
  const std::string_view token = std::string_view(*value).substr(7);
  for (const char c : token) {
    if (is_token_whitespace(c)) return false;
  }
  const digest::Sha256Digest presented = digest::sha256(token);
  // Every byte is compared, whatever the first difference.
  unsigned difference = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) difference |= presented[i] ^ digest_[i];
  return difference == 0;
}

}  // namespace velmora::control
