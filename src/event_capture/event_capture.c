/* The builder's event-capture library: file-system events arrive on a context's serial queue, are
 * copied whole into a bounded ring, and one consumer takes them in batches acknowledged by ticket.
 * Nothing is ever dropped silently: an overflowing ring, an invalid event or an out-of-order take
 * or acknowledgement fails the context for good. A dispatch barrier queued behind the callbacks
 * proves that every callback queued before it has finished.
 *
 * Loaded by the builder's JVM from an inherited descriptor; linked against the C library only. */

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "event_capture.h"

/* A record is a 16-byte header (4 bytes path length, 4 flags, 8 id) followed by the path. A batch
   must be able to hold the header plus kMaxPathBytes, or take would meet a record that fits no
   batch and fail the capture. The diagnostics count is 16 plain values plus the 13 slots of
   first_fatal. */
enum {
  kRingBytes = 4194304,
  kBatchBytes = 65536,
  kHeaderBytes = 16,
  kMaxCallbackEvents = 250000,
  kDiagnosticsCount = 29,
  kDiagnosticsLayout = 2,
  kFatalFlags = 0x2F, /* must-scan-subdirectories, user/kernel dropped, ids wrapped, root changed */
};

/* The serial queue: one thread running queued blocks in order. */
typedef struct vl_block {
  /* A block belongs to the queue once linked in; queue_main frees it after the run. The argument
     stays the caller's and must live until then. */
  void (*run)(void*);
  void* argument;
  struct vl_block* next;
} vl_block;

/* The mutex guards first, last and stopping. first and last are both null when the queue is empty. */
typedef struct vl_queue {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  vl_block* first;
  vl_block* last;
  int stopping;
  pthread_t thread;
} vl_queue;

/* The mutex guards the fields below it apart from queue, which is set at creation. The condition
   announces that the ring stopped being empty or that the context failed. The ring is embedded, so
   a context has to live on the heap. */
struct vl_context {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  uint8_t ring[kRingBytes];
  /* Offset of the oldest record not yet acknowledged; used counts the bytes from there on,
     including those of a batch still out. */
  uint32_t head;
  uint32_t used;
  /* Bytes of the batch handed out and not yet acknowledged; 0 means no batch is out. */
  uint32_t in_flight;
  /* Counts records, not bytes. acknowledged trails it, and pending_ticket is the value
     acknowledged will take once the batch that is out is confirmed. */
  uint64_t captured;
  uint64_t acknowledged;
  uint64_t pending_ticket;
  /* Once set it is not cleared again; take, ack and wait then answer -1. */
  uint8_t failed;
  uint64_t callbacks_started, callbacks_completed, input_events;
  uint64_t callback_total_ns, callback_max_ns;
  uint64_t active_callback_start_ns, last_callback_end_ns;
  uint64_t max_idle_gap_ns;
  uint64_t max_callback_events;
  uint32_t high_water_bytes;
  /* Cleared for good at the first clock failure or backward step, since the totals are incomplete
     from then on. */
  uint8_t timing_available;
  uint64_t current_callback_events, preceding_idle_ns, previous_callback_ns, previous_callback_events;
  uint8_t preceding_timing_valid;
  /* Slot 0 is 1 once a record is stored, which keeps later fatal events from overwriting the
     first. */
  uint64_t first_fatal[13];
  vl_queue* queue;
  /* Equal when no barrier is outstanding; issued runs at most one ahead. */
  uint64_t barrier_issued, barrier_completed;
};

static void* queue_main(void* argument) {
  vl_queue* queue = argument;
  pthread_mutex_lock(&queue->mutex);
  for (;;) {
    while (!queue->first && !queue->stopping) pthread_cond_wait(&queue->condition, &queue->mutex);
    /* Leaves only with an empty list, so blocks queued before the stop still run. */
    if (!queue->first) break;
    vl_block* block = queue->first;
    queue->first = block->next;
    if (!queue->first) queue->last = NULL;
    /* The block runs unlocked, so other threads can queue more work meanwhile, and so can the
       block itself. */
    pthread_mutex_unlock(&queue->mutex);
    block->run(block->argument);
    free(block);
    pthread_mutex_lock(&queue->mutex);
  }
  pthread_mutex_unlock(&queue->mutex);
  return NULL;
}

