"""quorvex._engine on its own: its signer against the minio SDK's, its transfers against
moto and SeaweedFS, what it does when the connection or the store fails (through the
FaultProxy of test_faults), over TLS, and the task dicts it refuses.
"""

from __future__ import annotations

import datetime
import errno
import hashlib
import os
import socket
import ssl
from typing import Any, Callable, Iterator, Optional

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from minio.credentials import Credentials
from minio.datatypes import Part
from minio.helpers import BaseURL
from minio.signer import sign_v4_s3
from minio.time import to_amz_date

from quorvex import _engine
from test_faults import BUSY, DROP, FaultProxy
from test_tls import serve, self_signed

REGION = "us-east-1"
MIB = 1024 * 1024

# -- the signer ----------------------------------------------------------------------------

# Keys built from the pieces S3 names trip over, and from any text at all.
_PIECES = ["a", "Z9", "/", "//", " ", "  ", "+", "~", "%", "%20", "?", "#", "&", "=", ".",
           "..", "-_", "é", "中文", "😀", "\u00a0", "'", '"', "<>", "\\", "*", "@:;,$!()"]
keys = st.one_of(
    st.lists(st.sampled_from(_PIECES), min_size=1, max_size=12).map("".join),
    st.text(st.characters(exclude_categories=("Cs",), exclude_characters="\x00"),
            min_size=1, max_size=40))
buckets = st.from_regex(r"\A[a-z0-9][a-z0-9.-]{1,20}[a-z0-9]\Z")
query_names = st.one_of(st.sampled_from(
    ["uploads", "uploadId", "partNumber", "list-type", "prefix", "delimiter",
     "continuation-token", "max-keys", "versionId", "x-id", "start-after"]), keys)
queries = st.dictionaries(query_names, st.one_of(st.just(""), keys), max_size=5)
# Header values as HTTP carries them: printable ASCII, with runs of blanks inside and at
# either end.  (Tabs inside a value are left out: the SDK keeps them, while botocore and
# the servers' own signers fold every run of whitespace, as the engine does.)
_ascii = st.text(st.characters(min_codepoint=0x21, max_codepoint=0x7e), max_size=12)
values = st.lists(st.one_of(_ascii, st.sampled_from([" ", "   ", "\t"])), max_size=6).map(
    "".join).filter(lambda v: "\t" not in v.strip(" \t"))
header_names = st.one_of(
    st.sampled_from(["content-type", "Content-Type", "content-md5", "cache-control",
                     "x-amz-metadata-directive", "x-amz-storage-class", "If-None-Match"]),
    st.from_regex(r"\Ax-amz-meta-[a-z0-9-]{1,12}\Z"))
regions = st.one_of(st.sampled_from(["us-east-1", "eu-west-3", "ap-southeast-2", "cn-north-1",
                                     "garage", "local"]),
                    st.from_regex(r"\A[a-z][a-z0-9-]{0,14}[a-z0-9]\Z"))
hashes = st.one_of(st.just("UNSIGNED-PAYLOAD"),
                   st.just(hashlib.sha256(b"").hexdigest()),
                   st.binary(max_size=64).map(lambda b: hashlib.sha256(b * 4096).hexdigest()))
dates = st.datetimes(min_value=datetime.datetime(1990, 1, 1),
                     max_value=datetime.datetime(2099, 12, 31),
                     timezones=st.just(datetime.timezone.utc)).map(
    lambda d: d.replace(microsecond=0))


def lower_unique(headers: dict[str, str]) -> dict[str, str]:
    """The headers with names that differ in more than case (a dict may hold both)."""
    out: dict[str, str] = {}
    for name, value in headers.items():
        if name.lower() not in {n.lower() for n in out}:
            out[name] = value
    return out


def sdk_sign(method: str, host: str, bucket: str, key: str, query: dict[str, str],
             headers: dict[str, str], region: str, access: str, secret: str,
             payload: str, date: datetime.datetime, virtual: bool) -> tuple[str, str]:
    """(target, Authorization) of the request as the SDK builds and signs it."""
    # The SDK goes virtual-host only where the bucket name does not break a TLS wildcard.
    base = BaseURL(("https://" if virtual else "http://") + host, region)
    base.virtual_style_flag = virtual
    url = base.build(method=method, region=region, bucket_name=bucket, object_name=key,
                     query_params=query)
    sent = dict(headers, Host=url.netloc, **{"x-amz-date": to_amz_date(date),
                                             "x-amz-content-sha256": payload})
    signed = sign_v4_s3(method=method, url=url, region=region, headers=sent,
                        credentials=Credentials(access, secret), content_sha256=payload,
                        date=date)
    return url.path + ("?" + url.query if url.query else ""), str(signed["Authorization"])


