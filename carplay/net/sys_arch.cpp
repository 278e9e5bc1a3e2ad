// The TCP/IP stack's operating-system port: mutexes, counting semaphores, bounded mailboxes,
// detached threads, the critical section, the clock and one semaphore per application thread.
//
// Locks: each semaphore and mailbox has its own mutex, held only inside its own calls; the
// critical section is one recursive mutex for the process (the stack nests it). No port call
// takes two of these at once. Waits are on condition variables of the monotonic clock.
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <new>

#include "cp_port.h"
#include "cp_util.h"
#include "lwip/err.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"

namespace {

// Implements the sys_ calls of lwIP on POSIX threads. Semaphores and mailboxes share one pattern:
// a count changed under the object's own mutex, a condition variable signalled after the change,
// and waiters that loop on the count until an absolute deadline. Mutexes also record their owner,
// so that cp_lwip_assert_core_locked can check who holds the core lock. The critical section and
// the per-thread semaphore key are made on first use through pthread_once, so they need no
// start-up order.
std::atomic<int (*)(clockid_t, struct timespec*)> g_gettime{clock_gettime};
std::atomic<int> g_sems_alive{0};

uint64_t mono_ms() {
  struct timespec ts;
  g_gettime.load()(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The absolute monotonic time `timeout_ms` from now, for pthread_cond_timedwait.
struct timespec deadline_after(uint32_t timeout_ms) {
  struct timespec ts;
  g_gettime.load()(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += static_cast<time_t>(timeout_ms / 1000u);
  ts.tv_nsec += static_cast<long>(timeout_ms % 1000u) * 1000000L;
  // Carries whole seconds out of the nanoseconds: 1500 ms after 10.7 s gives 11 s and 1200000000
  // ns, which becomes 12 s and 200000000 ns. pthread_cond_timedwait rejects a nanosecond field of
  // a full second or more, and the wait loops, which look only for ETIMEDOUT, would then spin.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

int cond_init(pthread_cond_t* cv) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return -1;
  // Condition variables use the wall clock by default. The deadlines are monotonic times, so the
  // clocks must match or the waits would end at the wrong moment.
  int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cv, &attr);
  pthread_condattr_destroy(&attr);
  return rc == 0 ? 0 : -1;
}

// The milliseconds a satisfied wait took; never SYS_ARCH_TIMEOUT.
u32_t waited_since(uint64_t start) {
  uint64_t spent = mono_ms() - start;
  // A wait without limit can last longer than 32 bits of milliseconds can tell. The cap keeps a
  // success from being read as a time-out or wrapping to a small number.
  if (spent >= SYS_ARCH_TIMEOUT) spent = SYS_ARCH_TIMEOUT - 1;
  return static_cast<u32_t>(spent);
}

pthread_once_t g_protect_once = PTHREAD_ONCE_INIT;
pthread_mutex_t g_protect;

void protect_init() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // A thread already inside the critical section may enter it again; a plain mutex would deadlock
  // there.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (pthread_mutex_init(&g_protect, &attr) != 0) abort();
  pthread_mutexattr_destroy(&attr);
}

pthread_once_t g_sem_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_sem_key;

// Lives on the heap, one per thread, because the stack is given the address of sem and that
// address must stay the same between calls.
struct thread_sem {
  sys_sem_t sem = nullptr;
};

// Runs as the key's destructor when a thread ends, and only for threads that have made a
// semaphore.
void thread_sem_end(void* value) {
  auto* holder = static_cast<thread_sem*>(value);
  sys_sem_free(&holder->sem);
  delete holder;
}

void sem_key_init() {
  if (pthread_key_create(&g_sem_key, thread_sem_end) != 0) abort();
}

struct thread_start {
  lwip_thread_fn fn;
  void* arg;
};

void* thread_main(void* p) {
  // Copied and freed before the call, since the thread function may never return.
  thread_start start = *static_cast<thread_start*>(p);
  delete static_cast<thread_start*>(p);
  start.fn(start.arg);
  return nullptr;
}

}  // namespace

// owner means something only while held is true, as no pthread_t value stands for no thread.
struct cp_sys_mutex {
  pthread_mutex_t m;
  std::atomic<bool> held{false};
  std::atomic<pthread_t> owner{};
};

struct cp_sys_sem {
  pthread_mutex_t m;
  pthread_cond_t cv;
  unsigned count = 0;
};

struct cp_sys_mbox {
  pthread_mutex_t m;
  pthread_cond_t not_empty;
  pthread_cond_t not_full;
  void** entries = nullptr;
  int size = 0;
  int first = 0;  // index of the oldest entry
  int count = 0;
};

void cp_port_set_gettime(int (*gettime)(clockid_t, struct timespec*)) {
  g_gettime = gettime != nullptr ? gettime : clock_gettime;
}

int cp_port_sems_alive() { return g_sems_alive.load(); }

extern "C" {

uint32_t cp_lwip_rand(void) { return cp_rand32(); }

void cp_lwip_assert_core_locked(void) {
  // Before the stack's thread made the core lock there is nothing to hold.
  if (!sys_mutex_valid(&lock_tcpip_core)) return;
  cp_sys_mutex* core = lock_tcpip_core;
  // Reading without the mutex is enough: only the calling thread can have stored itself as owner,
  // and another holder replaces owner before it sets held.
  if (!core->held.load() || !pthread_equal(core->owner.load(), pthread_self())) {
    LWIP_PLATFORM_ASSERT("a stack call without the core lock");
  }
}

void sys_init(void) {}

// Wraps to 0 after 2^32 ms, about 49.7 days; unsigned differences between two readings stay right
// across the wrap.
u32_t sys_now(void) { return static_cast<u32_t>(mono_ms()); }

// --- mutexes ---

err_t sys_mutex_new(sys_mutex_t* mutex) {
  auto* m = new (std::nothrow) cp_sys_mutex;
  if (m == nullptr) return ERR_MEM;
  if (pthread_mutex_init(&m->m, nullptr) != 0) {
    delete m;
    return ERR_MEM;
  }
  *mutex = m;
  return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
  cp_sys_mutex* m = *mutex;
  pthread_mutex_lock(&m->m);
  // owner goes in before held. The other way round, a thread that held the lock earlier could see
  // held true with its own old entry and pass the core lock check.
  m->owner.store(pthread_self());
  m->held.store(true);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
  cp_sys_mutex* m = *mutex;
  // Cleared while the mutex is still locked; after the unlock it could wipe out the next holder's
  // true.
  m->held.store(false);
  pthread_mutex_unlock(&m->m);
}

void sys_mutex_free(sys_mutex_t* mutex) {
  if (*mutex == nullptr) return;
  pthread_mutex_destroy(&(*mutex)->m);
  delete *mutex;
  *mutex = nullptr;
}

// --- semaphores ---

err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
  auto* s = new (std::nothrow) cp_sys_sem;
  if (s == nullptr) return ERR_MEM;
  if (pthread_mutex_init(&s->m, nullptr) != 0) {
    delete s;
    return ERR_MEM;
  }
  if (cond_init(&s->cv) != 0) {
    pthread_mutex_destroy(&s->m);
    delete s;
    return ERR_MEM;
  }
  s->count = count;
  *sem = s;
  g_sems_alive.fetch_add(1);
  return ERR_OK;
}

void sys_sem_signal(sys_sem_t* sem) {
  cp_sys_sem* s = *sem;
  pthread_mutex_lock(&s->m);
  // The count remembers a signal that comes before its wait, so it is not lost.
  s->count++;
  pthread_cond_signal(&s->cv);
  pthread_mutex_unlock(&s->m);
}

// A timeout of 0 waits without limit and leaves the deadline unused. Other waits keep one absolute
// deadline, so spurious wake-ups do not lengthen them.
u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
  cp_sys_sem* s = *sem;
  uint64_t start = mono_ms();
  struct timespec until = deadline_after(timeout);
  pthread_mutex_lock(&s->m);
  while (s->count == 0) {
    if (timeout == 0) {
      pthread_cond_wait(&s->cv, &s->m);
    } else if (pthread_cond_timedwait(&s->cv, &s->m, &until) == ETIMEDOUT && s->count == 0) {
      pthread_mutex_unlock(&s->m);
      return SYS_ARCH_TIMEOUT;
    }
  }
  s->count--;
  pthread_mutex_unlock(&s->m);
  return waited_since(start);
}

