/*
 * Joins a group id and server index, so ServerName(0, 2) gives "server-0-2".
 */
#include "tester1/srv.h"

namespace tester {

std::string ServerName(Tgid gid, int i) { return "server-" + std::to_string(gid) + "-" + std::to_string(i); }

}  // namespace tester
