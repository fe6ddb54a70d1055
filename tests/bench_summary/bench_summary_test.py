"""scripts/bench-summary on a recorded run (fixture/): floors that ours beats,
medians and spreads of repetitions, result and spread lines, and the block that
says what the run ran under."""
import contextlib
import importlib.machinery
import importlib.util
import io
import json
import os
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPT = HERE.parents[1] / "scripts" / "bench-summary"
FIXTURE = HERE / "fixture"


def load():
    loader = importlib.machinery.SourceFileLoader("bench_summary", str(SCRIPT))
    spec = importlib.util.spec_from_loader("bench_summary", loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules["bench_summary"] = module  # dataclasses look their module up
    loader.exec_module(module)
    return module


bs = load()


def row_named(lines, start):
    found = [l for l in lines if l.work.startswith(start)]
    assert len(found) == 1, (start, [l.work for l in found])
    return found[0]


class Judging(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lines = bs.judge(bs.Results(FIXTURE), bs.ROWS)

    def test_verdicts(self):
        cases = [
            # A floor that ours beats (0.79) is no floor, and rescues nothing: the row stands by its peer.
            ("Team file download, 1 GiB vs its floor", "no floor", 1200 / 1520),
            ("Team file download, 1 GiB vs curl", "NOT MET", 1200 / 1000),
            # Ours above 0.95 x the floor, within the floor's goal: the row below its goal against the peer stands.
            ("Team file upload, 1 GiB vs its floor", "met", 3200 / 2300),
            ("Team file upload, 1 GiB vs curl PUT of the 8 MiB parts", "floor met", 3200 / 2000),
            ("Worktree snapshot vs git add -A", "met", 139 / 100),
            # Its floor (our front end in the minimal web view) is met: the row below its goal stands on it.
            ("Start-up to the first page vs minimal", "floor met", 0.626 / 0.537),
            ("Start-up to the first page vs its floor", "met", 0.626 / 0.600),
            ("agent_exec_once of true", "", 2.1 / 1.0),
        ]
        for work, verdict, cost in cases:
            with self.subTest(work):
                line = row_named(self.lines, work)
                self.assertEqual(line.verdict, verdict)
                self.assertAlmostEqual(line.cost, cost, places=6)

    def test_spreads(self):
        cases = [
            # (row, ratio spread text, samples, crosses the goal)
            ("Team file download, 1 GiB vs curl", f"{1150 / 1020:.2f}-{1300 / 980:.2f}, n 5/5", 5, False),
            ("Start-up to the first page vs minimal", f"{0.59 / 0.56:.2f}-{0.70 / 0.52:.2f}, n 10/10", 10, True),
            ("agent_exec_once of true", f"{1.9 / 1.2:.2f}-{2.6 / 0.9:.2f}, n 50/50", 50, False),
            # One run per side: no spread, and the footer counts it among the rows on too few samples.
            ("Worktree snapshot vs git add -A", "1.39-1.39, n 1/1", 1, False),
        ]
        for work, spread, samples, crosses in cases:
            with self.subTest(work):
                line = row_named(self.lines, work)
                self.assertEqual(line.spread, spread)
                self.assertEqual(line.samples, samples)
                self.assertEqual(line.crosses, crosses)

    def test_rate_floor_is_judged_in_time_terms(self):
        # bytes/s: ours moving more than 1/0.95 of the floor's rate beats the floor.
        src = lambda name: bs.Src("bench_team_files", name, "bytes/s")
        rows = [bs.Row("x vs its floor", src("BM_Download/1024"), src("BM_Download_Floor/1024"), 1.0),
                bs.Row("x vs curl", src("BM_Download/1024"), src("BM_CurlGet/1024"), 1.0)]
        floor, peer = bs.judge(bs.Results(FIXTURE), rows)
        self.assertEqual(floor.verdict, "no floor")
        self.assertEqual(peer.verdict, "NOT MET")
        self.assertLess(floor.cost, bs.FLOOR_SLACK)

    def test_rates_of_result_lines_are_judged_as_rates(self):
        # A compare script's MB/s lines: higher is better, whatever the row's sources say.
        log = "\n".join([
            "result 2.49 MB/s page, from the keyboard to the painted end (one terminal)",
            "result 2.64 MB/s script writing the same to /dev/null (one terminal)",
            "result 2.46 MB/s page, from the keyboard to the painted end (three terminals, each)",
            "result 2.19 MB/s script writing the same to /dev/null (three terminals, each)", ""])
        rows = [r for r in bs.ROWS if r.work.startswith("Terminal output typed into the window")]
        with tempfile.TemporaryDirectory() as d:
            Path(d, "bench_page_flood.log").write_text(log)
            Path(d, "bench_page_flood.rc").write_text("0\n")
            one, three = bs.judge(bs.Results(d), rows)
        self.assertEqual((one.goal, one.verdict), (">= 1x", "NOT MET"))
        self.assertAlmostEqual(one.cost, 2.64 / 2.49, places=6)
        self.assertEqual((three.goal, three.verdict), (">= 1x", "met"))

    def test_medians_of_repetitions(self):
        fig, _ = bs.Results(FIXTURE).figure(bs.Src("bench_team_files", "BM_Upload/1024"))
        self.assertEqual((fig.value, fig.lo, fig.hi, fig.n), (3200, 3100, 3300, 5))

    def test_skipped_sources_say_why(self):
        line = row_named(self.lines, "100k-row SELECT, PostgreSQL vs psql")
        self.assertEqual(line.verdict, "skipped")
        self.assertIn("bench_db_query did not run", line.text)


class Output(unittest.TestCase):
    def test_table_and_environment(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            bs.summary(FIXTURE)
        text = out.getvalue()
        self.assertIn("load (1, 5, 15 min) at the start: 7.50 6.10 5.00", text)
        self.assertIn("at the end: 9.00 7.00 5.50", text)
        self.assertIn("NODE_EXTRA_CA_CERTS: /etc/ssl/extra.pem [from the machine]", text)
        self.assertIn("HOME: /b/bench-results/home (clean; the machine's is /root) [set by run-benchmarks]", text)
        self.assertIn("inherited from the machine: SHELL, NODE_EXTRA_CA_CERTS", text)
        self.assertIn("no goal: the rules give every send a connection of its own", text)
        self.assertRegex(text, r"Start-up to the first page vs minimal web view +<= 1.1x +floor met +ratio 626 ms / "
                               r"537 ms = 1.17 +1.05-1.35, n 10/10  <> goal")
        self.assertRegex(text, r"Start-up to the first page vs minimal web view +<= 1.1x +floor met")
        self.assertRegex(text, r"rows: 1 below their goal, 2 met against their floor only, 1 floors that ours beats, "
                               r"2 whose spread crosses the goal, 1 on fewer than 5 samples")

    def test_hyperfine_lines_round_trip(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            bs.hyperfine_lines(FIXTURE / "hyperfine.json")
        with tempfile.TemporaryDirectory() as d:
            Path(d, "cmp.log").write_text(out.getvalue())
            fig, _ = bs.Results(d).figure(bs.Src("cmp", "sh -c: true", "result"))
        self.assertAlmostEqual(fig.value, 1.0)
        self.assertEqual((round(fig.lo, 3), round(fig.hi, 3), fig.n), (0.9, 1.2, 3))

    def test_record_environment(self):
        with tempfile.TemporaryDirectory() as d:
            saved = dict(os.environ)
            try:
                os.environ.update({"QUORVY_BENCH_MACHINE_HOME": "/machine-home", "HOME": d,
                                   "NODE_EXTRA_CA_CERTS": "/x.pem"})
                os.environ.pop("XDG_CONFIG_HOME", None)
                os.environ.pop("NODE_OPTIONS", None)
                bs.record_environment(d, "start")
            finally:
                os.environ.clear()
                os.environ.update(saved)
            rec = json.loads(Path(d, "environment-start.json").read_text())
        s = rec["settings"]
        self.assertEqual(len(rec["load"]), 3)
        self.assertEqual(s["HOME"]["source"], "run-benchmarks")
        self.assertIn("/machine-home", s["HOME"]["value"])
        self.assertEqual(s["XDG_CONFIG_HOME"]["source"], "run-benchmarks")
        self.assertEqual(s["NODE_EXTRA_CA_CERTS"], {"value": "/x.pem", "source": "machine"})
        self.assertEqual(s["NODE_OPTIONS"]["source"], "unset")
        self.assertIn("login shell", s)


if __name__ == "__main__":
    unittest.main()
