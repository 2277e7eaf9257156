// Threads, locks, signals and time on POSIX threads and the monotonic clock.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace platform {
namespace {

// Allocated by StartThread and passed to the new thread, which copies it and frees it before
// running the entry; if pthread_create fails, StartThread frees it instead.
struct ThreadStart {
  ThreadEntry entry;
  void* argument;
};

void* RunThread(void* raw) {
  // Requests to the process (stop, re-read) are the main thread's: its waits end at once when
  // one comes, which they would not if another thread took the signal.
  sigset_t requests;
  sigemptyset(&requests);
  sigaddset(&requests, SIGTERM);
  sigaddset(&requests, SIGHUP);
  sigaddset(&requests, SIGUSR2);
  sigaddset(&requests, SIGUSR1);
  // The mask is set before the entry runs, so none of these signals is ever delivered to this
  // thread, and any thread it starts inherits the same mask.
  pthread_sigmask(SIG_BLOCK, &requests, nullptr);
  // The entry and argument are copied out before the delete, so the entry runs without holding the
  // allocation.
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.entry(start.argument);
  return nullptr;
}

// `raised` stays true until Clear, so a Raise that comes before a WaitFor is not lost, and the
// broadcast wakes every waiter at once.
struct SignalState {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool raised;
};

// Reinterprets the class's raw storage; the constructors check that the storage is large enough.
pthread_mutex_t* AsMutex(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}
SignalState* AsSignal(unsigned char* storage) { return reinterpret_cast<SignalState*>(storage); }

}  // namespace

bool StartThread(ThreadEntry entry, void* argument) {
  auto* start = new (std::nothrow) ThreadStart{entry, argument};
  if (start == nullptr) return false;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // The thread is detached: nothing joins it, and its resources go back to the system when its
  // entry returns.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int result = pthread_create(&thread, &attributes, RunThread, start);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    delete start;
    return false;
  }
  return true;
}

Lock::Lock() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_), "lock storage too small");
  pthread_mutex_init(AsMutex(storage_), nullptr);
}
Lock::~Lock() { pthread_mutex_destroy(AsMutex(storage_)); }
void Lock::Enter() { pthread_mutex_lock(AsMutex(storage_)); }
void Lock::Leave() { pthread_mutex_unlock(AsMutex(storage_)); }
bool Lock::TryEnter() { return pthread_mutex_trylock(AsMutex(storage_)) == 0; }

Signal::Signal() {
  static_assert(sizeof(SignalState) <= sizeof(storage_), "signal storage too small");
  SignalState* s = new (storage_) SignalState;
  pthread_mutex_init(&s->mutex, nullptr);
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // The condition times out on the monotonic clock, matching the deadline WaitFor takes from
  // CLOCK_MONOTONIC, so a change to the wall clock cannot stretch or cut a wait.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&s->cond, &attributes);
  pthread_condattr_destroy(&attributes);
  s->raised = false;
}
Signal::~Signal() {
  SignalState* s = AsSignal(storage_);
  pthread_cond_destroy(&s->cond);
  pthread_mutex_destroy(&s->mutex);
}
void Signal::Raise() {
  SignalState* s = AsSignal(storage_);
  pthread_mutex_lock(&s->mutex);
  s->raised = true;
  pthread_cond_broadcast(&s->cond);
  pthread_mutex_unlock(&s->mutex);
}
void Signal::Clear() {
  SignalState* s = AsSignal(storage_);
  pthread_mutex_lock(&s->mutex);
  s->raised = false;
  pthread_mutex_unlock(&s->mutex);
}
bool Signal::WaitFor(int milliseconds) {
  SignalState* s = AsSignal(storage_);
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  // Worked example: for 1500 ms with now at 0.8 s into a second, seconds rise by 1 and nanoseconds
  // reach 1.3e9; the carry below turns that into one more second and 0.3e9. Both parts start below
  // a second, so one carry is always enough.
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&s->mutex);
  // The loop absorbs spurious wake-ups. It returns true if the signal was raised by the deadline,
  // and it never clears the signal.
  while (!s->raised) {
    if (pthread_cond_timedwait(&s->cond, &s->mutex, &deadline) == ETIMEDOUT) break;
  }
  bool raised = s->raised;
  pthread_mutex_unlock(&s->mutex);
  return raised;
}

void SleepMs(int milliseconds) {
  timespec pause{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the time still left back into `pause`, so a sleep cut short by a signal
  // resumes for the remainder only.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

std::uint64_t TickCount64() {
  std::uint64_t held;
  // A value held by a test replaces the clock.
  if (internal::HeldTickCount(&held)) return held;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

// The low 32 bits wrap to zero every 2^32 ms, about 49.7 days.
std::uint32_t TickCount() { return static_cast<std::uint32_t>(TickCount64()); }

}  // namespace platform
