// The vocabulary of the key/value service: outcome values and the records of its two
// operations, shared by the store, the replicated server, the clerk and the checks. Every field
// is capitalised so that the message encoder carries it; field names are part of what a peer
// decodes.
#ifndef KVSRV1_RPC_RPC_H_
#define KVSRV1_RPC_RPC_H_

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace rpc {

// An outcome, carried as its text.
using Err = std::string;

inline const Err OK = "OK";
inline const Err ErrNoKey = "ErrNoKey";              // the key does not exist
inline const Err ErrVersion = "ErrVersion";          // a Put's expected version does not match
inline const Err ErrMaybe = "ErrMaybe";              // a re-sent Put may or may not have applied
inline const Err ErrWrongLeader = "ErrWrongLeader";  // the server cannot execute requests now
inline const Err ErrWrongGroup = "ErrWrongGroup";    // names a wrong replica group

// The version of a key: 1 or more for a key that exists, 0 for one that does not exist yet.
using Tversion = uint64_t;

struct GetArgs {
  std::string Key;
};
BOOST_DESCRIBE_STRUCT(GetArgs, (), (Key))

struct GetReply {
  std::string Value;
  Tversion Version = 0;
  rpc::Err Err;
};
BOOST_DESCRIBE_STRUCT(GetReply, (), (Value, Version, Err))

// A conditional write: applies only if the key's version is Version now.
struct PutArgs {
  std::string Key;
  std::string Value;
  Tversion Version = 0;
};
BOOST_DESCRIBE_STRUCT(PutArgs, (), (Key, Value, Version))

struct PutReply {
  rpc::Err Err;
};
BOOST_DESCRIBE_STRUCT(PutReply, (), (Err))

}  // namespace rpc

#endif  // KVSRV1_RPC_RPC_H_
