#pragma once
// SIGINT and SIGTERM as the engine's build interruption (process::request_build_interruption)
// instead of its end: for branches whose children lead groups of their own, or which hold a wait
// or a half-written change, and must settle them before they exit.

namespace velmora::cli {

void route_interruptions_to_cancellation();

}  // namespace velmora::cli
