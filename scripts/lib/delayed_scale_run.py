#!/usr/bin/env python3
"""The delayed run of scripts/scale-check (--delay MS): N nodes on loopback, with no Tor network
(every node's tor runs with DisableNetwork 1), every node-to-node link through a delay relay
(scripts/lib/delay_relay.py) that adds MS milliseconds each way, posts flowing from several
nodes, and churn: a third of the nodes stopped for a while, then started again.

Node i listens for real on 127.(100+i).1.2 (its --listen-address, also the source of every
connection it opens) and is known to the others as 127.(100+i).1.1 on the same port, where the
relay listens: its bootstrap address, its PeerList entries and the address the accepting side
learns from the link and the port the node announces all lead to the relay. The run checks from
/proc/net/tcp that no connection ever joins two real listeners directly. The nodes run five
niceness steps below the relay and the run, so that the added delay and the readings of the
stores hold when the nodes take every processor (the relay reports the delay it applied).

The run, in order:
  1. start the nodes, each bootstrapped to a random earlier one (through the relay), and wait
     for the outgoing links to settle (--mesh-wait at most);
  2. --quiet seconds with no posts: the links' own traffic per node per second;
  3. posts: --rate packets a second, each handed to one of --posters nodes (a long-lived link
     of the run's own to each, outside the relay) for --up seconds;
  4. a third of the other nodes (chosen at random) stopped at once, posts going on for --away
     seconds;
  5. the third started again on the same HOME and port, without bootstrap (what they remember
     is all they have), posts going on for --back seconds;
  6. no more posts; at most --wait seconds for every live node to hold every packet.
Every node's store is read about five times a second, so a packet's arrival on a node is known
to within that. At the end it prints: the time until every node that was up when a packet was
handed over holds it (p50, p99, max; per phase), the bytes the nodes sent each other (counted
by the relay, TLS included) per packet delivered against the 577 bytes of the packet itself,
the catch-up time of the returning third, and memory (RSS) and descriptors per node.

It exits 1 when a packet does not reach every node that stayed up after it was handed over
within --wait seconds, when a returning node does not hold every earlier packet within --wait
seconds of its start, when a node ends on its own, or when a node-to-node link bypasses the
relay.
"""
import argparse
import hashlib
import json
import os
import random
import select
import shutil
import signal
import socket
import sqlite3
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SEED_LABEL = b"quorl_packet_seed_v1"
READY_LINE = "Node client running with peer discovery"
PACKET_BYTES = 577  # sequence, seed, chain link and 512 bytes of data
POLL_INTERVAL_S = 0.2
# How much lower the nodes' scheduling priority is than the relay's and the run's.
NODE_NICENESS = 5
SAMPLE_INTERVAL_S = 30
PING = b'{"Client":"Ping"}'
PONG = b'{"Client":"Pong"}'


def log(message):
    print(f"scale-check: {message}", file=sys.stderr, flush=True)


def percentile(values, q):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def frame(body):
    return struct.pack(">I", len(body)) + body


def packet_frame():
    """A new packet (sequence 0, random chain link and data) as a Scrambled frame, and its seed."""
    chain_link = os.urandom(32)
    seed = hashlib.sha3_256(SEED_LABEL + chain_link + bytes([0])).digest()
    packet = {"sequence": 0, "packet_seed": list(seed), "chain_link": list(chain_link),
              "data": list(os.urandom(512)), "received_at": None}
    return frame(json.dumps({"Scrambled": packet}, separators=(",", ":")).encode()), seed


def ip_of(hex_address):
    """The IPv4 address of a /proc/net/tcp field ("0100007F:1F90")."""
    return socket.inet_ntoa(struct.pack("<I", int(hex_address.split(":")[0], 16)))


# --- nodes ---------------------------------------------------------------------------------