/* Each nested step undoes the ones before it when the next fails, so the caller gets either a
   running queue or null with nothing left behind. */
static vl_queue* queue_create(void) {
  vl_queue* queue = calloc(1, sizeof *queue);
  if (!queue) return NULL;
  if (pthread_mutex_init(&queue->mutex, NULL) == 0) {
    if (pthread_cond_init(&queue->condition, NULL) == 0) {
      if (pthread_create(&queue->thread, NULL, queue_main, queue) == 0) {
        pthread_setname_np(queue->thread, "velmora.capture");
        return queue;
      }
      pthread_cond_destroy(&queue->condition);
    }
    pthread_mutex_destroy(&queue->mutex);
  }
  free(queue);
  return NULL;
}

/* Runs what is queued, then ends the thread. */
static void queue_release(vl_queue* queue) {
  pthread_mutex_lock(&queue->mutex);
  queue->stopping = 1;
  pthread_cond_signal(&queue->condition);
  pthread_mutex_unlock(&queue->mutex);
  /* The thread has to be gone before its mutex and condition are destroyed. A block on this queue
     must not lead here, as the thread would be joining itself. */
  pthread_join(queue->thread, NULL);
  pthread_cond_destroy(&queue->condition);
  pthread_mutex_destroy(&queue->mutex);
  free(queue);
}

/* Appends at the tail, which gives the run order. On -1 nothing was queued and run will not be
   called. */
static int queue_async(vl_queue* queue, void (*run)(void*), void* argument) {
  vl_block* block = calloc(1, sizeof *block);
  if (!block) return -1;
  block->run = run;
  block->argument = argument;
  pthread_mutex_lock(&queue->mutex);
  if (queue->last) {
    queue->last->next = block;
  } else {
    queue->first = block;
  }
  queue->last = block;
  pthread_cond_signal(&queue->condition);
  pthread_mutex_unlock(&queue->mutex);
  return 0;
}

/* Sticks at UINT64_MAX instead of wrapping. Comparing with UINT64_MAX - by keeps the test itself
   from overflowing. */
static uint64_t saturating_increment(uint64_t value, uint64_t by) {
  return value > UINT64_MAX - by ? UINT64_MAX : value + by;
}

/* CLOCK_MONOTONIC nanoseconds; 0 when the clock fails or the value does not fit. */
static uint64_t monotonic_ns(void) {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0 || now.tv_sec < 0) return 0;
  /* Divides the room left instead of multiplying the seconds, so the check cannot wrap. */
  if ((uint64_t)now.tv_sec > (UINT64_MAX - (uint64_t)now.tv_nsec) / 1000000000ull) return 0;
  return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

/* The caller holds the mutex. The broadcast lets a waiting consumer see the failure at once
   instead of sleeping out its timeout. */
static void fail_locked(vl_context* context) {
  context->failed = 1;
  pthread_cond_broadcast(&context->condition);
}

/* Least significant byte first whatever the host order: 0x01020304 is stored as 04 03 02 01. */
static void put_u32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = (uint8_t)(value >> (8 * i));
}

static void put_u64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = (uint8_t)(value >> (8 * i));
}

/* Inverse of put_u32: starts at the last byte, the most significant one, and shifts the others in
   below it. */
static uint32_t get_u32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

/* Splits a write that crosses the end. With offset 4194300 and length 16, 4 bytes go to the end
   and 12 to the start; without a crossing the second copy has length 0. The offset must be below
   kRingBytes, and the caller has already checked the space. */
