#!/usr/bin/env python3
"""A delay relay for loopback runs of many nodes (scripts/scale-check --delay): the kernel here
has no netem, so the delay of a wide-area link is added in user space.

For every node the relay listens on the node's public address (the one the node announces and
the others dial) and forwards each connection to the node's real listener, holding the bytes of
each direction for the delay before writing them on, in order. The upstream connection is
opened from the public host of the node that dialled (known by the real host it dials from), so
that the accepting node sees the dialler's public host: the address it learns from the link and
the port the dialler announces is the dialler's relay again. Every node-to-node byte therefore
passes the relay once, and the relay counts it (TLS included) for the node that sent it.

    delay_relay.py CONFIG.json

CONFIG: {"delay_ms": 50, "buffer_bytes": 1048576,
         "nodes": [{"index": 1, "public": "127.101.1.1", "real": "127.101.1.2", "port": 19400}, ...]}

Standard input takes one command per line and each is answered with one line on standard
output: "stats" (a JSON object, see Relay.stats); "down INDEX", which stops listening for that
node, so that a dial to a stopped node is refused as it would be without the relay (links
already relayed go on until they end); "up INDEX", which listens for it again; "quit". The relay
ends when its standard input closes, so it never outlives the run that started it.
"""
import asyncio
import collections
import json
import os
import resource
import socket
import struct
import sys


