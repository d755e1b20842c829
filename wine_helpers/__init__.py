"""Running Windows programs under wine, for the end-to-end cases (tests/e2e) and the benchmarks
(bench/): wine prefixes and the runs in them (prefix), what wine's debug traces say a run did
(trace), and the Linux processes behind the Windows ones with their peak memory (processes).

Both put the repository's root on sys.path and import the modules by their full name, such as
`from wine_helpers.prefix import Prefix`.
"""
