package tickfile.spark;

import java.time.LocalDate;
import org.apache.spark.sql.sources.And;
import org.apache.spark.sql.sources.EqualNullSafe;
import org.apache.spark.sql.sources.EqualTo;
import org.apache.spark.sql.sources.Filter;
import org.apache.spark.sql.sources.GreaterThan;
import org.apache.spark.sql.sources.GreaterThanOrEqual;
import org.apache.spark.sql.sources.In;
import org.apache.spark.sql.sources.IsNotNull;
import org.apache.spark.sql.sources.IsNull;
import org.apache.spark.sql.sources.LessThan;
import org.apache.spark.sql.sources.LessThanOrEqual;
import org.apache.spark.sql.sources.Not;
import org.apache.spark.sql.sources.Or;
import org.apache.spark.sql.sources.StringContains;
import org.apache.spark.sql.sources.StringEndsWith;
import org.apache.spark.sql.sources.StringStartsWith;
import org.apache.spark.unsafe.types.UTF8String;

/**
 * Spark's filters judged on a file's path keys, which are the same for every row of the file.
 * A filter's value on the file's rows is what SQL makes of it (true, false or null, nulls and
 * all) where it reads the keys alone; any other filter may be anything. A file is left out
 * only where no row of it can pass: Spark still applies every filter to the rows read.
 */
final class KeyFilters {
  private KeyFilters() {}

  /** What a filter may be on a file's rows: true, false, null. */
  record Values(boolean canBeTrue, boolean canBeFalse, boolean canBeNull) {
    static final Values ANY = new Values(true, true, true);
    static final Values TRUE = new Values(true, false, false);
    static final Values FALSE = new Values(false, true, false);
    static final Values NULL = new Values(false, false, true);

    static Values of(Boolean value) {
      return value == null ? NULL : value ? TRUE : FALSE;
    }

    Values and(Values b) {
      return new Values(canBeTrue && b.canBeTrue, canBeFalse || b.canBeFalse,
          (canBeNull && (b.canBeTrue || b.canBeNull)) || (b.canBeNull && (canBeTrue || canBeNull)));
    }

    Values or(Values b) {
      return new Values(canBeTrue || b.canBeTrue, canBeFalse && b.canBeFalse,
          (canBeNull && (b.canBeFalse || b.canBeNull))
              || (b.canBeNull && (canBeFalse || canBeNull)));
    }

    Values not() {
      return new Values(canBeFalse, canBeTrue, canBeNull);
    }
  }

  /** Whether the filter reads path keys at all, so that it is worth judging on them. */
  static boolean readsKeys(Filter filter) {
    for (String name : filter.references()) {
      if (Columns.isKey(Columns.index(name))) {
        return true;
      }
    }
    return false;
  }

  /** A key's value for a file: a UTF8String, an epoch day, or null. */
  private static Object key(String attribute, Listing.ListedFile file, PathRule.Keys keys) {
    int column = Columns.index(attribute);
    return switch (column) {
      case Columns.FILE -> UTF8String.fromString(file.file());
          case Columns.EXCHANGE -> keys.exchange().isEmpty() ? null:
        UTF8String.fromString(keys.exchange());
      case Columns.SYMBOL -> UTF8String.fromString(keys.symbol());
          case Columns.PATH_DATE -> keys.date() == null ? null:
        keys.date().epochDay();
        default -> NOT_A_KEY;
    };
  }

  private static final Object NOT_A_KEY = new Object();

  /** A literal as a key's value is held; NOT_A_KEY where it is of another type. */
  private static Object literal(Object value, Object key) {
    if (value == null) {
      return null;
    }
    if (value instanceof String s) {
      return key == null || key instanceof UTF8String ? UTF8String.fromString(s) : NOT_A_KEY;
    }
    if (value instanceof UTF8String) {
      return value;
    }
    if (value instanceof LocalDate d) {
      return (int) d.toEpochDay();
    }
    if (value instanceof java.sql.Date d) {
      return (int) d.toLocalDate().toEpochDay();
    }
    return NOT_A_KEY;
  }

