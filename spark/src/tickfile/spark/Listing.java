package tickfile.spark;

import java.io.FileNotFoundException;
import java.io.IOException;
import java.io.Serializable;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.regex.Pattern;
import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.fs.FileStatus;
import org.apache.hadoop.fs.FileSystem;
import org.apache.hadoop.fs.LocalFileSystem;
import org.apache.hadoop.fs.Path;
import org.apache.hadoop.fs.RawLocalFileSystem;
import org.apache.spark.sql.errors.QueryCompilationErrors;
import org.slf4j.Logger;
import org.slf4j.LoggerFactory;

/**
 * The files that paths, folders and globs name, each once, with their sizes: a folder gives
 * every *.L2D file under it (each folder's files, sorted, before its subfolders; a folder
 * reached by links entered once), a glob its files in sorted order ({@code **} spans folders,
 * hidden names left to patterns that start with a dot), any other path itself. Folders are
 * walked with listStatus, one folder at a time.
 */
final class Listing {
  private static final Logger LOG = LoggerFactory.getLogger(Listing.class);

  /** One file to read: its name in the rows, the path its keys come from, where it is. */
  record ListedFile(String file, String keyPath, String uri, long size) implements Serializable {}

  private final Configuration conf;
  private final Pattern nameFilter; // null: the default *.L2D, in any case
  private final boolean filterEveryFile;

  Listing(Configuration conf, String pathGlobFilter) {
    this.conf = conf;
    this.nameFilter = pathGlobFilter == null ? null : globRegex(pathGlobFilter);
    this.filterEveryFile = pathGlobFilter != null;
  }

