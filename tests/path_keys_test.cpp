// What a path says of its stock and day: the default rule over the layouts
// archives keep, a caller's layouts, the verdict on files for one chart, and
// the day numbers of dates. Every expectation is written by hand; Chinese
// folder names are given as their UTF-8 and their GBK bytes.
#include "texts/path_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using dump::ExchangeName;
using dump::KeysOfPath;
using dump::OneStock;
using dump::PathDate;
using dump::PathRule;

// 上海, 深圳, 北京, 浦发银行, 逐笔成交 and 个股 in UTF-8 and in GBK.
#define SHANGHAI_UTF8 "\xe4\xb8\x8a\xe6\xb5\xb7"
#define SHANGHAI_GBK "\xc9\xcf\xba\xa3"
#define SHENZHEN_UTF8 "\xe6\xb7\xb1\xe5\x9c\xb3"
#define SHENZHEN_GBK "\xc9\xee\xdb\xda"
#define BEIJING_UTF8 "\xe5\x8c\x97\xe4\xba\xac"
#define BEIJING_GBK "\xb1\xb1\xbe\xa9"
#define PUFA_UTF8 "\xe6\xb5\xa6\xe5\x8f\x91\xe9\x93\xb6\xe8\xa1\x8c"
#define PUFA_GBK "\xc6\xd6\xb7\xa2\xd2\xf8\xd0\xd0"
#define TRADES_UTF8 "\xe9\x80\x90\xe7\xac\x94\xe6\x88\x90\xe4\xba\xa4"
#define TRADES_GBK "\xd6\xf0\xb1\xca\xb3\xc9\xbd\xbb"
#define STOCKS_UTF8 "\xe4\xb8\xaa\xe8\x82\xa1"

constexpr std::optional<PathDate> kNoDate;
constexpr PathDate kDay{2026, 12, 21};

struct Expected {
  std::string exchange, symbol;
  std::optional<PathDate> date;
};

struct Row {
  const char* path;
  Expected keys;
};

std::string dateText(const std::optional<PathDate>& date) {
  if (!date) return "no date";
  return std::to_string(date->year) + "-" + std::to_string(date->month) + "-" +
         std::to_string(date->day);
}

void expectKeys(const PathRule& rule, const Row& row) {
  const std::optional<KeysOfPath> keys = rule.keysOf(row.path);
  ASSERT_TRUE(keys.has_value()) << row.path << " by " << rule.layout();
  EXPECT_EQ(keys->stock.exchange, row.keys.exchange) << row.path;
  EXPECT_EQ(std::string(keys->stock.symbol), row.keys.symbol) << row.path;
  EXPECT_EQ(dateText(keys->date), dateText(row.keys.date)) << row.path;
}

