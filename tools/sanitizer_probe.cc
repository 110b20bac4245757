// A program that makes one sanitizer report in a child process and ignores how the child
// ended, as a test's helper process might: the case the report folder of the test command
// exists for (tools/sanitizer_reports_test.sh). Built in the sanitizer trees only.
//
// Usage: sanitizer_probe leak|race|overflow|none    (exits 0 whatever the child did)
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int shared_counter = 0;  // written by two threads without a lock in "race"

void* volatile kept = nullptr;

// The child's part: one fault of the kind asked for, then a normal exit (leak checking runs
// at exit).
void Fault(const char* kind) {
  if (std::strcmp(kind, "leak") == 0) {
    kept = std::malloc(64);
    kept = nullptr;
  } else if (std::strcmp(kind, "race") == 0) {
    std::thread a([] { shared_counter++; });
    std::thread b([] { shared_counter++; });
    a.join();
    b.join();
  } else if (std::strcmp(kind, "overflow") == 0) {
    volatile int big = INT_MAX;
    volatile int sum = big + 1;
    (void)sum;
  }
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const char* kind = argc > 1 ? argv[1] : "none";
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) Fault(kind);
  waitpid(pid, nullptr, 0);  // how the child ended is ignored on purpose
  return 0;
}
