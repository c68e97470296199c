#!/usr/bin/python3
"""Several robot-cloud nodes behind a real TCP load balancer, sharing a real
Redis registry, with real agents: end to end.

Started by the test, every one on loopback with its own configuration:
Debian's redis-server (no persistence, a password required), two robot-cloud
nodes (their gateways over TLS, callers authenticated by a bearer token and
a policy, the nodes calling each other over mutual TLS under a node CA made
with openssl, Redis's password from a file), Debian's
haproxy in TCP mode (one frontend for the robots' TLS tunnels, one for gRPC
clients of the nodes' exposed ports), and four robot-agent processes, each
in private mount and UTS namespaces (the test CA bound over the system
bundle, a host name of its own, so each robot has its own key). The client
is Debian's python3-grpcio with hand-written protocol buffers.

What it shows: the robots spread over both nodes; a call or a directory
query through either node, or through haproxy, reaches every robot (and
one without the token is refused, as is one that sets the hop header); after
one node is killed its robots come back through haproxy to the other within
seconds and the registry follows; the restarted node serves every robot
again by forwarding; after a Redis restart the registry is rebuilt from the
live tunnels. Times are printed, never asserted.

Skipped (exit 77) without root, unshare, redis-server, haproxy or openssl.

Usage: nodes_test.py ROBOT_CLOUD ROBOT_AGENT
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from expose_test import (  # noqa: E402  (the shared helpers of the --expose test)
    Child, WAIT, PING, first, ping_request, keys_request, robots_of, active_keys,
    LIST_ROBOTS, GET_STATUS, GET_SERVICES, run_main, unshare_refused,
)

REDIS_SERVER = "/usr/bin/redis-server"
HAPROXY = "/usr/sbin/haproxy"
OPENSSL = "/usr/bin/openssl"
REDIS_PASSWORD = "redis-pass-of-the-fleet"
TOKEN = "tok-nodes-test-0123456789"
AUTH = [("authorization", "Bearer " + TOKEN)]
ROBOTS = ["rb-%d" % i for i in range(1, 5)]
PREFIX = "robot-cloud:robot:"


# The agent's launch: private mounts (the test CA over the system bundle)
# and a private UTS namespace with the robot's own host name.
LAUNCH = """set -e
mount --make-rprivate /
mount --bind "$1" /etc/ssl/certs/ca-certificates.crt
hostname "$4"
exec "$2" -c "$3"
"""

CLOUD, AGENT = None, None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(check, timeout=WAIT, step=0.05):
    """The first true value of check() within `timeout` seconds, else None."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


# ---- Redis, spoken directly (RESP), one connection per command ----


def encode(*args):
    out = b"*%d\r\n" % len(args)
    for arg in args:
        data = arg.encode() if isinstance(arg, str) else arg
        out += b"$%d\r\n%s\r\n" % (len(data), data)
    return out


