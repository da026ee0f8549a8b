# SPDX-License-Identifier: GPL-3.0-or-later
"""Builds parvelin_bench for bench/bench-ratios and bench/plot-bench, so that both measure
the program as it stands. Only the Python standard library is used."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def ensure_bench(build):
    """Configures build as a Release build with the benchmark when needed, builds
    parvelin_bench there and returns its path."""
    bench = build / "bench" / "parvelin_bench"
    cache = build / "CMakeCache.txt"
    if not cache.exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DPARVELIN_BENCH=ON"], check=True)
    elif "PARVELIN_BENCH:BOOL=ON" not in cache.read_text():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DPARVELIN_BENCH=ON"],
                       check=True)
    if "CMAKE_BUILD_TYPE:STRING=Release" not in cache.read_text():
        print(f"warning: {build} is not a Release build; its figures mislead", file=sys.stderr)
    # Progress goes to stderr: the callers read the benchmark's JSON from stdout.
    subprocess.run(["cmake", "--build", str(build), "--target", "parvelin_bench"], check=True,
                   stdout=sys.stderr)
    return bench