def split_target(target: str) -> tuple[str, list[str]]:
    path, _, query = target.partition("?")
    return path, sorted(query.split("&")) if query else []


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(method=st.sampled_from(["GET", "PUT", "HEAD", "DELETE", "POST"]),
       host=st.sampled_from(["127.0.0.1:9000", "s3.example.test", "store.local:8333"]),
       bucket=buckets, key=keys, query=queries,
       headers=st.dictionaries(header_names, values, max_size=5).map(lower_unique),
       extra=st.fixed_dictionaries({}, optional={
           "x-amz-copy-source-if-none-match": st.just('"abc"'),
           "x-amz-meta-Mixed_Case": values}),
       region=regions, access=st.from_regex(r"\A[A-Z0-9]{1,20}\Z"),
       secret=st.text(st.characters(min_codepoint=0x21, max_codepoint=0x7e), min_size=1,
                      max_size=40),
       payload=hashes, date=dates, virtual=st.booleans())
def test_signer_agrees_with_the_sdk(method: str, host: str, bucket: str, key: str,
                                    query: dict[str, str], headers: dict[str, str],
                                    extra: dict[str, str], region: str, access: str,
                                    secret: str, payload: str, date: datetime.datetime,
                                    virtual: bool) -> None:
    headers = lower_unique({**headers, **extra})
    ours = _engine.sign(method, host, bucket, key, query, headers, region, access, secret,
                        payload, to_amz_date(date), virtual)
    theirs = sdk_sign(method, host, bucket, key, query, headers, region, access, secret,
                      payload, date, virtual)
    assert split_target(ours[0]) == split_target(theirs[0])
    assert ours[1] == theirs[1]


def test_signer_on_a_known_request() -> None:
    """AWS's worked example of a signed request (SigV4 for S3: GET Object, with a range)."""
    target, authorization = _engine.sign(
        "GET", "s3.amazonaws.com", "examplebucket", "test.txt", {}, {"Range": "bytes=0-9"},
        "us-east-1", "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
        hashlib.sha256(b"").hexdigest(), "20130524T000000Z", True)
    assert target == "/test.txt"
    assert authorization == (
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
        " SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
        " Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41")


# -- transfers against the servers -------------------------------------------------------


def engine_for(s3: Any, endpoint: Optional[str] = None, **options: Any) -> Any:
    options.setdefault("secret_key", s3.secret_key)
    return _engine.Engine(endpoint or s3.endpoint, secure=False, access_key=s3.access_key,
                          **options)


def task(s3: Any, op: str, key: str, **fields: Any) -> dict[str, Any]:
    return {"op": op, "bucket": s3.bucket, "key": key, "region": REGION, **fields}


def sdk_read(s3: Any, key: str, bucket: Optional[str] = None) -> bytes:
    response = s3.client.get_object(bucket or s3.bucket, key)
    try:
        return bytes(response.read())
    finally:
        response.close()
        response.release_conn()


class Progress:
    """A progress callback that keeps what it heard."""

    def __init__(self, fail_after: Optional[int] = None) -> None:
        self.bytes = 0
        self.finished: list[int] = []
        self.calls = 0
        self.fail_after = fail_after

    def __call__(self, moved: int, finished: list[int]) -> None:
        self.calls += 1
        self.bytes += moved
        self.finished += finished
        if self.fail_after is not None and self.calls > self.fail_after:
            raise LookupError("stop here")


def all_ok(results: list[dict[str, Any]]) -> list[dict[str, Any]]:
    assert [(r["ok"], r["kind"], r["code"], r["message"]) for r in results] == \
        [(True, None, "", "")] * len(results)
    return results


@pytest.fixture
def store(s3: Any) -> Any:
    s3.make_bucket()
    return s3