def redis_command(port, *args, timeout=2.0, password=REDIS_PASSWORD):
    """The reply to one command (after AUTH with `password` unless None),
    or None when Redis cannot be reached."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
            reader = conn.makefile("rb")
            if password is not None:
                conn.sendall(encode("AUTH", password))
                if read_reply(reader) != "OK":
                    return None
            conn.sendall(encode(*args))
            return read_reply(reader)
    except OSError:
        return None


def read_reply(reader):
    line = reader.readline()
    if not line:
        raise OSError("connection closed")
    kind, rest = line[:1], line[1:-2]
    if kind == b"+":
        return rest.decode()
    if kind == b"-":
        return RuntimeError(rest.decode())
    if kind == b":":
        return int(rest)
    if kind == b"$":
        size = int(rest)
        if size < 0:
            return None
        data = reader.read(size + 2)[:-2]
        return data.decode()
    if kind == b"*":
        return [read_reply(reader) for _ in range(int(rest))]
    raise OSError("unexpected reply %r" % line)


def registry(port):
    """Robot key -> node address, as the registry holds them; None when
    Redis cannot be reached."""
    entries, cursor = {}, "0"
    for _ in range(100):
        reply = redis_command(port, "SCAN", cursor, "MATCH", PREFIX + "*", "COUNT", "1000")
        if not isinstance(reply, list):
            return None
        cursor = reply[0]
        for name in reply[1]:
            value = redis_command(port, "GET", name)
            if isinstance(value, str):
                entries[name[len(PREFIX):]] = value.split(" ", 2)[2]
        if cursor == "0":
            return entries
    return None


class Fleet:
    """The processes of one test run, each stopped on every path."""

    def __init__(self, workdir):
        self.dir = workdir
        self.redis_port = free_port()
        self.listen = [free_port(), free_port()]
        self.expose = [free_port(), free_port()]
        self.robots_port = free_port()
        self.clients_port = free_port()
        self.redis = None
        self.nodes = [None, None]
        self.haproxy = None
        self.agents = []

    def node_address(self, i):
        return "127.0.0.1:%d" % self.expose[i]

    def start_redis(self):
        self.redis = Child([
            REDIS_SERVER, "--port", str(self.redis_port), "--bind", "127.0.0.1",
            "--save", "", "--appendonly", "no", "--protected-mode", "yes",
            "--logfile", "", "--requirepass", REDIS_PASSWORD,
        ], cwd=self.dir)
        assert eventually(lambda: redis_command(self.redis_port, "PING") == "PONG"), \
            "redis-server did not come up:\n" + self.redis.text()

    def start_node(self, i):
        path = lambda name: os.path.join(self.dir, name)  # noqa: E731
        node = Child([
            CLOUD,
            "--listen", "127.0.0.1:%d" % self.listen[i],
            "--cert", path("server.pem"),
            "--key", path("server.key"),
            "--expose", self.node_address(i),
            "--expose-cert", path("node-%d.pem" % i),
            "--expose-key", path("node-%d.key" % i),
            "--expose-tokens", path("tokens"),
            "--expose-policy", path("policy"),
            "--node-ca", path("node-ca.pem"),
            "--node-cert", path("node-%d.pem" % i),
            "--node-key", path("node-%d.key" % i),
            "--redis", "127.0.0.1:%d" % self.redis_port,
            "--redis-password-file", path("redis.pass"),
            "--registry-ttl", "5",
            "--wait", "0",
        ])
        self.nodes[i] = node
        ready = node.wait_line(r"gateway: callers authenticated by bearer tokens") and node.wait_line(
            r"registry: connected to Redis")
        assert ready, "node %d did not start:\n%s" % (i + 1, node.text())

    def start_haproxy(self):
        config = os.path.join(self.dir, "haproxy.cfg")
        with open(config, "w") as out:
            out.write(
                "global\n"
                "  maxconn 512\n"
                "defaults\n"
                "  mode tcp\n"
                "  timeout connect 1s\n"
                "  timeout client 1h\n"
                "  timeout server 1h\n"
                "  retries 3\n"
                "  option redispatch\n"
                "frontend robots\n"
                "  bind 127.0.0.1:%d\n"
                "  default_backend tunnels\n"
                "backend tunnels\n"
                "  balance roundrobin\n"
                "  server node1 127.0.0.1:%d check inter 300ms fall 1 rise 1\n"
                "  server node2 127.0.0.1:%d check inter 300ms fall 1 rise 1\n"
                "frontend clients\n"
                "  bind 127.0.0.1:%d\n"
                "  default_backend exposed\n"
                "backend exposed\n"
                "  balance roundrobin\n"
                "  server node1 127.0.0.1:%d check inter 300ms fall 1 rise 1\n"
                "  server node2 127.0.0.1:%d check inter 300ms fall 1 rise 1\n"
                % (self.robots_port, self.listen[0], self.listen[1],
                   self.clients_port, self.expose[0], self.expose[1]))
        checked = subprocess.run([HAPROXY, "-c", "-f", config], capture_output=True, timeout=WAIT)
        assert checked.returncode == 0, checked.stdout + checked.stderr
        self.haproxy = Child([HAPROXY, "-db", "-f", config], cwd=self.dir)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.robots_port), timeout=1).close()
                return True
            except OSError:
                return False

        assert eventually(listening), "haproxy did not come up:\n" + self.haproxy.text()

    def start_agent(self, name):
        config = os.path.join(self.dir, name + ".ini")
        with open(config, "w") as out:
            out.write("[tunnel]\nHost = localhost:%d\n" % self.robots_port)
        env = dict(os.environ, SPDLOG_SYSTEMD="false", PATH="/usr/sbin:/usr/bin:/sbin:/bin")
        self.agents.append(Child(
            ["/usr/bin/unshare", "-m", "-u", "/bin/sh", "-c", LAUNCH, "sh",
             os.path.join(self.dir, "ca.pem"), AGENT, config, name],
            env=env, cwd=self.dir))

    def stop_all(self):
        for child in self.agents + [self.haproxy] + self.nodes + [self.redis]:
            if child is not None:
                child.stop(signal.SIGKILL)

    def logs(self):
        parts = []
        for i, node in enumerate(self.nodes):
            if node is not None:
                parts.append("--- node %d:\n%s" % (i + 1, node.text()))
        if self.haproxy is not None:
            parts.append("--- haproxy:\n" + self.haproxy.text())
        for name, agent in zip(ROBOTS, self.agents):
            parts.append("--- agent %s:\n%s" % (name, "\n".join(agent.text().splitlines()[-15:])))
        return "\n".join(parts)


def make_node_pki(workdir):
    """A node CA and one certificate per node (for 127.0.0.1, for both ends
    of a link), as the manual says to make them with openssl."""
    def run(*args):
        done = subprocess.run([OPENSSL] + list(args), capture_output=True, timeout=WAIT, cwd=workdir)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("req", "-x509", *ec, "-days", "2", "-subj", "/CN=nodes test node CA",
        "-keyout", "node-ca.key", "-out", "node-ca.pem")
    with open(os.path.join(workdir, "node.ext"), "w") as out:
        out.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n")
    for i in range(2):
        run("req", *ec, "-subj", "/CN=node-%d" % i, "-keyout", "node-%d.key" % i,
            "-out", "node-%d.csr" % i)
        run("x509", "-req", "-in", "node-%d.csr" % i, "-CA", "node-ca.pem", "-CAkey", "node-ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "node.ext", "-out", "node-%d.pem" % i)
    for name, text in (("tokens", "%s tester\n" % TOKEN),
                       ("policy", "allow tester rb-* *\ndirectory tester\n"),
                       ("redis.pass", REDIS_PASSWORD + "\n")):
        with open(os.path.join(workdir, name), "w") as out:
            out.write(text)


class NodesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nodes-test.")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        made = subprocess.run([CLOUD, "--generate-certs", self.dir], capture_output=True, timeout=WAIT)
        self.assertEqual(made.returncode, 0, made.stderr)
        make_node_pki(self.dir)
        with open(os.path.join(self.dir, "node-ca.pem"), "rb") as ca:
            self.credentials = grpc.ssl_channel_credentials(root_certificates=ca.read())
        self.fleet = Fleet(self.dir)
        self.addCleanup(self.fleet.stop_all)
        self.channels = {}
        self.addCleanup(self.close_channels)

    def close_channels(self):
        for channel in self.channels.values():
            channel.close()

    def channel(self, port):
        if port not in self.channels:
            self.channels[port] = grpc.secure_channel("127.0.0.1:%d" % port, self.credentials)
        return self.channels[port]

    def fail_with_logs(self, message):
        self.fail("%s\n%s" % (message, self.fleet.logs()))

    def ping(self, port, robot, payload, metadata=(), auth=AUTH):
        call = self.channel(port).unary_unary(PING)
        response = call(ping_request(payload), metadata=[("robot", robot)] + auth + list(metadata),
                        timeout=5)
        return first(response, 1)

    def every_robot_answers(self, port):
        """True when a ping for each robot through `port` comes back."""
        for robot in ROBOTS:
            payload = ("%s via %d" % (robot, port)).encode()
            try:
                if self.ping(port, robot, payload) != payload:
                    return False
            except grpc.RpcError:
                return False
        return True

    def directory(self, port, method, request=b""):
        return self.channel(port).unary_unary(method)(request, metadata=AUTH, timeout=10)

    def registry_holds_every_robot(self, nodes):
        """The registry when it holds every robot, each on one of `nodes`."""
        entries = registry(self.fleet.redis_port)
        if entries is None or sorted(entries) != ROBOTS:
            return None
        if any(node not in nodes for node in entries.values()):
            return None
        return entries

    def test_robots_spread_over_nodes_reach_every_node_and_survive_a_node_and_redis(self):
        fleet = self.fleet
        fleet.start_redis()
        fleet.start_node(0)
        fleet.start_node(1)
        fleet.start_haproxy()
        for name in ROBOTS:
            fleet.start_agent(name)
        both = {fleet.node_address(0), fleet.node_address(1)}

        # ---- Spread over both nodes, every robot in the registry.
        entries = eventually(lambda: self.registry_holds_every_robot(both))
        if not entries:
            self.fail_with_logs("the registry never held every robot: %r" % registry(fleet.redis_port))
        self.assertEqual(set(entries.values()), both, "the robots did not spread: %r" % entries)

        # ---- A call through either node, or through haproxy, reaches each robot.
        for port in fleet.expose + [fleet.clients_port]:
            with self.subTest(through=port):
                if not eventually(lambda: self.every_robot_answers(port)):
                    self.fail_with_logs("not every robot answers through port %d" % port)

        # ---- The directory on each node answers for the whole fleet.
        def methods_listed(port):
            robots = robots_of(self.directory(port, LIST_ROBOTS))
            if sorted(robots) != ROBOTS:
                return None
            ping = [r["services"].get("robot_ping.RobotPingService") for r in robots.values()]
            return robots if all(p and p["methods"] for p in ping) else None

        for port in fleet.expose:
            with self.subTest(directory=port):
                robots = eventually(lambda: methods_listed(port))
                if not robots:
                    self.fail_with_logs("ListRobots through %d: %r" % (port, robots_of(self.directory(port, LIST_ROBOTS))))
                for name in ROBOTS:
                    robot = robots[name]
                    self.assertEqual((robot["key"], robot["hostname"]), (name, name))
                    ping = robot["services"]["robot_ping.RobotPingService"]
                    self.assertEqual(ping["version"], "20240129212000")
                    self.assertEqual(sorted(ping["methods"]), ["GetVersion", "Ping"])
                    reflection = robot["services"]["grpc.reflection.v1.ServerReflection"]
                    self.assertEqual(reflection["streams"], [("ServerReflectionInfo", True, True)])
                self.assertEqual(
                    active_keys(self.directory(port, GET_STATUS, keys_request(["nobody"] + ROBOTS))),
                    ROBOTS)
                chosen = robots_of(self.directory(port, GET_SERVICES, keys_request(["rb-2", "nobody"])))
                self.assertEqual(list(chosen), ["rb-2"])

        # ---- An entry forged in Redis with a start time far in the future
        # (it used to hold the robot for ever): the robot's node takes it back
        # at its next refresh, and the robot answers through both nodes.
        forged = "99999999999999 1 127.0.0.1:%d" % free_port()
        self.assertEqual(redis_command(fleet.redis_port, "SET", PREFIX + "rb-1", forged), "OK")
        if not eventually(lambda: self.registry_holds_every_robot(both)):
            self.fail_with_logs("the forged entry stayed: %r" % registry(fleet.redis_port))
        for port in fleet.expose:
            if not eventually(lambda: self.every_robot_answers(port)):
                self.fail_with_logs("not every robot answers through %d after the forgery" % port)

        # ---- Only callers with the token, and never with the hop header
        # (a node's), which would keep a node from forwarding the call.
        elsewhere = next(r for r, node in entries.items() if node == fleet.node_address(1))
        for metadata, auth, code in (
                ([], [], grpc.StatusCode.UNAUTHENTICATED),
                ([], [("authorization", "Bearer " + TOKEN + "x")], grpc.StatusCode.UNAUTHENTICATED),
                ([("robot-cloud-hop", "127.0.0.1:1")], AUTH, grpc.StatusCode.PERMISSION_DENIED)):
            with self.subTest(metadata=metadata, auth=auth), self.assertRaises(grpc.RpcError) as caught:
                self.ping(fleet.clients_port, elsewhere, b"x", metadata=metadata, auth=auth)
            self.assertEqual(caught.exception.code(), code)
        for node in fleet.nodes:
            self.assertNotIn(TOKEN, node.text())
        with self.assertRaises(grpc.RpcError) as caught:
            self.ping(fleet.expose[0], "rb-nowhere", b"x")
        self.assertEqual(caught.exception.details(), "no connected robot is named rb-nowhere")

        # ---- Kill node 1: its robots come back through haproxy to node 2.
        fleet.nodes[0].stop(signal.SIGKILL)
        killed = time.monotonic()
        survivor = {fleet.node_address(1)}
        if not eventually(lambda: self.registry_holds_every_robot(survivor)):
            self.fail_with_logs("the registry did not follow: %r" % registry(fleet.redis_port))
        registry_followed = time.monotonic() - killed
        if not eventually(lambda: self.every_robot_answers(fleet.expose[1])):
            self.fail_with_logs("the robots did not come back to node 2")
        answering = time.monotonic() - killed
        print("measured: after node 1 was killed, the registry held every robot on node 2 "
              "after %.2f s and every robot answered through node 2 after %.2f s"
              % (registry_followed, answering), flush=True)
        if not eventually(lambda: self.every_robot_answers(fleet.clients_port)):
            self.fail_with_logs("the robots do not answer through haproxy after the kill")

        # ---- Restart node 1: it forwards every call to node 2.
        fleet.start_node(0)
        restarted = time.monotonic()
        if not eventually(lambda: self.every_robot_answers(fleet.expose[0])):
            self.fail_with_logs("the restarted node 1 does not reach the robots")
        print("measured: the restarted node 1 reached every robot after %.2f s"
              % (time.monotonic() - restarted), flush=True)
        self.assertEqual(sorted(robots_of(self.directory(fleet.expose[0], LIST_ROBOTS))), ROBOTS)

        # ---- Restart Redis (empty): the registry is rebuilt from the live tunnels.
        before = registry(fleet.redis_port)
        fleet.redis.stop(signal.SIGKILL)
        stopped = time.monotonic()
        fleet.start_redis()
        back = time.monotonic()
        rebuilt = eventually(lambda: registry(fleet.redis_port) == before and before)
        if not rebuilt:
            self.fail_with_logs("the registry was not rebuilt: %r, was %r"
                                % (registry(fleet.redis_port), before))
        now = time.monotonic()
        print("measured: the registry was rebuilt %.2f s after Redis answered again "
              "(%.2f s after it was killed)" % (now - back, now - stopped), flush=True)
        for port in fleet.expose:
            if not eventually(lambda: self.every_robot_answers(port)):
                self.fail_with_logs("not every robot answers through port %d after Redis restarted" % port)


def why_skipped():
    if os.geteuid() != 0:
        return "needs root to give each agent its own mounts and host name"
    for tool in (REDIS_SERVER, HAPROXY, OPENSSL, "/usr/bin/unshare"):
        if not os.path.exists(tool):
            return "%s is not installed (scripts/setup.sh installs it)" % tool
    return unshare_refused("-m", "-u")


if __name__ == "__main__":
    sys.exit(run_main(__doc__, globals(), why_skipped))
