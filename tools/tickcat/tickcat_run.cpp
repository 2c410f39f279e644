/*
 * Turns a command line into Options and runs them over the named files, ending in one exit status.
 * Parsing settles all that values and paths alone can decide, so a usage error comes before a file
 * is opened. A run then sends each path through one FileRun, which walks the records into text,
 * CSV rows, check counts or the gathered chart, all through one shared read buffer. Output is
 * flushed before a message goes to the error stream, so the two keep their order on a terminal.
 * The chart alone puts its messages off until it is drawn, after the last file.
 */
#include "tickcat/tickcat_run.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "dump/text_dump.h"
#include "texts/messages.h"
#include "texts/path_keys.h"
#include "tickcat/csv_rows.h"
#include "tickcat/zone_names.h"
#include "tickio/input_file.h"
#include "tickio/tick_walk.h"

namespace tickcat {

// Nothing ties this text to the code: a changed option, default, limit or exit status has to be
// changed here by hand as well. The --timezone paragraph is chosen when the program is built.
const char* const kUsage =
    "Usage: tickcat [OPTION]... FILE...\n"
    "Prints tick files: as the dump's text, as CSV, or one line of checks per file;\n"
    "or the files of one stock as one chart.\n"
    "With FILE -, reads standard input.\n"
    "\n"
    "  --format=text     the text tickdump prints for each file (the default);\n"
    "                    with more than one FILE each begins with a line ==> FILE <==\n"
    "  --format=csv      one CSV row per record, UTF-8, under the header\n"
    "                    file,ordinal,time,timestamp,price,volume;\n"
    "                    timestamp is the time as the exchange's wall clock with\n"
    "                    its offset: 2026-12-21 09:30:03+08:00\n"
    "  --check           one CSV row per file: file,status,size,tick_total,\n"
    "                    record_count,records_present,first_timestamp,\n"
    "                    last_timestamp,time_backwards,non_finite_prices,\n"
    "                    trailing_bytes,records_past_count; status is ok,\n"
    "                    truncated, too-short or unreadable; records_past_count\n"
    "                    is the whole records after those counted, never read\n"
    "  --follow          print the one FILE's records, then each as its count\n"
    "                    covers it, as tail -F does: waits for a FILE not there yet\n"
    "                    or shorter than its header and for a torn record; a FILE\n"
    "                    truncated or replaced is said on standard error and read\n"
    "                    from its start; ends on SIGINT or SIGTERM (status 128\n"
    "                    plus the signal). Text or CSV only\n"
    "  --format=svg      one chart of the prices and volumes of the FILEs over their\n"
    "                    joint trading time, as an SVG document (UTF-8); the FILEs\n"
    "                    must be of one stock, as their paths name it (- names\n"
    "                    none, so it is drawn alone): its exchange from the name\n"
    "                    (SH600000, 600000.SH) else the nearest folder sh, sz, bj,\n"
    "                    SSE, SZSE, BSE or their Chinese names; its symbol the\n"
    "                    code in the name, else the name less its extension. A\n"
    "                    symbol of no exchange from different folders is refused:\n"
    "                    --layout may name its exchange\n"
    "  --size=WxH        the chart's width and height in pixels, each from 200 to\n"
    "                    10000 (default 1200x600)\n"
    "  --gaps=keep       chart the time without trades as long as it lasts, not as\n"
    "                    thin gaps between the trading (--gaps=collapse, the default)\n"
    "  --utc-offset=HOURS\n"
    "                    the offset east of UTC of the clock the files' times count,\n"
    "                    in whole minutes, above -24 and below 24 (8, 0, -5, 5.5,\n"
    "                    5.75), instead of --timezone; 0 for times that are UTC.\n"
    "                    Either is for the CSV's and the check's\n"
    "                    timestamps and the chart; the text format (tickdump's\n"
    "                    bytes) is unaffected\n"
#if defined(_WIN32)
    "  --timezone=ZONE   instead of --utc-offset, the clock's offset as +HH:MM or\n"
    "                    -HH:MM (+08:00, -05:00); this program reads no zone names:\n"
    "                    by default +08:00\n"
#else
    "  --timezone=ZONE   instead of --utc-offset, the zone of the files' clock: a\n"
    "                    name of the system's zone database (by default\n"
    "                    Asia/Shanghai, the exchanges'; America/New_York), read by\n"
    "                    its rules, daylight saving included: a wall time shown\n"
    "                    twice is the earlier instant, one skipped is moved on by\n"
    "                    the gap; or an offset as +HH:MM (+08:00, -05:00)\n"
#endif
    "  --layout=LAYOUT   how the FILEs' paths name the stock and the day, by their\n"
    "                    last components: {exchange}, {symbol}, {date}, * for any\n"
    "                    text, other text as written: {exchange}/{date}/{symbol}.L2D;\n"
    "                    a last component without a dot is the name less its\n"
    "                    extension. A FILE that does not fit is reported and\n"
    "                    skipped, as one that cannot be read\n"
    "  --exchange NAME=CODE\n"
    "                    NAME in paths (its bytes; letters in any case) names the\n"
    "                    exchange CODE, before the names built in: --exchange HK=hk;\n"
    "                    may be given more than once\n"
    "  --encoding=gbk    Chinese texts and messages as GBK, tickdump's bytes\n"
    "  --encoding=utf-8  Chinese texts and messages as UTF-8\n"
    "                    With neither, the locale decides (LC_ALL, else LC_CTYPE,\n"
    "                    else LANG): UTF-8 for a UTF-8 codeset, else GBK; GBK\n"
    "                    always on Windows.\n"
    "  --help            print this text and exit\n"
    "  --version         print the version and exit\n"
    "\n"
    "Exit status: 0 if every file was printed in full; 1 if a file could not be\n"
    "opened, examined or read, does not fit the layout, or output could not be\n"
    "written; else 2 if a file is shorter than its header or than the records it\n"
    "counts; 64 for a command line that cannot be used, a layout among them, and a\n"
    "chart of files of more than one stock or of a symbol of no known exchange.\n"
    "--follow ends with 128 plus the signal that ended it: 130, 143.\n";

namespace {

// The codes start at 1000, above the value of a char, so that optopt can be told apart as a long
// option's code or a short option's letter. The parser tests optopt >= kFormat, so kFormat has to
// stay the smallest.
enum OptionCode : int {
  kFormat = 1000,
  kEncoding,
  kCheck,
  kHelp,
  kVersion,
  kSize,
  kGaps,
  kUtcOffset,
  kTimezone,
  kLayout,
  kExchange,
  kFollow
};

// The result is a fresh one: the options read so far are dropped, the encoding among them. A value
// quoted in the problem must therefore be in its final encoding already.
ParsedCommandLine usageError(std::string problem) {
  ParsedCommandLine parsed;
  parsed.action = ParsedCommandLine::Action::kUsageError;
  parsed.problem = std::move(problem);
  return parsed;
}

// With a null flag pointer getopt_long returns the last field, the code the parser switches on.
// The entry of zeros ends the table for getopt_long, and valueProblem has to step over it.
const option kOptions[] = {
    {"format", required_argument, nullptr, kFormat},
    {"encoding", required_argument, nullptr, kEncoding},
    {"check", no_argument, nullptr, kCheck},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"size", required_argument, nullptr, kSize},
    {"gaps", required_argument, nullptr, kGaps},
    {"utc-offset", required_argument, nullptr, kUtcOffset},
    {"timezone", required_argument, nullptr, kTimezone},
    {"layout", required_argument, nullptr, kLayout},
    {"exchange", required_argument, nullptr, kExchange},
    {"follow", no_argument, nullptr, kFollow},
    {nullptr, 0, nullptr, 0},
};

// What is wrong with a long option's value: it takes none, or it lacks one.
std::string valueProblem(int code) {
  for (const option& o : kOptions) {
    // The closing entry has a null name, from which no std::string may be built, so the name is
    // tested first.
    if (o.name != nullptr && o.val == code) {
      return "option '--" + std::string(o.name) +
             (o.has_arg == no_argument ? "' takes no value" : "' needs a value");
    }
  }
  // Reached only for a code that is missing from the table, since each entry with a name returns
  // above.
  return "unknown option";
}

// Why the chart cannot draw the files, by their paths alone, before any is
// read; empty where it can. Files that do not fit the layout are left out,
// as their runs will be; standard input names no stock, so it is drawn alone.
std::string oneStockProblem(const Options& options) {
  const dump::PathRule& rule = options.pathRule;
  std::vector<std::string_view> named;  // those that fit, in order
  std::vector<std::size_t> at;          // their places among the files
  std::optional<std::size_t> input;     // the first "-"
  std::optional<std::size_t> first;     // the first file drawn
  for (std::size_t i = 0; i < options.files.size(); ++i) {
    const std::string& path = options.files[i];
    // A further "-" changes nothing: standard input counts as one stock however often it is named.
    if (path == "-") {
      if (!input) input = i;
    } else if (rule.keysOf(path)) {
      named.push_back(path);
      at.push_back(i);
    } else {
      continue;
    }
    // Set for "-" and for a path that fits, never for one left out, so where named is not empty
    // first and at.front() both exist.
    if (!first) first = i;
  }
  // With no path that names a stock there is nothing to compare: standard input alone, or files
  // that all miss the layout, pass here.
  if (named.empty()) return {};
  const dump::Encoding encoding = options.encoding;
  const auto shown = [&](std::size_t i) {
    const std::string& path = options.files[i];
    return shownStock(path, rule, encoding) + " ('" + dump::shownName(path, encoding) + "')";
  };
  // one.other counts places in named, not in options.files. It has to go through at before it is
  // compared or shown.
  const dump::OneStock one = dump::oneStockOf(named, rule);
  // The first file of another stock than the first's, as the paths come.
  std::optional<std::size_t> other;
  // Standard input beside a named file is always a second stock. For "a - b" first is 0 and input
  // is 1, so other is 1; for "- a" first is the input itself, so other is the named file at 1.
  if (input) other = *first == *input ? at.front() : *input;
  // A clash between named files wins only where it comes earlier. For "a b -" with a and b of
  // different stocks, other is 2 from the input, at[one.other] is 1, and the message names a and
  // b.
  if (one.verdict == dump::OneStock::Verdict::kSeveral && (!other || at[one.other] < *other)) {
    other = at[one.other];
  }
  if (other) return dump::severalStocksText({shown(*first), shown(*other)});
  // Standard input never gets this far with a named file beside it, so what is left is named files
  // that agree on the symbol but not on a known exchange.
  if (one.verdict != dump::OneStock::Verdict::kUnknownExchange) return {};
  std::vector<std::string> folders;
  for (const std::string& folder : one.folders) {
    folders.push_back(dump::shownName(folder, encoding));
  }
  // The keys can be read without a test, because a path enters named only where keysOf gave some.
  const std::string_view symbol = rule.keysOf(named.front())->stock.symbol;
  return dump::unknownExchangeText(dump::shownName(symbol, encoding), folders, "--layout");
}

}  // namespace