TEST(DefaultPathRule, ReadsTheLayoutsInCommonUse) {
  const Row rows[] = {
      // A folder a day, then an exchange; an exchange, then a stock, a file a day.
      {"ticks/20261221/sh/600000.L2D", {"sh", "600000", kDay}},
      {"ticks/sh/600000/20261221.L2D", {"sh", "600000", kDay}},
      {"ticks/sz/000001/2026-12-21.L2D", {"sz", "000001", kDay}},
      // The exchange around the code, in any case, either side, joined or not.
      {"ticks/2026-12-21/SH600000.L2D", {"sh", "600000", kDay}},
      {"ticks/2026-12-21/sz000001.L2D", {"sz", "000001", kDay}},
      {"600000.SH.L2D", {"sh", "600000", kNoDate}},
      {"600000_sh.L2D", {"sh", "600000", kNoDate}},
      {"BJ.830799.L2D", {"bj", "830799", kNoDate}},
      {"SZSE000001.L2D", {"sz", "000001", kNoDate}},
      {"600000" SHANGHAI_UTF8 ".L2D", {"sh", "600000", kNoDate}},
      // The stock's folder where the name is a date may carry its exchange.
      {"x/SH600000/20261221.L2D", {"sh", "600000", kDay}},
      // The exchanges' own names, and their Chinese ones in UTF-8 and GBK.
      {"SSE/600000.L2D", {"sh", "600000", kNoDate}},
      {"szse/x/000001.L2D", {"sz", "000001", kNoDate}},
      {"Bse/830799.L2D", {"bj", "830799", kNoDate}},
      {TRADES_UTF8 "/" SHANGHAI_UTF8 "/20261221/000001.L2D", {"sh", "000001", kDay}},
      {TRADES_UTF8 "/" SHENZHEN_UTF8 "/20261221/000001.L2D", {"sz", "000001", kDay}},
      {TRADES_UTF8 "/" BEIJING_UTF8 "/20261221/830799.L2D", {"bj", "830799", kDay}},
      {TRADES_GBK "/" SHANGHAI_GBK "/20261221/000001.L2D", {"sh", "000001", kDay}},
      {TRADES_GBK "/" SHENZHEN_GBK "/20261221/000001.L2D", {"sz", "000001", kDay}},
      {TRADES_GBK "/" BEIJING_GBK "/20261221/830799.L2D", {"bj", "830799", kDay}},
      // The name's exchange beats a folder's, however far up.
      {"home/sh/ticks/2026-12-21/sz000001.L2D", {"sz", "000001", kDay}},
      // A name joined to a date loses it, either way round; one that is no
      // code is the symbol whole.
      {STOCKS_UTF8 "/sh/" PUFA_UTF8 "_20261221.L2D", {"sh", PUFA_UTF8, kDay}},
      {"sh/" PUFA_GBK "-2026-12-21.L2D", {"sh", PUFA_GBK, kDay}},
      {"sz/20261221_000001.L2D", {"sz", "000001", kDay}},
      {"sh/600000_2026_12_21.L2D", {"sh", "600000", kDay}},
      {"sh/notes.L2D", {"sh", "notes", kNoDate}},
      {"sh/600000", {"sh", "600000", kNoDate}},
      // A code of five digits is no code: the name is the symbol, affix and all.
      {"sh/SZ00001.L2D", {"sh", "SZ00001", kNoDate}},
      // The layout the dump program reads.
      {"sh/2026-12-21/600634.L2D", {"sh", "600634", kDay}},
      // The date folder's forms, a hive key among them.
      {"date=2026-12-21/sh/600000.L2D", {"sh", "600000", kDay}},
      {"DATE=20261221/sh/600000.L2D", {"sh", "600000", kDay}},
      {"sh/2026_12_21/600000.L2D", {"sh", "600000", kDay}},
      {"sh/20280229/600000.L2D", {"sh", "600000", PathDate{2028, 2, 29}}},
      // No date: a month 13, a day 41, 29 February of a common year, digits
      // running on, separators that differ.
      {"sh/20261341/600000.L2D", {"sh", "600000", kNoDate}},
      {"sh/20261301/600000.L2D", {"sh", "600000", kNoDate}},
      {"sh/20260229/600000.L2D", {"sh", "600000", kNoDate}},
      {"sh/202612211/600000.L2D", {"sh", "600000", kNoDate}},
      {"sh/2026-12_21/600000.L2D", {"sh", "600000", kNoDate}},
      // An invalid date folder is passed over for the next one up.
      {"20261220/20261341/sh/600000.L2D", {"sh", "600000", PathDate{2026, 12, 20}}},
      // The name's date beats the folders'.
      {"sh/20261220/600000_20261221.L2D", {"sh", "600000", kDay}},
      {"sh/600000/20261220/20261221.L2D", {"sh", "600000", kDay}},
      // The nearest folder beats one further up, for the exchange and the date.
      {"sz/20261220/sh/20261221/600000.L2D", {"sh", "600000", kDay}},
      // No exchange anywhere.
      {"ticks/20261221/600000.L2D", {"", "600000", kDay}},
      // Neither is an exchange's name: "shx" and "s".
      {"shx/s/600000.L2D", {"", "600000", kNoDate}},
  };
  const PathRule rule;
  for (const Row& row : rows) expectKeys(rule, row);
}

TEST(DefaultPathRule, BackslashSeparatesFoldersOnWindowsOnly) {
  const PathRule rule;
#if defined(_WIN32)
  expectKeys(rule, {"C:\\velk\\data\\sh\\TEMP\\600634.L2D", {"sh", "600634", kNoDate}});
  expectKeys(rule, {"D:\\ticks\\2026-12-21\\sz000001.L2D", {"sz", "000001", kDay}});
#else
  // One name: no folder names an exchange, and the name is no code.
  expectKeys(rule, {"C:\\velk\\data\\sh\\TEMP\\600634.L2D",
                    {"", "C:\\velk\\data\\sh\\TEMP\\600634", kNoDate}});
#endif
}

