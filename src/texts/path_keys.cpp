#include "texts/path_keys.h"

#include <algorithm>

#include "texts/utf8_text.h"

namespace dump {

namespace {

// What separates a path's folders: Windows takes a backslash as well.
#if defined(_WIN32)
constexpr std::string_view kSeparators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif

}  // namespace

StockOfPath stockOfPath(std::string_view path) {
  StockOfPath stock;
  const std::size_t slash = path.find_last_of(kSeparators);
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Leading dots start a name, not an extension (".L2D" is a name).
  const std::size_t leading = std::min(file.find_first_not_of('.'), file.size());
  const std::size_t dot = file.rfind('.');
  const bool extension = dot != std::string_view::npos && dot >= leading;
  stock.symbol = extension ? file.substr(0, dot) : file;
  std::string_view folders = slash == std::string_view::npos ? "" : path.substr(0, slash);
  while (!folders.empty()) {
    const std::size_t at = folders.find_last_of(kSeparators);
    const std::string_view folder = at == std::string_view::npos ? folders : folders.substr(at + 1);
    if (folder.size() == 2) {
      const char a = static_cast<char>(folder[0] | 0x20), b = static_cast<char>(folder[1] | 0x20);
      if ((a == 's' && (b == 'h' || b == 'z')) || (a == 'b' && b == 'j')) {
        stock.exchange = {a, b};
        break;
      }
    }
    folders = at == std::string_view::npos ? "" : folders.substr(0, at);
  }
  return stock;
}

PathKeys pathKeys(std::string_view path) {
  StockOfPath stock = stockOfPath(path);
  return {nameText(path), std::move(stock.exchange), nameText(stock.symbol)};
}

std::string stockText(std::string_view exchange, std::string_view symbol) {
  if (exchange.empty()) return std::string(symbol);
  std::string text(exchange);
  if (!symbol.empty()) text.append(" ").append(symbol);
  return text;
}

std::string severalStocksText(const std::vector<std::string>& stocks) {
  std::string text = "a chart draws one stock, not ";
  for (std::size_t i = 0; i < stocks.size(); ++i) {
    if (i > 0) text += i + 1 == stocks.size() ? " and " : ", ";
    text += stocks[i];
  }
  return text;
}

}  // namespace dump