static void ring_write(vl_context* context, uint32_t offset, const uint8_t* bytes, uint32_t length) {
  const uint32_t first = length < kRingBytes - offset ? length : kRingBytes - offset;
  memcpy(context->ring + offset, bytes, first);
  memcpy(context->ring, bytes + first, length - first);
}

/* Same split as ring_write. It only copies; head and used do not move until the batch is
   acknowledged. */
static void ring_read(const vl_context* context, uint32_t offset, uint8_t* out, uint32_t length) {
  const uint32_t first = length < kRingBytes - offset ? length : kRingBytes - offset;
  memcpy(out, context->ring + offset, first);
  memcpy(out + first, context->ring, length - first);
}

/* The zeroed memory already means an empty ring, no failure and no barrier. The queue comes last,
   so the failure paths before it have no thread to stop. */
VL_EXPORT void* vl_event_capture_create(void) {
  vl_context* context = calloc(1, sizeof *context);
  if (!context) return NULL;
  if (pthread_mutex_init(&context->mutex, NULL) != 0) {
    free(context);
    return NULL;
  }
  if (pthread_cond_init(&context->condition, NULL) != 0) {
    pthread_mutex_destroy(&context->mutex);
    free(context);
    return NULL;
  }
  context->queue = queue_create();
  if (!context->queue) {
    pthread_cond_destroy(&context->condition);
    pthread_mutex_destroy(&context->mutex);
    free(context);
    return NULL;
  }
  context->timing_available = 1;
  return context;
}

/* Null counts as success. With a barrier outstanding it returns -1 and leaves the context intact,
   so the caller can retry after the barrier completes. No other thread may still be using the
   context when it succeeds. */
VL_EXPORT int vl_event_capture_destroy(void* opaque) {
  vl_context* context = opaque;
  if (!context) return 0;
  pthread_mutex_lock(&context->mutex);
  const int outstanding = context->barrier_issued != context->barrier_completed;
  pthread_mutex_unlock(&context->mutex);
  if (outstanding) return -1;
  /* Blocks still queued may lock the context's mutex, so the queue is drained and joined before
     anything they use is destroyed. */
  queue_release(context->queue);
  pthread_cond_destroy(&context->condition);
  pthread_mutex_destroy(&context->mutex);
  free(context);
  return 0;
}

/* The pointer is borrowed: the context owns the queue and releases it in destroy. */
VL_EXPORT void* vl_event_capture_dispatch_queue(void* opaque) {
  vl_context* context = opaque;
  return context ? context->queue : NULL;
}

/* Runs on the queue thread after the blocks queued before it. Copying barrier_issued is enough
   because a second barrier cannot be issued while this one is outstanding. */
static void complete_barrier(void* opaque) {
  vl_context* context = opaque;
  pthread_mutex_lock(&context->mutex);
  context->barrier_completed = context->barrier_issued;
  pthread_mutex_unlock(&context->mutex);
}

VL_EXPORT int vl_event_capture_dispatch_barrier(void* opaque, int64_t* ticket) {
  vl_context* context = opaque;
  if (ticket) *ticket = 0;
  if (!context || !ticket) return -1;
  pthread_mutex_lock(&context->mutex);
  /* One barrier at a time, and the number has to fit the signed ticket. */
  if (context->barrier_issued != context->barrier_completed || context->barrier_issued >= (uint64_t)INT64_MAX) {
    pthread_mutex_unlock(&context->mutex);
    return -1;
  }
  const uint64_t issued = context->barrier_issued + 1;
  /* Raised before the block is queued, since the block may run at once and copies this value.
     Raised later, the block could copy the old number and the barrier would stay outstanding. */
  context->barrier_issued = issued;
  pthread_mutex_unlock(&context->mutex);
  if (queue_async(context->queue, complete_barrier, context) != 0) {
    /* Never queued: the barrier stays outstanding, so the context can't be destroyed under it. */
    pthread_mutex_lock(&context->mutex);
    fail_locked(context);
    pthread_mutex_unlock(&context->mutex);
    return -1;
  }
  *ticket = (int64_t)issued;
  return 0;
}

