// Chan<T>: the one channel type of the system. Unbuffered (capacity 0: a send waits until a
// receiver takes the value) or buffered; closable; blocking, non-blocking and deadline
// receives; and Select over the receive side of several channels. Waits are on condition
// variables, never spins. Safe for any number of senders and receivers.
#ifndef UTIL_CHAN_H_
#define UTIL_CHAN_H_

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <vector>

#include "util/clock.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace util {

enum class RecvStatus { kValue, kEmpty, kTimeout, kClosed };
// "kValue", "kEmpty", ...: the name, wherever a status is printed (GoogleTest's messages too).
const char* RecvStatusName(RecvStatus s);
std::ostream& operator<<(std::ostream& os, RecvStatus s);

namespace chan_internal {
// A first-in first-out queue that allocates nothing until its first push, and reuses its
// buffer once drained: most channels carry a value or two in their lives (a reply each).
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_].v; }
  void push_back(T v) { items_.push_back(Slot{std::move(v)}); }
  void pop_front() {
    items_[head_].v = T();
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= kCompactAt && 2 * head_ >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  // Removes the element equal to v. REQUIRES: there is one.
  void erase(const T& v) {
    auto it = std::find_if(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(),
                           [&v](const Slot& s) { return s.v == v; });
    items_.erase(it);
  }

 private:
  struct Slot {  // (so that a queue of bool is no std::vector<bool>)
    T v;
  };
  static constexpr size_t kCompactAt = 64;
  std::vector<Slot> items_;  // the queue is items_[head_..]
  size_t head_ = 0;
};

// One waiter of a Select: channels poke it when they may have become ready.
struct Waiter {
  Mutex mu;
  CondVar cv;
  bool fired GUARDED_BY(mu) = false;
  void Fire() EXCLUDES(mu) {
    MutexLock l(&mu);
    fired = true;
    cv.SignalAll();
  }
};
}  // namespace chan_internal

// The type-independent part of a channel, for Select.
class ChanBase {
 public:
  virtual ~ChanBase() = default;

  // For Select only.
  void AddWaiter(chan_internal::Waiter* w) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(chan_internal::Waiter* w) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 protected:
  void FireWaiters() REQUIRES(mu_) {
    for (auto* w : waiters_) w->Fire();
  }

  Mutex mu_;
  CondVar cv_;
  std::vector<chan_internal::Waiter*> waiters_ GUARDED_BY(mu_);
};

template <class T>
class Chan : public ChanBase {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits until a receiver takes v (unbuffered) or there is room (buffered). Returns false,
  // dropping v, if the channel is or becomes closed first.
  bool Send(T v) { return SendImpl(std::move(v), nullptr); }
  // As Send, but gives up at the deadline (returns false; v is not delivered).
  bool SendUntil(T v, TimePoint deadline) { return SendImpl(std::move(v), &deadline); }
  bool SendFor(T v, Duration d) { return SendUntil(std::move(v), Now() + d); }

  // Waits for the next value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    T v;
    if (RecvImpl(&v, nullptr, true) == RecvStatus::kValue) return std::optional<T>(std::move(v));
    return std::nullopt;
  }
  // kValue with *out set, kEmpty if no value is ready right now, kClosed.
  RecvStatus TryRecv(T* out) { return RecvImpl(out, nullptr, false); }
  // kValue, kTimeout or kClosed.
  RecvStatus RecvUntil(T* out, TimePoint deadline) { return RecvImpl(out, &deadline, true); }
  RecvStatus RecvFor(T* out, Duration d) { return RecvUntil(out, Now() + d); }

  // Closes the channel: waiting and later senders fail, receivers drain buffered values and
  // then see kClosed. Closing twice is harmless.
  void Close() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    closed_ = true;
    cv_.SignalAll();
    FireWaiters();
  }
  bool Closed() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return closed_;
  }

 private:
  struct Pending {
    T value;
    bool taken = false;
  };

  bool SendImpl(T v, const TimePoint* deadline) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    if (closed_) return false;
    if (cap_ > 0) {
      while (items_.size() >= cap_ && !closed_) {
        if (!WaitLocked("Chan.Send", deadline)) return false;
      }
      if (closed_) return false;
      items_.push_back(std::move(v));
      cv_.SignalAll();
      FireWaiters();
      return true;
    }
    Pending p{std::move(v)};
    senders_.push_back(&p);
    cv_.SignalAll();
    FireWaiters();
    while (!p.taken && !closed_) {
      if (!WaitLocked("Chan.Send", deadline)) break;
    }
    if (!p.taken) {
      senders_.erase(&p);
      return false;
    }
    return true;
  }

  RecvStatus RecvImpl(T* out, const TimePoint* deadline, bool block) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    for (;;) {
      if (!items_.empty()) {
        *out = std::move(items_.front());
        items_.pop_front();
        cv_.SignalAll();
        return RecvStatus::kValue;
      }
      if (!senders_.empty()) {
        Pending* p = senders_.front();
        senders_.pop_front();
        *out = std::move(p->value);
        p->taken = true;
        cv_.SignalAll();
        return RecvStatus::kValue;
      }
      if (closed_) return RecvStatus::kClosed;
      if (!block) return RecvStatus::kEmpty;
      if (!WaitLocked("Chan.Recv", deadline)) return RecvStatus::kTimeout;
    }
  }

  // Returns false once the deadline has passed.
  bool WaitLocked(const char* what, const TimePoint* deadline) REQUIRES(mu_) {
    if (deadline != nullptr && Now() >= *deadline) return false;
    cv_.WaitNamed(&mu_, what, deadline);
    return true;
  }

  const size_t cap_;
  bool closed_ GUARDED_BY(mu_) = false;
  chan_internal::Fifo<T> items_ GUARDED_BY(mu_);
  chan_internal::Fifo<Pending*> senders_ GUARDED_BY(mu_);
};

// One receive case of Select: `try_recv` attempts a non-blocking receive and reports whether
// it received a value or saw the channel closed.
struct SelectCase {
  ChanBase* chan;
  std::function<bool()> try_recv;
};

// A receive case on ch: on success *out holds the value and *ok is true; a closed channel
// also completes the case, with *ok false.
template <class T>
SelectCase RecvCase(Chan<T>& ch, T* out, bool* ok = nullptr) {
  return SelectCase{&ch, [&ch, out, ok] {
                      RecvStatus s = ch.TryRecv(out);
                      if (ok != nullptr) *ok = s == RecvStatus::kValue;
                      return s == RecvStatus::kValue || s == RecvStatus::kClosed;
                    }};
}

// Waits until one case completes, trying them in order; returns its index, or -1 once the
// deadline has passed.
int Select(TimePoint deadline, std::initializer_list<SelectCase> cases);

}  // namespace util

#endif  // UTIL_CHAN_H_
