/*
 * Marks the server entries whose process is proven to hold the listener of their port. The steps
 * build on each other: collect the claimed ports, verify which JVM rows are servers from their
 * exact arguments, read their instance ids, ask for the listener owners of each port, then read
 * the ids once more before an owner is accepted. The native probe is asked first, and lsof only
 * when the probe gives no usable answer. A map of verified servers, keyed by pid, ties the
 * listener owners, the id readings and the entries together.
 */
#include "process_scan/primary_server.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "process/command_spec.hpp"
#include "process_scan/bounded_output.hpp"
#include "process_scan/exact_arguments.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/native_process.h"
#include "process_scan/row_filters.hpp"
#include "process_scan/server_jvm_arguments.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {
namespace {

constexpr const char* kLsofProgram = "/usr/bin/lsof";
// The native probe answers in the normal case; the fallback still must not hold up a scan.
constexpr std::chrono::milliseconds kLsofTimeout{2000};
constexpr std::size_t kLsofStdoutLimit = 256 * 1024;
constexpr std::size_t kLsofStderrLimit = 16 * 1024;
// An answer with more owners than this is treated as unusable, so the port goes to lsof and is not
// judged on a partial list.
constexpr std::size_t kNativeOwnerCapacity = 32;

// What is remembered of a row that passed the argument check: the instance id built from the
// recorded start identity, and the ports its arguments name. When stop_port is empty, only
// server_port can explain a listener of this process.
struct VerifiedServer {
  std::string instance_id;
  std::optional<std::uint16_t> stop_port;
  std::uint16_t server_port = 0;
};

std::map<std::uint32_t, VerifiedServer> verified_server_jvms(
    const std::vector<ProcessRow>& rows, const std::map<std::uint32_t, std::string>& start_identities,
    const std::map<std::uint32_t, std::uint64_t>& earliest_start_ms) {
  std::map<std::uint32_t, VerifiedServer> verified;
  std::set<std::uint32_t> repeated;
  for (const ProcessRow& row : rows) {
    if (!could_be_java_runtime_row(row)) continue;
    const auto arguments = exact_process_arguments(static_cast<std::int32_t>(row.pid));
    if (!arguments) continue;
    // A pid without a recorded earliest start is still checked; the argument check then gets an
    // empty value instead of a time.
    std::optional<std::uint64_t> earliest;
    if (const auto found = earliest_start_ms.find(row.pid); found != earliest_start_ms.end()) earliest = found->second;
    const ServerJvmArgumentsOutcome outcome = exact_zedorizid_server_jvm_arguments(row.command, *arguments, earliest);
    if (outcome.kind != ServerJvmArgumentsOutcome::Kind::Exact) continue;
    const auto ports = exact_zedorizid_runtime_ports_allowing_concrete_stop_port_drift(outcome.jvm_arguments);
    if (!ports) continue;
    // Without a recorded start identity there is nothing to compare later readings against, so the
    // row cannot count as verified.
    const auto identity = start_identities.find(row.pid);
    if (identity == start_identities.end()) continue;
    // Two rows with one pid: neither can be told apart from the other.
    if (!verified
             .emplace(row.pid, VerifiedServer{opaque_process_instance_id(row.pid, identity->second), ports->stop_port,
                                              ports->server_port})
             .second) {
      // The pid is only noted here. Erasing it at once would let a third row with the same pid be
      // emplaced as if it were the first.
      repeated.insert(row.pid);
    }
  }
  for (const std::uint32_t pid : repeated) verified.erase(pid);
  return verified;
}

// An empty optional means the probe gave no usable answer and sends the caller to lsof. An empty
// vector is an answer, "no owner among the candidates", and is not asked again.
std::optional<std::vector<std::uint32_t>> native_owners(std::uint16_t port,
                                                        const std::vector<std::int32_t>& candidates) {
  std::int32_t owners[kNativeOwnerCapacity] = {};
  const int count = vl_tcp_listener_owners(port, candidates.data(), candidates.size(), owners, kNativeOwnerCapacity);
  // This must come before the loop: a count above the 32 slots would make it read past the end of
  // the array.
  if (count < 0 || static_cast<std::size_t>(count) > kNativeOwnerCapacity) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (int i = 0; i < count; ++i) {
    // One non-positive pid discards the whole answer. It also keeps the cast below from turning -1
    // into 4294967295.
    if (owners[i] <= 0) return std::nullopt;
    out.push_back(static_cast<std::uint32_t>(owners[i]));
  }
  return out;
}

// The fallback listing; nothing known (no owner) when it cannot run, fails, times out or is
// unusable.
std::vector<std::uint32_t> lsof_owners(std::uint16_t port) {
  const auto ran = run_bounded_process_output(
      process::CommandSpec(kLsofProgram).append_args({"-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-Fpn"}),
      kLsofTimeout, kLsofStdoutLimit, kLsofStderrLimit);
  if (!ran || !ran->success()) return {};
  return loopback_owners_from_lsof_output(text::lossy_utf8(ran->stdout_bytes), port)
      .value_or(std::vector<std::uint32_t>{});
}

// The one verified owner of the port, if the listener owners prove one.
std::optional<std::uint32_t> verified_owner(std::uint16_t port, std::vector<std::uint32_t> owners,
                                            const std::map<std::uint32_t, VerifiedServer>& verified,
                                            const std::map<std::uint32_t, std::optional<std::string>>& current) {
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  std::vector<std::uint32_t> counted;
  for (const std::uint32_t owner : owners) {
    const auto server = verified.find(owner);
    // One owner that is not a verified server leaves the whole port unproven, even when another
    // owner would pass.
    if (server == verified.end()) return std::nullopt;
    // The id read before the probe and the one read after it must both equal the id from the
    // recorded identity. A pid that has since passed to another process is refused this way.
    const auto before = current.find(owner);
    if (before == current.end() || !before->second || *before->second != server->second.instance_id) {
      return std::nullopt;
    }
    const auto now = current_process_instance_id(static_cast<std::int32_t>(owner));
    if (!now || *now != server->second.instance_id) return std::nullopt;
    if (server->second.server_port == port) {
      counted.push_back(owner);
    } else if (server->second.stop_port != port) {
      return std::nullopt;
    }
  }
  // Zero means that nobody listens or only stop ports were seen; two or more means that no single
  // server can be named.
  if (counted.size() != 1) return std::nullopt;
  return counted.front();
}

}  // namespace

