// Commands shaped like the replicated state machine's (an operation wrapping a request), for
// the codec's tests, benchmarks and fuzz target.
#ifndef RAFTAPI_COMMANDS_TESTING_H_
#define RAFTAPI_COMMANDS_TESTING_H_

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "labgob/labgob.h"

namespace cmd {

struct PutArgs {
  std::string Key;
  std::string Value;
  uint64_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(PutArgs, (), (Key, Value, Version))

struct GetArgs {
  std::string Key;
};
BOOST_DESCRIBE_STRUCT(GetArgs, (), (Key))

struct Op {
  int64_t Me = 0;
  int64_t Id = 0;
  labgob::Any Req;
};
BOOST_DESCRIBE_STRUCT(Op, (), (Me, Id, Req))

}  // namespace cmd

#endif  // RAFTAPI_COMMANDS_TESTING_H_