/* Answers 0 when the barrier has completed, 1 while it is outstanding and -1 for a ticket that is
   not the latest: once ticket 2 is issued, ticket 1 gives -1. A failed context still answers. */
VL_EXPORT int vl_event_capture_dispatch_barrier_status(void* opaque, int64_t ticket) {
  vl_context* context = opaque;
  if (!context || ticket <= 0) return -1;
  pthread_mutex_lock(&context->mutex);
  int status = -1;
  if ((uint64_t)ticket == context->barrier_issued)
    status = context->barrier_completed == context->barrier_issued ? 0 : 1;
  pthread_mutex_unlock(&context->mutex);
  return status;
}

/* Takes the mutex itself, so code that already holds it must call fail_locked instead. */
VL_EXPORT void vl_event_capture_fail(void* opaque) {
  vl_context* context = opaque;
  if (!context) return;
  pthread_mutex_lock(&context->mutex);
  fail_locked(context);
  pthread_mutex_unlock(&context->mutex);
}

static void finish_callback(vl_context* context, uint64_t start) {
  const uint64_t end = monotonic_ns();
  pthread_mutex_lock(&context->mutex);
  context->callbacks_completed = saturating_increment(context->callbacks_completed, 1);
  /* A start or end of 0 means that the clock failed. Such a callback still counts as completed but
     adds no duration. */
  if (start != 0 && end != 0 && end >= start) {
    const uint64_t duration = end - start;
    context->callback_total_ns = saturating_increment(context->callback_total_ns, duration);
    if (duration > context->callback_max_ns) context->callback_max_ns = duration;
    context->previous_callback_ns = duration;
  } else {
    context->timing_available = 0;
  }
  context->previous_callback_events = context->current_callback_events;
  /* 0 tells diagnostics that no callback is running; the end time is kept to measure the idle gap
     before the next one. */
  context->active_callback_start_ns = 0;
  context->last_callback_end_ns = end;
  pthread_mutex_unlock(&context->mutex);
}

/* Works in three stages: opening counts and timing under the mutex, then one locked copy per
   event, then finish_callback. Releasing the mutex between events lets the consumer drain the ring
   during a large callback. An event that cannot be stored fails the context and ends the loop;
   records copied before it stay in the ring. */
