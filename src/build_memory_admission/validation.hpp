#pragma once
// The field validations every entry point of build-memory admission applies to its inputs,
// and the validation of a whole registry document (the rules every read and every write
// apply). Each refusal is a Message error with the exact text named below; operating-system
// failures are Io errors.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "build_memory_admission/records.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_admission {

inline constexpr std::size_t kMaximumRecords = 4096;
inline constexpr std::size_t kMaximumProjectRootBytes = 16384;

// "{label} must be an exact lowercase SHA-256 digest" unless 64 characters of 0-9 and a-f.
Status validate_sha256_digest(std::string_view label, std::string_view value);
// pid 0: "build-memory process binding requires a non-zero PID"; then the instance id as a
// digest labelled "build-memory process instance id".
Status validate_process_binding(const ProcessBinding& binding);
// The leader as a binding; "supervised build-memory leader PID exceeds the native identifier
// range" above 2147483647; "supervised build-memory identity must be one private session and
// process group led by the exact owner PID" unless session, group and leader pid are equal.
Status validate_supervised_process_group_binding(const SupervisedProcessGroupBinding& group);
// "build-memory budget and target must both be non-zero MiB values"; "build-memory target of
// {target} MiB exceeds the caller-supplied host budget of {budget} MiB".
Status validate_capacity_request(std::uint64_t budget, std::uint64_t target);
// "build-memory admission cancellation marker must be an absolute path" for a relative one.
Status validate_cancellation_path(const std::optional<std::filesystem::path>& marker);
// The canonical directory: "build-memory admission project root must be absolute" for a
// relative path, the canonicalisation's Io error, or "build-memory admission project root
// `{path}` is not a directory".
Result<std::filesystem::path> canonical_project_root(const std::filesystem::path& path);

// The registry rules, first failing rule wins (record rules in array order).
Status validate_state(const AdmissionState& state);
// No bytes (file absent): the empty registry. Otherwise one AdmissionState document, or
// "build-memory admission registry is invalid and was preserved: {reader text}" (an empty
// file included); then validate_state.
Result<AdmissionState> decode_state(const std::optional<std::string>& bytes);

}  // namespace velmora::build_memory_admission
