/* The stream pair of the event-capture library on Linux: the fanotify reader that feeds two
 * capture contexts (event_capture.c). */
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
