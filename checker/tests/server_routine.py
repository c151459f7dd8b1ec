#!/usr/bin/env python3
"""The server's routine: the systemd units, the service's command line run as
an unprivileged user on a made-up archive, and --metrics read back by the
Prometheus client library's own parser.

Usage: server_routine.py verify UNIT_DIR
       server_routine.py run VELLARK_CLI VELLARK_MAKE_DEMO UNIT_DIR
`verify` exits 77 (skipped) where systemd-analyze is not installed."""

import json
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SERVICE = "vellark-check@.service"
TIMER = "vellark-check@.timer"


def verify(unit_dir):
    if shutil.which("systemd-analyze") is None:
        print("systemd-analyze is not installed: the units are not verified")
        return 77
    with tempfile.TemporaryDirectory() as work:
        # An instance, as systemctl enable would make it: /srv/music.
        units = []
        for template in (SERVICE, TIMER):
            unit = os.path.join(work, template.replace("@.", "@srv-music."))
            shutil.copy(os.path.join(unit_dir, template), unit)
            units.append(unit)
        result = subprocess.run(["systemd-analyze", "verify", "--man=no", *units], capture_output=True, text=True)
    # It warns of a line it ignores and still exits 0: any word from it fails.
    if result.returncode != 0 or result.stdout or result.stderr:
        print(result.stdout + result.stderr)
        return 1
    return 0


def service_lines(unit_dir):
    """The [Service] settings: each key's values in order."""
    settings = {}
    with open(os.path.join(unit_dir, SERVICE)) as unit:
        for line in unit:
            line = line.strip()
            if line and not line.startswith(("#", "[")):
                key, _, value = line.partition("=")
                settings.setdefault(key, []).append(value)
    return settings


def service_command(unit_dir, instance, folder):
    """ExecStart with the instance's specifiers and systemd's $$ resolved,
    and the unit's environment."""
    settings = service_lines(unit_dir)
    (exec_start,) = settings["ExecStart"]
    words = [w.replace("%i", instance).replace("%f", folder).replace("$$", "$") for w in shlex.split(exec_start)]
    environment = {}
    for value in settings["Environment"]:
        key, _, text = shlex.split(value)[0].partition("=")
        environment[key] = text
    return words, environment


def as_unprivileged(command):
    """Under root, the command as nobody (who may not write the record of
    root); None where nobody cannot run the program (a checkout below a
    folder only root may enter)."""
    if os.geteuid() != 0:
        return command
    prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    if subprocess.run([*prefix, CLI, "--version"], capture_output=True).returncode != 0:
        return None
    return prefix + command


def metrics(path):
    """Each series' value and labels, by name."""
    from prometheus_client.parser import text_string_to_metric_families  # only here: `verify` runs without it

    with open(path) as file:
        text = file.read()
    return {s.name: s for family in text_string_to_metric_families(text) for s in family.samples}