def test_put_and_get_round_trip(store: Any, tmp_path: Any) -> None:
    s3, data = store, os.urandom(3 * MIB + 12345)
    source = tmp_path / "source.bin"
    source.write_bytes(data)
    meta = {"content-type": "text/plain;   charset=utf-8", "x-amz-meta-colour": " deep  blue ",
            "x-amz-meta-empty": ""}
    engine, progress = engine_for(s3), Progress()
    with open(source, "rb") as held:
        puts = all_ok(engine.run([
            task(s3, "put", "whole", path=str(source), headers=meta),
            task(s3, "put", "range", fd=held.fileno(), offset=1000, length=200_000),
            task(s3, "put", "tail", fd=held.fileno(), offset=len(data) - 10),
            task(s3, "put", "memory", buffer=memoryview(data)[5:70_005]),
            task(s3, "put", "empty", buffer=b""),
        ], workers=3, progress=progress))
    expected = {"whole": data, "range": data[1000:201_000], "tail": data[-10:],
                "memory": data[5:70_005], "empty": b""}
    assert {key: sdk_read(s3, key) for key in expected} == expected
    for result, (key, body) in zip(puts, expected.items()):
        assert result["etag"] == f'"{hashlib.md5(body).hexdigest()}"' == \
            f'"{s3.client.stat_object(s3.bucket, key).etag}"'
        assert result["reported"] == len(body) and result["attempts"] == 1
    assert progress.bytes == sum(map(len, expected.values()))
    assert sorted(progress.finished) == [0, 1, 2, 3, 4]
    stat = s3.client.stat_object(s3.bucket, "whole")
    assert stat.content_type == "text/plain;   charset=utf-8"  # signed folded, sent as is
    assert stat.metadata["x-amz-meta-colour"].strip() == "deep  blue"
    if s3.kind == "moto":  # SeaweedFS drops empty metadata (its signature check passed)
        assert stat.metadata.get("x-amz-meta-empty", "missing") == ""

    existing = tmp_path / "existing"
    existing.write_bytes(b"keep me")
    sink = tmp_path / "sink.bin"
    sink.write_bytes(b"\xee" * (len(data) + 20))
    buffer, end = bytearray(70_000 + 3), bytearray(3)
    progress = Progress()
    with open(sink, "r+b") as held:
        gets = engine.run([
            task(s3, "get", "whole", path=str(tmp_path / "copy.bin"), md5=True, mode=0o600),
            task(s3, "get", "whole", fd=held.fileno(), offset=20, range=(0, MIB)),
            task(s3, "get", "whole", fd=held.fileno(), offset=20 + MIB,
                 range=(MIB, len(data) - MIB)),
            task(s3, "get", "memory", buffer=buffer),
            task(s3, "get", "whole", buffer=end, range=(len(data) - 3, 3)),
            task(s3, "get", "empty", path=str(tmp_path / "empty.bin")),
            task(s3, "get", "whole", path=str(existing)),
            task(s3, "get", "absent", path=str(tmp_path / "absent.bin")),
            task(s3, "get", "absent", path=str(existing), create=False),
        ], workers=4, progress=progress)
    all_ok(gets[:6])
    assert (tmp_path / "copy.bin").read_bytes() == data
    assert (tmp_path / "copy.bin").stat().st_mode & 0o777 == 0o600
    assert gets[0]["md5"] == hashlib.md5(data).hexdigest() and gets[1]["md5"] is None
    assert sink.read_bytes() == b"\xee" * 20 + data
    assert (bytes(buffer), bytes(end)) == (data[5:70_005] + b"\0" * 3, data[-3:])
    assert (tmp_path / "empty.bin").read_bytes() == b""
    assert [g["total"] for g in gets[:6]] == [len(data)] * 3 + [70_000, len(data), 0]
    assert [g["bytes"] for g in gets[:6]] == [len(data), MIB, len(data) - MIB, 70_000, 3, 0]
    # A file that exists is refused before any request; a failed GET leaves no file.
    assert (gets[6]["kind"], gets[6]["errno"]) == ("local", errno.EEXIST)
    assert existing.read_bytes() == b"keep me"
    assert (gets[7]["kind"], gets[7]["code"], gets[7]["status"]) == ("s3", "NoSuchKey", 404)
    assert not (tmp_path / "absent.bin").exists()
    assert gets[8]["code"] == "NoSuchKey" and existing.read_bytes() == b"keep me"  # not ours
    assert progress.bytes == sum(g["bytes"] for g in gets)
    # A file that takes no more bytes fails the GET as ours, whether that shows while the
    # body comes (a large one) or when its last bytes are written (a small one).
    with open("/dev/full", "wb") as full:
        failed = engine.run([task(s3, "get", key, fd=full.fileno()) for key in
                             ("whole", "memory")], pauses=(0.0,))
    assert [(f["kind"], f["errno"], f["attempts"]) for f in failed] == \
        [("local", errno.ENOSPC, 1)] * 2


