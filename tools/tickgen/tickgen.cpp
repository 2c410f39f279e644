// tickgen: writes a well-formed sample tick file holding a plausible trading
// day (or several) of one stock, for demos, tests and benchmarks.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tickfile/tick_file.h"

namespace {

// Builds the whole file in memory from a seeded random walk and touches the disk only once every
// record fits. main turns the arguments into Options, sizes one zeroed buffer, fills the header,
// then lets writeRecords fill the records. That pass may stop early at the 32-bit time limit, and
// main then repeats it over the same buffer with more trades per clock step. The same options give
// the same bytes, since the seed is the sole source of chance. Exit status is 0 on success, 1 for
// a failed write and 2 for unusable arguments.
constexpr const char* kUsage =
    "Usage: tickgen [options] OUTPUT\n"
    "Writes a sample tick file to OUTPUT.\n"
    "\n"
    "Options:\n"
    "  --count N        number of trade records (default 4000, about one day)\n"
    "  --seed N         seed of the random walk (default 1)\n"
    "  --date Y-M-D     first trading day (default 2026-12-21)\n"
    "  --open PRICE     opening price, in yuan (default 12.34)\n"
    "  --help           print this text\n"
    "  --version        print the version and exit\n"
    "  --               end of the options: OUTPUT follows, whatever it begins with\n"
    "\n"
    "Trades run 09:30-11:30 and 13:00-15:00, every 1 to 6 seconds, and go on\n"
    "to the next weekday when a day is full. Where that would run past\n"
    "2038-01-19, the last 32-bit time, several trades share each step of the\n"
    "clock, as few as bring them all before it. Times are stored as the\n"
    "session's wall clock read as UTC, which a dump on a UTC+8 machine shows\n"
    "unchanged.\n";

struct Options {
  std::int64_t count = 4000;
  std::uint64_t seed = 1;
  std::chrono::year_month_day date{std::chrono::year{2026}, std::chrono::month{12},
                                   std::chrono::day{21}};
  double open = 12.34;
  std::string output;
};

// The whole text must be consumed: "12x" stops after two characters and fails, though `value` has
// then already been set to 12. Empty or out-of-range text makes stoll throw, which also returns
// false.
bool parseInteger(const std::string& text, std::int64_t& value) {
  try {
    std::size_t used = 0;
    value = std::stoll(text, &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

int usageError(const std::string& text) {
  std::cerr << "tickgen: " << text << "\n(try tickgen --help)\n";
  return 2;
}

// Standard output closed too, so that a write that fails only there is seen.
int printText(const char* text) {
  bool written = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
  // Saved before fclose, which may change errno; if the write had already failed, its first error
  // is the one reported.
  int error = errno;
  if (std::fclose(stdout) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) return 0;
  std::fprintf(stderr, "tickgen: cannot write standard output: %s\n", std::strerror(error));
  return 1;
}

// Stores the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void putFixed32(unsigned char* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void putFloat32(unsigned char* p, float value) {
  // The float's bits are copied, not converted, so they can go through the same byte order as the
  // integers.
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  putFixed32(p, bits);
}

// `dayNumber` counts days from 1970-01-01, the unit that writeRecords multiplies by 86400.
bool isWeekend(std::int64_t dayNumber) {
  using namespace std::chrono;
  const weekday w{sys_days{days{dayNumber}}};
  return w == Saturday || w == Sunday;
}

// Writes options.count records into `file` from the first trading day `day`
// on, the clock stepping once every `tradesPerStep` trades; returns how many
// were written before the clock would run past the last 32-bit time. The
// random draws are the same whatever `tradesPerStep` is.
std::int64_t writeRecords(std::vector<unsigned char>& file, const Options& options,
                          std::int64_t day, std::int64_t tradesPerStep) {
  constexpr int kMorningOpen = 9 * 3600 + 30 * 60;
  constexpr int kMorningClose = 11 * 3600 + 30 * 60;
  constexpr int kAfternoonOpen = 13 * 3600;
  constexpr int kAfternoonClose = 15 * 3600;

  std::mt19937_64 random(options.seed);
  long long cents = static_cast<long long>(options.open * 100 + 0.5);
  int secondOfDay = kMorningOpen;
  for (std::int64_t n = 0; n < options.count; ++n) {
    // Drawn for every trade, even when the clock stands still, so each record uses four draws and
    // prices and volumes don't depend on `tradesPerStep`.
    const int spacing = 1 + static_cast<int>(random() % 6);
    if (n % tradesPerStep == 0) secondOfDay += spacing;
    // The excess over a session's end carries into the next session: 11:29:58 plus 5 seconds is
    // 11:30:03, which becomes 13:00:03. A step is at most 6 seconds, so it can't jump a whole
    // session.
    if (secondOfDay >= kMorningClose && secondOfDay < kAfternoonOpen) {
      secondOfDay = kAfternoonOpen + (secondOfDay - kMorningClose);
    } else if (secondOfDay >= kAfternoonClose) {
      do ++day;
      while (isWeekend(day));
      secondOfDay = kMorningOpen + (secondOfDay - kAfternoonClose);
    }
    // Computed in 64 bits, so that the comparison with INT32_MAX sees the true time before it is
    // narrowed.
    const std::int64_t time = day * 86400 + secondOfDay;
    if (time > INT32_MAX) return n;
    // Of ten values, 0 and 1 lower the price by a cent, 8 and 9 raise it, and the rest leave it.
    // The price never falls below one cent.
    const auto step = random() % 10;
    if (step < 2 && cents > 1) --cents;
    if (step >= 8) ++cents;
    // 1 to 20 lots, and ten times that for about one trade in 50; the record stores lots times
    // 100.
    std::uint32_t lots = 1 + static_cast<std::uint32_t>(random() % 20);
    if (random() % 50 == 0) lots *= 10;

    unsigned char* record = file.data() + tickfile::recordOffset(static_cast<std::uint64_t>(n));
    putFixed32(record + tickfile::kRecordTimeOffset, static_cast<std::uint32_t>(time));
    putFloat32(record + tickfile::kRecordPriceOffset, static_cast<float>(cents) / 100.0f);
    putFixed32(record + tickfile::kRecordVolumeOffset, lots * 100);
    putFixed32(record + 12, static_cast<std::uint32_t>(n + 1));  // trade number
    // The parity of `step` picks the letter, which costs no further draw; a rise (8 or 9) can thus
    // carry either one.
    record[16] = (step & 1) ? 'B' : 'S';
  }
  return options.count;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded) {
      if (!options.output.empty()) return usageError("only one OUTPUT may be given");
      options.output = arg;
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") return printText(kUsage);
    if (arg == "--version") return printText("tickgen " TICKDUMP_VERSION "\n");
    if (arg == "--count" || arg == "--seed" || arg == "--date" || arg == "--open") {
      if (i + 1 >= argc) return usageError(arg + " needs a value");
      const std::string value = argv[++i];
      std::int64_t number = 0;
      if (arg == "--count") {
        if (!parseInteger(value, number) || number < 0 || number > INT32_MAX)
          return usageError("--count must be a whole number from 0 to 2147483647, not '" + value +
                            "'");
        options.count = number;
      } else if (arg == "--seed") {
        if (!parseInteger(value, number) || number < 0)
          return usageError("--seed must be a non-negative whole number, not '" + value + "'");
        options.seed = static_cast<std::uint64_t>(number);
      } else if (arg == "--date") {
        int y = 0;
        unsigned m = 0;
        unsigned d = 0;
        char tail = 0;
        // `%c` catches trailing text: "2026-12-21x" converts four fields, not three. ok() then
        // refuses days such as 2026-02-30.
        if (std::sscanf(value.c_str(), "%d-%u-%u%c", &y, &m, &d, &tail) != 3 ||
            !std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m},
                                         std::chrono::day{d}}
                 .ok() ||
            y < 1970)
          return usageError("--date must be a date from 1970 on as YYYY-MM-DD, not '" + value +
                            "'");
        options.date = {std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
      } else {
        try {
          std::size_t used = 0;
          options.open = std::stod(value, &used);
          // Written as a negated range so that "nan", which stod accepts, fails too; the throw
          // shares the handler for text stod rejects.
          if (used != value.size() || !(options.open >= 0.01 && options.open < 100000))
            throw std::invalid_argument(value);
        } catch (const std::exception&) {
          return usageError("--open must be a price from 0.01 to 99999.99, not '" + value + "'");
        }
      }
      continue;
    }
    // A lone "-" passes this test and is taken as an ordinary file name.
    if (arg.size() > 1 && arg[0] == '-') return usageError("unknown option '" + arg + "'");
    if (!options.output.empty()) return usageError("only one OUTPUT may be given");
    options.output = arg;
  }
  if (options.output.empty()) return usageError("no OUTPUT file given");

  using namespace std::chrono;
  // A weekend date moves on to Monday: 2026-12-19 starts at 2026-12-21.
  std::int64_t day = sys_days{options.date}.time_since_epoch().count();
  while (isWeekend(day)) ++day;

  std::vector<unsigned char> file(tickfile::kHeaderSize +
                                  tickfile::kRecordSize * static_cast<std::size_t>(options.count));
  std::memcpy(file.data(), "600634", 6);
  putFixed32(file.data() + tickfile::kTickTotalOffset, static_cast<std::uint32_t>(options.count));
  putFixed32(file.data() + tickfile::kRecordCountOffset, static_cast<std::uint32_t>(options.count));

  // Trades share each step of the clock `tradesPerStep` at a time: one where
  // the records end before the last 32-bit time at the usual pace (so such
  // files stay as they always were); else enough for every record to.
  for (std::int64_t tradesPerStep = 1;;) {
    const std::int64_t written = writeRecords(file, options, day, tradesPerStep);
    // Tested before the zero case, so `--count 0` ends here and yields a file with just a header.
    if (written == options.count) break;
    if (written == 0) {
      std::cerr << "tickgen: the first trade would run past 2038-01-19, the last 32-bit time;"
                   " use an earlier --date\n";
      return 2;
    }
    // The steps that fit, shared by enough trades for all.
    const std::int64_t steps = written / tradesPerStep;
    // Division rounded up: 10 trades over 4 steps need 3 per step. Another pass picks other
    // spacings and may fit fewer steps, so the value grows by at least one each time, which ends
    // the loop.
    tradesPerStep = std::max(tradesPerStep + 1, (options.count + steps - 1) / steps);
  }

  std::ofstream stream(options.output, std::ios::binary | std::ios::trunc);
  stream.write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
  // Closed before the test, because buffered bytes may fail to be written only at this point.
  stream.close();
  if (!stream) {
    std::cerr << "tickgen: cannot write " << options.output << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  return 0;
}
