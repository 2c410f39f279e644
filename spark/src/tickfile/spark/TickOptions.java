package tickfile.spark;

import com.fasterxml.jackson.databind.JsonNode;
import com.fasterxml.jackson.databind.ObjectMapper;
import java.io.Serializable;
import java.time.DateTimeException;
import java.time.ZoneId;
import java.time.ZoneOffset;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** The source's options, checked on the driver when the table is loaded. */
final class TickOptions implements Serializable {
  private static final long serialVersionUID = 1L;

  static final long MAX_PARTITION_BYTES = 128L << 20;
  static final String DEFAULT_ZONE = "Asia/Shanghai";

  private static final List<String> KNOWN =
      List.of("path", "paths", "damaged", "exchanges", "filesPerPartition", "filterPushdown",
          "layout", "maxPartitionBytes", "pathGlobFilter", "timezone", "utcOffset");
  // A table's own properties, which Spark hands over with its options: the location is the
  // path, the others say nothing of the files.
  private static final Set<String> SPARK_OWN = Set.of("__path_param_protected__", "location",
      "provider", "owner", "comment", "external", "is_managed_location", "collation");

  final List<String> patterns = new ArrayList<>();
  final boolean raiseDamaged;
  final long maxPartitionBytes;
  final boolean maxPartitionBytesGiven;
  final int filesPerPartition; // 0: no limit
  final boolean pushdown;
  final String layout;
  final LinkedHashMap<String, String> exchanges;
  final String zone; // a zone id or offset, for ZoneId.of
  final String pathGlobFilter; // null: none

  TickOptions(Map<String, String> options) {
    Map<String, String> given = new LinkedHashMap<>();
    for (Map.Entry<String, String> entry : options.entrySet()) {
      given.put(entry.getKey().toLowerCase(Locale.ROOT), entry.getValue());
    }
    Set<String> unknown = new TreeSet<>();
    for (String name : given.keySet()) {
      if (KNOWN.stream().noneMatch(k -> k.equalsIgnoreCase(name)) && !SPARK_OWN.contains(name)) {
        unknown.add("'" + name + "'");
      }
    }
    if (!unknown.isEmpty()) {
      throw new IllegalArgumentException("tickfile data source: unknown option "
          + String.join(", ", unknown) + "; the options are "
          + String.join(", ", KNOWN.subList(0, KNOWN.size() - 1)) + " and "
          + KNOWN.get(KNOWN.size() - 1));
    }
    ObjectMapper json = new ObjectMapper();
    String paths = given.get("paths");
    if (paths != null && !paths.isEmpty()) {
      try {
        JsonNode list = json.readTree(paths);
        if (list == null || !list.isArray()) {
          throw new IllegalArgumentException();
        }
        for (JsonNode item : list) {
          if (!item.isTextual()) {
            throw new IllegalArgumentException();
          }
          patterns.add(item.asText());
        }
      } catch (Exception e) {
        throw new IllegalArgumentException(
            "paths must be a JSON list of strings, not '" + paths + "'");
      }
    }
    String path = given.getOrDefault("path", given.get("location"));
    if (path != null && !path.isEmpty()) {
      patterns.add(path);
    }
    raiseDamaged =
        "raise".equals(choice("damaged", given.getOrDefault("damaged", "skip"), "skip", "raise"));
    maxPartitionBytesGiven = given.containsKey("maxpartitionbytes");
    maxPartitionBytes = byteCount(
        "maxPartitionBytes", given.getOrDefault("maxpartitionbytes", "" + MAX_PARTITION_BYTES));
    String per = given.get("filesperpartition");
    if (per != null && (!per.matches("[0-9]+") || per.length() > 9 || Integer.parseInt(per) < 1)) {
      throw new IllegalArgumentException(
          "filesPerPartition must be a positive integer, not '" + per + "'");
    }
    filesPerPartition = per == null ? 0 : Integer.parseInt(per);
    pushdown = "true".equals(choice("filterPushdown",
        given.getOrDefault("filterpushdown", "true").toLowerCase(Locale.ROOT), "true", "false"));
    layout = given.get("layout");
    if (layout != null && layout.isEmpty()) {
      throw new IllegalArgumentException(
          "layout must not be empty: leave the option out for the default rule");
    }
    exchanges = exchanges(json, given.get("exchanges"));
    rule(); // a bad layout fails the load, not a task
    String offset = given.get("utcoffset");
    String timezone = given.get("timezone");
    if (offset != null && timezone != null) {
      throw new IllegalArgumentException("give utcOffset or timezone, not both");
    }
    if (offset != null) {
      zone = utcOffset(offset);
    } else {
      zone = timezone == null ? DEFAULT_ZONE : timezone;
      try {
        ZoneId.of(zone);
      } catch (DateTimeException e) {
        throw new IllegalArgumentException(
            "timezone must be a zone name (Asia/Shanghai) or an offset (+08:00), not '" + zone
            + "'");
      }
    }
    pathGlobFilter = given.get("pathglobfilter");
    if (pathGlobFilter != null) {
      Listing.globRegex(pathGlobFilter); // a bad pattern fails the load
    }
  }

