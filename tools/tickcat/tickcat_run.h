// tickcat's command line and its run over the files it names.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chart/svg_chart.h"
#include "texts/output_buffer.h"
#include "texts/path_keys.h"
#include "texts/program_texts.h"
#include "tickcat/csv_rows.h"

namespace tickcat {

enum class Format { kText, kCsv, kCheck, kSvg };

struct Options {
  Format format = Format::kText;
  dump::Encoding encoding = dump::Encoding::kGbk;  // parseCommandLine starts from defaultEncoding()
  chart::ChartSize chartSize;                      // for kSvg
  chart::ChartGaps chartGaps{};                    // for kSvg: kCollapse unless given
  int utcOffset = kExchangeUtcOffset;  // minutes east of UTC of the files' clock; not for kText
  // The zone of the files' clock (--timezone, or --utc-offset's); none: the
  // exchanges', looked up when the run needs it. Not for kText.
  std::optional<dump::ClockZone> zone;
  dump::PathRule pathRule;         // --layout's and --exchange's; a named FILE must fit it
  std::vector<std::string> files;  // "-" for standard input
  bool follow = false;             // --follow: one named FILE, text or CSV
};

// The encoding of a locale's texts and messages, from the variables that
// name it (null or empty where unset): the first set of LC_ALL, LC_CTYPE and
// LANG, read as language_territory.codeset@modifier. A codeset of UTF-8 (in
// any case, with or without the dash) gives UTF-8; any other, or none (C,
// POSIX), GBK. Read from the names alone, so that a locale the system lacks
// still counts.
dump::Encoding encodingOfLocale(const char* all, const char* ctype, const char* lang);

// The encoding with no --encoding: the environment's locale as above; on
// Windows GBK, whatever the environment, which does not set the console's
// code page.
dump::Encoding defaultEncoding();

// --utc-offset's HOURS in minutes: an integer or a decimal (an optional sign,
// digits, and a point with digits after it) of whole minutes, above -24 and
// below 24: "8", "-5", "5.5", "5.75"; nothing for any other text.
std::optional<int> parseUtcOffset(std::string_view hours);

// The status for a command line that cannot be used, as sysexits has it:
// also for a chart of files of more than one stock, which their paths say,
// or of one symbol whose exchange they leave in doubt.
inline constexpr int kExitUsage = 64;

// The stock a FILE names for the chart by the rule, as a message shows it:
// "sh 600634", "standard input" for "-", which names none.
std::string shownStock(std::string_view path, const dump::PathRule& rule, dump::Encoding encoding);

// The message for a named FILE that does not fit the rule's layout;
// empty for one that fits, and for standard input, which has no path.
std::string layoutMismatch(std::string_view path, const dump::PathRule& rule,
                           dump::Encoding encoding);

struct ParsedCommandLine {
  enum class Action { kRun, kHelp, kVersion, kUsageError };
  Action action = Action::kRun;
  Options options;
  std::string problem;  // for kUsageError
};

ParsedCommandLine parseCommandLine(int argc, char** argv);

extern const char* const kUsage;

// `text` (the usage, the version), then the sink closed: a failed write is
// said on `errors`, as for any other output. Returns the exit status.
int printText(std::string_view text, const Options& options, dump::ByteSink& sink,
              std::FILE* errors);

// Every file in turn, then output closed. Messages go to `errors` after the
// output so far has been flushed. Returns the exit status of the whole run.
int runTickcat(const Options& options, dump::OutputBuffer& out, std::FILE* errors);

// --follow's run (tickcat_follow.cpp): the records the FILE counts, then each
// as it is counted, until SIGINT or SIGTERM (128 plus the signal, what was
// printed flushed) or a failed write (1).
int followTickFile(const Options& options, dump::OutputBuffer& out, std::FILE* errors);

}  // namespace tickcat
