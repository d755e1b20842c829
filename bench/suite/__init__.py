"""The sections of `make bench` (bench/run.py), one module each, in the order of results.md:
crc (1), decoding (2: the loader's decoder and whole processes), liblzma_versions (2b),
scaling (3 and 4), whole_runs (5), image (6), large (7), stubpack_builds (8), peers (9); the
machine's table in machine. What they share: common (paths, the measured build, commands,
Google Benchmark and hyperfine, the warm wine prefix and the runs in it), data (the test data)
and results (results.md's sections, targets and headlines).
"""
