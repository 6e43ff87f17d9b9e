/*
 * Picks marked lines out of a text or byte stream, decodes each into a progress record and derives
 * the values a display needs from it. Input passes through the decoder's line buffer first, then
 * through the prefix check, the JSON decoding and the schema version check; a line that fails one
 * of these is dropped without an error. The records keep the order of their lines. Phase names and
 * titles share one table indexed by the phase enum.
 */
#include "server_ops/runtime_install_progress.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "support/unicode.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;
using Phase = PortableRuntimeInstallProgressPhase;

struct PhaseRow {
  std::string_view raw, title;
};
// The rows must stay in the order of the phase enum: decoding casts a row index to the enum and
// the title lookup casts it back. A row inserted in only one of the two places would shift every
// later phase.
constexpr std::array<PhaseRow, 8> kPhases{{
    {"planned", "Preparing download"},
    {"downloading", "Downloading"},
    {"verifying", "Verifying download"},
    {"staging", "Unpacking runtime"},
    {"activating", "Installing runtime"},
    {"installed", "Runtime ready"},
    {"cancelled", "Installation cancelled"},
    {"failed", "Installation failed"},
}};

// Matches the raw text exactly, case included, and uses the row index as the enum value: "staging"
// is found at index 3, which is Phase::staging. Unknown text is a decoding error, not a default
// phase.
Decoded<Phase> decodePhase(const Value& value) {
  auto text = decoding::string(value);
  if (!text) return std::unexpected(text.error());
  for (std::size_t i = 0; i < kPhases.size(); ++i) {
    if (kPhases[i].raw == *text) return static_cast<Phase>(i);
  }
  return std::unexpected(DecodingError{"cannot initialize from invalid value `" + *text + "`"});
}

// A missing count or a total of zero gives none, which also avoids the division by zero. The
// result may exceed 1 when the current count is larger than the total, so callers clamp it.
std::optional<double> byteFraction(const PortableRuntimeInstallProgress& p) {
  if (!p.currentBytes || !p.totalBytes || *p.totalBytes == 0) return std::nullopt;
  return static_cast<double>(*p.currentBytes) / static_cast<double>(*p.totalBytes);
}

}  // namespace

Decoded<PortableRuntimeInstallProgress> PortableRuntimeInstallProgress::decode(const json::Value& value) {
  using R = PortableRuntimeInstallProgress;
  static const auto kTable = decoding::table<R>(
      "PortableRuntimeInstallProgress", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("phase", &R::phase, decodePhase), decoding::required("message", &R::message, string),
      decoding::required("runtime_name", &R::runtimeName, string),
      decoding::optional("current_bytes", &R::currentBytes, integer<std::uint64_t>),
      decoding::optional("total_bytes", &R::totalBytes, integer<std::uint64_t>),
      decoding::optional("percent", &R::percent, integer<std::int64_t>));
  return kTable.decode(value);
}

std::string_view PortableRuntimeInstallProgress::stageTitle() const {
  return kPhases[static_cast<std::size_t>(phase)].title;
}

// With 50 of 200 bytes the result is 0.25 even if the percent says 40. The percent counts only
// when the bytes give no fraction, and a percent of 150 is then clamped to 1.0.
std::optional<double> PortableRuntimeInstallProgress::fractionCompleted() const {
  std::optional<double> fraction = byteFraction(*this);
  if (!fraction && percent) fraction = static_cast<double>(*percent) / 100.0;
  if (!fraction) return std::nullopt;
  return std::clamp(*fraction, 0.0, 1.0);
}

// Prefers the opposite source to fractionCompleted, so the two can differ for one record: 50 of
// 200 bytes with a percent of 40 shows 40 here. Without a percent, 1 of 3 bytes rounds to 33.
std::optional<std::int64_t> PortableRuntimeInstallProgress::displayPercent() const {
  if (percent) return std::clamp<std::int64_t>(*percent, 0, 100);
  const auto fraction = byteFraction(*this);
  if (!fraction) return std::nullopt;
  return std::min<std::int64_t>(static_cast<std::int64_t>(std::round(std::clamp(*fraction, 0.0, 1.0) * 100)), 100);
}

std::optional<std::string> PortableRuntimeInstallProgress::byteProgressText() const {
  if (!currentBytes) return std::nullopt;
  // Counts above the signed 64-bit maximum are capped before formatting.
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::string text = fileStyleByteCount(std::min(*currentBytes, largest));
  if (totalBytes && *totalBytes != 0) text += " of " + fileStyleByteCount(std::min(*totalBytes, largest));
  return text;
}

std::vector<PortableRuntimeInstallProgress> PortableRuntimeInstallProgressStreamDecoder::decodeLines(
    const std::vector<std::string>& lines) const {
  std::vector<PortableRuntimeInstallProgress> records;
  for (std::string_view line : lines) {
    // Only line breaks are trimmed: a blank before the marker is not.
    while (!line.empty() && (line.front() == '\r' || line.front() == '\n')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!line.starts_with(PortableRuntimeInstallProgress::streamPrefix)) continue;
    line.remove_prefix(PortableRuntimeInstallProgress::streamPrefix.size());
    auto record = decodeDocument(line, PortableRuntimeInstallProgress::decode);
    // A record with another schema version is skipped even though it decoded, since its fields may
    // not mean the same.
    if (record && record->schemaVersion == PortableRuntimeInstallProgress::schemaVersionValue) {
      records.push_back(std::move(*record));
    }
  }
  return records;
}

std::vector<PortableRuntimeInstallProgress> PortableRuntimeInstallProgressStreamDecoder::consume(
    std::string_view text) {
  return decodeLines(lines_.consume(text));
}

std::vector<PortableRuntimeInstallProgress> PortableRuntimeInstallProgressStreamDecoder::consumeBytes(
    std::string_view bytes) {
  return decodeLines(lines_.consumeBytes(bytes));
}

std::string fileStyleByteCount(std::uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  static constexpr std::array<std::string_view, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  for (;;) {
    // KB shows no decimals, MB up to one and larger units up to two. The precision is chosen again
    // after each unit change because it decides whether the value rounds to 1000: 999600 bytes are
    // 999.6 KB, round to 1000 and go on as 0.9996 MB.
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    const double scale = std::pow(10.0, decimals);
    // A value that rounds up to 1000 is shown in the next unit.
    if (std::round(value * scale) / scale >= 1000.0 && unit + 1 < units.size()) {
      value /= 1000.0;
      ++unit;
      continue;
    }
    return unicode::formatDecimalPOSIX(value, 0, decimals) + " " + std::string(units[unit]);
  }
}

}  // namespace velmora::mac
