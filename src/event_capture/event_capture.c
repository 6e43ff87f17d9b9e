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

#define VL_EXPORT __attribute__((visibility("default")))

enum {
  kRingBytes = 4194304,
  kBatchBytes = 65536,
  kHeaderBytes = 16,
  kMaxPathBytes = 65520,
  kMaxCallbackEvents = 250000,
  kDiagnosticsCount = 29,
  kDiagnosticsLayout = 2,
  kFatalFlags = 0x2F, /* must-scan-subdirectories, user/kernel dropped, ids wrapped, root changed */
};

/* The serial queue: one thread running queued blocks in order. */
typedef struct vl_block {
  void (*run)(void*);
  void* argument;
  struct vl_block* next;
} vl_block;

typedef struct vl_queue {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  vl_block* first;
  vl_block* last;
  int stopping;
  pthread_t thread;
} vl_queue;

typedef struct vl_context {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  uint8_t ring[kRingBytes];
  uint32_t head;
  uint32_t used;
  uint32_t in_flight;
  uint64_t captured;
  uint64_t acknowledged;
  uint64_t pending_ticket;
  uint8_t failed;
  uint64_t callbacks_started, callbacks_completed, input_events;
  uint64_t callback_total_ns, callback_max_ns;
  uint64_t active_callback_start_ns, last_callback_end_ns;
  uint64_t max_idle_gap_ns;
  uint64_t max_callback_events;
  uint32_t high_water_bytes;
  uint8_t timing_available;
  uint64_t current_callback_events, preceding_idle_ns, previous_callback_ns, previous_callback_events;
  uint8_t preceding_timing_valid;
  uint64_t first_fatal[13];
  vl_queue* queue;
  uint64_t barrier_issued, barrier_completed;
} vl_context;

static void* queue_main(void* argument) {
  vl_queue* queue = argument;
  pthread_mutex_lock(&queue->mutex);
  for (;;) {
    while (!queue->first && !queue->stopping) pthread_cond_wait(&queue->condition, &queue->mutex);
    if (!queue->first) break;
    vl_block* block = queue->first;
    queue->first = block->next;
    if (!queue->first) queue->last = NULL;
    pthread_mutex_unlock(&queue->mutex);
    block->run(block->argument);
    free(block);
    pthread_mutex_lock(&queue->mutex);
  }
  pthread_mutex_unlock(&queue->mutex);
  return NULL;
}

static vl_queue* queue_create(void) {
  vl_queue* queue = calloc(1, sizeof *queue);
  if (!queue) return NULL;
  if (pthread_mutex_init(&queue->mutex, NULL) != 0) goto no_mutex;
  if (pthread_cond_init(&queue->condition, NULL) != 0) goto no_condition;
  if (pthread_create(&queue->thread, NULL, queue_main, queue) != 0) goto no_thread;
  pthread_setname_np(queue->thread, "velmora.capture");
  return queue;
no_thread:
  pthread_cond_destroy(&queue->condition);
no_condition:
  pthread_mutex_destroy(&queue->mutex);
no_mutex:
  free(queue);
  return NULL;
}

/* Runs what is queued, then ends the thread. */
static void queue_release(vl_queue* queue) {
  pthread_mutex_lock(&queue->mutex);
  queue->stopping = 1;
  pthread_cond_signal(&queue->condition);
  pthread_mutex_unlock(&queue->mutex);
  pthread_join(queue->thread, NULL);
  pthread_cond_destroy(&queue->condition);
  pthread_mutex_destroy(&queue->mutex);
  free(queue);
}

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

static uint64_t saturating_increment(uint64_t value, uint64_t by) {
  return value > UINT64_MAX - by ? UINT64_MAX : value + by;
}

/* CLOCK_MONOTONIC nanoseconds; 0 when the clock fails or the value does not fit. */
static uint64_t monotonic_ns(void) {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0 || now.tv_sec < 0) return 0;
  if ((uint64_t)now.tv_sec > (UINT64_MAX - (uint64_t)now.tv_nsec) / 1000000000ull) return 0;
  return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

static void fail_locked(vl_context* context) {
  context->failed = 1;
  pthread_cond_broadcast(&context->condition);
}

static void put_u32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = (uint8_t)(value >> (8 * i));
}

static void put_u64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = (uint8_t)(value >> (8 * i));
}

