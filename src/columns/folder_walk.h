// The files under a folder, listed in one pass of system calls, for a
// listing that names tick files by folder: no interpreter object is made for
// an entry that is not a file wanted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace columns {

// Every entry under `top` that is not a folder, as paths joined to `top`:
// each folder's entries in byte order of their names, its files before its
// subfolders (entered in that order); links are followed, and a folder met
// again (under another name, or through a link loop) is not entered twice.
// An entry is a folder where it is one or links to one; a link to nothing
// is listed (its status fails later); an entry whose status cannot be had
// for another reason, and a folder that cannot be listed, give nothing.
std::vector<std::string> filesUnder(const std::string& top);

// Whether a name is a tick file's as a folder's listing takes them by
// default: it ends in ".L2D", in any case.
bool tickFileName(std::string_view name);

struct ListedFile {
  std::string path;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since the epoch, as FileStatus's
  std::size_t found = 0;      // its place among the names the walk found
};

// The tick files under `top` (filesUnder's whose names tickFileName takes)
// that have a status, in filesUnder's order, each file once: one reached by
// several names (links) under the name first in byte order, where the walk
// meets that name; with their sizes. The status queries run on up to
// `threads` threads (0: every core it may use); `alongside`, if any, is
// given the names found and runs on the calling thread meanwhile.
std::vector<ListedFile> tickFilesUnder(
    const std::string& top, unsigned threads,
    const std::function<void(const std::vector<std::string>&)>& alongside = {});

}  // namespace columns
