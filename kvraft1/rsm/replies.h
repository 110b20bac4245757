// Treplies: the reply slots of one replicated state machine, keyed by request number. A slot
// is open while its request is in progress; it holds no value until the request's result is
// recorded. Not thread-safe: the owner calls every operation under its own mutex.
#ifndef KVRAFT1_RSM_REPLIES_H_
#define KVRAFT1_RSM_REPLIES_H_

#include <cstdint>
#include <map>
#include <utility>

#include "labgob/labgob.h"

namespace rsm {

using TreqId = uint64_t;

class Treplies {
 public:
  // Opens the slot of id, with no value.
  void mark(TreqId id);
  // Stores rep in the slot of id if that slot is open; otherwise drops it.
  void record(TreqId id, labgob::Any rep);
  // (value, open): a slot that holds a value is taken out; an open slot without one stays.
  std::pair<labgob::Any, bool> reply(TreqId id);
  // Removes the slot of id, open or not.
  void erase(TreqId id);

  size_t size() const { return Replies.size(); }

  // An empty Any stands for "no result yet".
  std::map<TreqId, labgob::Any> Replies;
};

Treplies makeTreplies();

}  // namespace rsm

#endif  // KVRAFT1_RSM_REPLIES_H_
