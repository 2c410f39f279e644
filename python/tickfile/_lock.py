"""The dataset's lock: one writer at a time, a run or a clean.

Locally the lock is a hidden file at the dataset's top held with flock for
the writer's whole life: the kernel lets go of it however the process ends,
so a file a killed writer left holds nothing. An object store has no locks:
there it is an object written only where none is (S3's If-None-Match: *),
with a lease its holder renews, taken over by another writer once the lease
ran out unrenewed.
"""

from __future__ import annotations

import contextlib
import datetime
import errno
import json
import logging
import math
import os
import socket
import threading
import time
import uuid
from typing import Any

from ._store import _CLOEXEC, _NOFOLLOW, _Store

try:
    import fcntl
except ImportError:  # Windows: a byte range locked instead
    fcntl = None  # type: ignore[assignment]

#: The lock's name at the dataset's top: hidden, so readers skip it.
LOCK_NAME = ".tickfile.lock"

# Seconds a lock object stands unrenewed before another writer may take it
# over, and between its holder's renewals (a few may fail in a row).
_LEASE = 60.0
_RENEWAL = 15.0
# Seconds between a waiting writer's tries: locally, and on an object store,
# where each try is a request.
_POLL_LOCAL = 0.05
_POLL_REMOTE = 1.0
# Tries in a row that found the lock changing hands, at most (each is a
# race lost to another writer; more means something keeps removing it).
_CHANGES = 1000
# Where Windows locks a byte: past any record, which stays readable.
_WINDOWS_BYTE = 1 << 30

_log = logging.getLogger("tickfile.parquet")


class _HeldError(BlockingIOError):
    """Another writer holds the dataset."""


def _seconds(wait: float | None) -> float:
    if wait is None:
        return 0.0
    if isinstance(wait, bool) or not isinstance(wait, (int, float)):
        raise TypeError(f"wait must be a number of seconds or None, not {wait!r}")
    if math.isnan(wait) or wait < 0:
        raise ValueError(f"wait must be 0 seconds or more, not {wait!r}")
    return float(wait)


def _record(run: str | None, lease: float | None = None) -> dict[str, Any]:
    """Who holds the lock, for the messages of those it keeps out."""
    record: dict[str, Any] = {
        "run": run or "",
        "pid": os.getpid(),
        "host": socket.gethostname(),
        "since": time.time(),
    }
    if lease is not None:
        record["lease"] = lease
    return record


def _parsed(text: str | bytes | None) -> dict[str, Any] | None:
    try:
        record = json.loads(text) if text else None
    except ValueError:
        return None
    return record if isinstance(record, dict) else None


def _when(seconds: float) -> str:
    moment = datetime.datetime.fromtimestamp(seconds).astimezone()
    return moment.isoformat(sep=" ", timespec="seconds")


def _holder(record: dict[str, Any] | None, ends: float | None = None) -> str:
    """'run <id> (pid <pid> on <host>, since <time>)', or 'a clean (...)'."""
    if record is None:
        return "another writer"  # whose record is not written yet
    try:
        who = f"run {record['run']}" if record.get("run") else "a clean"
        text = f"{who} (pid {int(record['pid'])} on {record['host']}"
        text += f", since {_when(float(record['since']))}"
        if ends is not None:
            text += f", its lease to {_when(ends)}"
    except (KeyError, TypeError, ValueError, OverflowError, OSError):
        return "another writer"  # a record not of ours
    return f"{text})"


class _Lock:
    """A writer's hold of the dataset."""

    poll = _POLL_LOCAL

    def attempt(self) -> _Lock | tuple[dict[str, Any] | None, float | None] | None:
        """Tries once: the lock held, the holder's record and lease end, or
        None to try again at once (the lock changed hands meanwhile)."""
        raise NotImplementedError

    def check(self) -> None:
        """Raises where the lock is no longer this writer's (before a commit)."""

    def release(self, failed: bool = False) -> None:
        """Lets go (again: nothing); ``failed``: a run that failed, whose
        dataset folder goes too where the run made it and left it empty."""


