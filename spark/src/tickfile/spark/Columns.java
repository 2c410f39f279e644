package tickfile.spark;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import org.apache.spark.sql.types.DataTypes;
import org.apache.spark.sql.types.StructField;
import org.apache.spark.sql.types.StructType;

/** The rows' columns: those of the Python source and of the package's Parquet rows. */
final class Columns {
  static final int FILE = 0;
  static final int EXCHANGE = 1;
  static final int SYMBOL = 2;
  static final int PATH_DATE = 3;
  static final int ORDINAL = 4;
  static final int TIME = 5;
  static final int TIMESTAMP = 6;
  static final int PRICE = 7;
  static final int VOLUME = 8;
  static final int DATE = 9;

  static final StructType SCHEMA = new StructType(new StructField[] {
      DataTypes.createStructField("file", DataTypes.StringType, false),
      DataTypes.createStructField("exchange", DataTypes.StringType, true),
      DataTypes.createStructField("symbol", DataTypes.StringType, false),
      DataTypes.createStructField("path_date", DataTypes.DateType, true),
      DataTypes.createStructField("ordinal", DataTypes.IntegerType, false),
      DataTypes.createStructField("time", DataTypes.IntegerType, false),
      DataTypes.createStructField("timestamp", DataTypes.TimestampType, false),
      DataTypes.createStructField("price", DataTypes.FloatType, false),
      DataTypes.createStructField("volume", DataTypes.LongType, false),
      DataTypes.createStructField("date", DataTypes.DateType, false),
  });

  private static final Map<String, Integer> BY_NAME = new HashMap<>();

  static {
    for (int i = 0; i < SCHEMA.fields().length; i++) {
      BY_NAME.put(SCHEMA.fields()[i].name(), i);
    }
  }

  private Columns() {}

  /** Our column of a name given in any case; -1 for none. */
  static int index(String name) {
    return BY_NAME.getOrDefault(name.toLowerCase(Locale.ROOT), -1);
  }

  static boolean isKey(int column) {
    return column >= FILE && column <= PATH_DATE;
  }

  /**
   * The columns of a schema given to the reader, our index for each: each one of ours, of its
   * type, named in any case, once; a column null where the path names none must stay nullable.
   */
  static int[] of(StructType schema) {
    List<Integer> found = new ArrayList<>();
    Map<Integer, String> seen = new HashMap<>();
    StringBuilder known = new StringBuilder();
    for (StructField field : SCHEMA.fields()) {
      known.append(known.length() == 0 ? "" : ", ").append(field.name()).append(' ');
      known.append(field.dataType().simpleString());
    }
    for (StructField field : schema.fields()) {
      int at = index(field.name());
      if (at >= 0 && seen.containsKey(at)) {
        throw new IllegalArgumentException("tickfile data source: column " + field.name()
            + " given twice (" + seen.get(at) + " and " + field.name()
            + "): a schema names each column once");
      }
      if (at < 0 || !SCHEMA.fields()[at].dataType().equals(field.dataType())) {
        throw new IllegalArgumentException("tickfile data source: no column " + field.name() + " "
            + field.dataType().simpleString() + "; the columns are " + known);
      }
      if (SCHEMA.fields()[at].nullable() && !field.nullable()) {
        throw new IllegalArgumentException("tickfile data source: column " + field.name()
            + " is null where the path names none; the schema must not declare it NOT NULL");
      }
      seen.put(at, field.name());
      found.add(at);
    }
    return found.stream().mapToInt(Integer::intValue).toArray();
  }
}
