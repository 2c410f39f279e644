// The files under a folder, listed in one pass of system calls, for a
// listing that names tick files by folder: no interpreter object is made for
// an entry that is not a file wanted.
#pragma once

#include <string>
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

}  // namespace columns
