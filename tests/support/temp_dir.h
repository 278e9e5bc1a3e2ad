// A temporary folder for one test: made fresh under $TMPDIR (or /tmp), removed with everything in it
// when the object goes. Files are written and read through it with the helpers below.
#pragma once

#include <string>

namespace vyn::test {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "vyn-test");  // aborts the test program if it fails
  ~TempDir();                                             // removes the whole tree (no shell)
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Writes `data` to `path` (created or truncated, mode 0644); false on any failure.
bool writeFile(const std::string& path, const std::string& data);
// Removes a file or a whole tree; true when nothing is left at the path.
bool removeTree(const std::string& path);

}  // namespace vyn::test