VL_EXPORT void vl_event_capture_callback(const void* stream, void* info, size_t count, void* event_paths,
                                         const uint32_t event_flags[], const uint64_t event_ids[]) {
  (void)stream;
  vl_context* context = info;
  if (!context) return;
  const uint64_t start = monotonic_ns();
  const char* const* paths = event_paths;

  pthread_mutex_lock(&context->mutex);
  context->callbacks_started = saturating_increment(context->callbacks_started, 1);
  context->input_events = saturating_increment(context->input_events, count);
  if (count > context->max_callback_events) context->max_callback_events = count;
  context->current_callback_events = count;
  if (start != 0 && context->timing_available) {
    const uint64_t previous_end = context->last_callback_end_ns;
    /* The first callback has no previous end, so its gap is 0 and marked invalid while timing
       stays available. With a previous end of 1000 and a start of 1500 the gap is 500. */
    context->preceding_timing_valid = previous_end != 0 && previous_end <= start;
    context->preceding_idle_ns = context->preceding_timing_valid ? start - previous_end : 0;
    if (previous_end != 0 && start < previous_end) context->timing_available = 0;
    if (context->preceding_timing_valid && context->preceding_idle_ns > context->max_idle_gap_ns) {
      context->max_idle_gap_ns = context->preceding_idle_ns;
    }
  } else if (start == 0) {
    context->timing_available = 0;
  }
  context->active_callback_start_ns = start;
  /* Null arrays are accepted when count is 0, as no element is read then. */
  const int refused = count > kMaxCallbackEvents || (count > 0 && (!paths || !event_flags || !event_ids));
  if (refused) fail_locked(context);
  pthread_mutex_unlock(&context->mutex);
  if (refused) {
    /* Still closes the callback, which keeps the started and completed counts paired. */
    finish_callback(context, start);
    return;
  }

  uint8_t header[kHeaderBytes];
  for (size_t index = 0; index < count; ++index) {
    const uint32_t flags = event_flags[index];
    const uint64_t id = event_ids[index];
    /* A fatal flag does not fail the context here. Its circumstances are recorded once, and the
       event goes on to the consumer with its flags. This precedes the path check, so an event with
       a bad path leaves its record too. */
    if (flags & kFatalFlags) {
      pthread_mutex_lock(&context->mutex);
      if (!context->first_fatal[0]) {
        /* The slot order is what diagnostics exports from values[16] on, so changing it changes
           that layout. */
        const uint64_t record[13] = {1,
                                     flags,
                                     id,
                                     context->callbacks_started,
                                     count,
                                     context->preceding_idle_ns,
                                     context->previous_callback_ns,
                                     context->previous_callback_events,
                                     context->captured,
                                     context->acknowledged,
                                     context->used,
                                     context->preceding_timing_valid,
                                     index};
        memcpy(context->first_fatal, record, sizeof record);
      }
      pthread_mutex_unlock(&context->mutex);
    }
    const char* path = paths[index];
    /* Looks one byte past the limit: kMaxPathBytes + 1 means too long, found without scanning the
       rest. */
    const size_t length = path ? strnlen(path, kMaxPathBytes + 1) : 0;
    if (!path || id == 0 || id == UINT64_MAX || length == 0 || length > kMaxPathBytes) {
      vl_event_capture_fail(context);
      break;
    }
    const uint32_t record_bytes = (uint32_t)(kHeaderBytes + length);
    pthread_mutex_lock(&context->mutex);
    /* used stays within kRingBytes, so the subtraction cannot wrap. The failed test also stops the
       loop when another thread failed the context between two events. */
    if (context->failed || record_bytes > kRingBytes - context->used || context->captured == UINT64_MAX) {
      fail_locked(context);
      pthread_mutex_unlock(&context->mutex);
      break;
    }
    put_u32(header, (uint32_t)length);
    put_u32(header + 4, flags);
    put_u64(header + 8, id);
    /* With head 4194000 and used 400 the sum is 4194400, so the record starts at offset 96. */
    const uint32_t tail = (context->head + context->used) % kRingBytes;
    ring_write(context, tail, header, kHeaderBytes);
    /* The path is stored without its terminator; the length in the header marks its end. A 5-byte
       path makes a record of 21 bytes. */
    ring_write(context, (tail + kHeaderBytes) % kRingBytes, (const uint8_t*)path, (uint32_t)length);
    const int was_empty = context->used == 0;
    context->used += record_bytes;
    if (context->used > context->high_water_bytes) context->high_water_bytes = context->used;
    ++context->captured;
    /* A consumer sleeps only while the ring is empty, so only the first record after that needs a
       signal. */
    if (was_empty) pthread_cond_signal(&context->condition);
    pthread_mutex_unlock(&context->mutex);
  }
  finish_callback(context, start);
}

/* With the mutex held: hands out the next batch, 0; nothing to take, 1; a batch still out, 2; a
   broken call or ring, -1 (and the capture fails). */