def test_copy_and_part_copy_into_a_multipart_upload(store: Any) -> None:
    s3, data = store, os.urandom(5 * MIB + 4321)
    engine = engine_for(s3)
    (put,) = all_ok(engine.run([task(s3, "put", "src/one é", buffer=data)]))
    copies = engine.run([
        task(s3, "copy", "copy", source_bucket=s3.bucket, source_key="src/one é",
             if_match=put["etag"]),
        task(s3, "copy", "stale", source_bucket=s3.bucket, source_key="src/one é",
             if_match='"0123456789abcdef0123456789abcdef"'),
        task(s3, "copy", "nothing", source_bucket=s3.bucket, source_key="src/absent"),
    ])
    assert copies[0]["ok"] and copies[0]["etag"].strip('"') == put["etag"].strip('"')
    assert sdk_read(s3, "copy") == data
    if s3.kind == "seaweedfs":  # moto does not look at x-amz-copy-source-if-match
        assert (copies[1]["kind"], copies[1]["code"], copies[1]["status"]) == \
            ("s3", "PreconditionFailed", 412)
    assert (copies[2]["kind"], copies[2]["code"]) == ("s3", "NoSuchKey")

    upload_id = s3.client._create_multipart_upload(s3.bucket, "joined", {})
    parts = all_ok(engine.run([
        task(s3, "copy", "joined", source_bucket=s3.bucket, source_key="src/one é",
             range=(1, 5 * MIB), upload_id=upload_id, part_number=1),
        task(s3, "put", "joined", buffer=b"-tail-", upload_id=upload_id, part_number=2),
    ], workers=2))
    s3.client._complete_multipart_upload(
        s3.bucket, "joined", upload_id,
        [Part(n + 1, result["etag"]) for n, result in enumerate(parts)])
    assert sdk_read(s3, "joined") == data[1:5 * MIB + 1] + b"-tail-"
    if s3.kind == "moto":  # SeaweedFS's part ETags are digests of its own chunks
        assert parts[0]["etag"].strip('"') == hashlib.md5(data[1:5 * MIB + 1]).hexdigest()


def test_missing_things_and_wrong_keys(store: Any, tmp_path: Any) -> None:
    s3 = store
    missing = s3.new_bucket_name("gone")
    engine = engine_for(s3)
    results = engine.run([
        task(s3, "get", "nothing", buffer=bytearray(4)),
        dict(task(s3, "get", "k", buffer=bytearray(4)), bucket=missing),
        dict(task(s3, "copy", "k", source_bucket=missing, source_key="k")),
    ], pauses=(0.0,))
    assert [(r["kind"], r["code"], r["status"], r["attempts"]) for r in results] == \
        [("s3", "NoSuchKey", 404, 1), ("s3", "NoSuchBucket", 404, 1),
         ("s3", "NoSuchBucket", 404, 1)]
    assert "not exist" in results[0]["message"] and results[0]["request_id"]
    if s3.kind == "seaweedfs":  # moto checks no signature
        wrong = engine_for(s3, secret_key=s3.secret_key + "x")
        for result in wrong.run([task(s3, "put", "k", buffer=b"x"),
                                 task(s3, "get", "k", path=str(tmp_path / "k"))]):
            assert (result["kind"], result["code"], result["status"]) == \
                ("s3", "SignatureDoesNotMatch", 403)
        assert not (tmp_path / "k").exists()


AWKWARD = ["sp ace", "uni é中😀", "a+b", "t~ilde", "p%20c", "q?x=1", "h#f", "a&b=c;d",
           "a//b", "trail/", "quote\"'", "star*(1)", "\u00a0nbsp", "/lead"]


