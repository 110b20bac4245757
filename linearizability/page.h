// The fixed part of the history page: HTML, style and script, with one marker where the
// history's JSON goes.
#ifndef LINEARIZABILITY_PAGE_H_
#define LINEARIZABILITY_PAGE_H_

namespace linearizability {

extern const char kPage[];
extern const char kPageDataMarker[];

}  // namespace linearizability

#endif  // LINEARIZABILITY_PAGE_H_