class Node:
    def __init__(self, index, workdir, port):
        self.index = index
        self.home = os.path.join(workdir, f"node{index}")
        self.public = f"127.{100 + index}.1.1"   # where the relay listens for it
        self.real = f"127.{100 + index}.1.2"     # where it listens and dials from
        self.port = port
        self.process = None
        self.intervals = []     # [ready time, stop time or None] of each run
        self.started_at = None  # when its current run was started
        self.died = False
        self.readable = False   # its store may be read (it runs)
        self.held = {}          # seed -> when the run first saw it in the store
        self.pending = set()    # seeds handed over that it was not yet seen to hold
        self.bootstrap = None

    @property
    def store(self):
        return os.path.join(self.home, ".quorl", "node_storage")

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def up_at(self, t):
        """The run [ready, stop] that covers t, or None."""
        for interval in self.intervals:
            if interval[0] <= t and (interval[1] is None or t < interval[1]):
                return interval
        return None

    def start(self, args, torrc, bootstrap=None):
        os.makedirs(os.path.join(self.home, ".quorl"), exist_ok=True)
        seeds = os.path.join(self.home, ".quorl", "seed_nodes.txt")
        if not os.path.exists(seeds):
            with open(seeds, "w") as f:
                f.write("# no seed nodes: this network grows by bootstrap addresses\n")
        command = [args.quorl, "node", "--port", str(self.port), "--listen-address", self.real,
                   "--max-client-peers", str(args.max_client_peers)]
        if bootstrap is not None:
            command += ["--bootstrap", f"{bootstrap.public}:{bootstrap.port}"]
        env = dict(os.environ, HOME=self.home, QUORL_TOR_CONFIG=torrc, QUORL_MIN_POW_BITS="0",
                   QUORL_LOG=args.log)
        out_path = os.path.join(self.home, "out.log")
        already = os.path.getsize(out_path) if os.path.exists(out_path) else 0
        with open(out_path, "a") as out, open(os.path.join(self.home, "err.log"), "a") as err:
            # Below the relay and the run itself: when the nodes take every processor, the
            # relay's delay and the readings of the stores stay close to the truth.
            self.process = subprocess.Popen(command, env=env, stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL, preexec_fn=lambda: os.nice(NODE_NICENESS))
        self.started_at = time.time()
        deadline = time.time() + 60
        while time.time() < deadline:
            if not self.alive():
                raise RuntimeError(f"node {self.index} ended while starting: {self.tail()}")
            with open(out_path) as f:
                f.seek(already)
                if READY_LINE in f.read():
                    self.intervals.append([time.time(), None])
                    self.readable = True
                    return
            time.sleep(0.05)
        raise RuntimeError(f"node {self.index} did not start within 60 s: {self.tail()}")

    def signal_stop(self):
        self.readable = False
        if self.alive():
            self.process.send_signal(signal.SIGTERM)

    def finish_stop(self, now):
        """Waits for the process signalled (SIGKILL after 30 s); only the one this run started."""
        if self.process is not None:
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        self.readable = False
        if self.intervals and self.intervals[-1][1] is None:
            self.intervals[-1][1] = now

    def tail(self):
        text = ""
        for name in ("out.log", "err.log"):
            try:
                with open(os.path.join(self.home, name)) as f:
                    text += "".join(f.readlines()[-5:])
            except OSError:
                pass
        return text

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))


# --- the posts -------------------------------------------------------------------------------

class Poster:
    """A long-lived link of the run's own to one node, outside the relay: packets go in as a
    relaying peer hands them over; what the node sends back is read and dropped, and its Pings
    are answered."""

    TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    TLS.check_hostname = False
    TLS.verify_mode = ssl.CERT_NONE  # node certificates are self-signed and not distributed

    def __init__(self, node):
        self.node = node
        self.stream = None
        self.buffer = b""

    def connect(self):
        raw = socket.create_connection((self.node.real, self.node.port), timeout=15)
        self.stream = self.TLS.wrap_socket(raw, server_hostname="localhost")
        self.buffer = b""

    def close(self):
        if self.stream is not None:
            try:
                self.stream.close()
            except OSError:
                pass
            self.stream = None

    def send(self, data):
        if self.stream is None:
            self.connect()
        self.stream.sendall(data)

    def drain(self):
        """Reads what has come, answering every Ping. Reads never wait: a readable socket may
        hold only TLS records with no data (session tickets)."""
        while self.stream is not None and (self.stream.pending() or
                                           select.select([self.stream], [], [], 0)[0]):
            self.stream.settimeout(0)
            try:
                chunk = self.stream.recv(65536)
            except ssl.SSLWantReadError:
                return
            finally:
                if self.stream is not None:
                    self.stream.settimeout(15)
            if not chunk:
                raise ConnectionError("the node closed the link")
            self.buffer += chunk
            while len(self.buffer) >= 4:
                length = struct.unpack(">I", self.buffer[:4])[0]
                if len(self.buffer) < 4 + length:
                    break
                body = self.buffer[4:4 + length]
                self.buffer = self.buffer[4 + length:]
                if body == PING:
                    self.stream.sendall(frame(PONG))


