/*
 * Keeps presence in the map apart from having a value, so that a request in progress differs from
 * an unknown one.
 */
#include "kvraft1/rsm/replies.h"

#include <utility>

namespace rsm {

void Treplies::mark(TreqId id) { Replies[id] = labgob::Any(); }

void Treplies::record(TreqId id, labgob::Any rep) {
  auto it = Replies.find(id);
  if (it != Replies.end()) it->second = std::move(rep);
}

std::pair<labgob::Any, bool> Treplies::reply(TreqId id) {
  auto it = Replies.find(id);
  if (it == Replies.end()) return {labgob::Any(), false};
  // Copied before the erase, which would destroy the value the iterator refers to.
  labgob::Any rep = it->second;
  if (rep.HasValue()) Replies.erase(it);
  return {std::move(rep), true};
}

void Treplies::erase(TreqId id) { Replies.erase(id); }

Treplies makeTreplies() { return Treplies(); }

}  // namespace rsm