static uint32_t get_u32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

static void ring_write(vl_context* context, uint32_t offset, const uint8_t* bytes, uint32_t length) {
  const uint32_t first = length < kRingBytes - offset ? length : kRingBytes - offset;
  memcpy(context->ring + offset, bytes, first);
  memcpy(context->ring, bytes + first, length - first);
}

static void ring_read(const vl_context* context, uint32_t offset, uint8_t* out, uint32_t length) {
  const uint32_t first = length < kRingBytes - offset ? length : kRingBytes - offset;
  memcpy(out, context->ring + offset, first);
  memcpy(out + first, context->ring, length - first);
}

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

VL_EXPORT int vl_event_capture_destroy(void* opaque) {
  vl_context* context = opaque;
  if (!context) return 0;
  pthread_mutex_lock(&context->mutex);
  const int outstanding = context->barrier_issued != context->barrier_completed;
  pthread_mutex_unlock(&context->mutex);
  if (outstanding) return -1;
  queue_release(context->queue);
  pthread_cond_destroy(&context->condition);
  pthread_mutex_destroy(&context->mutex);
  free(context);
  return 0;
}

VL_EXPORT void* vl_event_capture_dispatch_queue(void* opaque) {
  vl_context* context = opaque;
  return context ? context->queue : NULL;
}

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
  if (context->barrier_issued != context->barrier_completed || context->barrier_issued >= (uint64_t)INT64_MAX) {
    pthread_mutex_unlock(&context->mutex);
    return -1;
  }
  const uint64_t issued = context->barrier_issued + 1;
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
  if (start != 0 && end != 0 && end >= start) {
    const uint64_t duration = end - start;
    context->callback_total_ns = saturating_increment(context->callback_total_ns, duration);
    if (duration > context->callback_max_ns) context->callback_max_ns = duration;
    context->previous_callback_ns = duration;
  } else {
    context->timing_available = 0;
  }
  context->previous_callback_events = context->current_callback_events;
  context->active_callback_start_ns = 0;
  context->last_callback_end_ns = end;
  pthread_mutex_unlock(&context->mutex);
}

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
  const int refused = count > kMaxCallbackEvents || (count > 0 && (!paths || !event_flags || !event_ids));
  if (refused) fail_locked(context);
  pthread_mutex_unlock(&context->mutex);
  if (refused) {
    finish_callback(context, start);
    return;
  }

  uint8_t header[kHeaderBytes];
  for (size_t index = 0; index < count; ++index) {
    const uint32_t flags = event_flags[index];
    const uint64_t id = event_ids[index];
    if (flags & kFatalFlags) {
      pthread_mutex_lock(&context->mutex);
      if (!context->first_fatal[0]) {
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
    const size_t length = path ? strnlen(path, kMaxPathBytes + 1) : 0;
    if (!path || id == 0 || id == UINT64_MAX || length == 0 || length > kMaxPathBytes) {
      vl_event_capture_fail(context);
      break;
    }
    const uint32_t record_bytes = (uint32_t)(kHeaderBytes + length);
    pthread_mutex_lock(&context->mutex);
    if (context->failed || record_bytes > kRingBytes - context->used || context->captured == UINT64_MAX) {
      fail_locked(context);
      pthread_mutex_unlock(&context->mutex);
      break;
    }
    put_u32(header, (uint32_t)length);
    put_u32(header + 4, flags);
    put_u64(header + 8, id);
    const uint32_t tail = (context->head + context->used) % kRingBytes;
    ring_write(context, tail, header, kHeaderBytes);
    ring_write(context, (tail + kHeaderBytes) % kRingBytes, (const uint8_t*)path, (uint32_t)length);
    const int was_empty = context->used == 0;
    context->used += record_bytes;
    if (context->used > context->high_water_bytes) context->high_water_bytes = context->used;
    ++context->captured;
    if (was_empty) pthread_cond_signal(&context->condition);
    pthread_mutex_unlock(&context->mutex);
  }
  finish_callback(context, start);
}

VL_EXPORT int vl_event_capture_take(void* opaque, uint8_t* buffer, int32_t capacity, int32_t* length, int64_t* ticket) {
  vl_context* context = opaque;
  if (length) *length = 0;
  if (ticket) *ticket = 0;
  if (!context) return -1;
  pthread_mutex_lock(&context->mutex);
  int result = -1;
  if (context->failed) goto done;
  if (!buffer || capacity != kBatchBytes || !length || !ticket) {
    fail_locked(context);
    goto done;
  }
  if (context->in_flight) {
    result = 2;
    goto done;
  }
  if (context->used == 0) {
    result = 1;
    goto done;
  }
  uint32_t taken = 0;
  uint64_t records = 0;
  while (taken < context->used) {
    const uint32_t remaining = context->used - taken;
    if (remaining < kHeaderBytes) {
      fail_locked(context);
      goto done;
    }
    uint8_t header[kHeaderBytes];
    ring_read(context, (context->head + taken) % kRingBytes, header, kHeaderBytes);
    const uint32_t path_length = get_u32(header);
    if (path_length < 1 || path_length > kMaxPathBytes || kHeaderBytes + path_length > remaining) {
      fail_locked(context);
      goto done;
    }
    const uint32_t record_bytes = kHeaderBytes + path_length;
    if (taken + record_bytes > kBatchBytes) break;
    ring_read(context, (context->head + taken) % kRingBytes, buffer + taken, record_bytes);
    taken += record_bytes;
    ++records;
  }
  if (records == 0 || context->acknowledged > UINT64_MAX - records ||
      context->acknowledged + records > context->captured) {
    fail_locked(context);
    goto done;
  }
  context->in_flight = taken;
  context->pending_ticket = context->acknowledged + records;
  *length = (int32_t)taken;
  *ticket = (int64_t)context->pending_ticket;
  result = 0;
done:
  pthread_mutex_unlock(&context->mutex);
  return result;
}

VL_EXPORT int vl_event_capture_ack(void* opaque, int64_t ticket) {
  vl_context* context = opaque;
  if (!context) return -1;
  pthread_mutex_lock(&context->mutex);
  int result = -1;
  if (context->failed || context->in_flight == 0 || ticket <= 0 || (uint64_t)ticket != context->pending_ticket ||
      (uint64_t)ticket <= context->acknowledged) {
    fail_locked(context);
  } else {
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

VL_EXPORT int vl_event_capture_wait(void* opaque) {
  vl_context* context = opaque;
  if (!context) return -1;
  pthread_mutex_lock(&context->mutex);
  int result = -1;
  if (context->failed) goto done;
  if (context->used == 0) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 25 * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    const int waited = pthread_cond_timedwait(&context->condition, &context->mutex, &deadline);
    if (waited != 0 && waited != ETIMEDOUT) {
      fail_locked(context);
      goto done;
    }
  }
  if (context->failed) goto done;
  result = context->in_flight ? 2 : context->used == 0 ? 1 : 0;
done:
  pthread_mutex_unlock(&context->mutex);
  return result;
}

VL_EXPORT int vl_event_capture_diagnostics(void* opaque, int64_t* values, int32_t count) {
  vl_context* context = opaque;
  if (!context || !values || count != kDiagnosticsCount) return -1;
  memset(values, 0, sizeof(int64_t) * kDiagnosticsCount);
  const int locked = pthread_mutex_trylock(&context->mutex);
  if (locked == EBUSY) return 1;
  if (locked != 0) return -1;
  const uint64_t now = monotonic_ns();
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
  for (int i = 0; i < 13; ++i) values[16 + i] = (int64_t)context->first_fatal[i];
  pthread_mutex_unlock(&context->mutex);
  return 0;
}

/* ---- The stream pair on Linux: one fanotify group for the MarkSelf and IgnoreSelf contexts. ----
 *
 * Every project directory carries an inode mark; events name their directory by file handle, so a
 * handle map turns them back into paths. One id counter serves both streams: the MarkSelf context
 * gets every event (with OwnEvent when this process caused it), the IgnoreSelf context the others
 * under the same id. The reader thread is the pair's serial queue: a flush completes once it has
 * read the group dry, so every event of an operation that returned before the flush is captured. */

enum {
  kFlagMustScanSubDirs = 0x1,
  kFlagKernelDropped = 0x4,
  kFlagRootChanged = 0x20,
  kFlagCreated = 0x100,
  kFlagRemoved = 0x200,
  kFlagInodeMetaMod = 0x400,
  kFlagRenamed = 0x800,
  kFlagModified = 0x1000,
  kFlagIsFile = 0x10000,
  kFlagIsDir = 0x20000,
  kFlagOwnEvent = 0x80000,
  kHandleBytes = 128,
  kReadBytes = 65536,
};

#define VL_DIRECTORY_MASK                                                                                         \
  (FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_ATTRIB | FAN_RENAME | FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ONDIR | \
   FAN_EVENT_ON_CHILD)

typedef struct vl_handle_entry {
  uint32_t length; /* 0: empty slot */
  uint8_t bytes[kHandleBytes];
  char* path; /* absolute */
} vl_handle_entry;

typedef struct vl_pair {
  vl_context* mark;
  vl_context* ignore;
  int group;
  int wake;
  pid_t self;
  char* root;     /* absolute, as marked */
  char* reported; /* the prefix reported paths start with */
  vl_handle_entry* handles;
  size_t handle_capacity, handle_count;
  uint64_t next_id;
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  uint64_t flush_requested, flush_completed;
  int stopping, failed;
  pthread_t thread;
  char message[512];
  uint8_t buffer[kReadBytes] __attribute__((aligned(8)));
  /* One event at a time, copied out of `buffer`: events there start at 4-byte boundaries only. */
  uint8_t event[kReadBytes] __attribute__((aligned(8)));
} vl_pair;

static uint64_t handle_hash(const uint8_t* bytes, uint32_t length) {
  uint64_t hash = 1469598103934665603ull;
  for (uint32_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

static vl_handle_entry* handle_find(vl_pair* pair, const uint8_t* bytes, uint32_t length) {
  if (pair->handle_capacity == 0) return NULL;
  size_t slot = handle_hash(bytes, length) & (pair->handle_capacity - 1);
  while (pair->handles[slot].length != 0) {
    if (pair->handles[slot].length == length && memcmp(pair->handles[slot].bytes, bytes, length) == 0) {
      return &pair->handles[slot];
    }
    slot = (slot + 1) & (pair->handle_capacity - 1);
  }
  return NULL;
}

static int handle_grow(vl_pair* pair) {
  const size_t capacity = pair->handle_capacity ? pair->handle_capacity * 2 : 1024;
  vl_handle_entry* table = calloc(capacity, sizeof *table);
  if (!table) return -1;
  for (size_t i = 0; i < pair->handle_capacity; ++i) {
    const vl_handle_entry* entry = &pair->handles[i];
    if (entry->length == 0) continue;
    size_t slot = handle_hash(entry->bytes, entry->length) & (capacity - 1);
    while (table[slot].length != 0) slot = (slot + 1) & (capacity - 1);
    table[slot] = *entry;
  }
  free(pair->handles);
  pair->handles = table;
  pair->handle_capacity = capacity;
  return 0;
}

/* Maps the handle to `path` (replacing an older path); -1 when out of memory. */
static int handle_put(vl_pair* pair, const uint8_t* bytes, uint32_t length, const char* path) {
  if (length == 0 || length > kHandleBytes) return -1;
  char* copy = strdup(path);
  if (!copy) return -1;
  vl_handle_entry* existing = handle_find(pair, bytes, length);
  if (existing) {
    free(existing->path);
    existing->path = copy;
    return 0;
  }
  if ((pair->handle_count + 1) * 2 > pair->handle_capacity && handle_grow(pair) != 0) {
    free(copy);
    return -1;
  }
  size_t slot = handle_hash(bytes, length) & (pair->handle_capacity - 1);
  while (pair->handles[slot].length != 0) slot = (slot + 1) & (pair->handle_capacity - 1);
  pair->handles[slot].length = length;
  memcpy(pair->handles[slot].bytes, bytes, length);
  pair->handles[slot].path = copy;
  ++pair->handle_count;
  return 0;
}

static void handle_clear(vl_pair* pair) {
  for (size_t i = 0; i < pair->handle_capacity; ++i) free(pair->handles[i].path);
  free(pair->handles);
  pair->handles = NULL;
  pair->handle_capacity = pair->handle_count = 0;
}

/* The bytes an event's file handle is compared by: its type, then the handle itself. */
static uint32_t handle_key(const struct file_handle* handle, uint8_t* out) {
  const uint32_t length = handle->handle_bytes;
  if (length + 4 > kHandleBytes) return 0;
  memcpy(out, &handle->handle_type, 4);
  memcpy(out + 4, handle->f_handle, length);
  return length + 4;
}

static int path_under(const char* path, const char* root) {
  const size_t length = strlen(root);
  return strncmp(path, root, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

static void pair_fail(vl_pair* pair, const char* message) {
  pthread_mutex_lock(&pair->mutex);
  if (!pair->failed && message) snprintf(pair->message, sizeof pair->message, "%s", message);
  pair->failed = 1;
  pthread_cond_broadcast(&pair->condition);
  pthread_mutex_unlock(&pair->mutex);
  vl_event_capture_fail(pair->mark);
  vl_event_capture_fail(pair->ignore);
}

/* One event to the streams: both see it unless this process caused it, which only MarkSelf sees. */
static void pair_emit(vl_pair* pair, const char* absolute, uint32_t flags, int own) {
  char reported[kMaxPathBytes + 2];
  const char* relative = absolute + strlen(pair->root);
  const int written = snprintf(reported, sizeof reported, "%s%s", pair->reported, relative);
  if (written <= 0 || written > kMaxPathBytes) {
    pair_fail(pair, "native capture path is too long");
    return;
  }
  if (pair->next_id == UINT64_MAX) {
    pair_fail(pair, "native capture event ids are exhausted");
    return;
  }
  const uint64_t id = pair->next_id++;
  const char* paths[1] = {reported};
  const uint32_t mark_flags = own ? flags | kFlagOwnEvent : flags;
  vl_event_capture_callback(NULL, pair->mark, 1, (void*)paths, &mark_flags, &id);
  if (!own) vl_event_capture_callback(NULL, pair->ignore, 1, (void*)paths, &flags, &id);
}

/* Marks a directory and maps its handle; -1 with the message set. */
static int pair_mark(vl_pair* pair, const char* path) {
  if (fanotify_mark(pair->group, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW | FAN_MARK_ONLYDIR, VL_DIRECTORY_MASK, AT_FDCWD,
                    path) != 0) {
    const int error = errno;
    if (error == ENOSPC) {
      snprintf(pair->message, sizeof pair->message,
               "cannot mark `%s`: the fanotify mark limit is reached (raise fs.fanotify.max_user_marks)", path);
    } else {
      snprintf(pair->message, sizeof pair->message, "cannot mark `%s`: %s", path, strerror(error));
    }
    return -1;
  }
  union {
    struct file_handle handle;
    uint8_t storage[sizeof(struct file_handle) + kHandleBytes];
  } buffer;
  buffer.handle.handle_bytes = kHandleBytes - 4;
  int mount = 0;
  uint8_t key[kHandleBytes];
  uint32_t length = 0;
  if (name_to_handle_at(AT_FDCWD, path, &buffer.handle, &mount, 0) != 0 ||
      (length = handle_key(&buffer.handle, key)) == 0 || handle_put(pair, key, length, path) != 0) {
    snprintf(pair->message, sizeof pair->message, "cannot identify `%s`: %s", path, strerror(errno));
    return -1;
  }
  return 0;
}

/* Marks a directory and every directory below it. With `own` >= 0 the tree appeared after the
 * start: its entries are told as created, attributed like the event that made it appear. */
static int pair_mark_tree(vl_pair* pair, const char* path, int own) {
  if (pair_mark(pair, path) != 0) return -1;
  DIR* directory = opendir(path);
  if (!directory) {
    if (own >= 0 && (errno == ENOENT || errno == ENOTDIR)) return 0; /* gone again */
    snprintf(pair->message, sizeof pair->message, "cannot list `%s`: %s", path, strerror(errno));
    return -1;
  }
  int result = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = readdir(directory);
    if (!entry) {
      if (errno != 0) {
        snprintf(pair->message, sizeof pair->message, "cannot list `%s`: %s", path, strerror(errno));
        result = -1;
      }
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    char child[PATH_MAX];
    if (snprintf(child, sizeof child, "%s/%s", path, entry->d_name) >= (int)sizeof child) {
      snprintf(pair->message, sizeof pair->message, "native capture path is too long under `%s`", path);
      result = -1;
      break;
    }
    struct stat status;
    if (lstat(child, &status) != 0) continue; /* gone between the listing and the look */
    if (S_ISDIR(status.st_mode)) {
      if (own >= 0) pair_emit(pair, child, kFlagCreated | kFlagIsDir, own);
      if (pair_mark_tree(pair, child, own) != 0) {
        result = -1;
        break;
      }
    } else if (own >= 0) {
      pair_emit(pair, child, kFlagCreated | kFlagIsFile, own);
    }
  }
  closedir(directory);
  return result;
}

/* Drops the handles of a directory tree that left the watch; its marks go with its inodes. */
static void pair_forget_tree(vl_pair* pair, const char* path) {
  for (size_t i = 0; i < pair->handle_capacity; ++i) {
    vl_handle_entry* entry = &pair->handles[i];
    if (entry->length == 0 || !path_under(entry->path, path)) continue;
    /* Tombstones would break probing; re-insert the rest instead. */
    free(entry->path);
    entry->path = NULL;
    entry->length = 0;
    --pair->handle_count;
  }
  vl_handle_entry* old = pair->handles;
  const size_t capacity = pair->handle_capacity;
  pair->handles = calloc(capacity, sizeof *old);
  if (!pair->handles) {
    pair->handles = old;
    pair_fail(pair, "native capture is out of memory");
    return;
  }
  pair->handle_count = 0;
  for (size_t i = 0; i < capacity; ++i) {
    if (old[i].length == 0) continue;
    size_t slot = handle_hash(old[i].bytes, old[i].length) & (capacity - 1);
    while (pair->handles[slot].length != 0) slot = (slot + 1) & (capacity - 1);
    pair->handles[slot] = old[i];
    ++pair->handle_count;
  }
  free(old);
}

/* Renames every mapped path under `from` to lie under `to`. */
static int pair_move_tree(vl_pair* pair, const char* from, const char* to) {
  const size_t from_length = strlen(from);
  for (size_t i = 0; i < pair->handle_capacity; ++i) {
    vl_handle_entry* entry = &pair->handles[i];
    if (entry->length == 0 || !path_under(entry->path, from)) continue;
    char moved[PATH_MAX];
    if (snprintf(moved, sizeof moved, "%s%s", to, entry->path + from_length) >= (int)sizeof moved) return -1;
    char* copy = strdup(moved);
    if (!copy) return -1;
    free(entry->path);
    entry->path = copy;
  }
  return 0;
}

typedef struct vl_named {
  const char* directory; /* NULL: not under a marked directory */
  const char* name;      /* NULL or "." for the directory itself */
} vl_named;

static vl_named pair_resolve(vl_pair* pair, const struct fanotify_event_info_fid* info) {
  vl_named named = {NULL, NULL};
  const struct file_handle* handle = (const struct file_handle*)info->handle;
  uint8_t key[kHandleBytes];
  const uint32_t length = handle_key(handle, key);
  const vl_handle_entry* entry = length ? handle_find(pair, key, length) : NULL;
  if (entry) named.directory = entry->path;
  if (info->hdr.info_type != FAN_EVENT_INFO_TYPE_DFID) {
    named.name = (const char*)handle->f_handle + handle->handle_bytes;
  }
  return named;
}

static int join_path(char* out, size_t capacity, vl_named named) {
  if (!named.name || strcmp(named.name, ".") == 0)
    return snprintf(out, capacity, "%s", named.directory) < (int)capacity;
  return snprintf(out, capacity, "%s/%s", named.directory, named.name) < (int)capacity;
}

static uint32_t item_flags(uint64_t mask) {
  uint32_t flags = (mask & FAN_ONDIR) ? kFlagIsDir : kFlagIsFile;
  if (mask & FAN_CREATE) flags |= kFlagCreated;
  if (mask & FAN_DELETE) flags |= kFlagRemoved;
  if (mask & FAN_ATTRIB) flags |= kFlagInodeMetaMod;
  if (mask & FAN_MODIFY) flags |= kFlagModified;
  return flags;
}

static void pair_event(vl_pair* pair, const struct fanotify_event_metadata* event) {
  const int own = event->pid == pair->self;
  if (event->mask & FAN_Q_OVERFLOW) {
    pair_emit(pair, pair->root, kFlagKernelDropped, 0);
    return;
  }
  vl_named plain = {NULL, NULL}, from = {NULL, NULL}, to = {NULL, NULL};
  for (uint32_t offset = event->metadata_len; offset + sizeof(struct fanotify_event_info_header) <= event->event_len;) {
    const struct fanotify_event_info_fid* info = (const void*)((const uint8_t*)event + offset);
    if (info->hdr.len == 0) break;
    const uint8_t type = info->hdr.info_type;
    if (type == FAN_EVENT_INFO_TYPE_DFID_NAME || type == FAN_EVENT_INFO_TYPE_DFID) plain = pair_resolve(pair, info);
    if (type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) from = pair_resolve(pair, info);
    if (type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) to = pair_resolve(pair, info);
    offset += info->hdr.len;
  }
  char path[PATH_MAX];
  if (event->mask & FAN_RENAME) {
    char old_path[PATH_MAX], new_path[PATH_MAX];
    const int known_old = from.directory && join_path(old_path, sizeof old_path, from);
    const int known_new = to.directory && join_path(new_path, sizeof new_path, to);
    const uint32_t flags = kFlagRenamed | ((event->mask & FAN_ONDIR) ? kFlagIsDir : kFlagIsFile);
    if (!known_old && !known_new) {
      pair_emit(pair, pair->root, kFlagMustScanSubDirs, own); /* a rename nobody can place */
      return;
    }
    if (known_old) pair_emit(pair, old_path, flags, own);
    if (known_new) pair_emit(pair, new_path, flags, own);
    if (!(event->mask & FAN_ONDIR)) return;
    if (known_old && known_new) {
      if (pair_move_tree(pair, old_path, new_path) != 0) pair_emit(pair, pair->root, kFlagMustScanSubDirs, own);
    } else if (known_old) {
      pair_forget_tree(pair, old_path);
    } else if (pair_mark_tree(pair, new_path, own) != 0) {
      pair_emit(pair, pair->root, kFlagMustScanSubDirs, own);
    }
    return;
  }
  if (!plain.directory || !join_path(path, sizeof path, plain)) return; /* a directory already forgotten */
  if (event->mask & (FAN_DELETE_SELF | FAN_MOVE_SELF)) {
    if (strcmp(path, pair->root) == 0) pair_emit(pair, pair->root, kFlagRootChanged, own);
    return; /* any other directory's delete or move is told through its parent */
  }
  const uint32_t flags = item_flags(event->mask);
  pair_emit(pair, path, flags, own);
  if ((event->mask & FAN_CREATE) && (event->mask & FAN_ONDIR) && pair_mark_tree(pair, path, own) != 0) {
    pair_emit(pair, pair->root, kFlagMustScanSubDirs, own);
  }
}

/* Reads the group until it is dry; -1 on a read error. */
static int pair_drain(vl_pair* pair) {
  uint8_t* buffer = pair->buffer;
  for (;;) {
    const ssize_t length = read(pair->group, buffer, kReadBytes);
    if (length < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      return -1;
    }
    if (length == 0) return 0;
    size_t offset = 0;
    while ((size_t)length - offset >= FAN_EVENT_METADATA_LEN) {
      struct fanotify_event_metadata head;
      memcpy(&head, buffer + offset, sizeof head);
      if (head.event_len < FAN_EVENT_METADATA_LEN || head.event_len > (size_t)length - offset) break;
      if (head.vers != FANOTIFY_METADATA_VERSION) return -1;
      if (head.fd >= 0) close(head.fd);
      memcpy(pair->event, buffer + offset, head.event_len);
      pair_event(pair, (const struct fanotify_event_metadata*)(const void*)pair->event);
      offset += head.event_len;
    }
  }
}

static void* pair_main(void* opaque) {
  vl_pair* pair = opaque;
  for (;;) {
    struct pollfd fds[2] = {{pair->group, POLLIN, 0}, {pair->wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      pair_fail(pair, "native capture cannot wait for file events");
      return NULL;
    }
    uint64_t wakes = 0;
    if (fds[1].revents) (void)!read(pair->wake, &wakes, sizeof wakes);
    pthread_mutex_lock(&pair->mutex);
    const uint64_t target = pair->flush_requested;
    const int stopping = pair->stopping;
    pthread_mutex_unlock(&pair->mutex);
    if (pair_drain(pair) != 0) {
      pair_fail(pair, "native capture cannot read file events");
      return NULL;
    }
    pthread_mutex_lock(&pair->mutex);
    pair->flush_completed = target;
    pthread_cond_broadcast(&pair->condition);
    pthread_mutex_unlock(&pair->mutex);
    if (stopping) return NULL;
  }
}

static void pair_free(vl_pair* pair) {
  if (pair->group >= 0) close(pair->group);
  if (pair->wake >= 0) close(pair->wake);
  handle_clear(pair);
  free(pair->root);
  free(pair->reported);
  pthread_cond_destroy(&pair->condition);
  pthread_mutex_destroy(&pair->mutex);
  free(pair);
}

static void copy_message(char* out, int32_t capacity, const char* message) {
  if (out && capacity > 0) snprintf(out, (size_t)capacity, "%s", message);
}

/* Starts watching `root` (absolute, canonical) for the two contexts; reported paths replace the
 * root by `reported` (the device-relative project path). Null with the reason in `message`. */
VL_EXPORT void* vl_event_capture_start(void* mark, void* ignore, const char* root, const char* reported, char* message,
                                       int32_t capacity) {
  copy_message(message, capacity, "");
  if (!mark || !ignore || mark == ignore || !root || root[0] != '/' || !reported) {
    copy_message(message, capacity, "native capture start arguments are invalid");
    return NULL;
  }
  vl_pair* pair = calloc(1, sizeof *pair);
  if (!pair) {
    copy_message(message, capacity, "native capture is out of memory");
    return NULL;
  }
  pair->group = pair->wake = -1;
  pthread_mutex_init(&pair->mutex, NULL);
  pthread_cond_init(&pair->condition, NULL);
  pair->mark = mark;
  pair->ignore = ignore;
  pair->self = getpid();
  pair->next_id = 1;
  pair->root = strdup(root);
  pair->reported = strdup(reported);
  pair->group =
      fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
  pair->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!pair->root || !pair->reported || pair->group < 0 || pair->wake < 0) {
    char text[300];
    snprintf(text, sizeof text, "cannot create the fanotify group: %s", strerror(errno));
    copy_message(message, capacity, text);
    pair_free(pair);
    return NULL;
  }
  if (pair_mark_tree(pair, pair->root, -1) != 0) {
    copy_message(message, capacity, pair->message);
    pair_free(pair);
    return NULL;
  }
  if (pthread_create(&pair->thread, NULL, pair_main, pair) != 0) {
    copy_message(message, capacity, "cannot start the native capture reader");
    pair_free(pair);
    return NULL;
  }
  return pair;
}

static int pair_request(vl_pair* pair, int stop) {
  pthread_mutex_lock(&pair->mutex);
  if (stop) pair->stopping = 1;
  const uint64_t ticket = ++pair->flush_requested;
  pthread_mutex_unlock(&pair->mutex);
  const uint64_t one = 1;
  if (write(pair->wake, &one, sizeof one) != (ssize_t)sizeof one) {
    pair_fail(pair, "native capture cannot wake its reader");
    return -1;
  }
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 5;
  pthread_mutex_lock(&pair->mutex);
  int result = 0;
  while (!pair->failed && pair->flush_completed < ticket) {
    if (pthread_cond_timedwait(&pair->condition, &pair->mutex, &deadline) == ETIMEDOUT) {
      result = -1;
      break;
    }
  }
  if (pair->failed) result = -1;
  pthread_mutex_unlock(&pair->mutex);
  return result;
}

/* 0 once every event queued before the call is in the contexts; -1 failed or timed out. */
VL_EXPORT int vl_event_capture_flush(void* opaque) {
  vl_pair* pair = opaque;
  if (!pair) return -1;
  return pair_request(pair, 0);
}

/* Flushes, stops the reader and frees the pair; -1 when the flush failed (the pair is freed
 * anyway unless its reader could not be stopped). */
VL_EXPORT int vl_event_capture_stop(void* opaque) {
  vl_pair* pair = opaque;
  if (!pair) return -1;
  int result = pair_request(pair, 1);
  pthread_mutex_lock(&pair->mutex);
  const int failed = pair->failed;
  pthread_mutex_unlock(&pair->mutex);
  if (result != 0 && !failed) return -1; /* the reader still runs: never free under it */
  pthread_join(pair->thread, NULL);
  pair_free(pair);
  return result;
}