def test_awkward_keys_round_trip_with_the_sdk(store: Any) -> None:
    s3, engine = store, engine_for(store)
    # SeaweedFS keeps a key that ends in "/" as a folder, without the bytes.
    bodies = {key: key.encode() * 3 for key in AWKWARD
              if not (key.endswith("/") and s3.kind == "seaweedfs")}
    all_ok(engine.run([task(s3, "put", key, buffer=body) for key, body in bodies.items()],
                      workers=4))
    assert {key: sdk_read(s3, key) for key in bodies} == bodies
    for key in bodies:
        s3.client.put_object(s3.bucket, key, _Bytes(b"sdk " + bodies[key]), len(bodies[key]) + 4)
    buffers = {key: bytearray(len(bodies[key]) + 4) for key in bodies}
    all_ok(engine.run([task(s3, "get", key, buffer=buffers[key]) for key in bodies],
                      workers=4))
    assert {k: bytes(v) for k, v in buffers.items()} == {k: b"sdk " + bodies[k] for k in bodies}
    # "." and ".." segments (which the SDK refuses) go to the store as they are: it keeps
    # them (moto) or refuses them (SeaweedFS), and never writes another object instead.
    dotted = engine.run([task(s3, "put", key, buffer=b"dots") for key in ("x/./y", "x/../z")])
    listed = {item.object_name for item in s3.client.list_objects(s3.bucket, recursive=True)}
    assert "z" not in listed and "x/y" not in listed
    for key, result in zip(("x/./y", "x/../z"), dotted):
        assert (result["ok"], key in listed) == (True, True) or \
            (s3.kind, result["code"]) == ("seaweedfs", "InvalidRequest")


class _Bytes:
    """A stream of bytes for put_object."""

    def __init__(self, data: bytes) -> None:
        self.data, self.at = data, 0

    def read(self, size: int = -1) -> bytes:
        end = len(self.data) if size < 0 else self.at + size
        chunk, self.at = self.data[self.at:end], min(end, len(self.data))
        return chunk


def test_many_small_tasks_on_many_workers(store: Any) -> None:
    s3, engine = store, engine_for(store, max_connections=8)
    bodies = [os.urandom(n * 37 % 3000) for n in range(300)]
    progress, done = Progress(), []
    all_ok(engine.run([task(s3, "put", f"many/{n:03d}", buffer=b)
                       for n, b in enumerate(bodies)], workers=16, progress=progress,
                      on_done=done.extend))
    assert sorted(progress.finished) == list(range(300)) == sorted(n for n, _ in done)
    assert progress.bytes == sum(map(len, bodies))
    buffers = [bytearray(len(b)) for b in bodies]
    all_ok(engine.run([task(s3, "get", f"many/{n:03d}", buffer=buffers[n])
                       for n in range(300)], workers=16))
    assert [bytes(b) for b in buffers] == bodies


def test_a_progress_callback_that_raises_cancels_the_batch(store: Any) -> None:
    s3, engine = store, engine_for(store)
    progress = Progress(fail_after=0)
    with pytest.raises(LookupError, match="stop here"):
        engine.run([task(s3, "put", f"c/{n}", buffer=os.urandom(256 * 1024)) for n in range(200)],
                   workers=2, progress=progress)
    assert progress.calls == 1  # not called again once it raised
    listed = list(s3.client.list_objects(s3.bucket, prefix="c/", recursive=True))
    assert len(listed) < 200
    # The engine is whole after it: its next batch runs.
    all_ok(engine.run([task(s3, "put", "after", buffer=b"x")]))


# -- faults on the way -------------------------------------------------------------------


@pytest.fixture
def proxied(store: Any) -> Iterator[tuple[Any, FaultProxy, Any]]:
    """The test's bucket, reached through a FaultProxy, and an engine that talks to it."""
    host, port = store.endpoint.rsplit(":", 1)
    proxy = FaultProxy((host, int(port))).up()
    try:
        yield store, proxy, engine_for(store, proxy.endpoint)
    finally:
        proxy.rule = None
        proxy.down()


def on_first(count: int, method: str, action: Any) -> Callable[[str, str], Any]:
    """A rule that answers the first ``count`` requests of ``method`` with ``action``."""
    left = [count]

    def rule(seen: str, target: str) -> Any:
        if seen == method and left[0] > 0:
            left[0] -= 1
            return action
        return None

    return rule


def made_reply(status: str, headers: dict[str, str], body: bytes) -> tuple[str, bytes]:
    head = "".join(f"{name}: {value}\r\n" for name, value in headers.items())
    return ("reply", f"HTTP/1.1 {status}\r\n{head}\r\n".encode() + body)


