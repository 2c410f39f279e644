package tickfile.spark;

import java.io.Serializable;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.apache.spark.api.java.JavaSparkContext;
import org.apache.spark.broadcast.Broadcast;
import org.apache.spark.sql.SparkSession;
import org.apache.spark.sql.connector.read.Batch;
import org.apache.spark.sql.connector.read.InputPartition;
import org.apache.spark.sql.connector.read.PartitionReaderFactory;
import org.apache.spark.sql.connector.read.Scan;
import org.apache.spark.sql.connector.read.ScanBuilder;
import org.apache.spark.sql.connector.read.SupportsPushDownFilters;
import org.apache.spark.sql.connector.read.SupportsPushDownRequiredColumns;
import org.apache.spark.sql.sources.Filter;
import org.apache.spark.sql.types.StructField;
import org.apache.spark.sql.types.StructType;
import org.apache.spark.util.SerializableConfiguration;

/** A query's scan: the columns it asks for and the files its filters on the keys leave. */
final class TickScan implements Scan, Batch {
  /** A run of records of one file: all of them, or a split of a large file. */
  record Piece(Listing.ListedFile file, PathRule.Keys keys, long first, long limit, boolean reports)
      implements Serializable {}

  /** Pieces read by one task. */
  record Partition(List<Piece> pieces) implements InputPartition {}

  static final class Builder
      implements ScanBuilder, SupportsPushDownRequiredColumns, SupportsPushDownFilters {
    private final TickTable table;
    private StructType required;
    private Filter[] pushed = new Filter[0];

    Builder(TickTable table) {
      this.table = table;
      this.required = table.schema;
    }

    @Override
    public void pruneColumns(StructType requiredSchema) {
      required = requiredSchema;
    }

    @Override
    public Filter[] pushFilters(Filter[] filters) {
      if (table.options.pushdown) {
        pushed = Arrays.stream(filters).filter(KeyFilters::readsKeys).toArray(Filter[] ::new);
      }
      return filters; // Spark applies every one to the rows read as well
    }

    @Override
    public Filter[] pushedFilters() {
      return pushed;
    }

    @Override
    public Scan build() {
      int[] ours = new int[required.fields().length];
      for (int i = 0; i < ours.length; i++) {
        StructField field = required.fields()[i];
        ours[i] = Columns.index(field.name());
      }
      return new TickScan(table, required, ours, pushed);
    }
  }

  private final TickTable table;
  private final StructType readSchema;
  private final int[] columns;
  private final Filter[] filters;

  private TickScan(TickTable table, StructType readSchema, int[] columns, Filter[] filters) {
    this.table = table;
    this.readSchema = readSchema;
    this.columns = columns;
    this.filters = filters;
  }

  @Override
  public StructType readSchema() {
    return readSchema;
  }

  @Override
  public String description() {
    return "tickfile [" + table.files.size() + " files"
        + (filters.length > 0 ? ", pushed " + Arrays.toString(filters) : "") + "]";
  }

  @Override
  public Batch toBatch() {
    return this;
  }

  /** The files whose keys let some row through every filter pushed. */
  List<Piece> kept() {
    List<Piece> kept = new ArrayList<>();
    for (int i = 0; i < table.files.size(); i++) {
      Listing.ListedFile file = table.files.get(i);
      PathRule.Keys keys = table.keys.get(i);
      boolean may = true;
      for (Filter filter : filters) {
        if (!KeyFilters.judge(filter, file, keys).canBeTrue()) {
          may = false;
          break;
        }
      }
      if (may) {
        kept.add(new Piece(file, keys, 0, -1, true));
      }
    }
    return kept;
  }

  @Override
  public InputPartition[] planInputPartitions() {
    SparkSession spark = SparkSession.active();
    long openCost = spark.sessionState().conf().filesOpenCostInBytes();
    int cores = Math.max(1, spark.sparkContext().defaultParallelism());
    List<Piece> kept = kept();
    if (columns.length == 0) {
      return headerPartitions(kept, cores);
    }
    long total = 0;
    for (Piece piece : kept) {
      total += piece.file().size() + openCost;
    }
    // Spark's own file sources: no more than the option, nor more than a core's share.
    long maxBytes =
        Math.min(table.options.maxPartitionBytes, Math.max(openCost, (total + cores - 1) / cores));
    List<InputPartition> partitions = new ArrayList<>();
    List<Piece> group = new ArrayList<>();
    long size = 0;
    for (Piece whole : kept) {
      for (Piece piece : split(whole, maxBytes)) {
        long bytes =
            piece.limit() < 0 ? piece.file().size() : piece.limit() * TickFormat.RECORD_SIZE;
        boolean full = size + bytes > maxBytes
            || (table.options.filesPerPartition > 0
                && group.size() >= table.options.filesPerPartition);
        if (!group.isEmpty() && full) {
          partitions.add(new Partition(group));
          group = new ArrayList<>();
          size = 0;
        }
        group.add(piece);
        size += bytes + openCost;
      }
    }
    if (!group.isEmpty()) {
      partitions.add(new Partition(group));
    }
    return partitions.toArray(new InputPartition[0]);
  }

  /**
   * A count reads the headers alone, a file's open its whole cost: the files in as many runs
   * as there are cores (at most filesPerPartition files a run), not by their bytes.
   */
  private InputPartition[] headerPartitions(List<Piece> kept, int cores) {
    int per = Math.max(1, (kept.size() + cores - 1) / cores);
    if (table.options.filesPerPartition > 0) {
      per = Math.min(per, table.options.filesPerPartition);
    }
    List<InputPartition> partitions = new ArrayList<>();
    for (int at = 0; at < kept.size(); at += per) {
      partitions.add(
          new Partition(new ArrayList<>(kept.subList(at, Math.min(kept.size(), at + per)))));
    }
    return partitions.toArray(new InputPartition[0]);
  }

  /** A file larger than a partition, in runs of whole records, the first one reporting it. */
  private static List<Piece> split(Piece whole, long maxBytes) {
    long size = whole.file().size();
    if (size <= maxBytes || size < TickFormat.HEADER_SIZE) {
      return List.of(whole);
    }
    long records = TickFormat.recordsPresent(size);
    long per = Math.max(1, (maxBytes - TickFormat.HEADER_SIZE) / TickFormat.RECORD_SIZE);
    List<Piece> pieces = new ArrayList<>();
    for (long first = 0; first < records; first += per) {
      pieces.add(
          new Piece(whole.file(), whole.keys(), first, Math.min(per, records - first), first == 0));
    }
    return pieces;
  }

  @Override
  public PartitionReaderFactory createReaderFactory() {
    SparkSession spark = SparkSession.active();
    Broadcast<SerializableConfiguration> conf =
        JavaSparkContext.fromSparkContext(spark.sparkContext())
            .broadcast(new SerializableConfiguration(TickTable.hadoopConf()));
    return new TickReader.Factory(conf, columns, table.options.zone, table.options.raiseDamaged);
  }
}
