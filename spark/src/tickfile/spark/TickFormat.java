package tickfile.spark;

/**
 * The layout of a tick file: a fixed header carrying two counts, then an array of fixed-size
 * trade records, little-endian. Every offset is checked against the bytes held before it is
 * read; the C++ reader keeps the same rules and a differential test holds the two equal.
 */
public final class TickFormat {
  public static final int HEADER_SIZE = 684;
  public static final int TICK_TOTAL_OFFSET = 40;
  public static final int RECORD_COUNT_OFFSET = 680;

  public static final int RECORD_SIZE = 20;
  public static final int RECORD_TIME_OFFSET = 0;
  public static final int RECORD_PRICE_OFFSET = 4;
  public static final int RECORD_VOLUME_OFFSET = 8;

  private TickFormat() {}

  /** A file's status, as the checks name it. */
  public enum Status {
    OK("ok"),
    TRUNCATED("truncated"),
    TOO_SHORT("too-short"),
    UNREADABLE("unreadable");

    public final String word;

    Status(String word) {
      this.word = word;
    }
  }

  /** The 32-bit little-endian integer at {@code at}; throws where 4 bytes are not there. */
  public static int int32(byte[] bytes, int length, long at) {
    if (at < 0 || at > length - 4L || length > bytes.length) {
      throw new IndexOutOfBoundsException("offset " + at + " is outside " + length + " bytes");
    }
    final int i = (int) at;
    return (bytes[i] & 0xff) | (bytes[i + 1] & 0xff) << 8 | (bytes[i + 2] & 0xff) << 16
        | (bytes[i + 3] & 0xff) << 24;
  }

  /** The header's two counts. */
  public record Header(int tickTotal, int recordCount) {
    /** The records it counts: 0 for a count of 0 or below. */
    public long counted() {
      return recordCount > 0 ? recordCount : 0;
    }
  }

  /** The header of a file's first bytes; null where fewer than a header's are given. */
  public static Header header(byte[] bytes, int length) {
    if (length < HEADER_SIZE) {
      return null;
    }
    return new Header(
        int32(bytes, length, TICK_TOTAL_OFFSET), int32(bytes, length, RECORD_COUNT_OFFSET));
  }

  /** Whole records that fit behind the header of a file of this size. */
  public static long recordsPresent(long fileSize) {
    return fileSize < HEADER_SIZE ? 0 : (fileSize - HEADER_SIZE) / RECORD_SIZE;
  }

  /** The byte offset of record n (from 0). */
  public static long recordOffset(long n) {
    return HEADER_SIZE + RECORD_SIZE * n;
  }

  /**
   * A file's shape from its size and header (null: too short): what the checks report.
   * Unreadable files are told by their reads failing, not here.
   */
  public static Status statusOf(long size, Header header) {
    if (header == null || size < HEADER_SIZE) {
      return Status.TOO_SHORT;
    }
    return header.counted() > recordsPresent(size) ? Status.TRUNCATED : Status.OK;
  }

  /** The records of a file that a read gives: the counted ones it holds whole. */
  public static long recordsRead(long size, Header header) {
    return header == null ? 0 : Math.min(header.counted(), recordsPresent(size));
  }

  /** Record i's time, of a run of whole records held without their header. */
  public static int time(byte[] run, int length, int i) {
    return int32(run, length, (long) i * RECORD_SIZE + RECORD_TIME_OFFSET);
  }

  /** Record i's price bits (IEEE 754 single precision). */
  public static int priceBits(byte[] run, int length, int i) {
    return int32(run, length, (long) i * RECORD_SIZE + RECORD_PRICE_OFFSET);
  }

  /** Record i's volume. */
  public static int volume(byte[] run, int length, int i) {
    return int32(run, length, (long) i * RECORD_SIZE + RECORD_VOLUME_OFFSET);
  }

  /** Why a damaged file's records are left out, in the checks' words. */
  public static String damage(Status status, long size, Header header) {
    switch (status) {
      case TOO_SHORT:
        return "file too short to hold its header: expected " + HEADER_SIZE + " bytes, actual "
            + size + " bytes";
      case TRUNCATED:
        return "file counts more records than it holds: expected " + header.counted()
            + " records, actual " + recordsPresent(size) + " records";
      default:
        return "";
    }
  }
}
