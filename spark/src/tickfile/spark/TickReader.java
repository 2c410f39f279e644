package tickfile.spark;

import java.io.EOFException;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.time.Instant;
import java.time.LocalDateTime;
import java.time.ZoneId;
import java.time.ZoneOffset;
import java.time.ZonedDateTime;
import java.time.zone.ZoneOffsetTransition;
import java.time.zone.ZoneRules;
import java.util.List;
import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.fs.FSDataInputStream;
import org.apache.hadoop.fs.FileSystem;
import org.apache.hadoop.fs.LocalFileSystem;
import org.apache.hadoop.fs.Path;
import org.apache.spark.broadcast.Broadcast;
import org.apache.spark.sql.catalyst.InternalRow;
import org.apache.spark.sql.connector.read.InputPartition;
import org.apache.spark.sql.connector.read.PartitionReader;
import org.apache.spark.sql.connector.read.PartitionReaderFactory;
import org.apache.spark.sql.execution.vectorized.ConstantColumnVector;
import org.apache.spark.sql.execution.vectorized.OnHeapColumnVector;
import org.apache.spark.sql.types.DataType;
import org.apache.spark.sql.vectorized.ColumnVector;
import org.apache.spark.sql.vectorized.ColumnarBatch;
import org.apache.spark.unsafe.types.UTF8String;
import org.apache.spark.util.SerializableConfiguration;
import org.slf4j.Logger;
import org.slf4j.LoggerFactory;

/** Reads a task's files on an executor into Spark's column vectors, a batch at a time. */
final class TickReader implements PartitionReader<ColumnarBatch> {
  private static final Logger LOG = LoggerFactory.getLogger(TickReader.class);

  /** Records in a batch at most. */
  static final int BATCH_RECORDS = 32768;

  static final class Factory implements PartitionReaderFactory {
    private static final long serialVersionUID = 1L;
    private final Broadcast<SerializableConfiguration> conf;
    private final int[] columns;
    private final String zone;
    private final boolean raiseDamaged;

    Factory(Broadcast<SerializableConfiguration> conf, int[] columns, String zone, boolean raise) {
      this.conf = conf;
      this.columns = columns;
      this.zone = zone;
      this.raiseDamaged = raise;
    }

    @Override
    public boolean supportColumnarReads(InputPartition partition) {
      return true;
    }

    @Override
    public PartitionReader<InternalRow> createReader(InputPartition partition) {
      throw new UnsupportedOperationException("the tickfile source reads columnar batches only");
    }

    @Override
    public PartitionReader<ColumnarBatch> createColumnarReader(InputPartition partition) {
      return new TickReader(conf.value().value(), ((TickScan.Partition) partition).pieces(),
          columns, zone, raiseDamaged);
    }
  }

  private final Configuration conf;
  private final List<TickScan.Piece> pieces;
  private final int[] columns;
  private final Clock clock;
  private final boolean raiseDamaged;
  private final OnHeapColumnVector[] values;
  private ColumnarBatch batch;

  private int at = -1; // the piece being read
  private byte[] records = new byte[0];
  private long recordsHeld; // records of the piece in `records`
  private long handedOut; // of those, handed out in batches
  private long firstOrdinal; // the ordinal of records[0], from 1
  private final boolean countOnly;

  TickReader(
      Configuration conf, List<TickScan.Piece> pieces, int[] columns, String zone, boolean raise) {
    this.conf = conf;
    this.pieces = pieces;
    this.columns = columns;
    this.clock = new Clock(ZoneId.of(zone));
    this.raiseDamaged = raise;
    this.values = new OnHeapColumnVector[columns.length];
    this.countOnly = columns.length == 0;
  }

  private DataType typeOf(int column) {
    return Columns.SCHEMA.fields()[column].dataType();
  }

  @Override
  public boolean next() throws IOException {
    while (handedOut == recordsHeld) {
      if (++at >= pieces.size()) {
        return false;
      }
      load(pieces.get(at));
    }
    int rows = (int) Math.min(BATCH_RECORDS, recordsHeld - handedOut);
    batch = build(pieces.get(at), rows);
    handedOut += rows;
    return true;
  }

