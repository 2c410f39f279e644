package tickfile.spark;

import java.io.Serializable;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Map;

/**
 * What a path says of the stock and the day its file holds, by the same rule as the C++ path
 * keys (the default rule for the layouts in common use, or a layout such as
 * "{exchange}/{date}/{symbol}.L2D"). Paths are matched as their UTF-8 bytes, as the C++ rule
 * matches a path's bytes.
 */
public final class PathRule implements Serializable {
  private static final long serialVersionUID = 1L;

  /** A date a path names. */
  public record PathDate(int year, int month, int day) implements Serializable {
    /** Days since 1970-01-01. */
    public int epochDay() {
      return (int) java.time.LocalDate.of(year, month, day).toEpochDay();
    }
  }

  /** A path's keys: its exchange (empty where none), symbol, and date (null where none). */
  public record Keys(String exchange, String symbol, PathDate date) implements Serializable {}

  private record Name(byte[] name, String code) implements Serializable {}

  private enum Piece { TEXT, ANY, EXCHANGE, SYMBOL, DATE }

  private record Token(Piece piece, byte[] text) implements Serializable {}

  private static final String JOINERS = "._- ";
  private static final int CODE_LENGTH = 6;
  private static final String[][] BUILT_IN = {
      {"sh", "sh"},
      {"sz", "sz"},
      {"bj", "bj"},
      {"sse", "sh"},
      {"szse", "sz"},
      {"bse", "bj"},
      {"\u4e0a\u6d77", "sh"},
      {"\u6df1\u5733", "sz"},
      {"\u5317\u4eac", "bj"},
  };
  // The GBK spellings of the three cities, matched where a path's bytes hold them.
  private static final byte[][] BUILT_IN_GBK = {
      {(byte) 0xc9, (byte) 0xcf, (byte) 0xba, (byte) 0xa3},
      {(byte) 0xc9, (byte) 0xee, (byte) 0xdb, (byte) 0xda},
      {(byte) 0xb1, (byte) 0xb1, (byte) 0xbe, (byte) 0xa9},
  };
  private static final String[] GBK_CODES = {"sh", "sz", "bj"};

  private final String layout;
  private final List<Name> names = new ArrayList<>();
  private final List<List<Token>> components = new ArrayList<>();
  private final List<Boolean> wholeName = new ArrayList<>();

  /**
   * A rule for a layout (null or empty: the default rule) with the caller's names of exchanges
   * before the built-in ones; throws IllegalArgumentException saying what is wrong with a layout.
   */
  public PathRule(String layout, Map<String, String> exchanges) {
    this.layout = layout == null ? "" : layout;
    if (exchanges != null) {
      for (Map.Entry<String, String> entry : exchanges.entrySet()) {
        if (entry.getKey().isEmpty() || entry.getValue().isEmpty()) {
          throw new IllegalArgumentException("an exchange's name and its code must not be empty");
        }
        names.add(new Name(utf8(entry.getKey()), entry.getValue()));
      }
    }
    for (String[] name : BUILT_IN) {
      names.add(new Name(utf8(name[0]), name[1]));
    }
    for (int i = 0; i < BUILT_IN_GBK.length; i++) {
      names.add(new Name(BUILT_IN_GBK[i], GBK_CODES[i]));
    }
    // Longer names first, so that "szse" is not read as "sz" and "se" (a stable sort).
    names.sort(Comparator.comparingInt((Name n) -> - n.name().length));
    if (!this.layout.isEmpty()) {
      parse(utf8(this.layout));
    }
  }

  public String layout() {
    return layout;
  }

  public boolean isDefault() {
    return components.isEmpty();
  }

