#include "util/threads.h"

#include <dirent.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "util/clock.h"
#include "util/fatal.h"
#include "util/stop.h"

namespace util {
namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(5);

// Never destroyed: workers may still run while the process exits.
class Pool {
 public:
  void Go(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (idle_ > 0) {
        --idle_;
        tasks_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    std::thread([this, f = std::move(fn)]() mutable { Work(std::move(f)); }).detach();
  }

  void ReleaseIdle() {
    std::lock_guard<std::mutex> l(mu_);
    ++generation_;
    cv_.notify_all();
  }

 private:
  static void Run(std::function<void()>& fn) {
    try {
      fn();
    } catch (const ScenarioStop&) {
    }
    fn = nullptr;  // release captured state before idling
  }

  void Work(std::function<void()> fn) {
    for (;;) {
      Run(fn);
      std::unique_lock<std::mutex> l(mu_);
      ++idle_;
      uint64_t gen = generation_;
      auto deadline = std::chrono::steady_clock::now() + kIdleTimeout;
      while (tasks_.empty() && gen == generation_) {
        if (cv_.wait_until(l, deadline) == std::cv_status::timeout) break;
      }
      if (tasks_.empty()) {
        --idle_;
        return;
      }
      fn = std::move(tasks_.front());
      tasks_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int idle_ = 0;  // waiting workers not yet promised a task
  uint64_t generation_ = 0;
  std::deque<std::function<void()>> tasks_;
};

Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

void Go(std::function<void()> fn) { ThePool().Go(std::move(fn)); }

void ReleaseIdleThreads() { ThePool().ReleaseIdle(); }

int CountThreads() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) Fatal("CountThreads: cannot open /proc/self/task");
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace util