def test_cut_replies_and_server_errors_are_retried(proxied: Any, tmp_path: Any) -> None:
    s3, proxy, engine = proxied
    data = os.urandom(MIB + 17)
    s3.client.put_object(s3.bucket, "obj", _Bytes(data), len(data))
    pauses = (0.0, 0.0)

    proxy.rule = on_first(1, "GET", ("truncate", 1000))
    progress = Progress()
    (got,) = engine.run([task(s3, "get", "obj", path=str(tmp_path / "a"), md5=True)],
                        pauses=pauses, progress=progress)
    assert (got["ok"], got["attempts"], got["bytes"], got["reported"]) == \
        (True, 2, len(data), len(data))
    assert (tmp_path / "a").read_bytes() == data and progress.bytes == len(data)
    assert got["md5"] == hashlib.md5(data).hexdigest()

    proxy.rule = on_first(2, "PUT", made_reply("500 Internal Server Error",
                                               {"Content-Length": "0"}, b""))
    (put,) = engine.run([task(s3, "put", "put", buffer=data)], pauses=pauses)
    assert (put["ok"], put["attempts"]) == (True, 3) and sdk_read(s3, "put") == data

    # A kept-alive connection the server closes under the next request: libcurl sends the
    # body again on a new one, and the bytes are counted once.
    actions = [BUSY, DROP]
    proxy.rule = lambda method, target: actions.pop(0) if method == "PUT" and actions else None
    (again,) = engine.run([task(s3, "put", "again", buffer=data)], pauses=(0.0,),
                          retried_codes=["SlowDown"])
    assert (again["ok"], again["attempts"], again["reported"]) == (True, 2, len(data))
    assert sdk_read(s3, "again") == data

    proxy.rule = on_first(1, "PUT", BUSY)  # 503 with the code SlowDown
    retried, = engine.run([task(s3, "put", "busy", buffer=b"b")], pauses=pauses,
                          retried_codes=["SlowDown"])
    proxy.rule = on_first(1, "PUT", BUSY)
    kept, = engine.run([task(s3, "put", "busy", buffer=b"b")], pauses=pauses)
    assert (retried["ok"], retried["attempts"]) == (True, 2)
    assert (kept["kind"], kept["code"], kept["status"], kept["attempts"]) == \
        ("s3", "SlowDown", 503, 1)

    # A reply that stops short of its Content-Length, on every attempt.
    proxy.rule = lambda method, target: made_reply(
        "200 OK", {"Content-Length": "100", "ETag": '"x"'}, b"0123456789")
    (short,) = engine.run([task(s3, "get", "obj", path=str(tmp_path / "b"))], pauses=pauses)
    assert (short["kind"], short["attempts"], short["curl_code"]) == ("transport", 3, 18)
    assert not (tmp_path / "b").exists()


def test_refused_connections_are_retried_then_reported(proxied: Any) -> None:
    s3, proxy, engine = proxied
    proxy.down()
    for pauses in [(), (0.0, 0.01, 0.0)]:
        (result,) = engine.run([task(s3, "get", "obj", buffer=bytearray(1))], pauses=pauses)
        assert (result["ok"], result["kind"], result["curl_code"], result["attempts"]) == \
            (False, "transport", 7, len(pauses) + 1)


def test_replies_that_do_not_answer_the_range_write_nothing(proxied: Any, tmp_path: Any) -> None:
    s3, proxy, engine = proxied
    data = os.urandom(50_000)
    s3.client.put_object(s3.bucket, "obj", _Bytes(data), len(data))
    sink = tmp_path / "sink"
    sink.write_bytes(b"\xee" * 60_000)
    whole = made_reply("200 OK", {"Content-Length": str(len(data))}, data)
    wrong_range = made_reply("206 Partial Content", {"Content-Range": "bytes 0-9/50000",
                                                     "Content-Length": "10"}, data[:10])
    for action in [whole, wrong_range]:
        proxy.rule = lambda method, target, action=action: action
        with open(sink, "r+b") as held:
            (result,) = engine.run([task(s3, "get", "obj", fd=held.fileno(), offset=5,
                                         range=(10, 10))], pauses=(0.0, 0.0))
        assert (result["kind"], result["attempts"], result["bytes"]) == ("reply", 1, 0)
        assert "bytes 10-19" in result["message"]
        assert sink.read_bytes() == b"\xee" * 60_000
    proxy.rule = None
    buffer = bytearray(10)
    all_ok(engine.run([task(s3, "get", "obj", buffer=buffer, range=(10, 10))]))
    assert bytes(buffer) == data[10:20]


# -- TLS ----------------------------------------------------------------------------------


def read_stream(stream: Any, chunk: int = 65_536) -> tuple[bytes, int]:
    """Everything a stream gives, and the count that ended it (0 done, -1 failed)."""
    got, scratch = bytearray(), bytearray(chunk)
    while (count := stream.readinto(scratch)) > 0:
        got += scratch[:count]
    return bytes(got), count


