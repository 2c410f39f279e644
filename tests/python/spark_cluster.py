"""A Spark standalone cluster on 127.0.0.1 for the Spark suite and the
cluster benchmark: a master and its workers started with pyspark's own
bin/spark-class, their logs in a folder, stopped when the block ends,
however it ends."""

from __future__ import annotations

import contextlib
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import pyspark

SPARK_HOME = Path(pyspark.__file__).parent


@dataclass
class Cluster:
    """A running cluster: the master's URL, each worker's work folder (its
    executors' logs are under app-*/*/) and the environment it runs in."""

    master: str
    work: list[Path]
    env: dict[str, str]


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def standalone(
    folder: Path, workers: int = 2, cores: int = 1, memory: str = "1g", timeout: float = 60
) -> Iterator[Cluster]:
    """A master and ``workers`` workers of ``cores`` cores and ``memory``
    each, their logs and work folders under ``folder``; no AWS settings in
    their environment, this interpreter as their Python. Fails with
    RuntimeError when the workers have not registered within ``timeout``
    seconds, or the master ends first."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update(
        SPARK_HOME=str(SPARK_HOME), SPARK_LOCAL_IP="127.0.0.1", PYSPARK_PYTHON=sys.executable
    )
    spark_class = str(SPARK_HOME / "bin" / "spark-class")
    port, ui = free_port(), free_port()
    processes: list[subprocess.Popen] = []

    def start(name: str, *arguments: str) -> subprocess.Popen:
        with open(folder / f"{name}.log", "wb") as log:
            process = subprocess.Popen(
                [spark_class, *arguments], env=env, stdout=log, stderr=subprocess.STDOUT
            )
        processes.append(process)
        return process

    def workers_alive() -> bool:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{ui}/json/", timeout=2) as answer:
                return json.load(answer).get("aliveworkers") == workers
        except (OSError, ValueError):  # not up yet, or a page that is not its JSON yet
            return False

    try:
        master = start(
            "master",
            "org.apache.spark.deploy.master.Master",
            *("--host", "127.0.0.1", "--port", str(port), "--webui-port", str(ui)),
        )
        work = [folder / f"work{i}" for i in range(workers)]
        for i, where in enumerate(work):
            start(
                f"worker{i}",
                "org.apache.spark.deploy.worker.Worker",
                *("--host", "127.0.0.1", "--cores", str(cores), "--memory", memory),
                *("--webui-port", str(free_port()), "--work-dir", str(where)),
                f"spark://127.0.0.1:{port}",
            )
        deadline = time.monotonic() + timeout
        while not workers_alive():
            if master.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the cluster did not start (logs in {folder})")
            time.sleep(0.1)
        yield Cluster(f"spark://127.0.0.1:{port}", work, env)
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
