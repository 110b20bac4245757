// The model of the versioned key/value store for the linearizability checker: the records in
// which a recorded operation's input and output are kept, the state of one key, and the
// model's functions (partition by key, initial state, step, descriptions), plus the facts of
// a versioned register that let the checker's search prune.
#ifndef MODELS1_KV_H_
#define MODELS1_KV_H_

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "linearizability/linearizability.h"

namespace models {

inline constexpr uint8_t kOpGet = 0;
inline constexpr uint8_t kOpPut = 1;

struct KvInput {
  uint8_t Op = 0;  // kOpGet or kOpPut
  std::string Key;
  std::string Value;     // put only
  uint64_t Version = 0;  // put only
};
BOOST_DESCRIBE_STRUCT(KvInput, (), (Op, Key, Value, Version))

struct KvOutput {
  std::string Value;     // get only
  uint64_t Version = 0;  // get only
  std::string Err;       // "OK", "ErrNoKey", "ErrVersion", "ErrMaybe", ...
};
BOOST_DESCRIBE_STRUCT(KvOutput, (), (Value, Version, Err))

// The state of one key; the initial state {"" 0} is what the store reports for a key that
// does not exist.
struct KvState {
  std::string Value;
  uint64_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(KvState, (), (Value, Version))

using KvOperation = linearizability::Operation<KvInput, KvOutput>;

// The key/value model. Stateless: one constant instance (GetKvModel) serves every check, from
// any number of threads. State equality and state description are the checker's defaults
// (both fields equal; "{value version}").
class KvModel {
 public:
  using Input = KvInput;
  using Output = KvOutput;
  using State = KvState;

  // The operations grouped by key, each group in history order, groups in ascending byte
  // order of their keys.
  std::vector<std::vector<KvOperation>> Partition(const std::vector<KvOperation>& history) const;
  State Init() const { return State{}; }
  // get: legal when it answers the current value (version and error not examined).
  // put at the current version: legal answered "OK" or "ErrMaybe" (taken as applied).
  // put at another version: legal answered "ErrVersion" or "ErrMaybe" (not applied).
  std::pair<bool, State> Step(const State& state, const Input& in, const Output& out) const;
  // "get('k') -> ('v', '2', 'OK')", "put('k', 'v', '1') -> ('OK')", or "<invalid>".
  std::string DescribeOperation(const Input& in, const Output& out) const;

  // For the page: the key of a partition, and the error of an answer as its outcome.
  std::string DescribePartition(const std::vector<KvOperation>& partition) const;
  std::string Outcome(const Input& /*in*/, const Output& out) const { return out.Err; }

  // Gets, "ErrVersion" puts and "ErrMaybe" puts at a version already passed never change the
  // state where they are legal, now or later (versions only grow).
  bool LinearizeEagerly(const State& state, const Input& in, const Output& out) const;
  // Orders that hold in every linearization of one key, since versions only grow. Some
  // operations happen at a known version: a get of a value only one put that may have
  // applied wrote sees the version after that put (and comes after it); a get of the empty
  // value no put wrote sees version 0; the one put answered "OK" at its version moves the key
  // from it to the next. They come in the order of those versions: the "OK" puts form a
  // chain, each such get comes after the "OK" put below its version and before the one above,
  // and two runs of gets at different versions with no "OK" put between them come one
  // before the other (when that takes few pairs).
  std::vector<std::pair<size_t, size_t>> Precedence(const std::vector<KvOperation>& partition) const;

  // Operations legal in no state the partition's operations can reach, whatever their order:
  // a get of a value that is not the empty one and that no put which may have applied
  // wrote; a put answered "OK" at a version no chain of puts reaches; a put answered
  // "ErrVersion" at version 0 when no put can move the version on; a put answered anything
  // but "OK", "ErrVersion" or "ErrMaybe"; an unknown kind of operation.
  std::vector<size_t> NeverLegal(const std::vector<KvOperation>& partition) const;

  // For the checker's memory bound: the buffer of a value too long to sit inside the string.
  size_t StateHeapBytes(const State& state) const;
};

// NeverLegal for a key that starts in state initial instead of the empty value at version 0:
// for checking a part of a history from a later state.
std::vector<size_t> NeverLegalFrom(const KvState& initial, const std::vector<KvOperation>& partition);

// The process-wide constant model.
const KvModel& GetKvModel();

}  // namespace models

#endif  // MODELS1_KV_H_