  @Override
  public ColumnarBatch get() {
    return batch;
  }

  @Override
  public void close() {
    for (OnHeapColumnVector vector : values) {
      if (vector != null) {
        vector.close();
      }
    }
  }

  /** Reads a piece's records, all of them, or none where the file is damaged or unreadable. */
  private void load(TickScan.Piece piece) throws IOException {
    recordsHeld = 0;
    handedOut = 0;
    Listing.ListedFile file = piece.file();
    long size = file.size();
    TickFormat.Status status = TickFormat.Status.UNREADABLE;
    String problem;
    try {
      Path path = new Path(file.uri());
      FileSystem fs = path.getFileSystem(conf);
      // Local files without the checksum layer, which looks for a .crc file beside each one:
      // a tick file has no checksum file, and the header and the size tell its damage.
      if (fs instanceof LocalFileSystem local) {
        fs = local.getRaw();
      }
      try (FSDataInputStream in = fs.open(path)) {
        TickFormat.Header header = null;
        if (size >= TickFormat.HEADER_SIZE) {
          byte[] head = new byte[TickFormat.HEADER_SIZE];
          in.readFully(0, head, 0, head.length);
          header = TickFormat.header(head, head.length);
        }
        status = TickFormat.statusOf(size, header);
        if (status == TickFormat.Status.OK) {
          long total = TickFormat.recordsRead(size, header);
          long first = Math.min(piece.first(), total);
          long count = piece.limit() < 0 ? total - first : Math.min(piece.limit(), total - first);
          readRecords(in, first, count);
          firstOrdinal = first + 1;
          return;
        }
        problem = TickFormat.damage(status, size, header);
      }
    } catch (EOFException e) {
      status = TickFormat.Status.UNREADABLE;
      problem = "the file ended before its size, " + size + " bytes, was read: " + e.getMessage();
    } catch (IOException | UncheckedIOException | SecurityException e) {
      status = TickFormat.Status.UNREADABLE;
      problem = "cannot read: " + e.getMessage();
    }
    recordsHeld = 0;
    if (!piece.reports()) {
      return; // a later split of a damaged file: its first split reports it
    }
    String line = file.file() + ": " + problem;
    if (raiseDamaged) {
      throw new IOException(status.word + ": " + line);
    }
    LOG.warn("skipped, {}: {}", status.word, line);
  }

  private void readRecords(FSDataInputStream in, long first, long count) throws IOException {
    if (countOnly) {
      recordsHeld = count; // a count needs the header alone
      return;
    }
    long bytes = count * TickFormat.RECORD_SIZE;
    if (bytes > Integer.MAX_VALUE - 8) {
      throw new IOException("a split of " + count + " records is too large to hold");
    }
    if (records.length < bytes) {
      records = new byte[(int) bytes];
    }
    in.readFully(TickFormat.recordOffset(first), records, 0, (int) bytes);
    recordsHeld = count;
  }

  private ColumnarBatch build(TickScan.Piece piece, int rows) {
    ColumnVector[] vectors = new ColumnVector[columns.length];
    int from = (int) handedOut;
    int length = (int) (recordsHeld * TickFormat.RECORD_SIZE);
    for (int c = 0; c < columns.length; c++) {
      int column = columns[c];
      if (Columns.isKey(column)) {
        vectors[c] = constant(column, piece, rows);
        continue;
      }
      OnHeapColumnVector vector = values[c];
      if (vector == null) {
        vector = values[c] = new OnHeapColumnVector(BATCH_RECORDS, typeOf(column));
      }
      vector.reset();
      switch (column) {
        case Columns.ORDINAL -> {
          for (int i = 0; i < rows; i++) {
            vector.putInt(i, (int) (firstOrdinal + from + i));
          }
        }
        case Columns.TIME -> {
          for (int i = 0; i < rows; i++) {
            vector.putInt(i, TickFormat.time(records, length, from + i));
          }
        }
        case Columns.TIMESTAMP -> {
          for (int i = 0; i < rows; i++) {
            vector.putLong(i, clock.micros(TickFormat.time(records, length, from + i)));
          }
        }
        case Columns.PRICE -> {
          for (int i = 0; i < rows; i++) {
            int bits = TickFormat.priceBits(records, length, from + i);
            vector.putFloat(i, Float.intBitsToFloat(bits));
          }
        }
        case Columns.VOLUME -> {
          for (int i = 0; i < rows; i++) {
            vector.putLong(i, TickFormat.volume(records, length, from + i));
          }
        }
        case Columns.DATE -> {
          for (int i = 0; i < rows; i++) {
            vector.putInt(i, Math.floorDiv(TickFormat.time(records, length, from + i), 86400));
          }
        }
        default -> throw new IllegalStateException("no column " + column);
      }
      vectors[c] = vector;
    }
    ColumnarBatch built = new ColumnarBatch(vectors);
    built.setNumRows(rows);
    return built;
  }

