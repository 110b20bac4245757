// The group's layout in a line, for the harness's own tests.
#ifndef TESTER1_LINKS_TESTING_H_
#define TESTER1_LINKS_TESTING_H_

#include <string>

#include "tester1/group.h"

namespace tester::test {

// "0:1>,2 1:2 2:down": each slot, then the servers its end reaches, "N>" an end to N that
// carries requests only; "-" when it reaches none, "down" when it does not run.
std::string LinksText(const GroupLinks& g);

}  // namespace tester::test

#endif  // TESTER1_LINKS_TESTING_H_