// Gives minutes, worked out in whole numbers so that nothing is rounded. For "5.75" whole is 5 and
// hundredths 75, so 300 + 75 * 60 / 100 = 345; "-5" gives -300. Text that is no such offset gives
// nullopt.
std::optional<int> parseUtcOffset(std::string_view hours) {
  bool negative = false;
  // One sign at most is taken off; in "+-5" the second is left in whole and fails the digit test.
  if (!hours.empty() && (hours[0] == '-' || hours[0] == '+')) {
    negative = hours[0] == '-';
    hours.remove_prefix(1);
  }
  // Only the first point splits: "5.5.5" leaves "5.5" as the fraction, which is not all digits and
  // is refused.
  const std::size_t point = hours.find('.');
  std::string_view whole = hours.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : hours.substr(point + 1);
  const auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // all_of is true for empty text, so the empty parts need tests of their own: without them "",
  // "+", ".5" and "5." would pass as digits.
  if (whole.empty() || (point != std::string_view::npos && fraction.empty()) || !digits(whole) ||
      !digits(fraction)) {
    return std::nullopt;
  }
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // A fraction of whole minutes has at most two digits: 60 / 100 is 3 / 5.
  if (whole.size() > 2 || fraction.size() > 2) return std::nullopt;
  // A missing digit counts as zero, so the fraction is always in hundredths: "5" becomes 50 and
  // not 5, and no fraction becomes 0.
  int hundredths = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    hundredths = 10 * hundredths + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  // Only hundredths that make whole minutes pass: 75 gives 4500, which is 45 minutes, while 33
  // gives 1980 and leaves 80, so "5.33" is refused.
  if (hundredths * 60 % 100 != 0) return std::nullopt;
  // whole has at most two digits by now, so the sum stays far inside an int.
  int minutes = 0;
  for (const char c : whole) minutes = 10 * minutes + (c - '0');
  minutes = 60 * minutes + hundredths * 60 / 100;
  // The bound is tested before the sign is put back, so it holds both ways: "23.95" gives 1437 and
  // passes, "24" and "-24" give 1440 and do not.
  if (minutes >= 24 * 60) return std::nullopt;
  return negative ? -minutes : minutes;
}

