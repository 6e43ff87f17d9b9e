/* What the event-capture library's two halves share: the exported entry points' visibility, the
 * longest path an event may carry, and the context entry points the stream pair feeds. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VL_EXPORT __attribute__((visibility("default")))

enum { kMaxPathBytes = 65520 };

typedef struct vl_context vl_context;

VL_EXPORT void vl_event_capture_fail(void* opaque);
VL_EXPORT void vl_event_capture_callback(const void* stream, void* info, size_t count, void* event_paths,
                                         const uint32_t event_flags[], const uint64_t event_ids[]);
