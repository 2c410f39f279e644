package tickfile.spark;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * What the JVM reader makes of files and paths, as JSON lines, so that a test can hold it
 * against the C++ reader: {@code java -cp tickfile-spark.jar tickfile.spark.Probe files
 * FILE...} gives each file's status, counts and records (the whole ones counted, damaged or
 * not); {@code ... Probe keys} reads a layout (empty: the default rule), a line of
 * tab-separated exchange names and codes, then paths, one a line, and gives each path's keys.
 */
public final class Probe {
  private Probe() {}

  public static void main(String[] args) throws IOException {
    PrintStream out = new PrintStream(System.out, false, StandardCharsets.UTF_8);
    if (args.length >= 1 && args[0].equals("files")) {
      for (int i = 1; i < args.length; i++) {
        out.println(file(args[i]));
      }
    } else if (args.length == 1 && args[0].equals("keys")) {
      keys(out);
    } else {
      System.err.println("usage: Probe files FILE... | Probe keys < LAYOUT, EXCHANGES, PATHS");
      System.exit(64);
    }
    out.flush();
  }

  private static String file(String name) {
    byte[] bytes;
    try {
      bytes = Files.readAllBytes(Paths.get(name));
    } catch (IOException e) {
      return "{\"status\":\"unreadable\"}";
    }
    int length = bytes.length;
    TickFormat.Header header = TickFormat.header(bytes, length);
    TickFormat.Status status = TickFormat.statusOf(length, header);
    long records = TickFormat.recordsRead(length, header);
    StringBuilder json = new StringBuilder("{\"status\":\"").append(status.word).append('"');
    json.append(",\"size\":").append(length);
    if (header != null) {
      json.append(",\"tick_total\":").append(header.tickTotal());
      json.append(",\"record_count\":").append(header.recordCount());
    }
    json.append(",\"records_present\":").append(records).append(",\"records\":[");
    // The records behind the header, without it, as the reader holds them.
    int from = Math.min(length, TickFormat.HEADER_SIZE);
    byte[] run = java.util.Arrays.copyOfRange(bytes, from, length);
    for (int i = 0; i < records; i++) {
      json.append(i == 0 ? "[" : ",[");
      json.append(TickFormat.time(run, run.length, i)).append(',');
      json.append(Integer.toUnsignedLong(TickFormat.priceBits(run, run.length, i))).append(',');
      json.append(TickFormat.volume(run, run.length, i)).append(']');
    }
    return json.append("]}").toString();
  }

  private static void keys(PrintStream out) throws IOException {
    BufferedReader in =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    String layout = in.readLine();
    String names = in.readLine();
    Map<String, String> exchanges = new LinkedHashMap<>();
    if (names != null && !names.isEmpty()) {
      String[] parts = names.split("\t", -1);
      for (int i = 0; i + 1 < parts.length; i += 2) {
        exchanges.put(parts[i], parts[i + 1]);
      }
    }
    PathRule rule;
    try {
      rule = new PathRule(layout, exchanges);
    } catch (IllegalArgumentException e) {
      out.println("{\"error\":" + quoted(e.getMessage()) + "}");
      return;
    }
    for (String path; (path = in.readLine()) != null;) {
      PathRule.Keys keys = rule.keysOf(path);
      if (keys == null) {
        out.println("null");
        continue;
      }
      String date = keys.date() == null ? "null"
                                        : quoted(String.format("%04d-%02d-%02d", keys.date().year(),
                                            keys.date().month(), keys.date().day()));
      out.println("{\"exchange\":" + quoted(keys.exchange())
          + ",\"symbol\":" + quoted(keys.symbol()) + ",\"date\":" + date + "}");
    }
  }

  private static String quoted(String text) {
    StringBuilder json = new StringBuilder("\"");
    for (int i = 0; i < text.length(); i++) {
      char c = text.charAt(i);
      if (c == '"' || c == '\\') {
        json.append('\\').append(c);
      } else if (c < 0x20) {
        json.append(String.format("\\u%04x", (int) c));
      } else {
        json.append(c);
      }
    }
    return json.append('"').toString();
  }
}
