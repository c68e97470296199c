#!/usr/bin/python3
"""robot-cloud --expose end to end, with a client that is not ours.

The real robot-agent binary connects to robot-cloud over TLS on loopback
(in a private mount namespace where the test's throwaway CA is bound over
the system bundle, so this needs root: the test is skipped without it), and
Debian's python3-grpcio calls the robot through robot-cloud's exposed port
with raw bytes, no generated code: the request and response messages are
written and read by hand below.

Usage: expose_test.py ROBOT_CLOUD ROBOT_AGENT
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import grpc

# Bounds every wait for something that should happen.
WAIT = 20.0
# The exit status CTest takes as "skipped".
SKIP = 77

PING = "/robot_ping.RobotPingService/Ping"
GET_VERSION = "/robot_ping.RobotPingService/GetVersion"
REFLECTION = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"
REFLECTION_V1ALPHA = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"
LIST_ROBOTS = "/robot_tunnel.RobotService/ListRobots"
GET_STATUS = "/robot_tunnel.RobotService/GetRobotsStatus"
GET_SERVICES = "/robot_tunnel.RobotService/GetRobotsServices"

LAUNCH = """set -e
mount --make-rprivate /
mount --bind "$1" /etc/ssl/certs/ca-certificates.crt
exec "$2" -c "$3"
"""

CLOUD, AGENT = None, None


# ---- Protocol buffers by hand: varints, and length-delimited fields ----


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, data):
    """A length-delimited field (bytes, string or message)."""
    return varint(number << 3 | 2) + varint(len(data)) + data


def fields(data):
    """The (number, value) pairs of a message: ints for varints, bytes for
    length-delimited fields; other wire types are not expected here."""
    out, pos = [], 0

    def read_varint():
        nonlocal pos
        value, shift = 0, 0
        while True:
            byte = data[pos]
            pos += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value

    while pos < len(data):
        key = read_varint()
        number, wire_type = key >> 3, key & 7
        if wire_type == 0:
            out.append((number, read_varint()))
        elif wire_type == 2:
            size = read_varint()
            out.append((number, data[pos : pos + size]))
            pos += size
        else:
            raise ValueError("unexpected wire type %d" % wire_type)
    return out


def first(data, number, default=b""):
    for n, value in fields(data):
        if n == number:
            return value
    return default


def all_of(data, number):
    return [value for n, value in fields(data) if n == number]


# PingRequest / PingResponse: bytes data = 1.
def ping_request(payload):
    return field(1, payload) if payload else b""


# ServerReflectionRequest: list_services = 7, file_containing_symbol = 4.
LIST_SERVICES = field(7, b"*")


def file_containing(symbol):
    return field(4, symbol.encode())


def service_names(response):
    """ServerReflectionResponse.list_services_response (6) -> service (1) -> name (1)."""
    listed = first(response, 6, None)
    if listed is None:
        return None
    return {first(service, 1).decode() for service in all_of(listed, 1)}


def described_files(response):
    """ServerReflectionResponse.file_descriptor_response (4) ->
    file_descriptor_proto (1) -> FileDescriptorProto.name (1)."""
    described = first(response, 4, None)
    if described is None:
        return None
    return [first(proto, 1).decode() for proto in all_of(described, 1)]


# ---- The directory's messages, by hand ----


def keys_request(keys):
    """GetRobotsStatusRequest / GetRobotsServicesRequest: repeated string robot_keys = 1."""
    return b"".join(field(1, key.encode()) for key in keys)


def robots_of(response):
    """ListRobotsResponse / GetRobotsServicesResponse: map<string, Robot> robots = 1.
    Returns {key: {"key", "hostname", "services": {name: {"version",
    "methods", "streams"}}}}."""
    robots = {}
    for entry in all_of(response, 1):
        robot = first(entry, 2)
        services = {}
        for service_entry in all_of(robot, 2):
            desc = first(service_entry, 2)
            services[first(desc, 1).decode()] = {
                "version": first(desc, 2).decode(),
                "methods": [first(m, 1).decode() for m in all_of(desc, 3)],
                "streams": [
                    (first(s, 1).decode(), first(s, 2, 0) == 1, first(s, 3, 0) == 1)
                    for s in all_of(desc, 4)
                ],
            }
        robots[first(entry, 1).decode()] = {
            "key": first(robot, 1).decode(),
            "hostname": first(robot, 3).decode(),
            "services": services,
        }
    return robots


def active_keys(response):
    """GetRobotsStatusResponse: repeated string active_robot_keys = 1."""
    return [value.decode() for value in all_of(response, 1)]


def pattern(size):
    """Bytes that do not repeat with a short period, so a chunk out of place shows."""
    out, x = bytearray(size), 2463534242
    for i in range(size):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x & 0xFF
    return bytes(out)


# ---- Child processes ----


class Child:
    """A child process in a session of its own whose standard error is
    collected line by line, so a test can wait for a line."""

    def __init__(self, argv, **kwargs):
        self.proc = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            start_new_session=True,
            **kwargs,
        )
        self.lines = []
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.cv:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cv.notify_all()

    def wait_line(self, regex, after=0, timeout=WAIT):
        """The first match of `regex` among the lines from number `after` on;
        None after `timeout`."""
        compiled = re.compile(regex)
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for line in self.lines[after:]:
                    match = compiled.search(line)
                    if match:
                        return match
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def count(self, regex):
        with self.cv:
            return sum(1 for line in self.lines if re.search(regex, line))

    def wait_count(self, regex, at_least, timeout=WAIT):
        """Whether `at_least` lines match `regex` within `timeout`."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while sum(1 for line in self.lines if re.search(regex, line)) < at_least:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cv.wait(left)
            return True

    def text(self):
        with self.cv:
            return "\n".join(self.lines)

    def stop(self, sig):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass
        try:
            return self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            return self.proc.wait(timeout=WAIT)