TEST(DefaultPathRule, TheCallersExchangeNamesCountToo) {
  const PathRule rule("", {{"HK", "hk"}, {"NYSE", "ny"}});
  const Row rows[] = {
      {"hk/20261221/00700.L2D", {"hk", "00700", kDay}},
      {"data/nyse/ibm.L2D", {"ny", "ibm", kNoDate}},
      {"600000.NYSE.L2D", {"ny", "600000", kNoDate}},
      {"sh/600000.L2D", {"sh", "600000", kNoDate}},  // the built-in names kept
  };
  for (const Row& row : rows) expectKeys(rule, row);
  // Without them, hk is just a folder.
  expectKeys(PathRule(), {"hk/20261221/00700.L2D", {"", "00700", kDay}});
}

TEST(LayoutPathRule, MatchesTheLastComponentsAsWritten) {
  const PathRule byExchangeAndDay("{exchange}/{date}/{symbol}.L2D", {});
  const PathRule inOneName("{date}/{exchange}{symbol}.L2D", {});
  const PathRule stars("*/{exchange}/*/{symbol}.L2D", {});
  const PathRule joined("{exchange}/{symbol}_{date}", {});
  const PathRule noDot("{exchange}/{symbol}", {});
  const PathRule starInName("{exchange}/{symbol}_*.L2D", {});
  const PathRule hive("{date}/{exchange}/{symbol}.L2D", {});
  const PathRule hiveAsText("date={date}/{symbol}", {});
  const PathRule caller("{exchange}/{date}/{symbol}.L2D", {{"HK", "hk"}, {SHANGHAI_UTF8, "x"}});
  const struct {
    const PathRule& rule;
    Row row;
  } rows[] = {
      {byExchangeAndDay, {"data/SH/20261221/600000.L2D", {"sh", "600000", kDay}}},
      {byExchangeAndDay, {"sz/2026-12-21/000001.l2d", {"sz", "000001", kDay}}},
      {byExchangeAndDay, {"/sse/2026_12_21/600000.L2D", {"sh", "600000", kDay}}},
      {byExchangeAndDay, {SHENZHEN_GBK "/20261221/000001.L2D", {"sz", "000001", kDay}}},
      // The layout says where the exchange is: a name's affix is the symbol's.
      {byExchangeAndDay, {"sz/20261221/SH600000.L2D", {"sz", "SH600000", kDay}}},
      {inOneName, {"20261221/SZ000001.L2D", {"sz", "000001", kDay}}},
      {inOneName, {"20261221/szse000001.L2D", {"sz", "000001", kDay}}},
      {stars, {"a/b/bj/c/830799.L2D", {"bj", "830799", kNoDate}}},
      {joined, {"sh/" PUFA_UTF8 "_20261221.L2D", {"sh", PUFA_UTF8, kDay}}},
      {joined, {"sz/000001_2026-12-21.csv", {"sz", "000001", kDay}}},
      {joined, {"sz/a_b_20261221.L2D", {"sz", "a_b", kDay}}},
      // Without a dot the layout's name is the file's less its extension.
      {noDot, {"sh/600000.L2D", {"sh", "600000", kNoDate}}},
      {noDot, {"sh/600000.SH.L2D", {"sh", "600000.SH", kNoDate}}},
      {starInName, {"sh/600000_level2.L2D", {"sh", "600000", kNoDate}}},
      // A folder's date as a hive key, whether the layout writes the key or not.
      {hive, {"date=2026-12-21/sh/600000.L2D", {"sh", "600000", kDay}}},
      {hive, {"Date=20261221/sh/600000.L2D", {"sh", "600000", kDay}}},
      {hive, {"20261221/sh/600000.L2D", {"sh", "600000", kDay}}},
      {hiveAsText, {"date=2026_12_21/600000.L2D", {"", "600000", kDay}}},
      // The caller's names first, the built-in ones after.
      {caller, {"hk/20261221/00700.L2D", {"hk", "00700", kDay}}},
      {caller, {SHANGHAI_UTF8 "/20261221/600000.L2D", {"x", "600000", kDay}}},
      {caller, {"sh/20261221/600000.L2D", {"sh", "600000", kDay}}},
  };
  for (const auto& [rule, row] : rows) expectKeys(rule, row);
}