def take(root: _Store, run: str | None, wait: float | None, make: bool) -> _Lock:
    """The dataset's lock for a run (its id) or a clean (None), within
    ``wait`` seconds (None or 0: at once), else a BlockingIOError naming its
    holder. ``make``: the dataset's folder is made where missing."""
    limit = _seconds(wait)
    trier: _Lock = _FileLock(root, run, make) if root.filesystem is None else _ObjectLock(root, run)
    started = time.monotonic()
    told = False
    changes = 0
    while True:
        got = trier.attempt()
        if isinstance(got, _Lock):
            return got
        if got is None:
            changes += 1
            if changes > _CHANGES:
                raise OSError(
                    errno.EAGAIN,
                    "the dataset's lock kept changing hands: not taken",
                    root.shown(root.join(root.path, LOCK_NAME)),
                )
            continue
        holder = _holder(*got)
        waited = time.monotonic() - started
        if waited >= limit:
            after = f"; waited {limit:g} s" if limit else ""
            raise _HeldError(errno.EWOULDBLOCK, f"held by {holder}{after}", root.given)
        if not told:
            _log.info("%s: held by %s: waiting up to %g s", root.given, holder, limit)
            told = True
        time.sleep(min(trier.poll, limit - waited))


def _try_lock(fd: int) -> bool:
    if fcntl is not None:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True
    import msvcrt

    os.lseek(fd, _WINDOWS_BYTE, os.SEEK_SET)
    try:
        msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)  # type: ignore[attr-defined]
    except OSError:
        return False
    return True


def _read_fd(fd: int) -> bytes:
    os.lseek(fd, 0, os.SEEK_SET)
    return os.read(fd, 4096)


class _FileLock(_Lock):
    """flock on a hidden file at the dataset's top. A holder removes the file
    as it lets go, so a writer that got the lock checks that it holds the
    file still there, not one removed meanwhile."""

    def __init__(self, root: _Store, run: str | None, make: bool) -> None:
        self._root = root
        self._make = make
        self._run = run
        self._path = root.join(root.path, LOCK_NAME)
        self._fd: int | None = None

    def attempt(self) -> _Lock | tuple[dict[str, Any] | None, float | None] | None:
        if self._make:
            self._root.make_root()
        try:
            fd = os.open(self._path, os.O_RDWR | os.O_CREAT | _NOFOLLOW | _CLOEXEC, 0o644)
        except FileNotFoundError:
            if self._make:
                return None  # the folder went with a failed run: made again
            raise FileNotFoundError(
                errno.ENOENT, os.strerror(errno.ENOENT), self._root.given
            ) from None
        except OSError as error:
            if error.errno == errno.ELOOP:
                raise OSError(
                    errno.ELOOP,
                    "a symbolic link where the dataset's lock goes: refused",
                    self._path,
                ) from None
            raise
        try:
            if not _try_lock(fd):
                return _parsed(_read_fd(fd)), None
            here = os.fstat(fd)
            try:
                there: os.stat_result | None = os.stat(self._path, follow_symlinks=False)
            except FileNotFoundError:
                there = None
            if there is None or (there.st_dev, there.st_ino) != (here.st_dev, here.st_ino):
                return None
            text = json.dumps(_record(self._run)) + "\n"
            try:
                os.ftruncate(fd, 0)
                os.lseek(fd, 0, os.SEEK_SET)
                os.write(fd, text.encode("utf-8"))
            except OSError:
                pass  # a full disk: the record is for messages alone
            self._fd, fd = fd, -1
            return self
        finally:
            if fd != -1:
                os.close(fd)

    def release(self, failed: bool = False) -> None:
        if self._fd is None:
            return
        fd, self._fd = self._fd, None
        try:
            if fcntl is not None:  # Windows removes no file another has open
                with contextlib.suppress(OSError):
                    os.remove(self._path)
            if failed and self._root.path in self._root.made:
                with contextlib.suppress(OSError):  # not empty: the run did not leave it so
                    os.rmdir(self._root.path)
        finally:
            os.close(fd)


