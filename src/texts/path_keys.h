// What a tick file's path says of the stock it holds, by the archives' layout
// (a folder per exchange, a file per stock): one rule for the tables of many
// files, the chart's title and its refusal of files of several stocks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dump {

// The stock of a path: its exchange, the nearest folder named sh, sz or bj
// (in any case) in lower case, empty where there is none; and its symbol,
// the file name less its last extension (a leading dot is not one), as the
// path's bytes. Folders are separated by '/', and on Windows by a backslash too.
struct StockOfPath {
  std::string exchange;
  std::string_view symbol;

  bool operator==(const StockOfPath&) const = default;
};
StockOfPath stockOfPath(std::string_view path);

// A path's keys as text: its name and its symbol as nameText writes them,
// and its exchange.
struct PathKeys {
  std::string name, exchange, symbol;
};
PathKeys pathKeys(std::string_view path);

// A stock as the chart names it: "sh 600634", or the symbol alone where it
// has no exchange ("600634"); `symbol` is text, nameText's or a message's.
std::string stockText(std::string_view exchange, std::string_view symbol);

// Why a chart is refused for files of several stocks, each named as the front
// end names it: "a chart draws one stock, not sh 600634 and sz 000001".
std::string severalStocksText(const std::vector<std::string>& stocks);

}  // namespace dump