  private ColumnVector constant(int column, TickScan.Piece piece, int rows) {
    ConstantColumnVector vector = new ConstantColumnVector(rows, typeOf(column));
    PathRule.Keys keys = piece.keys();
    switch (column) {
      case Columns.FILE -> vector.setUtf8String(UTF8String.fromString(piece.file().file()));
      case Columns.EXCHANGE -> {
        if (keys.exchange().isEmpty()) {
          vector.setNull();
        } else {
          vector.setUtf8String(UTF8String.fromString(keys.exchange()));
        }
      }
      case Columns.SYMBOL -> vector.setUtf8String(UTF8String.fromString(keys.symbol()));
      case Columns.PATH_DATE -> {
        if (keys.date() == null) {
          vector.setNull();
        } else {
          vector.setInt(keys.date().epochDay());
        }
      }
      default -> throw new IllegalStateException("no key " + column);
    }
    return vector;
  }

  /**
   * A file's times are a wall clock counted as if it were UTC; the instant of a wall time by
   * java.time's rule: a time that occurs twice gets the earlier instant, one that does not
   * exist is shifted forward by the gap. The offset is kept over the span of wall times where
   * it is the only one, so that most records cost no look-up.
   */
  static final class Clock {
    private final ZoneId zone;
    private final ZoneRules rules;
    private long from = 1; // wall seconds [from, to) of one offset, `offset`
    private long to = 0;
    private long offset;

    Clock(ZoneId zone) {
      this.zone = zone;
      this.rules = zone.getRules();
      if (rules.isFixedOffset()) {
        from = Long.MIN_VALUE;
        to = Long.MAX_VALUE;
        offset = rules.getOffset(Instant.EPOCH).getTotalSeconds();
      }
    }

    long micros(int wall) {
      if (wall < from || wall >= to) {
        return slow(wall);
      }
      return (wall - offset) * 1_000_000L;
    }

    private long slow(long wall) {
      LocalDateTime local = LocalDateTime.ofEpochSecond(wall, 0, ZoneOffset.UTC);
      ZonedDateTime zoned = ZonedDateTime.ofLocal(local, zone, null);
      long instant = zoned.toEpochSecond();
      if (rules.getValidOffsets(local).size() == 1) {
        long seconds = zoned.getOffset().getTotalSeconds();
        ZoneOffsetTransition before = rules.previousTransition(zoned.toInstant().plusSeconds(1));
        ZoneOffsetTransition after = rules.nextTransition(zoned.toInstant());
        from =
            before == null
                ? Long.MIN_VALUE
                :
          before.toEpochSecond()
              + Math.max(before.getOffsetBefore().getTotalSeconds(),
                  before.getOffsetAfter().getTotalSeconds());
          to = after == null ? Long.MAX_VALUE
                             : after.toEpochSecond()
                  + Math.min(after.getOffsetBefore().getTotalSeconds(),
                      after.getOffsetAfter().getTotalSeconds());
          offset = seconds;
          if (wall < from || wall >= to) {
            from = 1;
            to = 0;
          }
      }
      return instant * 1_000_000L;
    }
  }
}