class _ObjectLock(_Lock):
    """An object at the dataset's top, created only where none is, with a
    lease renewed on a thread of its own while held."""

    poll = _POLL_REMOTE

    def __init__(self, root: _Store, run: str | None) -> None:
        self._root = root
        self._path = root.join(root.path, LOCK_NAME)
        shown = root.shown(self._path)
        self._objects: Any = _S3Objects.of(root.filesystem, shown) or _Objects(
            root.filesystem, shown
        )
        self._record = _record(run, _LEASE)
        self._tag: str | None = None
        self._guard = threading.Lock()
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._held = False
        self._lost = ""

    def _body(self) -> bytes:
        self._record["renewed"] = time.time()
        self._record["token"] = uuid.uuid4().hex  # what the fallback compares
        return (json.dumps(self._record) + "\n").encode("utf-8")

    def attempt(self) -> _Lock | tuple[dict[str, Any] | None, float | None] | None:
        tag = self._objects.create(self._path, self._body())
        if tag is None:
            found = self._objects.read(self._path)
            if found is None:
                return None  # let go of meanwhile
            text, found_tag, written = found
            record = _parsed(text)
            ends = _lease_end(record, written)
            if ends is None or time.time() <= ends:
                return record, ends
            # Its holder stopped renewing it: taken over, unless another
            # writer took or renewed it first.
            tag = self._objects.replace(self._path, self._body(), found_tag)
            if tag is None:
                return None
            _log.info("%s: took over the lock of %s", self._root.given, _holder(record, ends))
        self._tag = tag
        self._held = True
        self._thread = threading.Thread(
            target=self._renewing, name="tickfile-lock-lease", daemon=True
        )
        self._thread.start()
        return self

    def _renewing(self) -> None:
        while not self._stop.wait(_RENEWAL):
            with contextlib.suppress(Exception):  # tried again; check() tells at the commit
                self._renew()
            if self._lost:
                return

    def _renew(self) -> None:
        with self._guard:
            if not self._held or self._lost:
                return
            tag = self._objects.replace(self._path, self._body(), self._tag)
            if tag is None:
                self._lost = "its lease ran out and another writer took it"
                return
            self._tag = tag

    def check(self) -> None:
        self._renew()
        if self._lost:
            raise OSError(
                errno.ENOLCK,
                f"the dataset's lock was lost ({self._lost}): nothing was committed",
                self._root.shown(self._path),
            )

    def release(self, failed: bool = False) -> None:
        if not self._held:
            return
        self._stop.set()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join()
        with self._guard:
            self._held = False
            if not self._lost:
                with contextlib.suppress(Exception):  # else its lease runs out
                    self._objects.delete(self._path, self._tag)


def _lease_end(record: dict[str, Any] | None, written: float | None) -> float | None:
    """When a lock object's lease ends: its last write (the store's time) and
    the lease its holder gave; None where neither is known."""
    lease = _LEASE
    if record is not None:
        with contextlib.suppress(TypeError, ValueError):
            lease = float(record.get("lease", _LEASE))
        if written is None:
            try:
                written = float(record.get("renewed", record["since"]))
            except (KeyError, TypeError, ValueError):
                written = None
    if written is None or math.isnan(lease):
        return None
    return written + lease


def _token(body: bytes) -> str | None:
    record = _parsed(body)
    return None if record is None else record.get("token")


class _Objects:
    """Lock objects through the dataset's own filesystem, which writes on no
    condition: created after a look, then read back; two writers starting in
    the same instant could both pass the look."""

    def __init__(self, filesystem: Any, shown: str) -> None:
        self._fs = filesystem
        self._shown = shown

    def _write(self, path: str, body: bytes) -> None:
        with self._fs.open_output_stream(path) as out:
            out.write(body)

    def create(self, path: str, body: bytes) -> str | None:
        if self._fs.get_file_info(path).type.name != "NotFound":
            return None
        self._write(path, body)
        found = self.read(path)
        if found is None or found[1] != _token(body):
            return None  # another writer's, written in the same instant
        return found[1]

    def read(self, path: str) -> tuple[str, str | None, float | None] | None:
        try:
            with self._fs.open_input_stream(path) as stream:
                text = stream.readall().decode("utf-8", "replace")
            info = self._fs.get_file_info(path)
        except FileNotFoundError:
            return None
        written = None if info.mtime is None else info.mtime.timestamp()
        record = _parsed(text)
        return text, None if record is None else record.get("token"), written

    def replace(self, path: str, body: bytes, tag: str | None) -> str | None:
        found = self.read(path)
        if found is None or found[1] != tag:
            return None
        self._write(path, body)
        return _token(body)

    def delete(self, path: str, tag: str | None) -> None:
        found = self.read(path)
        if found is not None and found[1] == tag:
            self._fs.delete_file(path)