// No thread may still be waiting on the semaphore or signalling it. Clearing the handle makes a
// second free through it do nothing.
void sys_sem_free(sys_sem_t* sem) {
  if (*sem == nullptr) return;
  pthread_cond_destroy(&(*sem)->cv);
  pthread_mutex_destroy(&(*sem)->m);
  delete *sem;
  *sem = nullptr;
  g_sems_alive.fetch_sub(1);
}

// --- mailboxes ---

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
  // The ring index is taken modulo size, so size must be at least 1.
  if (size < 1) size = 32;
  auto* b = new (std::nothrow) cp_sys_mbox;
  if (b == nullptr) return ERR_MEM;
  b->entries = new (std::nothrow) void*[static_cast<unsigned>(size)];
  if (b->entries == nullptr) {
    delete b;
    return ERR_MEM;
  }
  if (pthread_mutex_init(&b->m, nullptr) != 0) {
    delete[] b->entries;
    delete b;
    return ERR_MEM;
  }
  if (cond_init(&b->not_empty) != 0 || cond_init(&b->not_full) != 0) abort();
  b->size = size;
  *mbox = b;
  return ERR_OK;
}

// The caller holds the mutex and has checked that there is room. With size 4, first 3 and count 2,
// the entry goes to slot (3 + 2) % 4 = 1.
static void mbox_put(cp_sys_mbox* b, void* msg) {
  b->entries[(b->first + b->count) % b->size] = msg;
  b->count++;
  pthread_cond_signal(&b->not_empty);
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
  cp_sys_mbox* b = *mbox;
  pthread_mutex_lock(&b->m);
  while (b->count == b->size) pthread_cond_wait(&b->not_full, &b->m);
  mbox_put(b, msg);
  pthread_mutex_unlock(&b->m);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
  cp_sys_mbox* b = *mbox;
  pthread_mutex_lock(&b->m);
  // A full mailbox stores nothing, so the message stays with the caller.
  if (b->count == b->size) {
    pthread_mutex_unlock(&b->m);
    return ERR_MEM;
  }
  mbox_put(b, msg);
  pthread_mutex_unlock(&b->m);
  return ERR_OK;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) { return sys_mbox_trypost(mbox, msg); }

