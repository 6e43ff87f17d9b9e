#pragma once
/* Native process inventory helpers: the process table, one instance's resource counters and
 * the exact owners of a loopback TCP listener, read from /proc.
 *
 * Plain C calling interface. Stateless and reentrant; every temporary buffer is freed before
 * returning; the caller owns every output buffer. None of them guesses: each either returns
 * a result it has proven consistent (by re-reading and comparing) or reports failure.
 * Blocking: reads of small /proc files only. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One process of the table. The start time is the kernel's start (clock ticks since boot)
 * placed on the wall clock with this process's boot-time offset, so two readings of one
 * process always agree. */
typedef struct NativeProcessRecord {
  int64_t start_seconds;      /* whole seconds since the Unix epoch */
  int64_t start_microseconds; /* 0 to 999999 */
  int32_t pid;
  int32_t ppid;
  /* Both hold the owner /proc gives the process: its effective uid, or root while it is not
   * dumpable (a set-user-id program). Only the status text shows the real uid, and nothing
   * here needs more of the credentials than noticing that they changed. 0 for a kernel
   * thread. */
  uint32_t real_uid;
  uint32_t effective_uid;
  /* Non-zero for a kernel thread: it has no command line and no user memory, so it is
   * counted but never sent to a `ps` fallback. */
  uint32_t kernel_thread;
  /* Non-zero for a process that has ended and not yet been reaped (a zombie): its command
   * line is gone, and it is shown by its name as `ps` shows it. */
  uint32_t zombie;
  /* The kernel's start stamp (clock ticks since boot) the start time above was made from. */
  uint64_t start_ticks;
  /* The kernel's name of the process (its stat record's second field), NUL-terminated and cut
   * to 63 bytes: the name a kernel thread or a zombie is shown by. */
  char name[64];
} NativeProcessRecord;

typedef struct NativeProcessResources {
  uint64_t resident_bytes; /* resident set size, a multiple of 1024 */
  /* CPU usage, 1000 = one processor fully busy: the lifetime average of the process (user
   * plus system time of all its threads over the whole seconds since it started), computed
   * as procps `ps` computes %CPU. Linux keeps no instantaneous per-thread figure. */
  uint32_t cpu_usage;
} NativeProcessResources;

/* Fills `records` with every process (thread-group leaders) in /proc directory order, each
 * from one read of its stat record (which the kernel renders for one instance) and the owner
 * of that open file.
 * Returns the count, or -1 with errno: EOVERFLOW when the table is empty or larger than
 * `capacity` (retry with a larger array); EINVAL for a record that cannot be parsed; any
 * other errno of reading /proc. */
int64_t vl_process_inventory(NativeProcessRecord* records, size_t capacity);

/* Reads the counters of the process instance `pid` whose parent is `expected_ppid` and whose
 * start time in milliseconds since the epoch is `expected_start_millis`. Returns 1 with
 * `resources` filled when every reading belongs to that one instance (checked before and
 * after); 0 otherwise (gone, zombie, changed, unreadable), leaving `resources` untouched. */
int vl_process_resources(int32_t pid, int32_t expected_ppid, int64_t expected_start_millis,
                         NativeProcessResources* resources);

/* The distinct pids among `candidates` (1 to 64 pids, each > 0) that own the TCP listeners
 * on `port` (not 0), written to `owners` (capacity at least 32) in listener order.
 * Returns the owner count (1 or more); 0 when no socket listens on the port at all; -1 when
 * ownership cannot be proven: bad arguments, a listener on an address other than 127.0.0.1,
 * 0.0.0.0, ::1 or ::, more than 32 listeners, a listener with no owner among the candidates,
 * one socket in two descriptors, an owner listening only on ::1, any change between the two
 * readings, or more than 0.1 s spent. Only descriptor tables the caller may read are
 * searched: a socket shared with a process outside the candidates cannot be seen. */
int vl_tcp_listener_owners(uint16_t port, const int32_t* candidates, size_t candidate_count, int32_t* owners,
                           size_t owner_capacity);

#ifdef __cplusplus
}
#endif
