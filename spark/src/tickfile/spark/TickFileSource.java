package tickfile.spark;

import java.util.Map;
import org.apache.spark.sql.connector.catalog.Table;
import org.apache.spark.sql.connector.catalog.TableProvider;
import org.apache.spark.sql.connector.expressions.Transform;
import org.apache.spark.sql.sources.DataSourceRegister;
import org.apache.spark.sql.types.StructType;
import org.apache.spark.sql.util.CaseInsensitiveStringMap;

/**
 * The {@code tickfile} format: {@code spark.read.format("tickfile").load(paths)}, or {@code
 * CREATE TABLE ticks USING tickfile LOCATION '...'}. One row per record of every file listed;
 * damaged files skipped with a log line where they are read, or failing their task.
 */
public final class TickFileSource implements TableProvider, DataSourceRegister {
  @Override
  public String shortName() {
    return "tickfile";
  }

  @Override
  public StructType inferSchema(CaseInsensitiveStringMap options) {
    new TickOptions(options); // bad options fail the load
    return Columns.SCHEMA;
  }

  @Override
  public boolean supportsExternalMetadata() {
    return true; // a schema given to the reader names the columns wanted
  }

  @Override
  public Table getTable(
      StructType schema, Transform[] partitioning, Map<String, String> properties) {
    return new TickTable(schema == null ? Columns.SCHEMA : schema, new TickOptions(properties));
  }
}