  private static byte[] utf8(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  private void parse(byte[] text) {
    boolean[] used = new boolean[Piece.values().length];
    int start = 0;
    while (true) {
      int end = indexOf(text, (byte) '/', start);
      if (end < 0) {
        end = text.length;
      }
      if (end == start) {
        throw new IllegalArgumentException("a layout's folders and name must not be empty");
      }
      List<Token> tokens = new ArrayList<>();
      java.io.ByteArrayOutputStream literal = null;
      boolean dot = false;
      for (int i = start; i < end;) {
        byte c = text[i];
        if (c == '.') {
          dot = true;
        }
        if (c == '{') {
          int close = indexOf(text, (byte) '}', i);
          if (close < 0 || close >= end) {
            throw new IllegalArgumentException("a '{' without its '}'");
          }
          String field = new String(text, i + 1, close - i - 1, StandardCharsets.UTF_8);
          Piece piece = switch (field) {
                case "exchange" -> Piece.EXCHANGE;
                case "symbol" -> Piece.SYMBOL;
                case "date" -> Piece.DATE;
                default -> throw new IllegalArgumentException(
                    "no field {" + field + "}: the fields are {exchange}, {symbol} and {date}");
              };
          if (used[piece.ordinal()]) {
            throw new IllegalArgumentException("{" + field + "} is named twice");
          }
          used[piece.ordinal()] = true;
          literal = flush(tokens, literal);
          tokens.add(new Token(piece, null));
          i = close + 1;
        } else if (c == '}') {
          throw new IllegalArgumentException("a '}' without its '{'");
        } else if (c == '*') {
          literal = flush(tokens, literal);
          if (tokens.isEmpty() || tokens.get(tokens.size() - 1).piece() != Piece.ANY) {
            tokens.add(new Token(Piece.ANY, null));
          }
          i++;
        } else {
          if (literal == null) {
            literal = new java.io.ByteArrayOutputStream();
          }
          literal.write(c);
          i++;
        }
      }
      flush(tokens, literal);
      components.add(tokens);
      if (end == text.length) {
        wholeName.add(dot);
        break;
      }
      wholeName.add(false);
      start = end + 1;
    }
    if (!used[Piece.SYMBOL.ordinal()]) {
      throw new IllegalArgumentException("a layout must name the {symbol}");
    }
  }

  private static java.io.ByteArrayOutputStream flush(
      List<Token> tokens, java.io.ByteArrayOutputStream literal) {
    if (literal != null) {
      tokens.add(new Token(Piece.TEXT, literal.toByteArray()));
    }
    return null;
  }

  private static int indexOf(byte[] text, byte c, int from) {
    for (int i = from; i < text.length; i++) {
      if (text[i] == c) {
        return i;
      }
    }
    return -1;
  }

  // --- Bytes, as the C++ rule takes them ---------------------------------------------

  /** A view of part of a path's bytes. */
  private record View(byte[] bytes, int from, int to) {
    int length() {
      return to - from;
    }

    byte at(int i) {
      return bytes[from + i];
    }

    View sub(int start, int end) {
      return new View(bytes, from + start, from + end);
    }

    String text() {
      return new String(bytes, from, to - from, StandardCharsets.UTF_8);
    }
  }

  private static byte folded(byte c) {
    return c >= 'A' && c <= 'Z' ? (byte) (c | 0x20) :
                  c;
          }

          private static boolean startsFolded(View text, byte[] prefix) {
            if (text.length() < prefix.length) {
              return false;
            }
            for (int i = 0; i < prefix.length; i++) {
              if (folded(text.at(i)) != folded(prefix[i])) {
                return false;
              }
            }
            return true;
          }

          private static boolean endsFolded(View text, byte[] suffix) {
            return text.length() > suffix.length
                && startsFolded(text.sub(text.length() - suffix.length, text.length()), suffix);
          }

          private static boolean equalsFolded(View text, byte[] other) {
            return text.length() == other.length && startsFolded(text, other);
          }

          private static boolean isDigit(byte c) {
            return c >= '0' && c <= '9';
          }

          private static boolean isJoiner(byte c) {
            return JOINERS.indexOf(c) >= 0;
          }

          private static boolean isCode(View text) {
            if (text.length() != CODE_LENGTH) {
              return false;
            }
            for (int i = 0; i < text.length(); i++) {
              if (!isDigit(text.at(i))) {
                return false;
              }
            }
            return true;
          }

          private static int digitsAt(View text, int at, int count) {
            int value = 0;
            for (int i = at; i < at + count; i++) {
              if (i >= text.length() || !isDigit(text.at(i))) {
                return -1;
              }
              value = value * 10 + (text.at(i) - '0');
            }
            return value;
          }

          private static boolean validDate(int year, int month, int day) {
            final int[] days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            if (year < 1900 || year > 2199 || month < 1 || month > 12 || day < 1) {
              return false;
            }
            boolean leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
            return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
          }

          /** The length of the date that starts text (20261221, 2026-12-21, 2026_12_21), else 0. */
          private static int dateAt(View text, PathDate[] date) {
            int year = digitsAt(text, 0, 4);
            if (year < 0 || text.length() < 8) {
              return 0;
            }
            int length;
            int month;
            int day;
            byte sep = text.at(4);
            if ((sep == '-' || sep == '_') && text.length() >= 10 && text.at(7) == sep) {
              month = digitsAt(text, 5, 2);
              day = digitsAt(text, 8, 2);
              length = 10;
            } else {
              month = digitsAt(text, 4, 2);
              day = digitsAt(text, 6, 2);
              length = 8;
            }
            if (length < text.length() && isDigit(text.at(length))) {
              return 0;
            }
            if (!validDate(year, month, day)) {
              return 0;
            }
            date[0] = new PathDate(year, month, day);
            return length;
          }

          private static PathDate wholeDate(View text) {
            PathDate[] date = new PathDate[1];
            return text.length() > 0 && dateAt(text, date) == text.length() ? date[0] : null;
          }

          private static final byte[] HIVE_DATE = utf8("date=");

          private static PathDate folderDate(View folder) {
            if (startsFolded(folder, HIVE_DATE)) {
              folder = folder.sub(HIVE_DATE.length, folder.length());
            }
            return wholeDate(folder);
          }

          /** A file name less its last extension (leading dots start a name). */
          private static View stemOf(View file) {
            int leading = 0;
            while (leading < file.length() && file.at(leading) == '.') {
              leading++;
            }
            for (int dot = file.length() - 1; dot >= leading; dot--) {
              if (file.at(dot) == '.') {
                return file.sub(0, dot);
              }
            }
            return file;
          }

          /** A path's folders, then its file name (empty folders dropped, the name kept). */
          private static List<View> componentsOf(byte[] path) {
            List<View> parts = new ArrayList<>();
            int start = 0;
            while (true) {
              int at = indexOf(path, (byte) '/', start);
              int end = at < 0 ? path.length : at;
              if (end > start || at < 0) {
                parts.add(new View(path, start, end));
              }
              if (at < 0) {
                break;
              }
              start = at + 1;
            }
            return parts;
          }

          // --- The rule ---------------------------------------------------------------------

          /** The keys of a path; null where it does not fit the layout. */
          public Keys keysOf(String path) {
            byte[] bytes = utf8(path);
            return components.isEmpty() ? defaultKeys(bytes) : layoutKeys(bytes);
          }

          private String exchangeNamed(View text) {
            for (Name name : names) {
              if (equalsFolded(text, name.name())) {
                return name.code();
              }
            }
            return null;
          }

          /**
           * The code a name holds, bare or with its exchange around it; exchange[0] set where
           * named.
           */
          private View codeOf(View text, String[] exchange) {
            if (isCode(text)) {
              return text;
            }
            for (Name name : names) {
              byte[] n = name.name();
              if (startsFolded(text, n)) {
                View code = text.sub(n.length, text.length());
                if (code.length() > 0 && isJoiner(code.at(0))) {
                  code = code.sub(1, code.length());
                }
                if (isCode(code)) {
                  exchange[0] = name.code();
                  return code;
                }
              }
              if (endsFolded(text, n)) {
                View code = text.sub(0, text.length() - n.length);
                if (code.length() > 0 && isJoiner(code.at(code.length() - 1))) {
                  code = code.sub(0, code.length() - 1);
                }
                if (isCode(code)) {
                  exchange[0] = name.code();
                  return code;
                }
              }
            }
            return null;
          }

          private Keys defaultKeys(byte[] path) {
            List<View> parts = componentsOf(path);
            View stem = stemOf(parts.get(parts.size() - 1));
            String[] exchange = {null};
            View symbol = null;
            PathDate date = wholeDate(stem);
            if (date == null) {
              View name = stem;
              // A name joined to a date, either way round, loses the date.
              for (int length : new int[] {8, 10}) {
                if (name.length() <= length + 1) {
                  continue;
                }
                PathDate[] found = new PathDate[1];
                View tail = name.sub(name.length() - length, name.length());
                if (isJoiner(name.at(name.length() - length - 1))
                    && dateAt(tail, found) == length) {
                  date = found[0];
                  name = name.sub(0, name.length() - length - 1);
                  break;
                }
                if (dateAt(name, found) == length && isJoiner(name.at(length))) {
                  date = found[0];
                  name = name.sub(length + 1, name.length());
                  break;
                }
              }
              symbol = codeOf(name, exchange);
              if (symbol == null || symbol.length() == 0) {
                symbol = name;
              }
            }
            // The folders, nearest first: a stock's folder where the name is a date, the exchange,
            // the date.
            for (int i = parts.size() - 1; i-- > 0;) {
              View folder = parts.get(i);
              if (symbol == null || symbol.length() == 0) {
                String[] folderExchange = {null};
                View code = codeOf(folder, folderExchange);
                if (code != null && code.length() > 0) {
                  symbol = code;
                  if (exchange[0] == null) {
                    exchange[0] = folderExchange[0];
                  }
                  continue;
                }
              }
              if (exchange[0] == null) {
                exchange[0] = exchangeNamed(folder);
              }
              if (date == null) {
                date = folderDate(folder);
              }
            }
            View shownSymbol = symbol == null || symbol.length() == 0 ? stem : symbol;
            return new Keys(exchange[0] == null ? "" : exchange[0], shownSymbol.text(), date);
          }

          private static final class Found {
            String exchange;
            View symbol;
            PathDate date;
          }

          private Keys layoutKeys(byte[] path) {
            List<View> parts = componentsOf(path);
            if (parts.size() < components.size()) {
              return null;
            }
            Found found = new Found();
            int first = parts.size() - components.size();
            for (int i = 0; i < components.size(); i++) {
              View text = parts.get(first + i);
              if (i + 1 == components.size() && !wholeName.get(i)) {
                text = stemOf(text);
              }
              if (!matchFrom(components.get(i), 0, text, 0, found)) {
                return null;
              }
            }
            return new Keys(found.exchange == null ? "" : found.exchange,
                found.symbol == null ? "" : found.symbol.text(), found.date);
          }

          private boolean matchFrom(List<Token> tokens, int at, View text, int from, Found found) {
            if (at == tokens.size()) {
              return from == text.length();
            }
            Token token = tokens.get(at);
            View rest = text.sub(from, text.length());
            switch (token.piece()) {
              case TEXT:
                return startsFolded(rest, token.text())
                    && matchFrom(tokens, at + 1, text, from + token.text().length, found);
              case ANY:
                for (int length = 0; length <= rest.length(); length++) {
                  if (matchFrom(tokens, at + 1, text, from + length, found)) {
                    return true;
                  }
                }
                return false;
              case EXCHANGE:
                for (Name name : names) {
                  if (startsFolded(rest, name.name())
                      && matchFrom(tokens, at + 1, text, from + name.name().length, found)) {
                    found.exchange = name.code();
                    return true;
                  }
                }
                return false;
              case DATE: {
                // A folder's date may be a hive key: date=2026-12-21.
                int key = from == 0 && startsFolded(rest, HIVE_DATE) ? HIVE_DATE.length : 0;
                PathDate[] date = new PathDate[1];
                int length = dateAt(rest.sub(key, rest.length()), date);
                if (length == 0 || !matchFrom(tokens, at + 1, text, from + key + length, found)) {
                  return false;
                }
                found.date = date[0];
                return true;
              }
              case SYMBOL:
                for (int length = rest.length(); length > 0; length--) {
                  if (matchFrom(tokens, at + 1, text, from + length, found)) {
                    found.symbol = rest.sub(0, length);
                    return true;
                  }
                }
                return false;
              default:
                return false;
            }
          }

          /**
           * The folders of a path that may tell its stock apart: all of them but those that name a
           * date, joined by '/'; an absolute path keeps its root.
           */
          public static String stockFolders(String path) {
            byte[] bytes = utf8(path);
            List<View> parts = componentsOf(bytes);
            StringBuilder folders = new StringBuilder(path.startsWith("/") ? "/" : "");
            for (int i = 0; i + 1 < parts.size(); i++) {
              View folder = parts.get(i);
              if (folderDate(folder) != null) {
                continue;
              }
              if (folders.length() > 0 && folders.charAt(folders.length() - 1) != '/') {
                folders.append('/');
              }
              folders.append(folder.text());
            }
            return folders.toString();
          }

          /** Why a file is refused by the layout. */
          public static String mismatch(String shown, String layout) {
            return shown + ": does not fit the layout " + layout;
          }
        }