std::optional<std::vector<std::uint32_t>> loopback_owners_from_lsof_output(std::string_view output,
                                                                           std::uint16_t port) {
  const std::string ipv4 = fmt::format("127.0.0.1:{}", port);
  const std::string ipv6 = fmt::format("[::1]:{}", port);
  const std::string wildcard = fmt::format("*:{}", port);
  std::vector<std::uint32_t> owners;
  std::optional<std::uint32_t> current;
  while (!output.empty()) {
    // When the last line has no newline, find returns npos and the minimum makes the rest of the
    // text the line. The second minimum keeps remove_prefix within the text in that case.
    const std::size_t end = std::min(output.find('\n'), output.size());
    std::string_view line = output.substr(0, end);
    output.remove_prefix(std::min(end + 1, output.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string_view rest = line.substr(1);
    switch (line.front()) {
      case 'p':
        current = text::parse_decimal<std::uint32_t>(rest, text::PlusSign::accepted);
        if (!current || *current == 0) return std::nullopt;
        break;
      case 'f':
        if (!current) return std::nullopt;
        break;
      case 'n':
        if (!current) return std::nullopt;
        if (rest == ipv4 || rest == ipv6) {
          owners.push_back(*current);
        } else if (rest != wildcard) {
          return std::nullopt;
        }
        break;
      default:
        return std::nullopt;
    }
  }
  return owners;
}

void annotate_primary_server_processes(std::vector<ProcessScanEntry>& entries, const std::vector<ProcessRow>& rows,
                                       const std::map<std::uint32_t, std::string>& start_identities,
                                       const std::map<std::uint32_t, std::uint64_t>& earliest_start_ms) {
  std::set<std::uint16_t> ports;
  for (const ProcessScanEntry& entry : entries) {
    if (entry.kind == ProcessScanKind::zedorizid_server && entry.server_port) ports.insert(*entry.server_port);
  }
  // No server port to prove: spare the exact argument reads of every Java process.
  if (ports.empty()) return;

  const auto verified = verified_server_jvms(rows, start_identities, earliest_start_ms);
  std::vector<std::int32_t> candidates;
  std::map<std::uint32_t, std::optional<std::string>> current;
  for (const auto& [pid, server] : verified) {
    candidates.push_back(static_cast<std::int32_t>(pid));
    // This reading is taken before the first probe and is the earlier half of the comparison in
    // verified_owner.
    current.emplace(pid, current_process_instance_id(static_cast<std::int32_t>(pid)));
  }

  std::map<std::uint16_t, std::uint32_t> port_owners;
  for (const std::uint16_t port : ports) {
    // Without a verified server JVM no listener can be proven ours: skip both probes.
    if (candidates.empty() || port == 0) continue;
    auto owners = native_owners(port, candidates);
    if (!owners) owners = lsof_owners(port);
    if (auto owner = verified_owner(port, std::move(*owners), verified, current)) port_owners.emplace(port, *owner);
  }

  for (ProcessScanEntry& entry : entries) {
    if (entry.kind != ProcessScanKind::zedorizid_server || !entry.server_port) continue;
    const auto owner = port_owners.find(*entry.server_port);
    // Several entries may claim the same port; only the one whose pid is the proven owner gets the
    // evidence.
    if (owner == port_owners.end() || owner->second != entry.pid) continue;
    push_process_evidence_if_missing(entry.evidence, "ui_port_owner", ProcessEvidenceStrength::strong,
                                     fmt::format("127.0.0.1:{}", *entry.server_port));
  }
}

}  // namespace velmora::process_scan
