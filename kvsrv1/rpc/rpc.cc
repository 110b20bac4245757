#include "kvsrv1/rpc/rpc.h"

#include "util/describe.h"

namespace rpc {

// The records must stay describable: the encoder, the textual forms and deep equality rely on it.
static_assert(util::kDescribed<GetArgs> && util::kDescribed<GetReply>);
static_assert(util::kDescribed<PutArgs> && util::kDescribed<PutReply>);

}  // namespace rpc
