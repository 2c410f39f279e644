// The dump's control flow: load the tick file, print its size and counts,
// walk its records. The driver owns the file buffer and decides the exit status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "output_buffer.h"
#include "tick_file.h"

namespace dump {

enum ExitStatus : int {
  kExitSuccess = 0,
  // The file could not be opened, examined, held in memory or read, or
  // standard output could not be written.
  kExitSystemError = 1,
  // The file is shorter than its header, or than the records its header counts.
  kExitMalformedFile = 2,
};

struct DumpOutcome {
  int exitStatus = kExitSuccess;
  std::string message;  // for standard error; empty when there is nothing to say
};

// "文件大小是    : <size>\n"
void printSizeLine(OutputBuffer& out, std::int64_t size);

// Everything after the size line, from the loaded bytes of the file at `path`.
DumpOutcome dumpLoadedFile(tickfile::Bytes file, const std::string& path, OutputBuffer& out);

// The whole run on the file at `path`: standard output through `out`, messages
// to `errors` after all output so far has been flushed. Returns the exit status.
int runDump(const std::string& path, OutputBuffer& out, std::FILE* errors);

}  // namespace dump