def test_a_stream_reads_as_the_bytes_come(proxied: Any) -> None:
    s3, proxy, engine = proxied
    data = os.urandom(3 * MIB + 5)
    s3.client.put_object(s3.bucket, "obj", _Bytes(data), len(data))
    etag = f'"{s3.client.stat_object(s3.bucket, "obj").etag}"'
    # A read-ahead far smaller than the object: the ring wraps, the GET waits for the reader.
    stream = engine.stream(s3.bucket, "obj", REGION, if_match=etag, md5=True, capacity=70_001)
    assert read_stream(stream) == (data, 0)
    assert stream.result()["md5"] == hashlib.md5(data).hexdigest()
    start = MIB + 1
    ranged = engine.stream(s3.bucket, "obj", REGION, start=start, length=len(data) - start)
    assert read_stream(ranged, 4099) == (data[start:], 0)

    # A failure before the body is retried; after bytes have come, it ends the stream.
    proxy.rule = on_first(1, "GET", BUSY)
    retried = engine.stream(s3.bucket, "obj", REGION, pauses=(0.0,), retried_codes=["SlowDown"])
    assert read_stream(retried) == (data, 0) and retried.result()["attempts"] == 2
    proxy.rule = on_first(1, "GET", ("truncate", 1000))
    cut = engine.stream(s3.bucket, "obj", REGION, pauses=(0.0, 0.0))
    assert read_stream(cut) == (data[:1000], -1)
    assert (cut.result()["kind"], cut.result()["attempts"]) == ("transport", 1)

    replaced = engine.stream(s3.bucket, "obj", REGION, if_match='"0123"')
    assert read_stream(replaced) == (b"", -1)
    assert replaced.result()["code"] == "PreconditionFailed"

    # Closed half way: what has not come is cancelled, and the stream reads no more.
    half = engine.stream(s3.bucket, "obj", REGION, capacity=1000)
    assert half.readinto(bytearray(10)) == 10
    half.close()
    with pytest.raises(ValueError, match="closed"):
        half.readinto(bytearray(1))
    with pytest.raises(ValueError):
        engine.stream(s3.bucket, "obj", REGION, start=5)  # a range needs its length
    with pytest.raises(TypeError):
        _engine.Stream()


def test_open_for_reading_through_the_engine_heals_cuts_and_refuses_wrong_bytes(
        configured: Any, monkeypatch: pytest.MonkeyPatch) -> None:
    from quorvex.base import BasePath
    from quorvex.errors import UnexpectedReplyError
    from quorvex.minio.path import MinIOPath

    s3 = configured
    s3.make_bucket()
    host, port = s3.endpoint.rsplit(":", 1)
    proxy = FaultProxy((host, int(port))).up()
    monkeypatch.setenv("MINIO_ENDPOINT", proxy.endpoint)
    BasePath.reset_clients()
    try:
        data = os.urandom(2 * MIB + 3)
        s3.client.put_object(s3.bucket, "obj", _Bytes(data), len(data))
        etag = s3.client.stat_object(s3.bucket, "obj").etag
        path = MinIOPath(path="obj")
        cut = on_first(1, "GET", ("truncate", 1000))
        proxy.rule = lambda method, target: cut(method, target) if target.endswith("/obj") \
            else None
        with path.open("rb") as stream:
            assert stream.read() == data  # taken up again from byte 1000
            stream.seek(len(data) - 7)
            assert stream.read() == data[-7:]
        gets = [target for method, target in proxy.requests
                if method == "GET" and target.endswith("/obj")]
        assert len(gets) == 3

        wrong = bytes(len(data))  # the right length and ETag, other bytes
        proxy.rule = on_first(1, "GET", made_reply(
            "200 OK", {"Content-Length": str(len(data)), "ETag": f'"{etag}"'}, wrong))
        with path.open("rb") as stream:
            with pytest.raises(UnexpectedReplyError, match="MD5"):
                stream.read()
    finally:
        proxy.rule = None
        proxy.down()
        BasePath.reset_clients()


