/*
 * Compiles the clerk template for the tester's network client.
 */
#include "kvraft1/client.h"

namespace kvraft {

// Explicit instantiation type-checks even members no caller uses.
template class BasicClerk<tester::Clnt>;

}  // namespace kvraft