TEST(LayoutPathRule, PathsThatDoNotFitHaveNoKeys) {
  const PathRule byExchangeAndDay("{exchange}/{date}/{symbol}.L2D", {});
  const PathRule noDot("{exchange}/{symbol}", {});
  const PathRule inOneName("{exchange}{symbol}", {});
  const PathRule joined("{symbol}_{date}", {});
  const struct {
    const PathRule& rule;
    const char* path;
  } rows[] = {
      {byExchangeAndDay, "20261221/600000.L2D"},         // fewer components
      {byExchangeAndDay, "600000.L2D"},                  // fewer still
      {byExchangeAndDay, "nyse/20261221/600000.L2D"},    // no exchange's name
      {byExchangeAndDay, "sh/20261341/600000.L2D"},      // no date
      {byExchangeAndDay, "sh/202612210/600000.L2D"},     // digits run on
      {byExchangeAndDay, "sh/20261221/600000.csv"},      // another extension
      {byExchangeAndDay, "sh/20261221/600000.L2D.bak"},  // more after it
      {byExchangeAndDay, "20261221/sh/600000.L2D"},      // the other way round
      {byExchangeAndDay, "sh/20261221/.L2D"},            // no symbol
      {noDot, "x/600000.L2D"},
      {noDot, "600000.L2D"},
      {inOneName, "data/600000.L2D"},
      {inOneName, "data/SH.L2D"},            // an exchange, and no symbol
      {joined, "600000_date=20261221.L2D"},  // a hive key begins a folder
  };
  for (const auto& [rule, path] : rows) {
    EXPECT_EQ(rule.keysOf(path).has_value(), false) << path << " by " << rule.layout();
  }
  EXPECT_EQ(dump::layoutMismatchText("sh/x.L2D", "{exchange}/{date}/{symbol}.L2D"),
            "sh/x.L2D: does not fit the layout {exchange}/{date}/{symbol}.L2D");
}

TEST(LayoutPathRule, LayoutsItCannotTakeThrowSayingWhy) {
  const struct {
    const char* layout;
    const char* why;  // a part of the message
  } rows[] = {
      {"{exchange}/{day}/{symbol}.L2D", "{day}"},
      {"{}/{symbol}", "{}"},
      {"{symbol}/{symbol}.L2D", "{symbol} is named twice"},
      {"{date}/{exchange}{date}{symbol}", "{date} is named twice"},
      {"{exchange}/{date}.L2D", "{symbol}"},
      {"*/*.L2D", "{symbol}"},
      {"{exchange/{symbol}", "'{'"},
      {"{exchange}/{symbol.L2D", "'{'"},
      {"exchange}/{symbol}", "'}'"},
      {"{exchange}//{symbol}", "empty"},
      {"/{symbol}", "empty"},
      {"{symbol}/", "empty"},
  };
  for (const auto& row : rows) {
    try {
      const PathRule rule(row.layout, {});
      ADD_FAILURE() << row.layout << " was taken";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(row.why), std::string::npos)
          << row.layout << ": " << error.what();
    }
  }
  EXPECT_THROW(PathRule("", {{"", "hk"}}), std::invalid_argument);
  EXPECT_THROW(PathRule("{symbol}", {{"HK", ""}}), std::invalid_argument);
}

TEST(PathRuleStockFolders, AllButTheDateFolders) {
  EXPECT_EQ(PathRule::stockFolders("data/20261221/sh/600000.L2D"), "data/sh");
  EXPECT_EQ(PathRule::stockFolders("a/date=2026-12-21/b/2026_12_21/000001.L2D"), "a/b");
  EXPECT_EQ(PathRule::stockFolders("20261221/000001.L2D"), "");
  EXPECT_EQ(PathRule::stockFolders("000001.L2D"), "");
  // An absolute path keeps its root.
  EXPECT_EQ(PathRule::stockFolders("/data/20261221/sh/600000.L2D"), "/data/sh");
  EXPECT_EQ(PathRule::stockFolders("/20261221/600000.L2D"), "/");
}