  @SuppressWarnings({"unchecked", "rawtypes"})
  private static Integer compare(Object a, Object b) {
    if (a instanceof UTF8String x && b instanceof UTF8String y) {
      return x.compareTo(y);
    }
    if (a instanceof Integer x && b instanceof Integer y) {
      return Integer.compare(x, y);
    }
    return null;
  }

  private interface Test {
    boolean holds(int comparison);
  }

  private static Values comparison(
      String attribute, Object value, Listing.ListedFile file, PathRule.Keys keys, Test test) {
    Object key = key(attribute, file, keys);
    if (key == NOT_A_KEY) {
      return Values.ANY;
    }
    Object other = literal(value, key);
    if (other == NOT_A_KEY) {
      return Values.ANY;
    }
    if (key == null || other == null) {
      return Values.NULL;
    }
    Integer order = compare(key, other);
    return order == null ? Values.ANY : Values.of(test.holds(order));
  }

  /** What the filter may be on the rows of a file of these keys. */
  static Values judge(Filter filter, Listing.ListedFile file, PathRule.Keys keys) {
    if (filter instanceof And f) {
      return judge(f.left(), file, keys).and(judge(f.right(), file, keys));
    }
    if (filter instanceof Or f) {
      return judge(f.left(), file, keys).or(judge(f.right(), file, keys));
    }
    if (filter instanceof Not f) {
      return judge(f.child(), file, keys).not();
    }
    if (filter instanceof EqualTo f) {
      return comparison(f.attribute(), f.value(), file, keys, c -> c == 0);
    }
    if (filter instanceof GreaterThan f) {
      return comparison(f.attribute(), f.value(), file, keys, c -> c > 0);
    }
    if (filter instanceof GreaterThanOrEqual f) {
      return comparison(f.attribute(), f.value(), file, keys, c -> c >= 0);
    }
    if (filter instanceof LessThan f) {
      return comparison(f.attribute(), f.value(), file, keys, c -> c < 0);
    }
    if (filter instanceof LessThanOrEqual f) {
      return comparison(f.attribute(), f.value(), file, keys, c -> c <= 0);
    }
    if (filter instanceof EqualNullSafe f) {
      Object key = key(f.attribute(), file, keys);
      Object other = key == NOT_A_KEY ? NOT_A_KEY : literal(f.value(), key);
      if (key == NOT_A_KEY || other == NOT_A_KEY) {
        return Values.ANY;
      }
      if (key == null || other == null) {
        return Values.of(key == null && other == null);
      }
      Integer order = compare(key, other);
      return order == null ? Values.ANY : Values.of(order == 0);
    }
    if (filter instanceof IsNull f) {
      Object key = key(f.attribute(), file, keys);
      return key == NOT_A_KEY ? Values.ANY : Values.of(key == null);
    }
    if (filter instanceof IsNotNull f) {
      Object key = key(f.attribute(), file, keys);
      return key == NOT_A_KEY ? Values.ANY : Values.of(key != null);
    }
    if (filter instanceof In f) {
      // SQL: true where one value is equal, else null where any is null, else false.
      Values found = Values.FALSE;
      for (Object value : f.values()) {
        found = found.or(comparison(f.attribute(), value, file, keys, c -> c == 0));
      }
      return found;
    }
    if (filter instanceof StringStartsWith f) {
      return text(f.attribute(), file, keys, k -> k.startsWith(UTF8String.fromString(f.value())));
    }
    if (filter instanceof StringEndsWith f) {
      return text(f.attribute(), file, keys, k -> k.endsWith(UTF8String.fromString(f.value())));
    }
    if (filter instanceof StringContains f) {
      return text(f.attribute(), file, keys, k -> k.contains(UTF8String.fromString(f.value())));
    }
    return Values.ANY;
  }

  private interface TextTest {
    boolean holds(UTF8String key);
  }

  private static Values text(
      String attribute, Listing.ListedFile file, PathRule.Keys keys, TextTest test) {
    Object key = key(attribute, file, keys);
    if (key == NOT_A_KEY || (key != null && !(key instanceof UTF8String))) {
      return Values.ANY;
    }
    return key == null ? Values.NULL : Values.of(test.holds((UTF8String) key));
  }
}
