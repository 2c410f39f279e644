// What the programs say about a file on standard error, and the exit status
// that goes with it: shared by tickdump and tickcat, and free of any stream
// but the one printCannotAllocate is handed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "texts/program_texts.h"
#include "tickio/tick_walk.h"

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
  std::string note;     // of a well-formed file, for tickcat's standard error; tickdump says none
};

int exitStatusOf(const tickio::WalkResult& walk);

// A name as messages show it: on one line, with nothing a terminal acts on.
// Control characters are escaped as C writes them (\n, \t, \r, \a, \b, \f,
// \v, else three octal digits: \033, \177); in UTF-8 also the C1 controls
// and each byte that starts no UTF-8 character, byte by byte (\302\233,
// \326). GBK leaves bytes from 0x80 as they are: they are its characters. A
// backslash stands for itself, as in Windows paths.
std::string shownName(std::string_view name, Encoding encoding);

// One line for standard error: "<program>: <what> <path>[: <detail>]", in the
// texts' encoding, the path shown as shownName has it; with no program (an
// exception's message), "<what> <path>[: <detail>]".
class Messages {
 public:
  Messages(std::string_view program, const ProgramTexts& texts)
      : program_(program), texts_(texts) {}

  std::string line(std::string_view what, const char* path, std::string_view detail) const;
  std::string bytes(std::uint64_t n) const;    // "<n> 字节"
  std::string records(std::uint64_t n) const;  // "<n> 条记录"
  // "应有 <expected>，实有 <actual>"
  std::string expectedAndActual(const std::string& expected, const std::string& actual) const;

  std::string cannotOpen(const char* path, int error) const;
  std::string cannotStat(const char* path, int error) const;
  std::string notRegularFile(const char* path) const;
  // Straight to `errors`, with no allocation of its own: memory has run out.
  void printCannotAllocate(std::FILE* errors, const char* path, std::uint64_t size) const;
  void printCannotAllocate(std::FILE* errors, const char* path) const;  // of a size not known
  std::string shortRead(const char* path, std::uint64_t expected, std::uint64_t actual,
                        int error) const;
  // A read that failed where no size was known to fall short of.
  std::string cannotRead(const char* path, int error) const;
  std::string writeFailed(int error) const;
  // What is wrong with a walked file; empty for a well-formed one.
  std::string walkFailure(const char* path, const tickio::WalkResult& walk) const;
  // A note for a file that is well formed: the whole records past its count,
  // none of them read. Empty where there are none.
  std::string recordsPastCount(const char* path, const tickio::WalkResult& walk) const;

  const ProgramTexts& texts() const { return texts_; }

 private:
  void printCannotAllocateStart(std::FILE* errors, const char* path) const;

  std::string_view program_;
  const ProgramTexts& texts_;
};

}  // namespace dump