static int take_locked(vl_context* context, uint8_t* buffer, int32_t capacity, int32_t* length, int64_t* ticket) {
  if (context->failed) return -1;
  /* The capacity has to equal the batch size exactly; a larger buffer is refused as well. */
  if (!buffer || capacity != kBatchBytes || !length || !ticket) {
    fail_locked(context);
    return -1;
  }
  /* Only one batch may be out. Asking again early is answered with 2 and does not fail the
     context. */
  if (context->in_flight) return 2;
  if (context->used == 0) return 1;
  uint32_t taken = 0;
  uint64_t records = 0;
  while (taken < context->used) {
    const uint32_t remaining = context->used - taken;
    if (remaining < kHeaderBytes) {
      fail_locked(context);
      return -1;
    }
    uint8_t header[kHeaderBytes];
    ring_read(context, (context->head + taken) % kRingBytes, header, kHeaderBytes);
    const uint32_t path_length = get_u32(header);
    /* The length is bounded before it is added to the header size, so the sum cannot wrap. */
    if (path_length < 1 || path_length > kMaxPathBytes || kHeaderBytes + path_length > remaining) {
      fail_locked(context);
      return -1;
    }
    const uint32_t record_bytes = kHeaderBytes + path_length;
    /* Ends the batch at a whole record. With 40-byte records, 1638 fit in 65520 bytes and the next
       would reach 65560, so it waits for the next batch. */
    if (taken + record_bytes > kBatchBytes) break;
    ring_read(context, (context->head + taken) % kRingBytes, buffer + taken, record_bytes);
    taken += record_bytes;
    ++records;
  }
  /* records is 0 when the first record alone exceeds a batch. The headroom test comes before the
     sum so that the sum cannot overflow. */
  if (records == 0 || context->acknowledged > UINT64_MAX - records ||
      context->acknowledged + records > context->captured) {
    fail_locked(context);
    return -1;
  }
  /* The bytes stay in the ring until ack releases them. */
  context->in_flight = taken;
  /* The ticket is a running record count: with 10 acknowledged and 3 records in the batch it is
     13. */
  context->pending_ticket = context->acknowledged + records;
  *length = (int32_t)taken;
  *ticket = (int64_t)context->pending_ticket;
  return 0;
}

VL_EXPORT int vl_event_capture_take(void* opaque, uint8_t* buffer, int32_t capacity, int32_t* length, int64_t* ticket) {
  vl_context* context = opaque;
  /* Cleared up front because take_locked writes them only on success; any other answer leaves both
     at 0. */
  if (length) *length = 0;
  if (ticket) *ticket = 0;
  if (!context) return -1;
  pthread_mutex_lock(&context->mutex);
  const int result = take_locked(context, buffer, capacity, length, ticket);
  pthread_mutex_unlock(&context->mutex);
  return result;
}

VL_EXPORT int vl_event_capture_ack(void* opaque, int64_t ticket) {
  vl_context* context = opaque;
  if (!context) return -1;
  pthread_mutex_lock(&context->mutex);
  int result = -1;
  /* Any mismatch fails the context, a second acknowledgement of the same ticket included, because
     the first one reset in_flight and pending_ticket. */
  if (context->failed || context->in_flight == 0 || ticket <= 0 || (uint64_t)ticket != context->pending_ticket ||
      (uint64_t)ticket <= context->acknowledged) {
    fail_locked(context);
  } else {
    /* Only here does the space become free for new records; head moves past the whole batch and
       wraps with the ring. */
    context->head = (context->head + context->in_flight) % kRingBytes;
    context->used -= context->in_flight;
    context->in_flight = 0;
    context->acknowledged = (uint64_t)ticket;
    context->pending_ticket = 0;
    result = 0;
  }
  pthread_mutex_unlock(&context->mutex);
  return result;
}

/* Reads both counts under one lock, so their difference is the number of records in the ring,
   including a batch still out. A null output fails the context; a failed context leaves the
   outputs at 0. */
