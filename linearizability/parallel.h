// Running independent pieces of work on the processors this process may use.
#ifndef LINEARIZABILITY_PARALLEL_H_
#define LINEARIZABILITY_PARALLEL_H_

#include <cstddef>
#include <functional>

namespace linearizability {

// The number of processors in this process's CPU affinity mask (at least 1).
int ProcessorCount();

// Calls work(i) once for every i in [0, n), on up to min(n, ProcessorCount()) threads, the
// calling thread being one of them. Returns when every call has returned. work must be safe
// to call concurrently for different i.
void RunParallel(size_t n, const std::function<void(size_t)>& work);

}  // namespace linearizability

#endif  // LINEARIZABILITY_PARALLEL_H_
