/*
 * Flattens a group's link matrix into one string, row by row, so a test can compare a whole layout
 * at once.
 */
#include "tester1/links_testing.h"

namespace tester::test {

std::string LinksText(const GroupLinks& g) {
  std::string s;
  for (size_t i = 0; i < g.up.size(); i++) {
    std::string to;
    for (size_t j = 0; j < g.up.size(); j++) {
      if (g.link[i][j] == Link::kCut) continue;
      to += (to.empty() ? "" : ",") + std::to_string(j) + (g.link[i][j] == Link::kRequestsOnly ? ">" : "");
    }
    // Down wins over whatever the row holds.
    s += (i == 0 ? "" : " ") + std::to_string(i) + ":" + (!g.up[i] ? "down" : to.empty() ? "-" : to);
  }
  return s;
}

}  // namespace tester::test