VL_EXPORT int vl_event_capture_snapshot(void* opaque, int64_t* captured, int64_t* acknowledged) {
  vl_context* context = opaque;
  if (captured) *captured = 0;
  if (acknowledged) *acknowledged = 0;
  if (!context) return -1;
  pthread_mutex_lock(&context->mutex);
  int result = -1;
  if (!captured || !acknowledged) {
    fail_locked(context);
  } else if (!context->failed) {
    *captured = (int64_t)context->captured;
    *acknowledged = (int64_t)context->acknowledged;
    result = 0;
  }
  pthread_mutex_unlock(&context->mutex);
  return result;
}

/* With the mutex held: waits up to 25 ms for a record; the answers are take's. */
static int wait_locked(vl_context* context) {
  if (context->failed) return -1;
  if (context->used == 0) {
    struct timespec deadline;
    /* A condition created with default attributes measures its deadline on CLOCK_REALTIME, so the
       deadline must come from that clock. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 25 * 1000000L;
    /* Carries into the seconds, as timedwait requires tv_nsec below one second: 990000000 plus
       25000000 becomes one second more and 15000000. */
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    /* Waits once without a loop. A timeout and an early wakeup with nothing stored both end in the
       answer 1, and the caller simply asks again. */
    const int waited = pthread_cond_timedwait(&context->condition, &context->mutex, &deadline);
    if (waited != 0 && waited != ETIMEDOUT) {
      fail_locked(context);
      return -1;
    }
  }
  /* Checked again because the mutex was released during the wait and the context may have failed
     meanwhile. */
  if (context->failed) return -1;
  return context->in_flight ? 2 : context->used == 0 ? 1 : 0;
}

/* An answer of 0 hands out nothing; the consumer still has to call take for the batch. */
VL_EXPORT int vl_event_capture_wait(void* opaque) {
  vl_context* context = opaque;
  if (!context) return -1;
  pthread_mutex_lock(&context->mutex);
  const int result = wait_locked(context);
  pthread_mutex_unlock(&context->mutex);
  return result;
}

VL_EXPORT int vl_event_capture_diagnostics(void* opaque, int64_t* values, int32_t count) {
  vl_context* context = opaque;
  if (!context || !values || count != kDiagnosticsCount) return -1;
  memset(values, 0, sizeof(int64_t) * kDiagnosticsCount);
  /* Does not block: if the mutex is busy it returns 1 with the values zeroed. It also reports on a
     failed context, which snapshot refuses to do. */
  const int locked = pthread_mutex_trylock(&context->mutex);
  if (locked == EBUSY) return 1;
  if (locked != 0) return -1;
  const uint64_t now = monotonic_ns();
  /* A running callback must have started no later than now, or its elapsed time would wrap around. */
  const int running_valid =
      context->active_callback_start_ns == 0 || (now != 0 && now >= context->active_callback_start_ns);
  const int timing_valid = context->timing_available && now != 0 && running_valid;
  values[0] = kDiagnosticsLayout;
  values[1] = context->failed;
  values[2] = (int64_t)context->callbacks_started;
  values[3] = (int64_t)context->callbacks_completed;
  values[4] = (int64_t)context->input_events;
  values[5] = (int64_t)context->callback_total_ns;
  values[6] = (int64_t)context->callback_max_ns;
  /* 0 both when no callback is running and when timing is not valid; values[15] tells whether
     timing is valid. */
  values[7] =
      timing_valid && context->active_callback_start_ns ? (int64_t)(now - context->active_callback_start_ns) : 0;
  values[8] = (int64_t)context->max_idle_gap_ns;
  values[9] = context->used;
  values[10] = context->high_water_bytes;
  values[11] = (int64_t)context->captured;
  values[12] = (int64_t)context->acknowledged;
  values[13] = context->in_flight;
  values[14] = (int64_t)context->max_callback_events;
  values[15] = timing_valid;
  /* Fills values[16] to values[28], which makes up the 29 that the caller must pass as count. */
  for (int i = 0; i < 13; ++i) values[16 + i] = (int64_t)context->first_fatal[i];
  pthread_mutex_unlock(&context->mutex);
  return 0;
}
