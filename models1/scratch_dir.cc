/*
 * Makes a uniquely named folder on construction, builds paths and files inside it, and deletes the
 * whole tree on destruction, with path_ as the only state.
 */
#include "models1/scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "util/fatal.h"

namespace models {

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  std::string pattern = base + "/models1-test-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkdtemp needs a writable, null-terminated array, since it replaces the six X's in place.
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr)
    util::Fatal("cannot make a folder {}: {}", pattern, std::strerror(errno));
  path_ = name.data();
}

ScratchDir::~ScratchDir() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::File(const std::string& name, const std::string& content) const {
  std::string p = Path(name);
  // The temporary stream closes as this statement ends, so the content is flushed before the path
  // is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace models
