"""Where the Spark data source for the JVM is: the jar the package was built
with, or why there is none."""

from __future__ import annotations

import errno
from pathlib import Path
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from pyspark.sql import SparkSession

_JARS = Path(__file__).parent / "jars"
JAR_NAME = "tickfile-spark.jar"


def jar() -> str:
    """The path of ``tickfile-spark.jar``, the ``tickfile`` data source for
    Spark's JVM (``spark-submit --jars``, ``spark.jars``). Raises
    FileNotFoundError, saying what was missing, where the package was built
    without it (no Java 17 compiler, or no pyspark, when it was built)."""
    path = _JARS / JAR_NAME
    if path.is_file():
        return str(path)
    try:
        reason = (_JARS / "jar-missing.txt").read_text(encoding="utf-8").strip()
    except OSError:
        reason = "the package was installed without it"
    raise FileNotFoundError(
        errno.ENOENT, f"{JAR_NAME} is not in this installation: {reason}", str(path)
    )


def session(builder: Any) -> SparkSession:
    """The session of ``builder`` (``SparkSession.builder`` and its settings)
    with the jar added to ``spark.jars``, so that ``format("tickfile")``
    reads through the JVM source. Raises RuntimeError where a session
    without the jar is running already (Spark would hand that one back)."""
    path = jar()
    given = getattr(builder, "_options", {}).get("spark.jars", "")
    jars = ",".join(part for part in (given, path) if part)
    spark = builder.config("spark.jars", jars).getOrCreate()
    running = spark.sparkContext.getConf().get("spark.jars", "")
    if path not in running.split(","):
        raise RuntimeError(
            f"a Spark session without {JAR_NAME} is running: stop it first (spark.stop())"
        )
    return spark