def test_tls_with_and_without_the_ca(tmp_path: Any) -> None:
    cert_file, key_file = self_signed(tmp_path)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert_file, key_file)
    server = serve(tls=tls)  # answers every GET with b"hello"
    endpoint = f"127.0.0.1:{server.server_address[1]}"
    get = {"op": "get", "bucket": "bkt", "key": "k", "region": REGION}
    try:
        buffer = bytearray(5)
        trusting = _engine.Engine(endpoint, access_key="a", secret_key="s", ca_file=cert_file)
        all_ok(trusting.run([dict(get, buffer=buffer)]))
        assert bytes(buffer) == b"hello"
        (failed,) = _engine.Engine(endpoint, access_key="a", secret_key="s").run(
            [dict(get, buffer=bytearray(5))], pauses=(0.0, 0.0))
        assert (failed["kind"], failed["attempts"]) == ("tls", 1)
        assert failed["curl_code"] in (35, 60) and failed["message"]
    finally:
        server.shutdown()


# -- task dicts refused ---------------------------------------------------------------------


def test_bad_tasks_raise_before_any_request(moto_server: Any, tmp_path: Any) -> None:
    proxy = FaultProxy(("127.0.0.1", moto_server.port)).up()
    engine = _engine.Engine(proxy.endpoint, secure=False, access_key="a", secret_key="s")
    good = {"op": "get", "bucket": "bkt", "key": "k", "region": REGION,
            "buffer": bytearray(1)}
    put = dict(good, op="put", buffer=b"x")
    copy = {"op": "copy", "bucket": "bkt", "key": "k", "region": REGION,
            "source_bucket": "bkt", "source_key": "s"}
    bad: list[tuple[Any, type[BaseException]]] = [
        ("not a dict", TypeError),
        ({k: v for k, v in good.items() if k != "region"}, KeyError),
        ({k: v for k, v in good.items() if k != "op"}, KeyError),
        (dict(good, op="delete"), ValueError),
        (dict(good, bucket=b"bkt"), TypeError),
        (dict(good, bucket=""), ValueError),
        (dict(good, bucket="a/b"), ValueError),
        (dict(good, bucket="bkt?acl"), ValueError),
        (dict(good, key=""), ValueError),
        (dict(good, key="a\0b"), ValueError),
        (dict(good, headers={"x-amz-meta-a": "1\r\nx-evil: 2"}), ValueError),
        (dict(good, headers={"x-amz-meta-a": "1\0"}), ValueError),
        (dict(good, headers={"bad name": "v"}), ValueError),
        (dict(good, headers={"x-a:b": "v"}), ValueError),
        (dict(good, headers={"Host": "elsewhere"}), ValueError),
        (dict(good, headers={"Range": "bytes=0-1"}), ValueError),
        (dict(good, headers={"x-amz-meta-a": "1", "X-Amz-Meta-A": "2"}), ValueError),
        (dict(good, headers={"x-amz-meta-a": 1}), TypeError),
        (dict(good, headers=[("a", "b")]), TypeError),
        (dict(good, query={"a": None}), TypeError),
        (dict(good, path=str(tmp_path / "f")), ValueError),
        ({k: v for k, v in good.items() if k != "buffer"}, ValueError),
        (dict(good, buffer=b"read-only"), BufferError),
        (dict(good, range=(0, 0)), ValueError),
        (dict(good, range=(-1, 5)), ValueError),
        (dict(good, range=[0, 5]), TypeError),
        (dict(good, range=("0", 5)), TypeError),
        (dict(put, range=(0, 1)), ValueError),
        (dict(good, offset=-1), ValueError),
        (dict(good, fd="3", buffer=None), TypeError),
        (dict(good, fd=True, buffer=None), TypeError),
        (dict(put, upload_id="u"), ValueError),
        (dict(put, part_number=2), ValueError),
        (dict(put, upload_id="u", part_number=10_001), ValueError),
        (dict(copy, buffer=b"x"), ValueError),
        ({k: v for k, v in copy.items() if k != "source_key"}, ValueError),
        (dict(copy, source_bucket="a b"), ValueError),
    ]
    try:
        for item, error in bad:
            with pytest.raises(error):
                engine.run([dict(good), item])
        for options, error in [({"workers": 0}, ValueError), ({"pauses": [-1.0]}, ValueError),
                               ({"pauses": ["x"]}, TypeError), ({"progress": 3}, TypeError),
                               ({"retried_codes": [1]}, TypeError)]:
            with pytest.raises(error):
                engine.run([dict(good)], **options)
        with pytest.raises(ValueError):
            _engine.Engine("http://host:1", secure=False)
        with pytest.raises(ValueError):
            _engine.Engine("host:1", connect_timeout=1e300)
        assert proxy.requests == []
        assert not (tmp_path / "f").exists()
    finally:
        proxy.down()
