#include "columns/folder_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <utility>

#if !defined(_WIN32)
#include <dirent.h>
#endif

namespace columns {

namespace {

#if !defined(_WIN32)

std::string joined(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

struct Entry {
  std::string name;
  unsigned char type;  // d_type
};

class Walk {
 public:
  void visit(const std::string& folder) {
    struct stat status;
    if (::stat(folder.c_str(), &status) != 0) return;
    std::vector<Entry> entries;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({name, entry->d_type});
    }
    ::closedir(dir);
    if (!entered_.insert({status.st_dev, status.st_ino}).second) return;
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::vector<std::string> folders;
    for (const Entry& entry : entries) {
      std::string path = joined(folder, entry.name);
      bool isFolder = entry.type == DT_DIR;
      if (entry.type == DT_LNK || entry.type == DT_UNKNOWN) {
        struct stat target;
        if (::stat(path.c_str(), &target) == 0) {
          isFolder = S_ISDIR(target.st_mode);
        } else if (errno != ENOENT) {
          continue;  // neither a folder nor a file that can be told
        }
      }
      if (isFolder) {
        folders.push_back(std::move(path));
      } else {
        files_.push_back(std::move(path));
      }
    }
    for (const std::string& child : folders) visit(child);
  }

  std::vector<std::string> take() { return std::move(files_); }

 private:
  std::set<std::pair<std::uint64_t, std::uint64_t>> entered_;
  std::vector<std::string> files_;
};

#endif

}  // namespace

std::vector<std::string> filesUnder(const std::string& top) {
#if defined(_WIN32)
  (void)top;
  return {};
#else
  Walk walk;
  walk.visit(top);
  return walk.take();
#endif
}

}  // namespace columns
