// Small helpers of the event-driven peer.
#ifndef RAFT_STATE_MACHINE1_UTIL_H_
#define RAFT_STATE_MACHINE1_UTIL_H_

#include <memory>

namespace raftsm {

// A reference to *p that does not own it, for records whose owner outlives every use (an
// RPC handler's own records, which it keeps until the loop releases it).
template <class T>
std::shared_ptr<T> unowned(T* p) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), p);
}

}  // namespace raftsm

#endif  // RAFT_STATE_MACHINE1_UTIL_H_
