// The fixed part of the history page: page.html with page.css and page.js written into it,
// built into the program from those files, and one marker where the history's JSON goes.
#ifndef LINEARIZABILITY_PAGE_H_
#define LINEARIZABILITY_PAGE_H_

#include <string_view>

namespace linearizability {

// The whole page, self-contained (no external scripts, styles or fonts). The marker occurs
// in it exactly once, inside a <script type="application/json"> element.
std::string_view PageTemplate();

inline constexpr std::string_view kPageDataMarker = "@@HISTORY_DATA@@";

}  // namespace linearizability

#endif  // LINEARIZABILITY_PAGE_H_
