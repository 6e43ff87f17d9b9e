/*
 * Reduces a build's printed text to at most one out-of-memory class. The text is cut into lines;
 * each is searched for the error marker and, only when it has none, for a few looser phrases.
 * Every finding is merged into one result that lives for the whole call, so disagreement anywhere
 * in the text ends in OtherOutOfMemory.
 */
#include "build_memory_tuning/failure_kind.hpp"

namespace velmora::build_memory_tuning {

namespace {

struct Prefix {
  std::string_view text;
  BuildMemoryFailureKind kind;
};

constexpr std::string_view kMarker = "OutOfMemoryError";
// Each text must begin with kMarker, because it is compared with the rest of a line starting at
// the marker. No entry is a prefix of another, so their order does not affect the result.
constexpr std::array<Prefix, 7> kPrefixes = {{
    {"OutOfMemoryError: Java heap space", BuildMemoryFailureKind::HeapSpace},
    {"OutOfMemoryError: GC overhead limit exceeded", BuildMemoryFailureKind::GcOverhead},
    {"OutOfMemoryError: Metaspace", BuildMemoryFailureKind::Metaspace},
    {"OutOfMemoryError: Compressed class space", BuildMemoryFailureKind::Metaspace},
    {"OutOfMemoryError: Direct buffer memory", BuildMemoryFailureKind::DirectMemory},
    {"OutOfMemoryError: unable to create native thread", BuildMemoryFailureKind::NativeThread},
    {"OutOfMemoryError: Requested array size exceeds VM limit", BuildMemoryFailureKind::ArrayLimit},
}};

void merge(std::optional<BuildMemoryFailureKind>& result, BuildMemoryFailureKind found) {
  if (!result) {
    result = found;
  } else if (*result != found) {
    // This class absorbs what follows: HeapSpace then Metaspace gives OtherOutOfMemory, and a
    // later HeapSpace does not bring the first class back.
    result = BuildMemoryFailureKind::OtherOutOfMemory;
  }
}

BuildMemoryFailureKind class_of_occurrence(std::string_view rest) {
  for (const Prefix& prefix : kPrefixes) {
    if (rest.starts_with(prefix.text)) return prefix.kind;
  }
  return BuildMemoryFailureKind::OtherOutOfMemory;
}

void classify_line(std::string_view line, std::optional<BuildMemoryFailureKind>& result) {
  bool had_marker = false;
  // The search resumes behind each marker, so one line can report several errors and all of them
  // are merged.
  for (std::size_t at = line.find(kMarker); at != std::string_view::npos;
       at = line.find(kMarker, at + kMarker.size())) {
    had_marker = true;
    merge(result, class_of_occurrence(line.substr(at)));
  }
  // The marker settles the line. Going on to the phrases could add a second class from the same
  // line and turn a clear result into OtherOutOfMemory.
  if (had_marker) return;
  if (line.find("GC overhead limit exceeded") != std::string_view::npos) {
    merge(result, BuildMemoryFailureKind::GcOverhead);
  } else if (line.find("Cannot reserve") != std::string_view::npos &&
             line.find("direct buffer memory") != std::string_view::npos) {
    merge(result, BuildMemoryFailureKind::DirectMemory);
  } else if (line.find("Requested array size exceeds VM limit") != std::string_view::npos) {
    merge(result, BuildMemoryFailureKind::ArrayLimit);
  }
}

}  // namespace

std::string_view display_name(BuildMemoryFailureKind kind) noexcept {
  switch (kind) {
    case BuildMemoryFailureKind::HeapSpace:
      return "HeapSpace";
    case BuildMemoryFailureKind::GcOverhead:
      return "GcOverhead";
    case BuildMemoryFailureKind::Metaspace:
      return "Metaspace";
    case BuildMemoryFailureKind::DirectMemory:
      return "DirectMemory";
    case BuildMemoryFailureKind::NativeThread:
      return "NativeThread";
    case BuildMemoryFailureKind::ArrayLimit:
      return "ArrayLimit";
    case BuildMemoryFailureKind::OtherOutOfMemory:
      return "OtherOutOfMemory";
  }
  return "OtherOutOfMemory";
}

bool is_responsive_to_heap_growth(BuildMemoryFailureKind kind) noexcept {
  // record_heap_oom relies on this to refuse the classes that must not raise a floor.
  return kind == BuildMemoryFailureKind::HeapSpace || kind == BuildMemoryFailureKind::GcOverhead;
}

std::optional<BuildMemoryFailureKind> classify_exact_build_memory_failure(std::string_view text) noexcept {
  std::optional<BuildMemoryFailureKind> result;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    classify_line(line, result);
    // Needed for a last line without a newline: npos + 1 wraps to 0, so the text would never
    // shrink and the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

}  // namespace velmora::build_memory_tuning
