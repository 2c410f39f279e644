/*
 * Walks a folder tree depth first and, for tick files, reduces the paths found to one name per
 * device and inode. The walk gathers paths; tickFilesUnder then drops other names, has statusesOf
 * query the rest on threads, and picks the names in two passes. Paths and statuses are matched by
 * index, so the path list must keep its order and length from the queries on. On Windows the walk
 * is compiled out and the lists come back empty.
 */
#include "columns/folder_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>
#include <utility>

#include "columns/tick_columns.h"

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
    // Marked once listed, so a folder that failed to open may still be tried under another name.
    // The descriptor is closed before the recursion, so a deep tree does not hold one open per
    // level.
    if (!entered_.insert({status.st_dev, status.st_ino}).second) return;
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    // Subfolders wait here until this folder's files are in files_, which puts files first.
    std::vector<std::string> folders;
    for (const Entry& entry : entries) {
      std::string path = joined(folder, entry.name);
      bool isFolder = entry.type == DT_DIR;
      if (entry.type == DT_LNK || entry.type == DT_UNKNOWN) {
        struct stat target;
        // ENOENT leaves isFolder false, so a dangling link is listed as a file.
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

bool tickFileName(std::string_view name) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0: the whole name is the base.
  const std::string_view base = name.substr(name.rfind('/') + 1);
  if (base.size() < 4) return false;
  const std::string_view tail = base.substr(base.size() - 4);
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return tail[0] == '.' && lower(tail[1]) == 'l' && tail[2] == '2' && lower(tail[3]) == 'd';
}

std::vector<ListedFile> tickFilesUnder(
    const std::string& top, unsigned threads,
    const std::function<void(const std::vector<std::string>&)>& alongside) {
  std::vector<std::string> files = filesUnder(top);
  std::erase_if(files, [](const std::string& path) { return !tickFileName(path); });
  std::function<void()> withFiles;
  if (alongside) withFiles = [&] { alongside(files); };
  const std::vector<FileStatus> statuses = statusesOf(files, threads, withFiles);
  // Of the names of one file, the first in byte order.
  const auto hash = [](const std::pair<std::uint64_t, std::uint64_t>& identity) {
    return std::hash<std::uint64_t>()(identity.first * 0x9e3779b97f4a7c15ULL ^ identity.second);
  };
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::size_t, decltype(hash)> first(
      files.size(), hash);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Inode 0 is taken as no identity: such files are listed without being merged.
    if (statuses[i].error != 0 || statuses[i].inode == 0) continue;
    const auto [at, added] = first.try_emplace({statuses[i].device, statuses[i].inode}, i);
    // With top/b.L2D at 0 and its link top/a/x.L2D at 3, index 3 wins, as "top/a" sorts before
    // "top/b".
    if (!added && files[i] < files[at->second]) at->second = i;
  }
  std::vector<ListedFile> listed;
  listed.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileStatus& status = statuses[i];
    if (status.error != 0) continue;  // gone since it was listed, or a link to nothing
    if (status.inode != 0 && first.at({status.device, status.inode}) != i) continue;
    // The path can be moved out here because this pass compares indices, not names.
    listed.push_back({std::move(files[i]), status.size, status.modified, i});
  }
  return listed;
}

}  // namespace columns
