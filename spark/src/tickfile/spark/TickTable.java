package tickfile.spark;

import java.util.ArrayList;
import java.util.EnumSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.TreeSet;
import org.apache.hadoop.conf.Configuration;
import org.apache.spark.sql.SparkSession;
import org.apache.spark.sql.connector.catalog.SupportsRead;
import org.apache.spark.sql.connector.catalog.TableCapability;
import org.apache.spark.sql.connector.read.ScanBuilder;
import org.apache.spark.sql.types.StructType;
import org.apache.spark.sql.util.CaseInsensitiveStringMap;
import org.slf4j.Logger;
import org.slf4j.LoggerFactory;

/** The files of one load, listed once, with their paths' keys, as Spark's file sources do. */
final class TickTable implements SupportsRead {
  private static final Logger LOG = LoggerFactory.getLogger(TickTable.class);

  final StructType schema;
  final int[] columns; // our column of each of the schema's
  final TickOptions options;
  final List<Listing.ListedFile> files;
  final List<PathRule.Keys> keys = new ArrayList<>();

  TickTable(StructType schema, TickOptions options) {
    this.schema = schema;
    this.columns = Columns.of(schema);
    this.options = options;
    if (options.patterns.isEmpty()) {
      throw new IllegalArgumentException(
          "tickfile data source: no path given: load(PATH) or load([PATHS])");
    }
    Configuration conf = hadoopConf();
    this.files = new Listing(conf, options.pathGlobFilter).list(options.patterns);
    PathRule rule = options.rule();
    for (Listing.ListedFile file : files) {
      PathRule.Keys found = rule.keysOf(file.keyPath());
      if (found == null) {
        throw new IllegalArgumentException(PathRule.mismatch(file.file(), rule.layout()));
      }
      keys.add(found);
    }
    warnUnknownExchanges();
  }

  /** Warns, once a load, of symbols of no known exchange from several folders (dates aside). */
  private void warnUnknownExchanges() {
    Map<String, TreeSet<String>> folders = new TreeMap<>();
    for (int i = 0; i < files.size(); i++) {
      if (keys.get(i).exchange().isEmpty()) {
        folders.computeIfAbsent(keys.get(i).symbol(), s -> new TreeSet<>())
            .add(PathRule.stockFolders(files.get(i).keyPath()));
      }
    }
    List<String> mixed = new ArrayList<>();
    for (Map.Entry<String, TreeSet<String>> entry : folders.entrySet()) {
      if (entry.getValue().size() > 1) {
        List<String> shown = new ArrayList<>();
        for (String folder : entry.getValue()) {
          shown.add(folder.isEmpty() ? "." : folder);
        }
        mixed.add(entry.getKey() + " (" + String.join(" and ", shown) + ")");
      }
    }
    if (!mixed.isEmpty()) {
      String more = mixed.size() > 3 ? " and " + (mixed.size() - 3) + " more" : "";
      LOG.warn("symbols of no known exchange from several folders, which may be several securities:"
              + " {}{}; name the exchange with the options layout or exchanges",
          String.join(", ", mixed.subList(0, Math.min(3, mixed.size()))), more);
    }
  }

  static Configuration hadoopConf() {
    return SparkSession.active().sessionState().newHadoopConf();
  }

  @Override
  public String name() {
    return "tickfile " + String.join(", ", options.patterns);
  }

  @Override
  @SuppressWarnings("deprecation") // columns() is built from it
  public StructType schema() {
    return schema;
  }

  @Override
  public Set<TableCapability> capabilities() {
    return EnumSet.of(TableCapability.BATCH_READ);
  }

  @Override
  public ScanBuilder newScanBuilder(CaseInsensitiveStringMap scanOptions) {
    return new TickScan.Builder(this);
  }
}
