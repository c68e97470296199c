#!/usr/bin/python3
"""robot-cloud --metrics end to end, read by Debian's real Prometheus.

A node with --expose and --metrics on loopback, the real robot-agent as its
robot (in a private mount namespace that trusts the test's CA: root is
needed, the test is skipped without it), calls through the gateway from
Debian's python3-grpcio, and a Prometheus server of the test's own that
scrapes the node every second. The test asks Prometheus's query API, as an
operator's dashboard would, for the robots connected and the calls by code.

Usage: metrics_test.py ROBOT_CLOUD ROBOT_AGENT
"""

import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from expose_test import (  # noqa: E402  (the shared helpers of the --expose test)
    PING, WAIT, Child, first, ping_request, run_main, start_agent, start_node,
)

PROMETHEUS = "/usr/bin/prometheus"
CLOUD, AGENT = None, None


def free_port():
    """A loopback port free now, for Prometheus, which takes no port 0."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="metrics-test.")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        cls.cloud = start_node(CLOUD, cls.dir, "--expose", "127.0.0.1:0", "--metrics", "127.0.0.1:0")
        cls.addClassCleanup(cls.cloud.stop, signal.SIGKILL)
        listening = cls.cloud.wait_line(r"listening on \S+ \(port (\d+)\)")
        exposing = cls.cloud.wait_line(r"exposing robots' services on \S+ \(port (\d+), plaintext\)")
        metrics = cls.cloud.wait_line(r"metrics on \S+ \(port (\d+), /metrics\)")
        assert listening and exposing and metrics, cls.cloud.text()
        cls.metrics_port = int(metrics.group(1))

        cls.agent = start_agent(AGENT, cls.dir, listening.group(1))
        cls.addClassCleanup(cls.agent.stop, signal.SIGKILL)
        assert cls.cloud.wait_line(r"robot connected: #1\b"), cls.cloud.text()
        cls.channel = grpc.insecure_channel("127.0.0.1:%s" % exposing.group(1))
        cls.addClassCleanup(cls.channel.close)

        cls.prometheus_port = free_port()
        prometheus_config = os.path.join(cls.dir, "prometheus.yml")
        with open(prometheus_config, "w") as out:
            out.write(
                "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                "scrape_configs:\n  - job_name: robot-cloud\n    static_configs:\n"
                "      - targets: ['127.0.0.1:%d']\n" % cls.metrics_port
            )
        cls.prometheus = Child(
            [
                PROMETHEUS,
                "--config.file=" + prometheus_config,
                "--storage.tsdb.path=" + os.path.join(cls.dir, "tsdb"),
                "--web.listen-address=127.0.0.1:%d" % cls.prometheus_port,
            ],
            cwd=cls.dir,
        )
        cls.addClassCleanup(cls.prometheus.stop, signal.SIGKILL)
        assert cls.prometheus.wait_line(r"Server is ready to receive web requests"), cls.prometheus.text()

    @classmethod
    def tearDownClass(cls):
        cls.prometheus.stop(signal.SIGTERM)
        cls.agent.stop(signal.SIGKILL)
        status = cls.cloud.stop(signal.SIGTERM)
        assert status == 0, "robot-cloud ended with %s:\n%s" % (status, cls.cloud.text())

    def query(self, expression):
        """The instant vector of `expression`: {labels as a sorted tuple: value}."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (
            self.prometheus_port,
            urllib.parse.urlencode({"query": expression}),
        )
        with urllib.request.urlopen(url, timeout=WAIT) as reply:
            body = json.load(reply)
        self.assertEqual(body["status"], "success", body)
        return {
            tuple(sorted((k, v) for k, v in r["metric"].items() if k not in ("__name__", "instance", "job"))): float(
                r["value"][1]
            )
            for r in body["data"]["result"]
        }

    def wait_query(self, expression, wanted):
        """Waits (bounded) until Prometheus answers `expression` with
        `wanted`; the last answer otherwise."""
        deadline = time.monotonic() + 30
        answer = None
        while time.monotonic() < deadline:
            answer = self.query(expression)
            if answer == wanted:
                return answer
            time.sleep(0.5)
        return answer

    # Catches metrics that are not served, not in a format Prometheus takes,
    # a robots gauge that does not follow the tunnels, and calls counted
    # under the wrong code or under unbounded method labels.
    def test_prometheus_reads_robots_and_calls_by_code(self):
        self.assertEqual(self.wait_query("robot_cloud_robots_connected", {(): 1.0}), {(): 1.0})

        ping = self.channel.unary_unary(PING)
        for i in range(5):
            self.assertEqual(first(ping(ping_request(b"m%d" % i), timeout=WAIT), 1), b"m%d" % i)
        # Methods no schema of the node knows go under "other", whatever
        # their names; a robot the gateway cannot find is UNAVAILABLE.
        for name in ("/no.such.Service/A", "/no.such.Service/B"):
            with self.assertRaises(grpc.RpcError) as raised:
                self.channel.unary_unary(name)(b"", timeout=WAIT)
            self.assertEqual(raised.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
        with self.assertRaises(grpc.RpcError) as raised:
            ping(b"", metadata=[("robot", "rb-nowhere")], timeout=WAIT)
        self.assertEqual(raised.exception.code(), grpc.StatusCode.UNAVAILABLE)

        wanted = {
            (("code", "OK"), ("method", PING)): 5.0,
            (("code", "UNAVAILABLE"), ("method", PING)): 1.0,
            (("code", "UNIMPLEMENTED"), ("method", "other")): 2.0,
        }
        calls = self.wait_query("robot_cloud_calls_total", wanted)
        self.assertEqual(calls, wanted)
        by_code = self.query("sum by (code) (robot_cloud_calls_total)")
        self.assertEqual(
            by_code, {(("code", "OK"),): 5.0, (("code", "UNAVAILABLE"),): 1.0, (("code", "UNIMPLEMENTED"),): 2.0}
        )
        # The histogram counts the same calls; bytes went both ways.
        self.assertEqual(
            self.query("sum(robot_cloud_call_duration_seconds_count)"), {(): 8.0}
        )
        sent = self.query("robot_cloud_call_bytes_total")
        self.assertGreaterEqual(sent[(("direction", "to_robot"),)], 5 * 4.0)
        self.assertGreaterEqual(sent[(("direction", "to_client"),)], 5 * 4.0)
        self.assertEqual(self.query("robot_cloud_tunnels_opened_total"), {(): 1.0})
        left = self.query("robot_cloud_file_descriptors_left")
        self.assertGreater(left[()], 0)

        # The robot goes: the gauge follows, the tunnel counts as ended.
        self.agent.stop(signal.SIGKILL)
        self.assertEqual(self.wait_query("robot_cloud_robots_connected", {(): 0.0}), {(): 0.0})
        ended = self.wait_query("sum(robot_cloud_tunnels_ended_total)", {(): 1.0})
        self.assertEqual(ended, {(): 1.0})


def why_skipped():
    if os.geteuid() != 0:
        return "needs root to mount the test CA in a private namespace"
    if not os.access(PROMETHEUS, os.X_OK):
        return "no %s (scripts/setup.sh installs Debian's prometheus)" % PROMETHEUS
    return None


if __name__ == "__main__":
    sys.exit(run_main(__doc__, globals(), why_skipped))