TEST(OneStockOf, OneStockOneExchangeOrOneSetOfFolders) {
  using Verdict = OneStock::Verdict;
  const PathRule rule;
  // A week of one stock, in date folders that name no exchange.
  const OneStock week = dump::oneStockOf(
      {"data/20261221/600000.L2D", "data/20261222/600000.L2D", "data/20261223/600000.L2D",
       "data/20261224/600000.L2D", "data/20261225/600000.L2D"},
      rule);
  EXPECT_EQ(week.verdict, Verdict::kOne);
  EXPECT_TRUE(week.folders.empty());
  // The exchange named: any folders.
  EXPECT_EQ(dump::oneStockOf({"a/sh/000001.L2D", "b/SH/000001.L2D", "SH000001.L2D"}, rule).verdict,
            Verdict::kOne);

  // One symbol of no known exchange from two folders may be two securities.
  const OneStock two = dump::oneStockOf({"a/000001.L2D", "b/000001.L2D", "a/000001.L2D"}, rule);
  EXPECT_EQ(two.verdict, Verdict::kUnknownExchange);
  EXPECT_EQ(two.folders, (std::vector<std::string>{"a", "b"}));
  const OneStock here = dump::oneStockOf({"000001.L2D", "x/20261221/000001.L2D"}, rule);
  EXPECT_EQ(here.verdict, Verdict::kUnknownExchange);
  EXPECT_EQ(here.folders, (std::vector<std::string>{"", "x"}));
  EXPECT_EQ(dump::unknownExchangeText("000001", here.folders, "--layout"),
            "a chart draws one stock: 000001 of no known exchange comes from . and x; name the "
            "exchange with --layout");

  // Two stocks: another symbol, or another exchange.
  const OneStock several =
      dump::oneStockOf({"sh/600000.L2D", "sh/20261222/600000.L2D", "sz/000001.L2D"}, rule);
  EXPECT_EQ(several.verdict, Verdict::kSeveral);
  EXPECT_EQ(several.first, 0u);
  EXPECT_EQ(several.other, 2u);
  EXPECT_EQ(dump::oneStockOf({"sh/000001.L2D", "sz/000001.L2D"}, rule).verdict, Verdict::kSeveral);
  EXPECT_EQ(dump::oneStockOf({"a/000001.L2D", "a/000002.L2D"}, rule).verdict, Verdict::kSeveral);

  // A layout that names the exchange makes two folders one stock.
  const PathRule layout("{exchange}/{symbol}.L2D", {{"a", "sz"}, {"b", "sz"}});
  EXPECT_EQ(dump::oneStockOf({"a/000001.L2D", "b/000001.L2D"}, layout).verdict, Verdict::kOne);
}

TEST(DaysSinceEpoch, CountsCivilDays) {
  // From Python's datetime.date(y, m, d) - datetime.date(1970, 1, 1).
  const struct {
    PathDate date;
    std::int32_t days;
  } rows[] = {
      {{1970, 1, 1}, 0},       {{1969, 12, 31}, -1},    {{2000, 2, 29}, 11016},
      {{2024, 3, 1}, 19783},   {{2026, 12, 21}, 20808}, {{1900, 1, 1}, -25567},
      {{2199, 12, 31}, 84005},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(dump::daysSinceEpoch(row.date), row.days) << dateText(row.date);
  }
}

TEST(ChartTexts, StocksNamedAsTheChartNamesThem) {
  EXPECT_EQ(dump::stockText("sh", "600634"), "sh 600634");
  EXPECT_EQ(dump::stockText("", "600634"), "600634");
  EXPECT_EQ(dump::severalStocksText({"sh 600634", "sz 000001"}),
            "a chart draws one stock, not sh 600634 and sz 000001");
  EXPECT_EQ(dump::severalStocksText({"a", "b", "c"}), "a chart draws one stock, not a, b and c");
}

// A URL is a scheme of two or more characters before "://": a drive letter,
// a scheme of other characters or no "://" at all make a local path.
TEST(IsUrl, TellsASchemeFromALocalPath) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"s3://bucket/key.L2D", true},
      {"file:///tmp/a.L2D", true},
      {"ab+c.d-e9://x", true},
      {"C://x.L2D", false},
      {"1a://x", false},
      {"a_b://x", false},
      {"dir/s3://x", false},
      {"s3:/x", false},
      {"", false},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(dump::isUrl(path), url) << path;
}

}  // namespace