class _S3Objects:
    """Lock objects on S3's conditions, through botocore: created only where
    none is (If-None-Match: *), replaced and removed only while unchanged
    (If-Match: the ETag)."""

    def __init__(self, client: Any, errors: Any, shown: str) -> None:
        self._client = client
        self._errors = errors
        self._shown = shown

    @classmethod
    def of(cls, filesystem: Any, shown: str) -> _S3Objects | None:
        """A client of the same endpoint, region and keys as pyarrow's S3
        filesystem (as it pickles them); None without botocore, or for a
        filesystem that assumes a role."""
        if type(filesystem).__name__ != "S3FileSystem":
            return None
        try:
            import botocore.config
            import botocore.exceptions
            import botocore.session
        except ImportError:
            return None
        try:
            _, (options,) = filesystem.__reduce__()
        except (TypeError, ValueError, AttributeError):
            return None
        if not isinstance(options, dict) or options.get("role_arn"):
            return None
        endpoint = options.get("endpoint_override") or None
        if endpoint and "://" not in endpoint:
            endpoint = f"{options.get('scheme') or 'https'}://{endpoint}"
        virtual = options.get("force_virtual_addressing")
        style = "virtual" if virtual else ("path" if endpoint else "auto")
        config = botocore.config.Config(
            s3={"addressing_style": style}, retries={"mode": "standard", "max_attempts": 3}
        )
        if options.get("anonymous"):
            config = config.merge(botocore.config.Config(signature_version=botocore.UNSIGNED))
        client = botocore.session.get_session().create_client(
            "s3",
            region_name=options.get("region") or None,
            endpoint_url=endpoint,
            aws_access_key_id=options.get("access_key") or None,
            aws_secret_access_key=options.get("secret_key") or None,
            aws_session_token=options.get("session_token") or None,
            verify=options.get("tls_ca_file_path") or None,
            config=config,
        )
        return cls(client, botocore.exceptions, shown)

    @staticmethod
    def _split(path: str) -> tuple[str, str]:
        bucket, _, key = path.partition("/")
        return bucket, key

    def _call(self, operation: str, path: str, **arguments: Any) -> Any:
        """The response, or None where S3 refused the condition or there is
        no such object; an OSError naming the lock for any other failure."""
        bucket, key = self._split(path)
        try:
            return getattr(self._client, operation)(Bucket=bucket, Key=key, **arguments)
        except self._errors.ClientError as error:
            code = error.response.get("Error", {}).get("Code", "")
            status = error.response.get("ResponseMetadata", {}).get("HTTPStatusCode")
            refused = status in (409, 412) or code in (
                "PreconditionFailed",
                "ConditionalRequestConflict",
            )
            if refused or code == "NoSuchKey" or (status == 404 and code != "NoSuchBucket"):
                return None
            message = error.response.get("Error", {}).get("Message", "")
            raise OSError(errno.EIO, f"{code}: {message}".rstrip(": "), self._shown) from None
        except self._errors.BotoCoreError as error:
            raise OSError(errno.EIO, str(error), self._shown) from None

    def create(self, path: str, body: bytes) -> str | None:
        done = self._call("put_object", path, Body=body, IfNoneMatch="*")
        return None if done is None else done["ETag"]

    def read(self, path: str) -> tuple[str, str | None, float | None] | None:
        done = self._call("get_object", path)
        if done is None:
            return None
        text = done["Body"].read().decode("utf-8", "replace")
        return text, done["ETag"], done["LastModified"].timestamp()

    def replace(self, path: str, body: bytes, tag: str | None) -> str | None:
        if tag is None:
            return None
        done = self._call("put_object", path, Body=body, IfMatch=tag)
        return None if done is None else done["ETag"]

    def delete(self, path: str, tag: str | None) -> None:
        if tag is not None:
            self._call("delete_object", path, IfMatch=tag)
