// tickcat's command line and its run over the files it names.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "output_buffer.h"
#include "program_texts.h"
#include "svg_chart.h"

namespace tickcat {

enum class Format { kText, kCsv, kCheck, kSvg };

struct Options {
  Format format = Format::kText;
  dump::Encoding encoding = dump::Encoding::kGbk;
  ChartSize chartSize;             // for kSvg
  ChartGaps chartGaps{};           // for kSvg: kCollapse unless given
  std::vector<std::string> files;  // "-" for standard input
};

// The status for a command line that cannot be used, as sysexits has it.
inline constexpr int kExitUsage = 64;

struct ParsedCommandLine {
  enum class Action { kRun, kHelp, kVersion, kUsageError };
  Action action = Action::kRun;
  Options options;
  std::string problem;  // for kUsageError
};

ParsedCommandLine parseCommandLine(int argc, char** argv);

extern const char* const kUsage;

// Every file in turn, then output closed. Messages go to `errors` after the
// output so far has been flushed. Returns the exit status of the whole run.
int runTickcat(const Options& options, dump::OutputBuffer& out, std::FILE* errors);

}  // namespace tickcat
