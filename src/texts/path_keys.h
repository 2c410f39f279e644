// What a tick file's path says of the stock and the day it holds, by the
// layouts archives keep (a folder a day, an exchange or a stock; a file a
// stock or a day; codes with the exchange around them): one rule for the
// tables of many files, the chart's title and its refusal of files of
// several stocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dump {

// A calendar date a path names.
struct PathDate {
  int year = 0, month = 0, day = 0;

  bool operator==(const PathDate&) const = default;
};

// The days from 1970-01-01 to the date.
std::int32_t daysSinceEpoch(PathDate date);

// The stock of a path: its exchange, a lower-case code ("sh", "sz", "bj",
// or one a caller's names give), empty where the path names none; and its
// symbol, as the path's bytes.
struct StockOfPath {
  std::string exchange;
  std::string_view symbol;

  bool operator==(const StockOfPath&) const = default;
};

// What a path says: its stock, and the date it names, where it names one.
struct KeysOfPath {
  StockOfPath stock;
  std::optional<PathDate> date;
};

// A name of an exchange in paths (its bytes; ASCII letters match in any
// case) and the code it stands for.
struct ExchangeName {
  std::string name, code;
};

// How paths name stocks and days.
//
// The default rule reads the layouts in common use. The exchange comes from
// the file name first (a prefix or suffix around the code: SH600000,
// sz000001, 600000.SH, 600000_sh), else from the nearest folder that names
// one (sh, sz, bj, SSE, SZSE, BSE in any case; 上海, 深圳, 北京 in UTF-8 or
// GBK). The symbol is the code in the file name, the exchange's affix taken
// off; where the name is a date, the nearest folder that is a code
// (sh/600000/20261221.L2D); a name of a code or any name joined to a date
// (600000_20261221) loses the date; a name that is neither is the symbol
// whole, less its last extension. The date is that of the name, else of the
// nearest folder that is one: 20261221, 2026-12-21, 2026_12_21 or
// date=2026-12-21. A code is six digits, the exchanges' share codes.
//
// A layout names the path's last components: "{exchange}/{date}/{symbol}.L2D",
// '*' matching any text, "{exchange}{symbol}" within one name, other text
// matched as written (ASCII letters in any case). A last component without a
// dot is matched against the file name less its last extension. {symbol} is
// any text, {date} a date in the forms above, {exchange} one of the names.
//
// Folders are separated by '/', and on Windows by a backslash too.
class PathRule {
 public:
  // The default rule, with the built-in names of exchanges.
  PathRule() : PathRule("", {}) {}
  // A rule for a layout (empty: the default rule), with the caller's names of
  // exchanges before the built-in ones. Throws std::invalid_argument saying
  // what is wrong with a layout it cannot take.
  PathRule(std::string_view layout, std::vector<ExchangeName> exchanges);

  // The path's keys; none where the path does not fit the layout.
  std::optional<KeysOfPath> keysOf(std::string_view path) const;

  const std::string& layout() const { return layout_; }

  // The folders of a path that may tell its stock apart: all of them but
  // those that name a date, joined by '/'.
  static std::string stockFolders(std::string_view path);

 private:
  enum class Piece { kText, kAny, kExchange, kSymbol, kDate };
  struct Token {
    Piece piece;
    std::string text;  // kText's
  };
  using Component = std::vector<Token>;
  struct Found;

  KeysOfPath defaultKeys(std::string_view path) const;
  bool matchFrom(const Component& tokens, std::size_t at, std::string_view text, std::size_t from,
                 Found& found) const;

  std::string layout_;
  std::vector<Component> components_;  // the layout's, empty for the default rule
  std::vector<bool> wholeName_;        // the last component names the file with its extension
  std::vector<ExchangeName> exchanges_;
};

// The stock a path names by the default rule.
StockOfPath stockOfPath(std::string_view path);

// A path's keys as text: its name and its symbol as nameText writes them,
// its exchange, and its date.
struct PathKeys {
  std::string name, exchange, symbol;
  std::optional<PathDate> date;
};
PathKeys pathKeys(std::string_view path, const PathRule& rule);
PathKeys pathKeys(std::string_view path);

// Why a file is refused by a layout: "sh/x.L2D: does not fit the layout
// {exchange}/{date}/{symbol}.L2D"; `shown` is the file as the front end
// names it.
std::string layoutMismatchText(std::string_view shown, std::string_view layout);

// Whether files may share one chart, by their paths' keys: of one stock, and,
// where no path names its exchange, from one set of stockFolders (a symbol of
// no known exchange in two folders may be two securities: Shanghai's and
// Shenzhen's codes overlap). Every path must fit the rule.
struct OneStock {
  enum class Verdict { kOne, kSeveral, kUnknownExchange };
  Verdict verdict = Verdict::kOne;
  std::size_t first = 0, other = 0;  // kSeveral: two paths of different stocks
  std::vector<std::string> folders;  // kUnknownExchange: the folders, in order met
};
OneStock oneStockOf(const std::vector<std::string_view>& paths, const PathRule& rule);

// Whether a path is a URL, as every listing tells one: a scheme of two or
// more characters (a letter, then letters, digits, "+", "-" or ".") before
// "://". One letter is a drive's ("C://x" names a local file).
bool isUrl(std::string_view path);

// A stock as the chart names it: "sh 600634", or the symbol alone where it
// has no exchange ("600634"); `symbol` is text, nameText's or a message's.
std::string stockText(std::string_view exchange, std::string_view symbol);

// Why a chart is refused for files of several stocks, each named as the front
// end names it: "a chart draws one stock, not sh 600634 and sz 000001".
std::string severalStocksText(const std::vector<std::string>& stocks);

// Why a chart is refused for files of one symbol whose exchange no path
// names, kept in different folders, which may be two securities (Shanghai's
// and Shenzhen's codes overlap): "a chart draws one stock: 000001 of no
// known exchange comes from a and b; name the exchange with --layout";
// `option` is how the front end names its layout.
std::string unknownExchangeText(std::string_view symbol, const std::vector<std::string>& folders,
                                std::string_view option);

}  // namespace dump