  PathRule rule() {
    try {
      return new PathRule(layout, exchanges);
    } catch (IllegalArgumentException e) {
      throw new IllegalArgumentException(
          "tickfile data source: layout " + layout + ": " + e.getMessage(), e);
    }
  }

  ZoneId zoneId() {
    return ZoneId.of(zone);
  }

  private static String choice(String name, String value, String... allowed) {
    for (String one : allowed) {
      if (one.equals(value)) {
        return value;
      }
    }
    throw new IllegalArgumentException(
        name + " must be " + String.join(" or ", allowed) + ", not '" + value + "'");
  }

  private static final Map<String, Integer> UNITS =
      Map.ofEntries(Map.entry("", 0), Map.entry("b", 0), Map.entry("k", 10), Map.entry("kb", 10),
          Map.entry("m", 20), Map.entry("mb", 20), Map.entry("g", 30), Map.entry("gb", 30),
          Map.entry("t", 40), Map.entry("tb", 40));

  /** A positive number of bytes, as Spark writes them: 134217728, 128m, 1g. */
  static long byteCount(String name, String text) {
    Matcher found =
        Pattern.compile("\\s*(\\d{1,15})\\s*([a-z]*)\\s*").matcher(text.toLowerCase(Locale.ROOT));
    if (!found.matches() || !UNITS.containsKey(found.group(2))
        || Long.parseLong(found.group(1)) < 1) {
      throw new IllegalArgumentException(
          name + " must be a positive number of bytes (134217728, 128m, 1g), not '" + text + "'");
    }
    long value = Long.parseLong(found.group(1));
    int shift = UNITS.get(found.group(2));
    if (value > (Long.MAX_VALUE >> shift)) {
      throw new IllegalArgumentException(name + " is too large: '" + text + "'");
    }
    return value << shift;
  }

  /** The option utcOffset (hours east of UTC, whole minutes) as an offset id. */
  private static String utcOffset(String text) {
    String message =
        "utcOffset must be hours east of UTC in whole minutes, above -24 and below 24, not '" + text
        + "'";
    double hours;
    try {
      hours = Double.parseDouble(text.trim());
    } catch (NumberFormatException e) {
      throw new IllegalArgumentException(message);
    }
    double minutes = hours * 60;
    if (!(hours > -24 && hours < 24) || Math.abs(minutes - Math.rint(minutes)) > 1e-9) {
      throw new IllegalArgumentException(message);
    }
    // java.time takes offsets up to 18 hours.
    try {
      return ZoneOffset.ofTotalSeconds((int) Math.rint(minutes) * 60).getId();
    } catch (DateTimeException e) {
      throw new IllegalArgumentException(message);
    }
  }

  private static LinkedHashMap<String, String> exchanges(ObjectMapper json, String text) {
    if (text == null) {
      return null;
    }
    LinkedHashMap<String, String> names = new LinkedHashMap<>();
    try {
      JsonNode object = json.readTree(text);
      if (object == null || !object.isObject()) {
        throw new IllegalArgumentException();
      }
      for (Iterator<String> it = object.fieldNames(); it.hasNext();) {
        String name = it.next();
        JsonNode code = object.get(name);
        if (!code.isTextual()) {
          throw new IllegalArgumentException();
        }
        names.put(name, code.asText());
      }
    } catch (Exception e) {
      throw new IllegalArgumentException(
          "exchanges must be a JSON object of names and codes, '{\"\u4e0a\u6d77\": \"sh\"}', not '"
          + text + "'");
    }
    return names;
  }
}