  /** A glob of one name as a regular expression: *, ?, [...] and [!...]. */
  static Pattern globRegex(String glob) {
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < glob.length(); i++) {
      char c = glob.charAt(i);
      if (c == '*') {
        out.append(".*");
      } else if (c == '?') {
        out.append('.');
      } else if (c == '[') {
        int close = glob.indexOf(']', i + 2);
        if (close < 0) {
          out.append("\\[");
          continue;
        }
        String body = glob.substring(i + 1, close);
        boolean negated = body.startsWith("!");
        if (negated) {
          body = body.substring(1);
        }
        out.append(negated ? "[^" : "[").append(body.replace("\\", "\\\\").replace("[", "\\["));
        out.append(']');
        i = close;
      } else {
        out.append(Pattern.quote(String.valueOf(c)));
      }
    }
    return Pattern.compile(out.toString(), Pattern.DOTALL);
  }

  static boolean hasMagic(String text) {
    return text.indexOf('*') >= 0 || text.indexOf('?') >= 0 || text.indexOf('[') >= 0;
  }

  private static boolean hidden(String name) {
    return name.startsWith(".");
  }

  private boolean wanted(String name) {
    if (nameFilter == null) {
      return name.length() >= 4 && name.regionMatches(true, name.length() - 4, ".l2d", 0, 4);
    }
    return nameFilter.matcher(name).matches();
  }

  private static boolean isUri(String text) {
    return text.matches("[A-Za-z][A-Za-z0-9+.-]+:.*");
  }

  private static String joined(String folder, String name) {
    return folder.endsWith("/") ? folder + name : folder + "/" + name;
  }

  /** The files of every pattern in order, each file once, or fails naming one that is not there. */
  List<ListedFile> list(List<String> patterns) {
    Map<Object, ListedFile> kept = new LinkedHashMap<>();
    for (String pattern : patterns) {
      try {
        for (Found found : listOne(pattern)) {
          kept.putIfAbsent(identity(found), found.file);
        }
      } catch (IOException e) {
        throw new UncheckedIOException(pattern + ": " + e.getMessage(), e);
      }
    }
    return new ArrayList<>(kept.values());
  }

  private record Found(ListedFile file, FileSystem fs, Path path) {}

  private Object identity(Found found) {
    if (isLocal(found.fs)) {
      try {
        Object key =
            Files.readAttributes(Paths.get(found.path.toUri().getPath()), BasicFileAttributes.class)
                .fileKey();
        if (key != null) {
          return key;
        }
      } catch (IOException | RuntimeException e) {
        // No identity (gone, or a link to nothing): its name stands in, and it is reported.
      }
    }
    return found.fs.makeQualified(found.path).toString();
  }

  private static boolean isLocal(FileSystem fs) {
    return fs instanceof LocalFileSystem || fs instanceof RawLocalFileSystem;
  }

  private Found found(FileSystem fs, Path path, String shown, long size) {
    String keyPath = isUri(shown) ? path.toUri().getPath() : shown;
    return new Found(
        new ListedFile(shown, keyPath, fs.makeQualified(path).toString(), size), fs, path);
  }

  private List<Found> listOne(String pattern) throws IOException {
    Path path = new Path(pattern);
    FileSystem fs = path.getFileSystem(conf);
    List<Found> out = new ArrayList<>();
    if (hasMagic(pattern) && !fs.exists(path)) {
      glob(fs, pattern, out);
      if (out.isEmpty()) {
        throw notThere(pattern);
      }
      out.sort(Comparator.comparing((Found f) -> f.file.file()));
      return out;
    }
    FileStatus status;
    try {
      status = fs.getFileStatus(path);
    } catch (FileNotFoundException e) {
      if (isLocal(fs) && Files.isSymbolicLink(Paths.get(path.toUri().getPath()))) {
        // A link to nothing, named: listed, and reported unreadable where it is read.
        out.add(found(fs, path, pattern, 0));
        return out;
      }
      throw notThere(pattern);
    }
    if (status.isDirectory()) {
      walk(fs, path, pattern, new HashSet<>(), out);
    } else if (!filterEveryFile || wanted(path.getName())) {
      out.add(found(fs, path, pattern, status.getLen()));
    }
    return out;
  }

  /** Spark's own error for a path that is not there (an AnalysisException, thrown as is). */
  private static RuntimeException notThere(String pattern) {
    return Listing.<RuntimeException>thrown(QueryCompilationErrors.dataPathNotExistError(pattern));
  }

  @SuppressWarnings("unchecked")
  private static <E extends Throwable> E thrown(Throwable error) throws E {
    throw(E) error;
  }

  private FileStatus[] sorted(FileSystem fs, Path folder) {
    FileStatus[] entries;
    try {
      entries = fs.listStatus(folder);
    } catch (IOException e) {
      return new FileStatus[0]; // a folder that cannot be listed gives nothing
    }
    Arrays.sort(entries, Comparator.comparing((FileStatus s) -> s.getPath().getName()));
    if (isLocal(fs)) {
      warnUnnamed(folder);
    }
    return entries;
  }

  // A name that is not UTF-8 on a UTF-8 host comes to the JVM with U+FFFD in it, and no
  // file by that name can be opened: say so, rather than leave the file out unsaid.
  private static void warnUnnamed(Path folder) {
    String[] names = new java.io.File(folder.toUri().getPath()).list();
    if (names == null) {
      return;
    }
    for (String name : names) {
      if (name.indexOf('\uFFFD') >= 0) {
        LOG.warn("{}: a name in this folder is not in the JVM's encoding ({}) and cannot be read"
                + " here; the Python source reads such files",
            folder, System.getProperty("sun.jnu.encoding"));
        return;
      }
    }
  }

  private Object folderKey(FileSystem fs, Path folder) {
    if (isLocal(fs)) {
      try {
        Object key =
            Files.readAttributes(Paths.get(folder.toUri().getPath()), BasicFileAttributes.class)
                .fileKey();
        if (key != null) {
          return key;
        }
      } catch (IOException | RuntimeException e) {
        // the path names it
      }
    }
    return fs.makeQualified(folder).toString();
  }

  private void walk(
      FileSystem fs, Path folder, String shown, Set<Object> entered, List<Found> out) {
    if (!entered.add(folderKey(fs, folder))) {
      return; // met before: under another name, or a link loop
    }
    List<FileStatus> folders = new ArrayList<>();
    for (FileStatus entry : sorted(fs, folder)) {
      if (entry.isDirectory()) {
        folders.add(entry);
      } else if (wanted(entry.getPath().getName())) {
        out.add(
            found(fs, entry.getPath(), joined(shown, entry.getPath().getName()), entry.getLen()));
      }
    }
    for (FileStatus child : folders) {
      walk(fs, child.getPath(), joined(shown, child.getPath().getName()), entered, out);
    }
  }

  /** The files a glob matches. */
  private void glob(FileSystem fs, String pattern, List<Found> out) throws IOException {
    String[] parts = pattern.split("/", -1);
    int first = 0;
    while (first < parts.length && !hasMagic(parts[first])) {
      first++;
    }
    String base = String.join("/", Arrays.copyOfRange(parts, 0, first));
    String shownBase = base;
    if (base.isEmpty()) {
      base = pattern.startsWith("/") ? "/" : ".";
    } else if (base.endsWith(":") || base.matches("[A-Za-z][A-Za-z0-9+.-]+:/*")) {
      base = base + "/";
    }
    List<String> rest = Arrays.asList(parts).subList(first, parts.length);
    Path start = new Path(base);
    if (!fs.exists(start)) {
      return;
    }
    List<Set<Object>> entered = new ArrayList<>();
    for (int i = 0; i < rest.size(); i++) {
      entered.add(new HashSet<>());
    }
    match(fs, start, shownBase, rest, 0, entered, out);
  }

  private void match(FileSystem fs, Path folder, String shown, List<String> parts, int i,
      List<Set<Object>> entered, List<Found> out) throws IOException {
    String part = parts.get(i);
    boolean last = i + 1 == parts.size();
    if (part.isEmpty()) {
      // "a//b" or a trailing "/": the folder itself
      if (last) {
        return;
      }
      match(fs, folder, shown, parts, i + 1, entered, out);
      return;
    }
    if (part.equals("**")) {
      if (!entered.get(i).add(folderKey(fs, folder))) {
        return;
      }
      if (last) {
        // "**" last matches every file under the folder, as it does folders.
        for (FileStatus entry : sorted(fs, folder)) {
          if (hidden(entry.getPath().getName())) {
            continue;
          }
          String name = joinedShown(shown, entry.getPath().getName());
          if (entry.isDirectory()) {
            match(fs, entry.getPath(), name, parts, i, entered, out);
          } else if (!filterEveryFile || wanted(entry.getPath().getName())) {
            out.add(found(fs, entry.getPath(), name, entry.getLen()));
          }
        }
        return;
      }
      match(fs, folder, shown, parts, i + 1, entered, out);
      for (FileStatus entry : sorted(fs, folder)) {
        if (entry.isDirectory() && !hidden(entry.getPath().getName())) {
          match(fs, entry.getPath(), joinedShown(shown, entry.getPath().getName()), parts, i,
              entered, out);
        }
      }
      return;
    }
    if (!hasMagic(part)) {
      Path child = new Path(folder, part);
      FileStatus status;
      try {
        status = fs.getFileStatus(child);
      } catch (FileNotFoundException e) {
        return;
      }
      String name = joinedShown(shown, part);
      if (last) {
        if (!status.isDirectory() && (!filterEveryFile || wanted(part))) {
          out.add(found(fs, child, name, status.getLen()));
        }
      } else if (status.isDirectory()) {
        match(fs, child, name, parts, i + 1, entered, out);
      }
      return;
    }
    Pattern regex = globRegex(part);
    for (FileStatus entry : sorted(fs, folder)) {
      String entryName = entry.getPath().getName();
      if ((hidden(entryName) && !hidden(part)) || !regex.matcher(entryName).matches()) {
        continue;
      }
      String name = joinedShown(shown, entryName);
      if (last) {
        if (!entry.isDirectory() && (!filterEveryFile || wanted(entryName))) {
          out.add(found(fs, entry.getPath(), name, entry.getLen()));
        }
      } else if (entry.isDirectory()) {
        match(fs, entry.getPath(), name, parts, i + 1, entered, out);
      }
    }
  }

  private static String joinedShown(String shown, String name) {
    return shown.isEmpty() ? name : joined(shown, name);
  }
}