class Relay:
    def __init__(self, config):
        self.delay = config["delay_ms"] / 1000.0
        self.buffer_bytes = config.get("buffer_bytes", 1 << 20)
        self.nodes = {n["index"]: n for n in config["nodes"]}
        self.by_real = {n["real"]: n["index"] for n in config["nodes"]}
        self.connections_total = 0
        self.upstream_failures = 0
        self.unknown_sources = 0       # connections from a host that is no node's real host
        self.sent = collections.Counter()  # node index (0: not a node) -> bytes it sent
        self.open = collections.Counter()  # (dialler, listener) -> relayed connections open
        self.opened = collections.Counter()  # (dialler, listener) -> relayed connections made
        # Added delay actually applied (write time minus read time), in whole milliseconds.
        self.held_ms = collections.Counter()

    async def listen(self, index):
        node = self.nodes[index]
        self.servers[index] = await asyncio.start_server(self.handler_for(index), node["public"], node["port"],
                                                         reuse_address=True, backlog=256)

    async def serve(self):
        self.servers = {}
        for index in self.nodes:
            await self.listen(index)
        return self.servers

    def handler_for(self, listener):
        async def handle(reader, writer):
            await self.relay(listener, reader, writer)
        return handle

    async def relay(self, listener, down_reader, down_writer):
        self.connections_total += 1
        peer = down_writer.get_extra_info("peername")
        dialler = self.by_real.get(peer[0], 0) if peer else 0
        if dialler == 0:
            self.unknown_sources += 1
        target = self.nodes[listener]
        source = (self.nodes[dialler]["public"], 0) if dialler else None
        # The connection request takes the delay to reach the far side too.
        await asyncio.sleep(self.delay)
        try:
            up_reader, up_writer = await asyncio.wait_for(
                asyncio.open_connection(target["real"], target["port"], local_addr=source), 10)
        except (OSError, asyncio.TimeoutError):
            self.upstream_failures += 1
            down_writer.transport.abort()
            return
        for w in (down_writer, up_writer):
            sock = w.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # Every write waits until the kernel has it: an end passed on never drops bytes
            # still in the relay's own buffer.
            w.transport.set_write_buffer_limits(high=0)
        key = (dialler, listener)
        self.open[key] += 1
        self.opened[key] += 1
        try:
            await asyncio.gather(self.pump(down_reader, up_writer, dialler, down_writer),
                                 self.pump(up_reader, down_writer, listener, up_writer))
        finally:
            self.open[key] -= 1
            if self.open[key] == 0:
                del self.open[key]
            for w in (down_writer, up_writer):
                w.transport.abort()

    async def pump(self, reader, writer, sender, reader_writer):
        """Copies one direction: what is read at t is written at t + delay, in order, with at
        most buffer_bytes held; an end is passed on as an end, a reset as a reset."""
        loop = asyncio.get_running_loop()
        queue = collections.deque()
        held = 0
        more = asyncio.Event()
        room = asyncio.Event()
        room.set()
        failed = False
        closed = False  # the write side is gone: nothing more is read

        async def read_side():
            nonlocal held, failed
            try:
                while not closed:
                    data = await reader.read(65536)
                    if not data:
                        break
                    now = loop.time()
                    self.sent[sender] += len(data)
                    queue.append((now, data))
                    held += len(data)
                    more.set()
                    while held >= self.buffer_bytes and not closed:
                        room.clear()
                        await room.wait()
            except (OSError, asyncio.IncompleteReadError):
                failed = True
            queue.append((loop.time(), None))
            more.set()

        async def write_side():
            nonlocal held, closed
            try:
                while True:
                    while not queue:
                        more.clear()
                        await more.wait()
                    read_at, data = queue.popleft()
                    wait = read_at + self.delay - loop.time()
                    if wait > 0:
                        await asyncio.sleep(wait)
                    if data is None:
                        if failed:
                            # A reset is passed on as a reset, after the bytes that came before it.
                            sock = writer.get_extra_info("socket")
                            if sock is not None:
                                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                            writer.transport.abort()
                        elif writer.can_write_eof():
                            writer.write_eof()
                        return
                    held -= len(data)
                    if held < self.buffer_bytes:
                        room.set()
                    if writer.transport.is_closing():
                        raise ConnectionResetError("closed")
                    self.held_ms[int((loop.time() - read_at) * 1000)] += 1
                    writer.write(data)
                    await writer.drain()
            except OSError:
                # The far side is gone: so is this connection, both ways.
                closed = True
                room.set()
                reader_writer.transport.abort()
                writer.transport.abort()

        await asyncio.gather(read_side(), write_side())

    def stats(self):
        def percentile(q):
            total = sum(self.held_ms.values())
            if total == 0:
                return None
            rank = q * (total - 1)
            seen = 0
            for ms in sorted(self.held_ms):
                seen += self.held_ms[ms]
                if seen > rank:
                    return ms
            return max(self.held_ms)

        links = collections.Counter()
        outgoing = collections.Counter()
        for (dialler, listener), count in self.open.items():
            links[dialler] += count
            links[listener] += count
            outgoing[dialler] += count
        return {
            "connections_total": self.connections_total,
            "connections_open": sum(self.open.values()),
            "upstream_failures": self.upstream_failures,
            "unknown_sources": self.unknown_sources,
            "bytes_total": sum(self.sent.values()),
            "bytes_sent": {str(k): v for k, v in self.sent.items()},
            "links": {str(k): v for k, v in links.items()},
            "outgoing": {str(k): v for k, v in outgoing.items()},
            "pairs_opened": len(self.opened),
            "held_ms": {"p50": percentile(0.5), "p99": percentile(0.99),
                        "max": max(self.held_ms) if self.held_ms else None,
                        "writes": sum(self.held_ms.values())},
        }


async def main(path):
    with open(path) as f:
        config = json.load(f)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    relay = Relay(config)
    servers = await relay.serve()
    loop = asyncio.get_running_loop()
    commands = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(commands), sys.stdin)
    print(json.dumps({"ready": len(servers)}), flush=True)
    while True:
        line = await commands.readline()
        words = line.split()
        if not words or words == [b"quit"]:
            break
        if words == [b"stats"]:
            print(json.dumps(relay.stats()), flush=True)
        elif len(words) == 2 and words[0] in (b"down", b"up") and words[1].isdigit() \
                and int(words[1]) in relay.nodes:
            index = int(words[1])
            if words[0] == b"down" and index in relay.servers:
                relay.servers.pop(index).close()
            elif words[0] == b"up" and index not in relay.servers:
                await relay.listen(index)
            print(json.dumps({"ok": True}), flush=True)
        else:
            print(json.dumps({"error": "unknown command"}), flush=True)
    # Relayed links end with the process.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    asyncio.run(main(sys.argv[1]))
