#!/usr/bin/python3
"""Instructions the real agent runs per paced small websocket message (one round trip of a
64-byte message through the relay), in message mode or in duplex mode, counted by callgrind:
figures that do not swing with the machine's load, unlike the CPU time of
bench/web_websocket_bench.py, whose bed this is.

After a warm-up the agent relays a paced load (16 connections, --rate messages a second in all,
so that they come one by one as in the CPU comparison) for S seconds and then for 4S; callgrind
dumps its counts after each, so that the difference leaves the connections' set-up out. Work the
agent does by the clock (its timers, its other threads) is counted too, at this low rate more per
message than at the CPU comparison's: compare runs of one rate, not the figure with that of the
relay micro benchmark.

    unshare --net --pid --fork --mount-proc -- tests/e2e/isolated.sh \\
        /usr/bin/python3 bench/web_websocket_instructions.py BUILD_DIR [--duplex] [--rate R]
        [--seconds S] [--top N]
"""

import argparse
import glob
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import web_instructions as wi  # noqa: E402
import web_websocket_bench as wb  # noqa: E402

pa = wb.pa


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--duplex", action="store_true", help="the byte relay instead")
    ap.add_argument("--rate", type=int, default=1000, help="messages a second over all connections")
    ap.add_argument("--seconds", type=float, default=2)
    ap.add_argument("--top", type=int, default=0,
                    help="print the N functions with the most own instructions per message")
    args = ap.parse_args()
    wsload_bin = wb.prepare(args.build)
    wi.CPU = wb.AGENT_CPU
    with tempfile.TemporaryDirectory() as tmp:
        bed = wi.wrap(wb.BenchAgent)(Path(tmp), wb.mode_settings(args.duplex))
        try:
            bed.spawn(bed.backend, "taskset", "-c", wb.BACKEND_CPUS, wsload_bin, "echo", "-listen",
                      f"{pa.BACKEND}:{wb.ECHO_PORT}")
            wb.wait_port(bed.agent, pa.BACKEND, wb.ECHO_PORT)
            bed.start()
            addr = f"{wb.BENCH}:{pa.FRONT_PORT}"
            pid = bed.pid()

            def paced(seconds):
                return wb.wsload(bed, bed.client, wsload_bin, addr, "paced", seconds, True,
                                 args.rate, pid)

            # Wakes an agent idle in its poll wait for callgrind's control without a message:
            # a connection that closes at once.
            def poke():
                bed.client.run("/usr/bin/python3", "-c",
                               f"import socket; socket.create_connection(('{wb.BENCH}', "
                               f"{pa.FRONT_PORT})).close()")

            paced(args.seconds)  # warm-up
            wi.control(pid, bed.tmp, "-z", poke)
            seen = set(glob.glob(f"{bed.tmp}/cg.*"))
            short = paced(args.seconds)
            small = wi.dump(pid, bed.tmp, seen, poke)
            seen.add(small)
            long = paced(4 * args.seconds)
            large = wi.dump(pid, bed.tmp, seen, poke)
            (t1, f1), (t4, f4) = wi.self_costs(small, False), wi.self_costs(large, False)
            n = long["messages"] - short["messages"]
            mode = "duplex" if args.duplex else "message mode"
            print(f"{mode}: instructions per message: {(t4 - t1) / n:.0f} ({t1} for "
                  f"{short['messages']}, {t4} for {long['messages']}; {long['msgs_per_s']:.0f} "
                  f"msg/s of {args.rate} offered)", flush=True)
            if args.top:
                grown = sorted(((f4.get(k, 0) - f1.get(k, 0)) / n, k) for k in set(f1) | set(f4))
                for per, name in reversed(grown[-args.top:]):
                    print(f"{per:9.0f}  {name[:150]}")
        finally:
            bed.stop()


if __name__ == "__main__":
    main()
