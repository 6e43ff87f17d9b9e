/*
 * Turns a JSON list of targets into one output line per target. The text is parsed and checked in
 * full before any task starts. Each target then gets its own task, which hands the inspection to
 * the blocking pool, waits for it and fills one slot of a shared entry list. The calling thread
 * joins the tasks and does all the writing, so lines never interleave.
 */
#include "server_memory_monitor/batch.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "json/decode.hpp"
#include "json/parse.hpp"
#include "process_scan/server_memory_batch.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "server_memory_tuning/store.hpp"

namespace velmora::server_memory_monitor::batch {

namespace {

constexpr std::string_view kRequestName = "struct ServerMemoryTargetInspectionRequest";
// The order matters: it is also the element order of the array form and the field order of the
// request built from either form.
constexpr std::array<std::string_view, 3> kRequestKeys = {"project_root", "application_name", "environment"};

Result<ServerMemoryTargetInspectionRequest> read_request(const json::Value& value) {
  std::array<std::string, 3> texts;
  if (value.kind() == json::Value::Kind::array) {
    const auto& items = value.items();
    // Checked before the loop, which would otherwise index past the three texts for a longer
    // array.
    if (items.size() != texts.size()) {
      return json::invalid_length(value, items.size(), "struct ServerMemoryTargetInspectionRequest with 3 elements");
    }
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = TRY(json::read_string(items[i]));
  } else {
    const json::Object object = TRY(json::Object::open(value, kRequestName));
    TRY(json::refuse_unknown_fields(value, kRequestKeys));
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = TRY(object.required(kRequestKeys[i], json::read_string));
  }
  return ServerMemoryTargetInspectionRequest{texts[0], std::move(texts[1]), std::move(texts[2])};
}

// A write may take only part of the line: if 60 of 100 bytes go out, the loop goes on with the
// remaining 40.
Status write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Entry& entry) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = entry.schema_version;
  out["index"] = entry.index;
  if (entry.report) {
    out["report"] = *entry.report;
  } else {
    out["report"] = nullptr;
  }
}

Result<std::vector<ServerMemoryTargetInspectionRequest>> targets(std::string_view text) {
  if (text.size() > kMaxInputBytes) return VelmoraError::message("server-memory batch exceeds input limit");
  auto requests =
      TRY(json::read_document(text, [](const json::Value& value) { return json::read_list(value, read_request); }));
  // With the limit of 32, an empty list and one of 33 are refused.
  if (requests.empty() || requests.size() > kMaxTargets) {
    return VelmoraError::message("server-memory batch requires 1..32 targets");
  }
  return requests;
}

Status run(std::string_view targets_json, int output_fd) {
  const auto requests = TRY(targets(targets_json));
  auto probe = std::make_shared<process_scan::server_memory_batch::Probe>();
  // Each task leaves its entry here before it ends; the entry is read once the task is joined.
  auto entries = std::make_shared<std::vector<Entry>>(requests.size());
  rt::TaskGroup group;
  for (std::size_t index = 0; index < requests.size(); ++index) {
    TRY(group.spawn("memory-target", [index, request = requests[index], probe, entries](std::stop_token stop) {
      // The job captures its request and the probe by value, so both outlive a wait that is cut
      // short.
      auto receiver = rt::Runtime::current().blocking([request, probe]() {
        auto store = server_memory_tuning::default_server_memory_profile_path();
        if (!store) return Result<ServerMemoryTargetInspectionReport>(std::unexpected(std::move(store.error())));
        return inspect_server_memory_target_with_probe(request, *store, probe.get());
      });
      // The list is sized up front and each task touches only its own slot, so no lock is needed.
      Entry& entry = (*entries)[index];
      entry.index = index;
      auto waited = receiver.wait(rt::Deadline::never(), rt::Interrupt{stop});
      // A failed inspection or an interrupted wait leaves the report empty, which is written as
      // null.
      if (auto* report = std::get_if<0>(&waited); report && *report) entry.report = std::move(**report);
    }));
  }
  // The join's number is used as the entry index, so tasks must be spawned in request order.
  while (auto joined = group.join_next(rt::Deadline::never(), rt::Interrupt::none())) {
    if (joined->second != rt::Joined::completed) return VelmoraError::message("server-memory target failed");
    std::string line;
    // With default settings, dump throws on a string that is not valid UTF-8.
    try {
      line = nlohmann::ordered_json((*entries)[joined->first]).dump() + "\n";
    } catch (const nlohmann::json::exception& e) {
      return JsonError{e.what()};
    }
    TRY(write_line(output_fd, line));
  }
  return ok();
}

}  // namespace velmora::server_memory_monitor::batch