// The caller holds the mutex and count is above 0. The freed slot wakes one thread blocked in
// sys_mbox_post.
static void* mbox_take(cp_sys_mbox* b) {
  void* msg = b->entries[b->first];
  b->first = (b->first + 1) % b->size;
  b->count--;
  pthread_cond_signal(&b->not_full);
  return msg;
}

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
  cp_sys_mbox* b = *mbox;
  uint64_t start = mono_ms();
  struct timespec until = deadline_after(timeout);
  pthread_mutex_lock(&b->m);
  while (b->count == 0) {
    if (timeout == 0) {
      pthread_cond_wait(&b->not_empty, &b->m);
    } else if (pthread_cond_timedwait(&b->not_empty, &b->m, &until) == ETIMEDOUT &&
               b->count == 0) {
      pthread_mutex_unlock(&b->m);
      return SYS_ARCH_TIMEOUT;
    }
  }
  void* got = mbox_take(b);
  pthread_mutex_unlock(&b->m);
  // With a null msg the entry is still removed, and its pointer is dropped.
  if (msg != nullptr) *msg = got;
  return waited_since(start);
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
  cp_sys_mbox* b = *mbox;
  pthread_mutex_lock(&b->m);
  if (b->count == 0) {
    pthread_mutex_unlock(&b->m);
    return SYS_MBOX_EMPTY;
  }
  void* got = mbox_take(b);
  pthread_mutex_unlock(&b->m);
  if (msg != nullptr) *msg = got;
  return 0;
}

void sys_mbox_free(sys_mbox_t* mbox) {
  cp_sys_mbox* b = *mbox;
  if (b == nullptr) return;
  pthread_cond_destroy(&b->not_full);
  pthread_cond_destroy(&b->not_empty);
  pthread_mutex_destroy(&b->m);
  // Frees only the array of pointers, not what they point to.
  delete[] b->entries;
  delete b;
  *mbox = nullptr;
}

// --- threads ---

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn function, void* arg, int stacksize,
                            int prio) {
  (void)name;
  (void)prio;
  // On the heap because this function may return before the new thread reads it; thread_main
  // deletes it.
  auto* start = new (std::nothrow) thread_start{function, arg};
  if (start == nullptr) abort();
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) abort();
  // Nothing joins these threads, so the system has to release them when they end.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stacksize > 0) pthread_attr_setstacksize(&attr, static_cast<size_t>(stacksize));
  pthread_t thread;
  if (pthread_create(&thread, &attr, thread_main, start) != 0) abort();
  pthread_attr_destroy(&attr);
  return thread;
}

sys_prot_t sys_arch_protect(void) {
  pthread_once(&g_protect_once, protect_init);
  pthread_mutex_lock(&g_protect);
  // The value carries no state: the recursive mutex counts the nesting, so each protect needs its
  // own unprotect on the same thread.
  return 0;
}

void sys_arch_unprotect(sys_prot_t pval) {
  (void)pval;
  pthread_mutex_unlock(&g_protect);
}

sys_sem_t* cp_thread_sem(void) {
  pthread_once(&g_sem_key_once, sem_key_init);
  auto* holder = static_cast<thread_sem*>(pthread_getspecific(g_sem_key));
  // First use on this thread: the semaphore starts at 0, so a wait blocks until the stack signals
  // it. Storing the holder under the key is also what gets it freed at thread end.
  if (holder == nullptr) {
    holder = new (std::nothrow) thread_sem;
    if (holder == nullptr || sys_sem_new(&holder->sem, 0) != ERR_OK ||
        pthread_setspecific(g_sem_key, holder) != 0) {
      abort();
    }
  }
  return &holder->sem;
}

void cp_thread_sem_free(void) {}

}  // extern "C"
