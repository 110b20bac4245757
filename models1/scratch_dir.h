// A folder of its own for one test: made fresh under $TMPDIR (or /tmp) and removed, with
// everything in it, when the object goes. Tests that run at the same time (the same test of
// several build trees, say) never share a file name.
#ifndef MODELS1_SCRATCH_DIR_H_
#define MODELS1_SCRATCH_DIR_H_

#include <string>

namespace models {

class ScratchDir {
 public:
  // Ends the process with a fatal line if no folder can be made.
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the folder.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Writes content to name inside the folder and returns its path.
  std::string File(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::string& path);

}  // namespace models

#endif  // MODELS1_SCRATCH_DIR_H_
