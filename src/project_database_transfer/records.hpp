#pragma once
// The shared vocabulary of database transfers: artifact formats, the records that cross the
// transfer provider, the wiping secret text, random tokens and the name and token checks that
// guard every SQL text built from them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/result.hpp"

namespace velmora::project_database_transfer {

inline constexpr std::string_view h2_file_format = "h2-file-v1";
inline constexpr std::string_view mssql_backup_format = "mssql-backup-v1";

// An owned text whose bytes are overwritten with zeros when it is dropped or replaced. Never
// formatted: read it only where it is handed on (a credential file, a connection).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  // An independent copy (a receipt keeps one beside the caller's).
  SecretText duplicate() const { return SecretText(std::string(text_)); }
  std::string_view reveal() const noexcept { return text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

// The credential that an imported database's new configuration must use.
struct DatabaseTargetConnection {
  std::string user;
  SecretText password;

  static DatabaseTargetConnection sql_server_administrator(SecretText password) {
    return DatabaseTargetConnection{"sa", std::move(password)};
  }
  DatabaseTargetConnection duplicate() const { return DatabaseTargetConnection{user, password.duplicate()}; }
};

enum class DatabaseImportStatus : std::uint8_t { AwaitingConfirmation = 0, NotPerformed = 1, Restored = 2, Failed = 3 };

struct DatabaseImportResult {
  std::optional<std::string> message;
  std::optional<std::string> host;
  std::optional<std::string> container_id;
  std::optional<std::uint16_t> port;
  DatabaseImportStatus status = DatabaseImportStatus::NotPerformed;
  bool operator==(const DatabaseImportResult&) const = default;
};

struct DatabaseArtifactFileExport {
  std::string artifact_name;
  std::string format;
  std::filesystem::path path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  bool operator==(const DatabaseArtifactFileExport&) const = default;
};

namespace transfer_plan {
struct NotRequested {
  bool operator==(const NotRequested&) const = default;
};
struct Unavailable {
  std::string message;
  bool operator==(const Unavailable&) const = default;
};
struct Artifact {
  DatabaseArtifactFileExport artifact;
  bool operator==(const Artifact&) const = default;
};
struct InMemoryArtifact {
  std::string artifact_name;
  std::string format;
  std::string bytes;
  bool operator==(const InMemoryArtifact&) const = default;
};
}  // namespace transfer_plan

using DatabaseTransferFilePlan =
    std::variant<transfer_plan::NotRequested, transfer_plan::Unavailable, transfer_plan::Artifact>;
using DatabaseTransferPlan =
    std::variant<transfer_plan::NotRequested, transfer_plan::Unavailable, transfer_plan::InMemoryArtifact>;

// `length` characters of "A-Za-z0-9", each from one 32-bit value of the kernel's random source
// (a value whose top five bits are all ones is drawn again; the top six bits index the alphabet).
Result<std::string> random_token(std::size_t length);
// The same rule applied to a given sequence of 32-bit values (exposed for its vectors); fails
// with "random token source is exhausted" when the values run out.
Result<std::string> token_from_values(const std::vector<std::uint32_t>& values, std::size_t length);

// 3 to 63 bytes, untrimmed, an ASCII letter then letters, digits and "_"; else "target database
// name is invalid".
Status validate_target_database_name(std::string_view name);
// Exactly 32 ASCII letters or digits; else "database rollback receipt is invalid".
Status validate_database_operation_token(std::string_view token);

bool is_ascii_alnum(char c) noexcept;
bool is_ascii_alnum_text(std::string_view text) noexcept;

}  // namespace velmora::project_database_transfer