# --- the run ---------------------------------------------------------------------------------

class Run:
    def __init__(self, args, workdir):
        self.args = args
        self.dir = workdir
        self.random = random.Random(args.seed)
        self.torrc = os.path.join(workdir, "offline.torrc")
        with open(self.torrc, "w") as f:
            f.write("DisableNetwork 1\n")  # the only tor configuration any node gets
        self.nodes = []
        taken = set()
        for i in range(1, args.nodes + 1):
            node = Node(i, workdir, 0)
            node.port = self.free_port(node, taken)
            self.nodes.append(node)
        self.lock = threading.Lock()
        self.packets = []          # (seed, handed-over time, poster index)
        self.posting = threading.Event()
        self.stopping = threading.Event()
        self.hand_over_failures = 0
        self.samples = []
        self.direct_links = 0      # node-to-node connections seen that bypass the relay
        self.scans = 0
        self.relay = None
        self.phases = []           # (name, start, end)
        self.failures = []

    @staticmethod
    def free_port(node, taken):
        for port in range(19400, 20400):  # apart from the other modes' and scripts/soak's ranges
            if port in taken:
                continue
            free = True
            for host in (node.public, node.real):
                with socket.socket() as s:
                    try:
                        s.bind((host, port))
                    except OSError:
                        free = False
                        break
            if free:
                taken.add(port)
                return port
        raise RuntimeError("no free port")

    # The relay, a process of its own so that reading the stores never delays a byte.
    def start_relay(self):
        config = {"delay_ms": self.args.delay, "buffer_bytes": 1 << 20,
                  "nodes": [{"index": n.index, "public": n.public, "real": n.real, "port": n.port}
                            for n in self.nodes]}
        path = os.path.join(self.dir, "relay.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.relay = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "lib", "delay_relay.py"), path],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                      stderr=open(os.path.join(self.dir, "relay.err"), "w"))
        ready = json.loads(self.relay.stdout.readline() or "{}")
        if ready.get("ready") != len(self.nodes):
            raise RuntimeError("the delay relay did not start: see relay.err")

    def relay_command(self, line):
        self.relay.stdin.write(line + "\n")
        self.relay.stdin.flush()
        answer = json.loads(self.relay.stdout.readline() or "{}")
        if "error" in answer or not answer:
            raise RuntimeError(f"the delay relay did not take '{line}': {answer}")
        return answer

    def relay_stats(self):
        return self.relay_command("stats")

    def live(self):
        return [n for n in self.nodes if n.alive()]

    # Reading the stores.
    def monitor(self):
        connections = {}  # node index -> a read-only connection to its store, while it runs
        while not self.stopping.is_set():
            began = time.time()
            for node in self.nodes:
                with self.lock:
                    pending = list(node.pending)
                db = connections.get(node.index)
                if not node.readable:
                    if db is not None:
                        db.close()
                        del connections[node.index]
                    continue
                if not pending:
                    continue
                if db is None:
                    try:
                        db = sqlite3.connect(f"file:{node.store}?mode=ro", uri=True, timeout=2)
                    except sqlite3.Error:
                        continue
                    connections[node.index] = db
                found = []
                try:
                    for k in range(0, len(pending), 500):
                        chunk = pending[k:k + 500]
                        rows = db.execute("SELECT packet_seed FROM scrambled_messages WHERE packet_seed IN (" +
                                          ",".join("?" * len(chunk)) + ")", chunk).fetchall()
                        found += [bytes(r[0]) for r in rows]
                except sqlite3.Error:
                    continue  # read again next round
                now = time.time()
                with self.lock:
                    if not node.readable:
                        continue  # stopped meanwhile: what it held then is read at its return
                    for seed in found:
                        if seed in node.pending:
                            node.pending.discard(seed)
                            node.held[seed] = now
            self.stopping.wait(max(0.0, POLL_INTERVAL_S - (time.time() - began)))
        for db in connections.values():
            db.close()

    def post(self, posters):
        interval = 1.0 / self.args.rate
        next_at = time.time()
        while not self.stopping.is_set():
            for poster in posters:
                try:
                    poster.drain()
                except (OSError, ConnectionError) as e:
                    log(f"link to poster node {poster.node.index} ended: {e}")
                    poster.close()
            if not self.posting.is_set():
                self.stopping.wait(0.2)
                next_at = time.time()
                continue
            wait = next_at - time.time()
            if wait > 0:
                self.stopping.wait(min(wait, 0.2))
                continue
            next_at += interval
            poster = self.random.choice(posters)
            data, seed = packet_frame()
            at = time.time()
            try:
                poster.send(data)
            except (OSError, ConnectionError) as e:
                self.hand_over_failures += 1
                log(f"hand-over to node {poster.node.index} failed: {e}")
                poster.close()
                continue
            with self.lock:
                self.packets.append((seed, at, poster.node.index))
                for node in self.nodes:
                    node.pending.add(seed)

    def scan_links(self):
        """Counts established connections between two real listeners' hosts: links that bypass
        the relay (there should be none)."""
        real = {n.real for n in self.nodes}
        direct = 0
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "01" and ip_of(fields[1]) in real and ip_of(fields[2]) in real:
                    direct += 1
        self.scans += 1
        self.direct_links += direct
        return direct

    def sample(self, phase):
        now = time.time()
        stats = self.relay_stats()
        live = self.live()
        rss, fds = {}, {}
        for node in live:
            try:
                rss[node.index] = node.rss_kib()
                fds[node.index] = node.descriptors()
            except OSError:
                pass
        direct = self.scan_links()
        with self.lock:
            packets = len(self.packets)
            missing = sum(len(n.pending) for n in live)
        row = {"t": now, "phase": phase, "live": len(live), "rss": rss, "fds": fds, "stats": stats,
               "packets": packets, "missing": missing, "direct": direct}
        self.samples.append(row)
        links = [stats["links"].get(str(n.index), 0) for n in live]
        outgoing = [stats["outgoing"].get(str(n.index), 0) for n in live]
        rate = ""
        if len(self.samples) > 1:
            before = self.samples[-2]
            rate = (stats["bytes_total"] - before["stats"]["bytes_total"]) / max(1e-9, now - before["t"])
            rate = f"{rate / 1024:8.1f}"
        print(f"{now - self.t0:7.0f} {phase:>12} {len(live):4d} "
              f"{statistics.mean(outgoing) if outgoing else 0:5.1f}/{statistics.mean(links) if links else 0:<5.1f} "
              f"{statistics.mean(rss.values()) / 1024 if rss else 0:6.1f}/{max(rss.values(), default=0) / 1024:<6.1f} "
              f"{statistics.mean(fds.values()) if fds else 0:5.1f}/{max(fds.values(), default=0):<4d} "
              f"{rate:>8} {packets:7d} {missing:7d} {direct:6d} {os.getloadavg()[0]:5.1f}", flush=True)
        return row

    def check_crashes(self):
        for node in self.nodes:
            if node.process is not None and not node.alive():
                self.failures.append(f"node {node.index} ended on its own: {node.tail()}")
                node.died = True
                node.finish_stop(time.time())

    def wait_phase(self, name, seconds):
        """Samples every SAMPLE_INTERVAL_S and once more at the end, which it returns."""
        end = time.time() + seconds
        while time.time() < end:
            self.check_crashes()
            self.sleep_until(min(end, self.next_sample))
            if time.time() >= self.next_sample and time.time() < end - 5:
                self.sample(name)
                self.next_sample += SAMPLE_INTERVAL_S
        row = self.sample(name)
        self.next_sample = time.time() + SAMPLE_INTERVAL_S
        return row

    @staticmethod
    def sleep_until(t):
        while time.time() < t:
            time.sleep(min(0.5, t - time.time()))

    def run(self):
        args = self.args
        self.t0 = time.time()
        self.start_relay()
        log(f"relay up: {len(self.nodes)} nodes, {args.delay} ms each way; starting the nodes under {self.dir}")
        for k, node in enumerate(self.nodes):
            node.bootstrap = self.random.choice(self.nodes[:k]) if k > 0 else None
            node.start(args, self.torrc, node.bootstrap)
        started = time.time()
        log(f"{len(self.nodes)} nodes up after {started - self.t0:.0f} s")
        print(f"{'s':>7} {'phase':>12} {'live':>4} {'links out/all':>11} {'RSS MiB mean/max':>13} "
              f"{'fds mean/max':>10} {'KiB/s':>8} {'packets':>7} {'missing':>7} {'direct':>6} {'load':>5}", flush=True)
        self.next_sample = time.time()

        # The mesh: until the outgoing links stop growing, at most --mesh-wait.
        target = min(args.max_client_peers, len(self.nodes) - 1)
        mesh_end = time.time() + args.mesh_wait
        history = []
        while time.time() < mesh_end:
            self.check_crashes()
            stats = self.relay_stats()
            outgoing = [stats["outgoing"].get(str(n.index), 0) for n in self.nodes]
            history.append(sum(outgoing))
            if min(outgoing) >= target:
                break
            if len(history) >= 7 and history[-1] <= history[-7] and min(outgoing) > 0:
                break  # no growth over the last 30 s
            if time.time() >= self.next_sample:
                self.sample("mesh")
                self.next_sample += SAMPLE_INTERVAL_S
            time.sleep(5)
        self.mesh_time = time.time() - started
        mesh_row = self.sample("mesh")
        self.next_sample = time.time() + SAMPLE_INTERVAL_S

        # The links' own traffic.
        self.quiet = (mesh_row, self.wait_phase("quiet", args.quiet))

        # Posts.
        others = list(self.nodes)
        self.random.shuffle(others)
        poster_nodes = others[:args.posters]
        away_nodes = sorted(others[args.posters:args.posters + len(self.nodes) // 3], key=lambda n: n.index)
        posters = [Poster(n) for n in poster_nodes]
        for p in posters:
            p.connect()
        monitor = threading.Thread(target=self.monitor, daemon=True)
        monitor.start()
        poster_thread = threading.Thread(target=self.post, args=(posters,), daemon=True)
        poster_thread.start()
        log(f"posting {args.rate} packets/s through nodes {', '.join(str(n.index) for n in poster_nodes)}")
        self.posting.set()
        up_start = time.time()
        away_start = self.wait_phase("all up", args.up)["t"]

        log(f"stopping {len(away_nodes)} nodes: {' '.join(str(n.index) for n in away_nodes)}")
        for node in away_nodes:
            node.signal_stop()
        for node in away_nodes:
            node.finish_stop(away_start)
            self.relay_command(f"down {node.index}")
        back_start = self.wait_phase("third away", args.away)["t"]

        log(f"starting the {len(away_nodes)} stopped nodes again, without bootstrap")
        for node in away_nodes:
            self.relay_command(f"up {node.index}")
            node.start(args, self.torrc, None)
        drain_start = self.wait_phase("back", args.back)["t"]
        self.posting.clear()
        log("posts over; waiting for every live node to hold every packet")
        deadline = drain_start + args.wait
        while time.time() < deadline:
            self.check_crashes()
            with self.lock:
                missing = sum(len(n.pending) for n in self.live())
            if missing == 0:
                break
            if time.time() >= self.next_sample:
                self.sample("drain")
                self.next_sample += SAMPLE_INTERVAL_S
            time.sleep(0.5)
        time.sleep(2 * POLL_INTERVAL_S)
        end = time.time()
        self.final = self.sample("end")
        self.phases = [("all up", up_start, away_start), ("third away", away_start, back_start),
                       ("back", back_start, drain_start), ("drain", drain_start, end)]
        self.stopping.set()
        monitor.join(timeout=10)
        poster_thread.join(timeout=10)
        for p in posters:
            p.close()
        return self.report(poster_nodes, away_nodes, up_start, end)

    # --- the figures -------------------------------------------------------------------------

    def reach_times(self):
        """For each packet: seconds until every node up when it was handed over, and not stopped
        before it held it, held it; None when one of those still lacks it."""
        out = []
        for seed, at, origin in self.packets:
            worst = 0.0
            last = None
            complete = True
            lacking = []
            for node in self.nodes:
                interval = node.up_at(at)
                if interval is None:
                    continue
                held = node.held.get(seed)
                if held is not None and (interval[1] is None or held < interval[1]):
                    if held - at >= worst:
                        worst, last = held - at, node.index
                elif interval[1] is None:
                    complete = False
                    lacking.append(node.index)
            out.append((seed, at, worst if complete else None, lacking if lacking else [last]))
        return out

    def report(self, poster_nodes, away_nodes, up_start, end):
        args = self.args
        stats = self.final["stats"]
        print()
        print(f"delayed run: {len(self.nodes)} nodes, --max-client-peers {args.max_client_peers}, "
              f"{args.delay} ms added each way on every node-to-node link, posts at {args.rate}/s "
              f"through {len(poster_nodes)} nodes, {len(away_nodes)} nodes away for {args.away} s (seed {args.seed})")

        # Routing.
        mesh = [r for r in self.samples if r["phase"] == "mesh"][-1]
        outgoing = [mesh["stats"]["outgoing"].get(str(n.index), 0) for n in self.nodes]
        links = [mesh["stats"]["links"].get(str(n.index), 0) for n in self.nodes]
        held = stats["held_ms"]
        print(f"relay: {stats['connections_total']} connections relayed between {stats['pairs_opened']} "
              f"ordered node pairs, {stats['unknown_sources']} from a host that is no node, "
              f"{stats['upstream_failures']} to a node that was down; added delay as applied "
              f"p50 {held['p50']} ms, p99 {held['p99']} ms, max {held['max']} ms over {held['writes']} writes")
        print(f"direct node-to-node connections (bypassing the relay): {self.direct_links} "
              f"over {self.scans} scans of /proc/net/tcp")
        print(f"links settled {self.mesh_time:.0f} s after the last node started: outgoing links per node mean {statistics.mean(outgoing):.1f} "
              f"(min {min(outgoing)}, max {max(outgoing)}), all links per node mean {statistics.mean(links):.1f} "
              f"(min {min(links)}, max {max(links)})")
        q0, q1 = self.quiet
        quiet_rate = (q1["stats"]["bytes_total"] - q0["stats"]["bytes_total"]) / max(1e-9, q1["t"] - q0["t"])
        print(f"links' own traffic with no posts: {quiet_rate / len(self.nodes):.0f} B/s per node "
              f"over {q1['t'] - q0['t']:.0f} s")

        # Reach.
        reach = self.reach_times()
        failed = [r for r in reach if r[2] is None or r[2] > args.wait]
        for name, start, stop in self.phases:
            times = [r[2] for r in reach if start <= r[1] < stop and r[2] is not None]
            count = len([r for r in reach if start <= r[1] < stop])
            if count == 0:
                continue
            print(f"time until every live node holds a packet, {name} ({count} packets): "
                  f"p50 {percentile(times, 0.5):.2f} s, p99 {percentile(times, 0.99):.2f} s, "
                  f"max {max(times):.2f} s" if times else f"{name}: no packet reached every live node")
        times = [r[2] for r in reach if r[2] is not None]
        if times:
            print(f"time until every live node holds a packet, all {len(reach)} packets: "
                  f"p50 {percentile(times, 0.5):.2f} s, p99 {percentile(times, 0.99):.2f} s, max {max(times):.2f} s")
            slowest = sorted((r for r in reach if r[2] is not None), key=lambda r: -r[2])[:3]
            print("slowest: " + "; ".join(f"packet {r[0].hex()[:16]} handed over at {r[1] - self.t0:.1f} s, "
                                          f"last on node {r[3][0]} after {r[2]:.2f} s" for r in slowest))
        if self.args.keep:
            # Every hand-over and every first sighting, for a closer look.
            with open(os.path.join(self.dir, "deliveries.json"), "w") as f:
                json.dump({"t0": self.t0,
                           "packets": [[seed.hex(), at, origin] for seed, at, origin in self.packets],
                           "held": {n.index: {seed.hex(): t for seed, t in n.held.items()} for n in self.nodes},
                           "intervals": {n.index: n.intervals for n in self.nodes}}, f)
        for seed, at, worst, lacking in failed[:10]:
            self.failures.append(f"packet {seed.hex()[:16]} handed over at {at - self.t0:.0f} s: "
                                 + (f"missing on nodes {' '.join(map(str, lacking))}" if worst is None
                                    else f"reached every live node only after {worst:.2f} s"))
        if len(failed) > 10:
            self.failures.append(f"... and {len(failed) - 10} more packets")

        # Bytes per delivered copy, per phase and over the whole posting time.
        deliveries = []  # times at which a node first held a packet it got over a link
        origin = {seed: poster for seed, _, poster in self.packets}
        for node in self.nodes:
            for seed, t in node.held.items():
                if origin.get(seed) != node.index:
                    deliveries.append(t)

        def bytes_at(t):
            # The relay's count at time t, interpolated between the samples around it.
            rows = self.samples
            for a, b in zip(rows, rows[1:]):
                if a["t"] <= t <= b["t"]:
                    span = b["t"] - a["t"]
                    f = (t - a["t"]) / span if span > 0 else 1.0
                    return a["stats"]["bytes_total"] + f * (b["stats"]["bytes_total"] - a["stats"]["bytes_total"])
            return rows[-1]["stats"]["bytes_total"] if t >= rows[-1]["t"] else rows[0]["stats"]["bytes_total"]

        windows = list(self.phases[:2]) + [("back and drain", self.phases[2][1], end)]
        windows.append(("whole posting time", up_start, end))
        for name, start, stop in windows:
            sent = bytes_at(stop) - bytes_at(start)
            copies = sum(1 for t in deliveries if start <= t < stop) or (1 if name == "whole posting time" else 0)
            if not copies:
                continue
            print(f"bytes sent per packet delivered, {name}: {sent / copies:.0f} B against the minimum "
                  f"{PACKET_BYTES} B ({sent / copies / PACKET_BYTES:.2f}x; {sent / 1e6:.1f} MB for {copies} copies)")

        # Catch-up.
        catch_up = []
        for node in away_nodes:
            if node.died or len(node.intervals) < 2:
                continue
            restart, ready = node.started_at, node.intervals[-1][0]
            backlog = [seed for seed, at, _ in self.packets if at < ready]
            missed = [s for s in backlog if s not in node.held or node.held[s] >= restart]
            if not missed:
                catch_up.append((node.index, 0.0, 0))
                continue
            if all(s in node.held for s in missed):
                catch_up.append((node.index, max(node.held[s] for s in missed) - restart, len(missed)))
            else:
                lacking = sum(1 for s in missed if s not in node.held)
                self.failures.append(f"returning node {node.index} still lacks {lacking} of the {len(missed)} "
                                     f"packets it missed")
        if catch_up:
            durations = [c[1] for c in catch_up]
            missed = [c[2] for c in catch_up]
            print(f"catch-up of the {len(catch_up)} returning nodes (from the start of each, until it holds every "
                  f"packet handed over before it was up): p50 {percentile(durations, 0.5):.1f} s, "
                  f"max {max(durations):.1f} s; packets missed each p50 {percentile(missed, 0.5)}, max {max(missed)}")
            slow = [c for c in catch_up if c[1] > args.wait]
            for index, duration, _ in slow:
                self.failures.append(f"returning node {index} caught up only after {duration:.1f} s")

        # Memory and descriptors.
        def summary(row):
            rss = [v / 1024 for v in row["rss"].values()]
            fds = list(row["fds"].values())
            if not rss:
                return "-"
            return (f"RSS p50 {percentile(rss, 0.5):.1f} MiB, max {max(rss):.1f} MiB; "
                    f"descriptors p50 {percentile(fds, 0.5)}, max {max(fds)}")

        marks = [("after the mesh formed", mesh)]
        for name in ("all up", "third away", "back"):
            rows = [r for r in self.samples if r["phase"] == name]
            if rows:
                marks.append((f"end of {name}", rows[-1]))
        marks.append(("at the end", self.final))
        for name, row in marks:
            print(f"per node {name} ({row['live']} live): {summary(row)}")
        steady = [n.index for n in self.nodes if len(n.intervals) == 1 and not n.died]
        growth_rss = [(self.final["rss"][i] - mesh["rss"][i]) / 1024 for i in steady
                      if i in self.final["rss"] and i in mesh["rss"]]
        growth_fds = [self.final["fds"][i] - mesh["fds"][i] for i in steady
                      if i in self.final["fds"] and i in mesh["fds"]]
        if growth_rss:
            print(f"growth from the mesh to the end, nodes up throughout ({len(growth_rss)}): "
                  f"RSS p50 {percentile(growth_rss, 0.5):+.1f} MiB, max {max(growth_rss):+.1f} MiB; "
                  f"descriptors p50 {percentile(growth_fds, 0.5):+d}, max {max(growth_fds):+d}")
        if self.hand_over_failures:
            print(f"hand-overs that failed: {self.hand_over_failures}")
        if self.direct_links:
            self.failures.append(f"{self.direct_links} node-to-node connections bypassed the relay")
        for failure in self.failures:
            print(f"FAILED: {failure}")
        print("delayed run: " + ("failed" if self.failures else "passed"))
        return 1 if self.failures else 0

    def cleanup(self):
        self.stopping.set()
        now = time.time()
        for node in self.nodes:
            node.signal_stop()
        for node in self.nodes:
            node.finish_stop(now)
        if self.relay is not None and self.relay.poll() is None:
            try:
                self.relay.stdin.close()
                self.relay.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.relay.kill()
                self.relay.wait()


def main():
    parser = argparse.ArgumentParser(prog="scripts/scale-check --delay MS", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--delay", type=int, required=True, help="ms added each way on every node-to-node link")
    parser.add_argument("--nodes", type=int, default=100)
    parser.add_argument("--max-client-peers", type=int, default=8, help="outgoing links per node (8)")
    parser.add_argument("--posters", type=int, default=5, help="nodes the posts are handed to (5)")
    parser.add_argument("--rate", type=float, default=2.0, help="packets a second (2)")
    parser.add_argument("--mesh-wait", type=int, default=300, help="longest wait for the links to settle (300 s)")
    parser.add_argument("--quiet", type=int, default=60, help="seconds with links and no posts (60)")
    parser.add_argument("--up", type=int, default=300, help="seconds of posts with every node up (300)")
    parser.add_argument("--away", type=int, default=600, help="seconds the third is away (600)")
    parser.add_argument("--back", type=int, default=300, help="seconds of posts after the third is back (300)")
    parser.add_argument("--wait", type=int, default=120,
                        help="a packet must reach every live node, and a returning node catch up, within this (120 s)")
    parser.add_argument("--seed", type=int, default=None, help="seed of the run's random choices")
    parser.add_argument("--log", default="warn", help="QUORL_LOG of every node (warn)")
    parser.add_argument("--dir", default=None)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    if not 3 <= args.nodes <= 150:
        parser.error("--nodes: 3 to 150 (node i listens on 127.(100+i).1.2)")
    if args.posters < 1 or args.posters + args.nodes // 3 > args.nodes:
        parser.error("--posters: at least 1, and the posters and the third that stops must fit in --nodes")
    if args.delay < 0 or args.rate <= 0 or args.max_client_peers < 1:
        parser.error("--delay, --rate and --max-client-peers are positive")
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    args.quorl = os.environ.get("QUORL_BINARY", os.path.join(ROOT, "build", "release", "quorl"))
    if not os.access(args.quorl, os.X_OK):
        print(f"scale-check: no quorl at {args.quorl} (build it, or set QUORL_BINARY)", file=sys.stderr)
        return 2
    workdir = args.dir or tempfile.mkdtemp(prefix="quorl-scale-delay-", dir=os.environ.get("TMPDIR", "/tmp"))
    os.makedirs(workdir, exist_ok=True)
    workdir = os.path.abspath(workdir)
    log(f"seed {args.seed}")
    run = Run(args, workdir)
    status = 1
    try:
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        status = run.run()
    except KeyboardInterrupt:
        status = 130
    except RuntimeError as e:
        log(str(e))
        status = 1
    finally:
        run.cleanup()
        if args.keep:
            log(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