# ---- The node, its robot and the test program ----


def start_node(cloud, workdir, *flags):
    """robot-cloud on loopback with a throwaway CA and certificate made in
    `workdir`, its robots' port free, and `flags` (its other listeners)."""
    made = subprocess.run([cloud, "--generate-certs", workdir], capture_output=True, timeout=WAIT)
    assert made.returncode == 0, made.stderr
    return Child(
        [
            cloud,
            "--listen", "127.0.0.1:0",
            "--cert", os.path.join(workdir, "server.pem"),
            "--key", os.path.join(workdir, "server.key"),
            *flags,
            "--wait", "0",
        ]
    )


def start_agent(agent, workdir, port):
    """The real agent as the robot of the node whose robots' port is `port`,
    in a private mount namespace where the CA in `workdir` is the system
    bundle (LAUNCH)."""
    config = os.path.join(workdir, "agent.ini")
    with open(config, "w") as out:
        out.write("[tunnel]\nHost = localhost:%s\n" % port)
    env = dict(os.environ, SPDLOG_SYSTEMD="false", PATH="/usr/sbin:/usr/bin:/sbin:/bin")
    return Child(
        ["/usr/bin/unshare", "-m", "/bin/sh", "-c", LAUNCH, "sh",
         os.path.join(workdir, "ca.pem"), agent, config],
        env=env,
        cwd=workdir,
    )


def unshare_refused(*namespaces):
    """Why /usr/bin/unshare cannot make `namespaces` here; None when it can."""
    probe = subprocess.run(["/usr/bin/unshare", *namespaces, "/bin/true"], capture_output=True, timeout=WAIT)
    if probe.returncode != 0:
        return "unshare does not work here: %s" % probe.stderr.decode(errors="replace")
    return None


def run_main(doc, names, why_skipped):
    """The program of an end-to-end test: the usage `doc` and status 2
    without ROBOT_CLOUD and ROBOT_AGENT on the command line; else their
    absolute paths become CLOUD and AGENT in `names` (the test module's
    globals()), then status SKIP where why_skipped() gives a reason, or the
    tests of __main__ run (status 0 when they pass). Arguments after the two
    paths go to unittest."""
    if len(sys.argv) < 3:
        print(doc, file=sys.stderr)
        return 2
    names["CLOUD"], names["AGENT"] = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    reason = why_skipped()
    if reason:
        print("skipped: " + reason)
        return SKIP
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


class ExposeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="expose-test.")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        cls.cloud = start_node(CLOUD, cls.dir, "--expose", "127.0.0.1:0", "--access-log")
        cls.addClassCleanup(cls.cloud.stop, signal.SIGKILL)
        listening = cls.cloud.wait_line(r"listening on \S+ \(port (\d+)\)")
        exposing = cls.cloud.wait_line(r"exposing robots' services on \S+ \(port (\d+), plaintext\)")
        assert listening and exposing, cls.cloud.text()
        cls.agent = start_agent(AGENT, cls.dir, listening.group(1))
        cls.addClassCleanup(cls.agent.stop, signal.SIGKILL)
        connected = cls.cloud.wait_line(r"robot connected: #1\b")
        assert connected, cls.cloud.text() + "\n--- agent:\n" + cls.agent.text()
        cls.channel = grpc.insecure_channel("127.0.0.1:%s" % exposing.group(1))
        grpc.channel_ready_future(cls.channel).result(timeout=WAIT)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.agent.stop(signal.SIGKILL)
        # A stop signal ends robot-cloud cleanly.
        status = cls.cloud.stop(signal.SIGTERM)
        assert status == 0, "robot-cloud ended with %s:\n%s" % (status, cls.cloud.text())

    def fail_with_logs(self, message):
        self.fail("%s\n--- robot-cloud:\n%s\n--- agent:\n%s" % (message, self.cloud.text(), self.agent.text()))

    # ---- Unary ----

    def test_ping_echoes_every_payload_to_the_robot_named_or_the_only_one(self):
        ping = self.channel.unary_unary(PING)
        payloads = [("empty", b""), ("all byte values", bytes(range(256))), ("many frames", pattern(100 * 1024))]
        selectors = [None, "#1", "1", socket.gethostname()]
        for name, payload in payloads:
            for selector in selectors:
                with self.subTest(payload=name, robot=selector):
                    metadata = [("robot", selector)] if selector else None
                    response = ping(ping_request(payload), metadata=metadata, timeout=WAIT)
                    self.assertEqual(first(response, 1), payload)

    def test_calls_in_parallel_share_the_tunnel(self):
        ping = self.channel.unary_unary(PING)
        payloads = [("call %d" % i).encode() * (i + 1) for i in range(32)]
        futures = [ping.future(ping_request(p), timeout=WAIT) for p in payloads]
        self.assertEqual([first(f.result(timeout=WAIT), 1) for f in futures], payloads)

    def test_statuses_and_refusals_reach_the_client(self):
        cases = [
            ("robot's own status", GET_VERSION, None,
             grpc.StatusCode.UNIMPLEMENTED, "method GetVersion not implemented"),
            ("unknown robot", PING, "rb-nowhere",
             grpc.StatusCode.UNAVAILABLE, "no connected robot is named rb-nowhere"),
            ("unknown method", "/no.such.Service/Call", None,
             grpc.StatusCode.UNIMPLEMENTED, None),
        ]
        for name, method, selector, code, details in cases:
            with self.subTest(name):
                call = self.channel.unary_unary(method)
                metadata = [("robot", selector)] if selector else None
                with self.assertRaises(grpc.RpcError) as caught:
                    call(b"", metadata=metadata, timeout=WAIT)
                self.assertEqual(caught.exception.code(), code, caught.exception.details())
                if details is not None:
                    self.assertEqual(caught.exception.details(), details)

    # ---- Streaming: reflection ----

    def test_reflection_lists_services_and_describes_on_one_stream(self):
        # v1alpha clients too: the agent serves v1 only, and the gateway
        # takes the v1alpha method to it (the messages are the same).
        for method in (REFLECTION, REFLECTION_V1ALPHA):
            with self.subTest(method):
                reflect = self.channel.stream_stream(method)
                requests = [LIST_SERVICES, file_containing("robot_ping.PingRequest")]
                responses = list(reflect(iter(requests), timeout=WAIT))
                self.assertEqual(len(responses), 2)
                self.assertEqual(
                    service_names(responses[0]),
                    {"grpc.reflection.v1.ServerReflection", "robot_ping.RobotPingService"},
                )
                files = described_files(responses[1])
                self.assertIsNotNone(files)
                self.assertEqual(files[0], "cloud/robot_ping.proto")

    def held_reflection_stream(self, stop, **kwargs):
        """A reflection stream that sends list_services and then holds its
        side open until `stop` is set; returns the call (an iterator of
        responses)."""

        def requests():
            yield LIST_SERVICES
            stop.wait(WAIT)

        return self.channel.stream_stream(REFLECTION)(requests(), **kwargs)

    def test_deadline_and_cancel_end_the_call_on_the_robot(self):
        # robot-cloud logs the robot's close of a call the client gave up on:
        # the robot saw the cancel frame and answered it.
        robot_closed = r"call %s to robot #1\b.*: cancelled by the client; robot closed with code \d+" % re.escape(REFLECTION)
        cases = [
            ("deadline", {"timeout": 1.0}, grpc.StatusCode.DEADLINE_EXCEEDED),
            ("client cancel", {}, grpc.StatusCode.CANCELLED),
        ]
        for name, kwargs, code in cases:
            with self.subTest(name):
                before = self.cloud.count(robot_closed)
                stop = threading.Event()
                try:
                    call = self.held_reflection_stream(stop, **kwargs)
                    self.assertIsNotNone(service_names(next(call)))
                    if code == grpc.StatusCode.CANCELLED:
                        call.cancel()
                    with self.assertRaises(grpc.RpcError) as caught:
                        next(call)
                    self.assertEqual(caught.exception.code(), code)
                finally:
                    stop.set()
                if not self.cloud.wait_count(robot_closed, before + 1):
                    self.fail_with_logs("the robot did not close the call after the %s" % name)


    # ---- The robots' directory, answered by robot-cloud itself ----

    def test_the_directory_lists_the_robot_with_the_services_its_reflection_describes(self):
        # The agent sends an empty "hostname", so its key is its host name.
        key = socket.gethostname()
        list_robots = self.channel.unary_unary(LIST_ROBOTS)

        def described():
            robots = robots_of(list_robots(b"", timeout=WAIT))
            ping = robots.get(key, {}).get("services", {}).get("robot_ping.RobotPingService")
            return robots if ping and ping["methods"] else None

        deadline = time.monotonic() + WAIT
        robots = described()
        while robots is None and time.monotonic() < deadline:
            time.sleep(0.05)
            robots = described()
        if robots is None:
            self.fail_with_logs("ListRobots: %r" % robots_of(list_robots(b"", timeout=WAIT)))
        self.assertEqual(list(robots), [key])
        robot = robots[key]
        self.assertEqual((robot["key"], robot["hostname"]), (key, key))
        self.assertEqual(
            robot["services"],
            {
                "robot_ping.RobotPingService":
                    {"version": "20240129212000", "methods": ["GetVersion", "Ping"], "streams": []},
                "grpc.reflection.v1.ServerReflection":
                    {"version": "", "methods": [], "streams": [("ServerReflectionInfo", True, True)]},
            },
        )
        cases = [
            ("status of known and unknown keys", GET_STATUS, ["nobody", key, key], [key]),
            ("status of no keys", GET_STATUS, [], []),
            ("services of known and unknown keys", GET_SERVICES, [key, "nobody"], [key]),
        ]
        for name, method, keys, expected in cases:
            with self.subTest(name):
                response = self.channel.unary_unary(method)(keys_request(keys), timeout=WAIT)
                found = active_keys(response) if method == GET_STATUS else list(robots_of(response))
                self.assertEqual(found, expected)
        with self.assertRaises(grpc.RpcError) as caught:
            self.channel.unary_unary(GET_STATUS)(b"\xff", timeout=WAIT)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)


def why_skipped():
    if os.geteuid() != 0:
        return "needs root to mount the test CA in a private namespace"
    return unshare_refused("-m")


if __name__ == "__main__":
    sys.exit(run_main(__doc__, globals(), why_skipped))