// Takes the variables as arguments, so the choice depends on nothing but them. "zh_CN.UTF-8" has
// the codeset "UTF-8", folded to "utf8"; "zh_CN.GB18030" folds to "gb18030" and gives GBK, as does
// every other codeset.
dump::Encoding encodingOfLocale(const char* all, const char* ctype, const char* lang) {
  std::string_view name = "C";
  for (const char* variable : {all, ctype, lang}) {
    // An empty variable counts as one not set, so the next in order is asked; with none of the
    // three the name stays "C", which gives GBK.
    if (variable != nullptr && *variable != '\0') {
      name = variable;
      break;
    }
  }
  const std::size_t dot = name.find('.');
  // A name without a point is taken as the codeset itself, so a bare "UTF-8" is known too.
  std::string_view codeset = dot == std::string_view::npos ? name : name.substr(dot + 1);
  // A modifier is cut off, as in "UTF-8@euro". Without an '@' find gives npos, and substr then
  // keeps the whole.
  codeset = codeset.substr(0, codeset.find('@'));
  std::string folded;
  for (const char c : codeset) {
    // Case, hyphens and underscores are ignored, so "UTF-8", "utf8" and "UTF_8" are one. The cast
    // to unsigned char is needed because tolower is undefined for negative values.
    if (c != '-' && c != '_')
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded == "utf8" ? dump::Encoding::kUtf8 : dump::Encoding::kGbk;
}

dump::Encoding defaultEncoding() {
#ifdef _WIN32
  return dump::Encoding::kGbk;
#else
  return encodingOfLocale(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
#endif
}

// Stops at the first problem in the order given; --help and --version also end the scan, so what
// follows them is not looked at. Rules that join several options wait until after the loop, since
// options may come in any order.
ParsedCommandLine parseCommandLine(int argc, char** argv) {
  ParsedCommandLine parsed;
  // Set before the scan, so that a value quoted before any --encoding is shown in the locale's
  // encoding.
  parsed.options.encoding = defaultEncoding();
  // These flags record that an option was given at all. The value cannot tell: --format=text sets
  // what is the default anyway, yet must clash with --check.
  bool formatGiven = false;
  bool check = false;
  bool sizeGiven = false;
  // A value echoed in a message, shown as messages show names.
  const auto quoted = [&parsed](std::string_view value) {
    // Reads the encoding when called, not when defined: a bad value after --encoding=utf-8 is
    // quoted in UTF-8, one before it in the locale's encoding.
    return "'" + dump::shownName(value, parsed.options.encoding) + "'";
  };
  bool gapsGiven = false;
  bool zoneGiven = false;
  std::optional<std::string> layout;
  std::vector<dump::ExchangeName> exchanges;
  // Keeps getopt_long from printing messages of its own; each problem goes back to the caller as
  // text instead.
  opterr = 0;
  optind = 0;  // a fresh scan, also when called more than once
  for (;;) {
    // The option string names no short option, so each one is unknown. Its leading colon asks for
    // ':' where a value is missing.
    const int code = getopt_long(argc, argv, ":", kOptions, nullptr);
    if (code == -1) break;
    // optarg is null for an option without a value; "--format=" gives an empty string, which the
    // cases below then judge.
    const std::string value = optarg != nullptr ? optarg : "";
    switch (code) {
      case kFormat:
        formatGiven = true;
        if (value == "text") {
          parsed.options.format = Format::kText;
        } else if (value == "csv") {
          parsed.options.format = Format::kCsv;
        } else if (value == "svg") {
          parsed.options.format = Format::kSvg;
        } else {
          return usageError("--format must be text, csv or svg, not " + quoted(value));
        }
        break;
      case kSize:
        if (const auto size = chart::parseChartSize(value)) {
          parsed.options.chartSize = *size;
          sizeGiven = true;
        } else {
          return usageError("--size must be WIDTHxHEIGHT, each from " +
                            std::to_string(chart::kMinChartSide) + " to " +
                            std::to_string(chart::kMaxChartSide) + ", not " + quoted(value));
        }
        break;
      case kGaps:
        if (value != "keep" && value != "collapse") {
          return usageError("--gaps must be keep or collapse, not " + quoted(value));
        }
        parsed.options.chartGaps =
            value == "keep" ? chart::ChartGaps::kKeep : chart::ChartGaps::kCollapse;
        gapsGiven = true;
        break;
      case kUtcOffset:
        // One flag serves both options, so a second of either kind is refused, while for --format
        // or --size the last one given holds.
        if (zoneGiven) return usageError("give --timezone or --utc-offset, not both");
        zoneGiven = true;
        if (const auto minutes = parseUtcOffset(value)) {
          parsed.options.utcOffset = *minutes;
          // Minutes become seconds here: 5.75 hours are 345 minutes and 20700 seconds.
          parsed.options.zone = dump::ClockZone::fixed(*minutes * 60);
        } else {
          return usageError(
              "--utc-offset must be hours east of UTC in whole minutes, above -24 and below 24, "
              "not " +
              quoted(value));
        }
        break;
      case kTimezone:
        if (zoneGiven) return usageError("give --timezone or --utc-offset, not both");
        zoneGiven = true;
        parsed.options.zone = zoneNamed(value);
        if (!parsed.options.zone) {
          // The message offers zone names only where this build can read them, so that it does not
          // suggest what would be refused again.
          return usageError(
              "--timezone must be " +
              std::string(zoneNamesRead()
                              ? "a zone of the system's zone database (Asia/Shanghai) or "
                              : "") +
              "an offset (+08:00), not " + quoted(value));
        }
        break;
      case kLayout:
        if (value.empty()) return usageError("--layout must not be empty");
        // Only kept for now: the path rule is built from the layout and the exchanges together,
        // and an --exchange may still follow.
        layout = value;
        break;
      case kExchange: {
        // The name ends at the first '=', as the tickfile command reads it.
        const std::size_t equals = value.find('=');
        // Refuses a value without '=', with an empty NAME or with an empty CODE. A later '='
        // belongs to the code: "A=B=C" gives the name "A" and the code "B=C".
        if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
          return usageError("--exchange must be NAME=CODE, not " + quoted(value));
        }
        exchanges.push_back({value.substr(0, equals), value.substr(equals + 1)});
        break;
      }
      case kEncoding:
        if (value == "gbk" || value == "GBK") {
          parsed.options.encoding = dump::Encoding::kGbk;
        } else if (value == "utf-8" || value == "UTF-8" || value == "utf8") {
          parsed.options.encoding = dump::Encoding::kUtf8;
        } else {
          return usageError("--encoding must be gbk or utf-8, not " + quoted(value));
        }
        break;
      case kCheck:
        // Kept apart from the format until the scan is over, so that the clash with --format is
        // found in either order.
        check = true;
        break;
      case kFollow:
        parsed.options.follow = true;
        break;
      case kHelp:
        parsed.action = ParsedCommandLine::Action::kHelp;
        return parsed;
      case kVersion:
        parsed.action = ParsedCommandLine::Action::kVersion;
        return parsed;
      default:
        // ':' or '?' (C libraries differ on which for a long option's value):
        // optopt is then a long option's code, else a short option's letter,
        // else 0 for a long option unknown, which argv[optind - 1] is. That is
        // never read inside a cluster of short options, where it is another.
        if (optopt >= kFormat) return usageError(valueProblem(optopt));
        if (optopt != 0)
          return usageError("unknown option " +
                            quoted("-" + std::string(1, static_cast<char>(optopt))));
        const std::string_view given = argv[optind - 1];
        // Only the option's name is shown: "--foo=bar" is reported as '--foo'. Without an '=' find
        // gives npos and the whole argument is kept.
        return usageError("unknown option " + quoted(given.substr(0, given.find('='))));
    }
  }
  if (check && formatGiven) return usageError("--check prints no records: give it no --format");
  if (check) parsed.options.format = Format::kCheck;
  // By default getopt_long moves the operands behind the options, so from optind on argv holds the
  // files alone, in the order they were given.
  for (int i = optind; i < argc; ++i) parsed.options.files.emplace_back(argv[i]);
  if (parsed.options.files.empty()) return usageError("no FILE given");
  if (parsed.options.follow) {
    if (parsed.options.format != Format::kText && parsed.options.format != Format::kCsv) {
      return usageError("--follow prints text or CSV: not with --check or --format=svg");
    }
    // The follower takes only the first file and opens it by its path, again if it is replaced,
    // which standard input does not allow.
    if (parsed.options.files.size() != 1 || parsed.options.files.front() == "-") {
      return usageError("--follow follows one named FILE");
    }
  }
  if (sizeGiven && parsed.options.format != Format::kSvg) {
    return usageError("--size is for --format=svg");
  }
  if (gapsGiven && parsed.options.format != Format::kSvg) {
    return usageError("--gaps is for --format=svg");
  }
  // Without either option the default rule stays. With --exchange alone the layout passed is
  // empty, which layoutMismatch takes as no layout to fit.
  if (layout || !exchanges.empty()) {
    try {
      parsed.options.pathRule = dump::PathRule(layout.value_or(""), std::move(exchanges));
    } catch (const std::invalid_argument& error) {
      return usageError("--layout cannot take " + quoted(layout.value_or("")) + ": " +
                        error.what());
    }
  }
  // Comes last because it needs the files, the encoding and the finished path rule.
  if (parsed.options.format == Format::kSvg) {
    if (std::string problem = oneStockProblem(parsed.options); !problem.empty()) {
      return usageError("--format=svg: " + problem);
    }
  }
  return parsed;
}

std::string shownStock(std::string_view path, const dump::PathRule& rule, dump::Encoding encoding) {
  if (path == "-") return "standard input";
  // A path without keys falls back to empty ones, which the next line turns into the path itself,
  // so there is always something to show.
  const dump::StockOfPath stock = rule.keysOf(path).value_or(dump::KeysOfPath{}).stock;
  if (stock.exchange.empty() && stock.symbol.empty()) return dump::shownName(path, encoding);
  return dump::stockText(stock.exchange, dump::shownName(stock.symbol, encoding));
}

std::string layoutMismatch(std::string_view path, const dump::PathRule& rule,
                           dump::Encoding encoding) {
  // An empty result means the path may be read. The layout is asked about before the keys: with
  // none given, a path that yields no keys is still let through.
  if (path == "-" || rule.layout().empty() || rule.keysOf(path)) return {};
  return "tickcat: " + dump::layoutMismatchText(dump::shownName(path, encoding),
                                                dump::shownName(rule.layout(), encoding));
}

namespace {

// The chart's run over all the files: what it gathers from each, drawn once
// they are all read, and their messages, said after it.
struct ChartRun {
  // The records are sized by the chart, so building this can throw bad_alloc; runTickcat catches
  // it around the emplace.
  explicit ChartRun(chart::ChartSize size) : records(size) {}
  chart::ChartRecords records;
  std::vector<chart::ChartFile> files;
  std::vector<std::string> messages;
};

// One file's run: what it printed and how it ended.
class FileRun {
 public:
  // One FileRun serves all the files of a run. It keeps references and the read buffer's span, so
  // all of these must outlive it, and only one file can be in reading at a time.
  FileRun(const Options& options, const dump::Messages& messages, dump::OutputBuffer& out,
          std::FILE* errors, std::span<unsigned char> readBuffer, ChartRun* chart)
      : options_(options),
        messages_(messages),
        out_(out),
        errors_(errors),
        readBuffer_(readBuffer),
        chart_(chart) {}

  // The exit status of this file alone.
  int run(const std::string& path, bool several, bool& printedBefore);

 private:
  int read(const std::string& path, tickio::InputFile& file, bool several, bool& printedBefore);
  // The status, with the message (if any) after the output so far.
  int report(int status, const std::string& message) {
    // An empty message means nothing to say, so callers pass on whatever text they got without a
    // test of their own.
    if (message.empty()) return status;
    if (chart_ != nullptr) {
      chart_->messages.push_back(message);
      return status;
    }
    out_.flush();
    std::fprintf(errors_, "%s\n", message.c_str());
    return status;
  }
  int report(const dump::DumpOutcome& outcome) {
    // The note is said before the message. Both calls give back the same status, so the first
    // result can be dropped.
    report(outcome.exitStatus, outcome.note);
    return report(outcome.exitStatus, outcome.message);
  }
  int report(const tickio::WalkResult& walk, const std::string& path) {
    return report({dump::exitStatusOf(walk), messages_.walkFailure(path.c_str(), walk),
                   messages_.recordsPastCount(path.c_str(), walk)});
  }
  // The common end of a file that could not be used. It still leaves its trace: a row under
  // --check, so the rows match the files named, and an entry for the chart.
  int unreadable(const std::string& path, std::optional<std::uint64_t> size,
                 const std::string& message) {
    if (options_.format == Format::kCheck) {
      writeCheckRow(out_, path, tickio::unreadableCheck(size), *options_.zone);
    }
    if (chart_ != nullptr) chart_->files.push_back({chartName(path), {}, false});
    return report(dump::kExitSystemError, message);
  }
  int text(const std::string& path, tickio::InputFile& file, std::optional<std::uint64_t> size);

  const Options& options_;
  const dump::Messages& messages_;
  dump::OutputBuffer& out_;
  // A file as the chart's notes name it.
  static std::string_view chartName(const std::string& path) {
    // The view points into path, an element of options.files, which stays in place for the whole
    // run; a temporary string must not be passed.
    return path == "-" ? "standard input" : std::string_view(path);
  }

  std::FILE* errors_;
  std::span<unsigned char> readBuffer_;
  ChartRun* chart_;  // for the chart; null for the other formats
};

int FileRun::run(const std::string& path, bool several, bool& printedBefore) {
  // A path the layout cannot read is not read at all, as one that cannot be opened.
  if (std::string misfit = layoutMismatch(path, options_.pathRule, options_.encoding);
      !misfit.empty()) {
    return unreadable(path, std::nullopt, misfit);
  }
  tickio::InputFile file;
  if (path == "-") {
    file.useStandardInput();
    // Taken whole, as through a pipe: a second "-" finds the file at its end,
    // however this one's run ends.
    struct AtEnd {
      tickio::InputFile& file;
      // Runs on every way out of the block, a bad_alloc from the read included. atEnd is declared
      // after file and so destroyed before it, while file can still be read.
      ~AtEnd() { file.skipToEnd(); }
    } atEnd{file};
    return read(path, file, several, printedBefore);
  }
  // open gives 0 or an error number, which the message takes to say why.
  if (const int error = file.open(path.c_str()); error != 0) {
    return unreadable(path, std::nullopt, messages_.cannotOpen(path.c_str(), error));
  }
  return read(path, file, several, printedBefore);
}

int FileRun::read(const std::string& path, tickio::InputFile& file, bool several,
                  bool& printedBefore) {
  const bool standardInput = path == "-";
  tickio::FileStatus status;
  if (const int error = file.examine(status); error != 0) {
    return unreadable(path, std::nullopt, messages_.cannotStat(path.c_str(), error));
  }
  // A named file must be a regular one, so that nothing waits on a FIFO or
  // reads a device for ever; standard input may be a pipe.
  if (!status.regular && !standardInput) {
    return unreadable(path, std::nullopt, messages_.notRegularFile(path.c_str()));
  }
  // Empty where the input has no size known in advance, such as a pipe; text then has to take its
  // slower way.
  const std::optional<std::uint64_t> size = status.knownSize();

  if (options_.format == Format::kText) {
    if (several) {
      // printedBefore is not the same as "not the first file": one that could not be opened prints
      // no heading, so the next heading is still the first and gets no blank line above it.
      out_.write(printedBefore ? "\n==> " : "==> ");
      out_.write(dump::shownName(path, options_.encoding));
      out_.write(" <==\n");
    }
    printedBefore = true;
    return text(path, file, size);
  }

  tickio::FileInput input(file, readBuffer_);
  if (chart_ != nullptr) {
    // One ChartRecords gathers the whole run, so it is told of the next file before that file's
    // walk begins.
    chart_->records.nextFile();
    const tickio::WalkResult walk = tickio::walkTickFile(input, size, chart_->records);
    // Entered only after the walk: if memory runs out during it, the file leaves no entry here.
    chart_->files.push_back({chartName(path), walk});
    return report(walk, path);
  }
  if (options_.format == Format::kCsv) {
    CsvRows rows(path, out_, *options_.zone);
    const tickio::WalkResult walk = tickio::walkTickFile(input, size, rows);
    return report(walk, path);
  }
  // Only --check is left here, as text, the chart and CSV have returned above.
  tickio::CheckCounts counts;
  const tickio::WalkResult walk = tickio::walkTickFile(input, size, counts);
  const std::string message = messages_.walkFailure(path.c_str(), walk);
  // A read that failed midway gives an unreadable row instead of counts of a part. The return
  // keeps a second row for the same file from being written below.
  if (walk.shape == tickio::WalkResult::Shape::kReadFailed) return unreadable(path, size, message);
  // The row's records_past_count says what a note would.
  writeCheckRow(out_, path, tickio::checkOf(walk, counts, size), *options_.zone);
  return report(dump::exitStatusOf(walk), message);
}

// A file of known size is dumped as it is read. Otherwise all of it goes into memory first, then
// through the same dump.
int FileRun::text(const std::string& path, tickio::InputFile& file,
                  std::optional<std::uint64_t> size) {
  if (size) {
    dump::printSizeLine(out_, static_cast<std::int64_t>(*size), messages_.texts());
    tickio::FileInput input(file, readBuffer_);
    return report(dump::dumpText(input, *size, path.c_str(), messages_, out_));
  }
  // The size line comes first, so input without a size of its own is held
  // whole before anything is printed.
  std::vector<unsigned char> bytes;
  try {
    for (;;) {
      const std::size_t at = bytes.size();
      // The vector grows by one buffer, is read into directly and is cut back to what came. With a
      // buffer of n bytes and an input of 2n + 5, the third pass gets 5 and leaves 2n + 5.
      bytes.resize(at + readBuffer_.size());
      const std::size_t got = file.read(bytes.data() + at, readBuffer_.size());
      bytes.resize(at + got);
      // A short read ends the loop, whether by the end of the input or by an error; file.error()
      // tells them apart below. An input of exactly 2n bytes ends with a third read of 0.
      if (got < readBuffer_.size()) break;
    }
  } catch (const std::bad_alloc&) {
    // A resize that throws leaves the vector as it was, so this is the number of bytes read so
    // far.
    const std::uint64_t held = bytes.size();
    // Gives the memory back before the message is made, which may need some itself.
    bytes = {};
    out_.flush();
    messages_.printCannotAllocate(errors_, path.c_str(), held);
    return dump::kExitSystemError;
  }
  // Tested before the size line, so that a failed read does not print a part as if it were the
  // whole input.
  if (file.error() != 0) {
    return report(dump::kExitSystemError, messages_.cannotRead(path.c_str(), file.error()));
  }
  dump::printSizeLine(out_, static_cast<std::int64_t>(bytes.size()), messages_.texts());
  tickio::MemoryInput input({bytes.data(), bytes.size()});
  return report(dump::dumpText(input, bytes.size(), path.c_str(), messages_, out_));
}

// The run's status from its files': any failure to read or write outranks a
// damaged file.
int worse(int a, int b) {
  // The larger number alone would be wrong: by the usage text a failure to read is 1 and a short
  // file 2, yet 1 has to win.
  if (a == dump::kExitSystemError || b == dump::kExitSystemError) return dump::kExitSystemError;
  return std::max(a, b);
}

struct Free {
  // The read buffer comes from malloc, so it must go back through free; the default deleter of
  // unique_ptr would use delete.
  void operator()(unsigned char* p) const { std::free(p); }
};

// The dump's texts where its text is printed, its messages in the same
// language, as tickdump's; English for the CSV, the checks and the chart,
// as their columns and the Python package's messages are.
dump::Messages messagesFor(const Options& options) {
  const bool utf8 = options.encoding == dump::Encoding::kUtf8;
  if (options.format == Format::kText)
    return {"tickcat", utf8 ? dump::kUtf8Texts : dump::kGbkTexts};
  return {"tickcat", utf8 ? dump::kEnglishMessages : dump::kEnglishGbkMessages};
}

// Output closed; a failure of any write, there or before, said on `errors`.
int closeOutput(const dump::Messages& messages, dump::OutputBuffer& out, std::FILE* errors,
                int status) {
  // A failed write replaces whatever status the files had, since none of them can then count as
  // printed in full.
  if (out.close()) return status;
  std::fprintf(errors, "%s\n", messages.writeFailed(out.failureErrno()).c_str());
  return dump::kExitSystemError;
}

// The chart of the files read, where any could be opened, then their
// messages; the status of drawing it.
int drawChart(const Options& options, const dump::Messages& messages, ChartRun& chart,
              dump::OutputBuffer& out, std::FILE* errors) {
  int status = dump::kExitSuccess;
  try {
    // Where no file could be opened no SVG is written at all, and only the messages follow.
    if (std::any_of(chart.files.begin(), chart.files.end(),
                    [](const chart::ChartFile& file) { return file.opened; })) {
      // The first file that fits the layout: one at least was opened.
      const auto first = std::find_if(
          options.files.begin(), options.files.end(),
          [&](const std::string& path) { return path == "-" || options.pathRule.keysOf(path); });
      const std::string stock =
          *first == "-" ? "standard input" : chart::stockOfPathText(*first, options.pathRule);
      chart::writeSvgChart(out, chart::chartOf(stock, chart.files, chart.records, options.chartSize,
                                               options.chartGaps, *options.zone));
    }
  } catch (const std::bad_alloc&) {
    // What was already written goes out before the message; the files' own messages are still said
    // after it.
    out.flush();
    messages.printCannotAllocate(errors, options.files.front().c_str());
    status = dump::kExitSystemError;
  }
  // The chart must be out before the messages put off during the run, which can then no longer
  // land in the middle of it.
  out.flush();
  for (const std::string& message : chart.messages) std::fprintf(errors, "%s\n", message.c_str());
  return status;
}

}  // namespace

// Writes through the sink directly, not through an OutputBuffer. errno is cleared before each call
// so that the number reported belongs to the call that failed.
int printText(std::string_view text, const Options& options, dump::ByteSink& sink,
              std::FILE* errors) {
  errno = 0;
  bool written = sink.write(text.data(), text.size());
  int error = errno;
  errno = 0;
  // close stands first in the test so that it is called even after a failed write. Its own failure
  // counts only if the write went well, so the first error is the one reported.
  if (!sink.close() && written) {
    written = false;
    error = errno;
  }
  if (written) return dump::kExitSuccess;
  std::fprintf(errors, "%s\n", messagesFor(options).writeFailed(error).c_str());
  return dump::kExitSystemError;
}

int runTickcat(const Options& given, dump::OutputBuffer& out, std::FILE* errors) {
  // The zone of the files' clock, looked up once: the exchanges' unless named.
  Options options = given;
  // The CSV, check and chart paths, and --follow with CSV, dereference the zone without a test, so
  // it has to be set before any of them runs. Text needs none.
  if (options.format != Format::kText && !options.zone) options.zone = exchangeZone();
  // Leaves before the buffer below is allocated, since the follower allocates its own and closes
  // the output itself.
  if (options.follow) return followTickFile(options, out, errors);
  const dump::Messages messages = messagesFor(options);
  // Both buffers come from the C library, which reports a failure by its result.
  std::unique_ptr<unsigned char, Free> readBuffer(
      static_cast<unsigned char*>(std::malloc(tickio::kReadBufferSize)));
  // Either buffer may be the one that failed, so the message gives the size of both together.
  if (!out.ready() || !readBuffer) {
    messages.printCannotAllocate(errors, options.files.front().c_str(),
                                 out.capacity() + tickio::kReadBufferSize);
    return dump::kExitSystemError;
  }

  int status = dump::kExitSuccess;
  // Written before any file is tried, so the output has its header even where every file turns out
  // unreadable.
  if (options.format == Format::kCsv || options.format == Format::kCheck) {
    out.write(options.format == Format::kCsv ? kRecordHeader : kCheckHeader);
  }
  std::optional<ChartRun> chart;
  if (options.format == Format::kSvg) {
    // Its memory, sized by the plot, is the first file's run's, as it was
    // when a chart drew one file.
    try {
      chart.emplace(options.chartSize);
    } catch (const std::bad_alloc&) {
      messages.printCannotAllocate(errors, options.files.front().c_str());
      // The output is closed on this way out too, so that a failure to close it is still reported.
      return closeOutput(messages, out, errors, dump::kExitSystemError);
    }
  }
  // FileRun keeps a pointer into the optional, so chart must not be emplaced again or reset while
  // fileRun is in use.
  FileRun fileRun(options, messages, out, errors, {readBuffer.get(), tickio::kReadBufferSize},
                  chart ? &*chart : nullptr);
  bool printedBefore = false;
  for (const std::string& path : options.files) {
    // After a failed write nothing more can be printed, so the files left are not read;
    // closeOutput then reports the failure.
    if (out.failed()) break;
    int fileStatus = dump::kExitSuccess;
    try {
      // Headings depend on how many files were named, not on how many could be read, so one
      // readable file among two still gets its own.
      fileStatus = fileRun.run(path, options.files.size() > 1, printedBefore);
    } catch (const std::bad_alloc&) {
      // Any allocation of the file's run beyond the buffers, which are checked;
      // what it held is free again, and the next file may fare better.
      out.flush();
      messages.printCannotAllocate(errors, path.c_str());
      fileStatus = dump::kExitSystemError;
    }
    status = worse(status, fileStatus);
  }
  // Drawn once, after all the files are read; a failure here weighs in the status like that of a
  // file.
  if (chart) status = worse(status, drawChart(options, messages, *chart, out, errors));
  return closeOutput(messages, out, errors, status);
}

}  // namespace tickcat
