#pragma once
// The broker's side of the build controller's line protocol: one reader thread per controller
// turns its standard output into a stream of lines (or one final error), the report kinds are
// recognised by their exact bytes, and the three commands are written to its standard input.
// STAGE and COMMIT are bounded so a controller that stops reading cannot hold the build worker;
// CANCEL never blocks at all.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "rt/bounded_queue.hpp"

namespace velmora::headless_jps {

inline constexpr std::size_t kControllerLineLimit = 1'048'576;  // a line, its "\n" included
inline constexpr std::chrono::seconds kControllerCommandWriteLimit{30};

struct ProtocolLine {
  std::string text;  // without its line terminator
  bool operator==(const ProtocolLine&) const = default;
};
// The reader's failure; always the last item.
struct ProtocolError {
  std::string text;
  bool operator==(const ProtocolError&) const = default;
};
using ProtocolItem = std::variant<ProtocolLine, ProtocolError>;
using ProtocolChannel = rt::BoundedQueue<ProtocolItem>;

inline std::shared_ptr<ProtocolChannel> make_protocol_channel() { return std::make_shared<ProtocolChannel>(0); }

// Starts the reader over the controller's output, which it owns and closes; the channel's
// senders are closed when it ends (at the end of the output, its first error, or once nobody
// receives).
void spawn_protocol_reader(platform::UniqueFd output, std::shared_ptr<ProtocolChannel> channel);

enum class ControllerLineKind { Port, Ready, Staged, Delivered, Diagnostic, Result, Failure, Other };

// By exact prefix, and the fixed lines at their exact length.
ControllerLineKind recognize_controller_line(std::string_view line);
// The completion of a RESULT line.
std::string_view controller_result_completion(std::string_view line);
// "VLJPS\tRESULT\tCANCELED" exactly.
bool is_canceled_result(std::string_view line);

// The rendered STAGE payload, whole; "cannot stage JPS build request: {}".
Status write_stage_payload(int input, std::string_view payload,
                           std::chrono::milliseconds limit = kControllerCommandWriteLimit);
// "COMMIT\n", whole; "cannot commit staged JPS build request: {}".
Status write_commit(int input, std::chrono::milliseconds limit = kControllerCommandWriteLimit);
// One non-blocking write of "CANCEL\n"; the descriptor's flags are restored afterwards.
Status send_cancel(int input);

}  // namespace velmora::headless_jps