class ServerRoutine(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        os.chmod(self.work, 0o777)  # the program may run as nobody
        self.addCleanup(shutil.rmtree, self.work)
        # Good files and damaged ones.
        self.archive = os.path.join(self.work, "music")
        subprocess.run([MAKE_DEMO, self.archive], check=True, capture_output=True)

    def folder(self, name):
        path = os.path.join(self.work, name)
        os.mkdir(path)
        os.chmod(path, 0o777)
        return path

    def test_service_command_line_runs_the_nightly_check_as_a_user(self):
        state = self.folder("state")
        collector = self.folder("node-exporter")
        words, environment = service_command(UNIT_DIR, "srv-music", self.archive)
        self.assertEqual(environment["VELLARK_OPTIONS"], "-q --due 30 --for 6h")
        self.assertEqual(words[-2:], ["srv-music", self.archive])
        # The unit's own program, the one built here.
        words = [w.replace("/usr/bin/vellark-cli", CLI) for w in words]
        command = as_unprivileged(words)
        if command is None:
            self.skipTest("nobody cannot run the program from this checkout")
        env = {**os.environ, **environment, "STATE_DIRECTORY": state, "VELLARK_METRICS": collector}
        run = subprocess.run(command, env=env, capture_output=True, text=True)
        # Damage: exit 1, and -q names only the failed files.
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("ERROR_", run.stdout)
        self.assertNotIn("...OK", run.stdout)
        self.assertTrue(os.path.isfile(os.path.join(state, "srv-music.db")))
        figures = metrics(os.path.join(collector, "vellark-srv-music.prom"))
        self.assertEqual(figures["vellark_files_failed"].value, 7)
        self.assertEqual(os.listdir(collector), ["vellark-srv-music.prom"], "no temporary file left")

        # Without the collector's folder the same line checks all the same, without metrics.
        shutil.rmtree(collector)
        run = subprocess.run(command, env=env, capture_output=True, text=True)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr, "")

    def test_metrics_agree_with_the_json_summary(self):
        # A name with every character a label must escape.
        awkward = os.path.join(self.work, 'the "best" \\ of\nmusic')
        os.rename(self.archive, awkward)
        prom = os.path.join(self.folder("collector"), "vellark.prom")
        db = os.path.join(self.work, "record.db")
        for machine in ("host1", "host2"):
            run = subprocess.run([CLI, "--format=jsonl", "--db", db, "--machine", machine, "--metrics", prom, awkward],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 1, run.stderr)
            summary = json.loads(run.stdout.splitlines()[-1])
            figures = metrics(prom)
            for series in figures.values():
                self.assertEqual(series.labels, {"machine": machine, "root": awkward}, series.name)
            expected = {
                "vellark_files_checked": summary["files"],
                "vellark_files_failed": summary["errors"],
                "vellark_files_due": summary["count"],
                "vellark_files_changed": summary["changed"],
                "vellark_files_missing": summary["missing"],
                "vellark_files_new": summary["new"],
                "vellark_run_stopped": 0,
                "vellark_run_cut_short": 0,
            }
            self.assertEqual({name: figures[name].value for name in expected}, expected)
            self.assertEqual(figures["vellark_files_failed"].value, 7)
            start = figures["vellark_run_start_timestamp_seconds"].value
            end = figures["vellark_run_end_timestamp_seconds"].value
            self.assertLessEqual(start, end)
            self.assertGreaterEqual(figures["vellark_run_duration_seconds"].value, 0)
            # The damaged files never passed: their proof is infinitely old.
            self.assertEqual(figures["vellark_oldest_proof_age_seconds"].value, float("inf"))
            self.assertEqual(stat.S_IMODE(os.stat(prom).st_mode), 0o644, "the collector reads it as another user")

        # Without the damaged files, the oldest proof is this run's.
        shutil.rmtree(os.path.join(awkward, "damaged"))
        run = subprocess.run([CLI, "-q", "--forget-missing", "--db", db, "--metrics", prom, awkward],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        figures = metrics(prom)
        self.assertLess(figures["vellark_oldest_proof_age_seconds"].value, 3600)
        self.assertEqual(figures["vellark_files_missing"].value, 7)

    def test_metrics_that_cannot_be_written_fail_the_run_but_its_findings_stand(self):
        db = os.path.join(self.work, "record.db")
        for prom in (os.path.join(self.work, "absent", "vellark.prom"), self.folder("a folder")):
            run = subprocess.run([CLI, "--db", db, "--metrics", prom, self.archive], capture_output=True, text=True)
            self.assertEqual(run.returncode, 2, run.stderr)
            self.assertIn(f"vellark-cli: cannot write the metrics file '{prom}': ", run.stderr)
            self.assertIn("12 files, 7 errors", run.stdout)
            parent, name = os.path.split(prom)
            if os.path.isdir(parent):
                self.assertEqual([n for n in os.listdir(parent) if n.startswith(name + ".")], [], "a temporary file left")
        # The record kept both runs.
        runs = subprocess.run([CLI, "--db", db, "--runs"], capture_output=True, text=True)
        self.assertEqual(len(runs.stdout.splitlines()), 4, runs.stdout)  # header, two runs, oldest proof


if __name__ == "__main__":
    if sys.argv[1] == "verify":
        sys.exit(verify(sys.argv[2]))
    CLI, MAKE_DEMO, UNIT_DIR = sys.argv[2:5]
    unittest.main(argv=sys.argv[:1], verbosity=2)
