#!/usr/bin/env python3
"""The node agent and the shipped hooks on a booted Linux: a rollout driven by the real operator,
test API server and image server on the host, acted out by nodeos-agent in a qemu machine with
A/B root partitions, GRUB, real reboots and power cuts.

  scenarios.py BUILD_DIR           the update, the rollback, the broken image and NODEOS_VM_CUTS
                                   power cuts (default 1) at steps drawn from NODEOS_VM_SEED
  scenarios.py BUILD_DIR --demo    one update from 1.0 to 2.0, ending with the line
                                   "node vm-1 runs 2.0, booted from root-b"
NODEOS_VM_KEEP=DIR leaves the last machine's disk, firmware variables and console log in DIR.
"""
import argparse
import dataclasses
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the harness runs from the source tree
from host_side import GUEST_ARTEFACTS, HostSide
from machine import HERE, Machine
from rollout import Rollout
from stream import Stream

NODE = "vm-1"
# The DaemonSet's defaults, but shorter waits and two attempts: TCG is slow, and the broken image
# must end held after its second attempt.
AGENT_OPTIONS = ["--max-attempts", "2", "--retry-delay", "5s", "--ready-timeout", "5m", "--health-timeout", "3m",
                 "--reboot-timeout", "5m", "--drain-timeout", "3m"]
BOOT_TIMEOUT = 240
STEPS = ("download", "install", "staged", "first-boot", "health")


@dataclasses.dataclass
class Row:
    name: str
    opstype: str
    version: str
    image: str | None  # the file of the images folder the NodeOS names, or no image
    failed: bool  # ends held with a Failed: phase, else idle at `version`
    slot: str | None  # the slot booted at the end and GRUB's saved default; None: the one before
    runs: str  # the version the node runs at the end
    installs: int
    boots: int
    upcount: int = 0
    timeout: int = 600


UPDATE = Row("update 1.0 -> 2.0 over mTLS", "update", "2.0", "root-2.0.img.zst", False, "root-b", "2.0", 1, 1)
ROLLBACK = Row("rollback 2.0 -> 1.0, no image", "rollback", "1.0", None, False, "root-a", "1.0", 1, 1)
# From the 2.0 that the first power cut's update left (in either slot): each attempt boots 2.1,
# whose init exits, and GRUB falls back to the running slot by itself.
BROKEN = Row("broken 2.1 falls back", "update", "2.1", "root-2.1.img.zst", True, None, "2.0", 2, 4, upcount=2,
             timeout=900)

# The console line each power cut waits for, and the longest pause after it before the cut.
CUT_TRIGGERS = {
    "download": (r"nodeos_agent: downloading 2\.0 from", 6.0),
    "install": (r"nodeos_agent: running installer", 9.0),
    "staged": (r"nodeos_agent: staged 2\.0", 0.5),
    "first-boot": (r"grub: booting root-b once", 15.0),
    "health": (r"nodeos_agent: running health", 1.0),
}


class Run:
    def __init__(self, build_dir, stream):
        self.bin_dir = os.path.abspath(f"{build_dir}/bin")
        self.stream = stream
        self.work = tempfile.mkdtemp(prefix="nodeos-vm.", dir=os.environ.get("TMPDIR", "/var/tmp"))
        self.host = self.machine = None
        self.machines = 0
        self.figures = []

    def say(self, text):
        self.stream.say("[vm-test]", text)

    def build_images(self):
        started = time.monotonic()
        answer = subprocess.run(["nice", "-n", "10", f"{HERE}/build-images.sh"], check=True, stdout=subprocess.PIPE)
        self.images = answer.stdout.decode().strip().splitlines()[-1]
        self.say(f"images in {self.images} ({time.monotonic() - started:.0f}s)")

    def start_host(self):
        self.host = HostSide(self.bin_dir, self.images, f"{self.work}/host", self.stream)
        os.makedirs(self.host.work)
        self.host.start()
        self.rollout = Rollout(self.host.api, NODE)
        self.rollout.make_node()
        self.host.start_operator()

    def image_spec(self, file_name):
        digest = hashlib.sha256()
        with open(f"{self.images}/{file_name}", "rb") as source:
            for block in iter(lambda: source.read(1 << 20), b""):
                digest.update(block)
        return {"downloadurl": f"https://{GUEST_ARTEFACTS}/{file_name}", "checksum": f"sha256:{digest.hexdigest()}",
                "cacert": self.host.pki_text("ca.crt"), "clientcert": self.host.pki_text("client.crt"),
                "clientkey": self.host.pki_text("client.key")}

    def boot_machine(self):
        """A machine fresh from the cached disk, its agent registered at 1.0 and its Node Ready."""
        if self.machine is not None:
            self.machine.stop()
            self.rollout.forget_node()
        self.machines += 1
        self.machine = Machine(NODE, self.images, f"{self.work}/machine-{self.machines}", self.host, self.stream,
                               self.bin_dir, AGENT_OPTIONS)
        self.machine.prepare()
        self.machine.start()
        first = self.machine.console.wait(r"nodeos-agent .* starting for node", BOOT_TIMEOUT)
        if first is None:
            raise RuntimeError("the agent never started in the guest")
        boot_seconds = self.machine.console.lines[first][0] - self.machine.started_at
        self.figures.append(f"boot to the agent's first log line: {boot_seconds:.0f}s")
        self.say(f"the agent's first line came {boot_seconds:.0f}s after qemu started")
        if self.rollout.wait_registered("1.0", 120) is None:
            raise RuntimeError("the agent did not register its node at 1.0")

    def booted_slot(self, mark=0):
        booted = self.machine.console.since(mark, r"kubelet: node .* booted with")
        return booted[-1].rsplit("=", 1)[1] if booted else None

    def run_row(self, row):
        console = self.machine.console
        mark = console.mark()
        if row.slot is None:
            row = dataclasses.replace(row, slot=self.booted_slot())
        self.rollout.place_pods()
        name = f"{row.opstype}-to-{row.version.replace('.', '-')}"
        self.say(f"--- {row.name}: NodeOS {name}")
        started = time.monotonic()
        self.rollout.create_nodeos(name, row.opstype, row.version, self.image_spec(row.image) if row.image else None)
        instance = self.rollout.wait_end(row.version, row.timeout)
        seconds = time.monotonic() - started
        self.rollout.delete_nodeos(name)
        problems = [] if instance is not None else [f"no end within {row.timeout}s"]
        if instance is not None:
            problems += self.row_problems(row, instance, mark)
        self.figures.append(f"{row.name}: {seconds:.0f}s")
        return problems

    def row_problems(self, row, instance, mark):
        console, spec = self.machine.console, instance["spec"]
        phase = instance.get("status", {}).get("phase", "")
        problems = []
        expected_phase = "Failed:" if row.failed else f"Idle: {row.version}"
        if not phase.startswith(expected_phase):
            problems.append(f"phase {phase!r}, expected {expected_phase!r}")
        if spec.get("version") != row.runs:
            problems.append(f"version {spec.get('version')!r}, expected {row.runs!r}")
        if row.failed and spec.get("upcount") != row.upcount:
            problems.append(f"upcount {spec.get('upcount')}, expected {row.upcount}")
        problems += self.machine_problems(row.slot, mark)
        installs = console.count(r"staged in root-", mark)
        boots = console.count(r"initramfs: mounting", mark)
        if (installs, boots) != (row.installs, row.boots):
            problems.append(f"{installs} install(s) and {boots} boot(s), expected {row.installs} and {row.boots}")
        return problems

    def machine_problems(self, slot, mark):
        """The slot booted last, GRUB's saved default and a schedulable Node."""
        problems = []
        booted = self.machine.console.since(mark, r"kubelet: node .* booted with")
        if not booted or not booted[-1].endswith(f"root=PARTLABEL={slot}"):
            problems.append(f"the last boot was not from {slot}: {booted[-1:] or 'no boot'}")
        grubenv = self.machine.grubenv()
        if grubenv.get("saved_entry") != slot or grubenv.get("next_entry", ""):
            problems.append(f"grubenv {grubenv}, expected saved_entry={slot} and no next_entry")
        if not self.rollout.schedulable():
            problems.append("the Node is still cordoned")
        # systemd restarts an agent that died; the console still shows it.
        problems += self.machine.console.since(mark, r"the agent ended: (?!success)|segfault at")
        return problems

    def run_cut(self, step, pause, fresh):
        """An update from 1.0 to 2.0, cut at `step`, on a fresh machine or the one that runs 1.0;
        it must still end idle at 2.0."""
        if fresh:
            self.boot_machine()
        console = self.machine.console
        mark = console.mark()
        self.rollout.place_pods()
        trigger, _ = CUT_TRIGGERS[step]
        self.say(f"--- power cut during {step}: {pause:.2f}s after a line matching {trigger!r}")
        started = time.monotonic()
        self.rollout.create_nodeos("cut-to-2-0", "update", "2.0", self.image_spec("root-2.0.img.zst"))
        problems = []
        if console.wait(trigger, 600, mark) is None:
            problems.append(f"the step {step} never came")
        else:
            time.sleep(pause)
            self.machine.power_cut()
            self.say(f"power cut (QMP system_reset) during {step}")
        instance = self.rollout.wait_end("2.0", 900)
        self.rollout.delete_nodeos("cut-to-2-0")
        self.figures.append(f"power cut during {step}: {time.monotonic() - started:.0f}s")
        if instance is None:
            return problems + ["no end within 900s"]
        phase = instance.get("status", {}).get("phase", "")
        if phase != "Idle: 2.0" or instance["spec"].get("version") != "2.0":
            problems.append(f"ended {phase!r} at {instance['spec'].get('version')!r}, expected idle at 2.0")
        problems += self.machine_problems(self.booted_slot(mark) or "?", mark)
        return problems + self.cut_problems(mark)

    def cut_problems(self, mark):
        """A half-written slot is never booted, the state folder reads back, no attempt counts twice."""
        problems, staged = [], set()
        for line in self.machine.console.since(mark):
            if match := re.search(r"staged in (root-[ab])", line):
                staged.add(match.group(1))
            elif match := re.search(r"grub: booting (root-[ab]) once", line):
                if match.group(1) not in staged:
                    problems.append(f"{match.group(1)} was booted once without a finished install")
                staged.discard(match.group(1))
            elif "cannot read the work record" in line:
                problems.append(line)
        attempts = [int(n) for n in re.findall(r"attempt (\d+) of \d+ failed", "\n".join(self.machine.console.since(mark)))]
        if attempts != sorted(set(attempts)):
            problems.append(f"failed attempts reported as {attempts}")
        return problems

    def stop(self):
        if self.machine is not None:
            keep = os.environ.get("NODEOS_VM_KEEP")
            self.machine.stop()
            if keep:
                self.machine.keep(keep)
                self.say(f"left the disk, the firmware variables and the console log in {keep}")
        if self.host is not None:
            self.host.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def cut_plan(seed, cuts):
    """`cuts` (step, pause) pairs: the steps in a seeded order, repeated; the pauses seeded too."""
    chooser = random.Random(seed)
    steps = list(STEPS)
    chooser.shuffle(steps)
    return [(steps[index % len(steps)], chooser.uniform(0, CUT_TRIGGERS[steps[index % len(steps)]][1]))
            for index in range(cuts)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--demo", action="store_true")
    arguments = parser.parse_args()
    # A time-out's SIGTERM still stops the machines and the servers (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    stream = Stream()
    run = Run(arguments.build_dir, stream)
    seed = int(os.environ.get("NODEOS_VM_SEED") or random.SystemRandom().randrange(1 << 32))
    cuts = max(1, int(os.environ.get("NODEOS_VM_CUTS", "1")))
    results = []
    try:
        run.build_images()
        run.start_host()
        run.boot_machine()
        results.append((UPDATE.name, run.run_row(UPDATE)))
        if not arguments.demo:
            results.append((ROLLBACK.name, run.run_row(ROLLBACK)))
            run.say(f"power cuts: seed {seed} (NODEOS_VM_SEED={seed} replays it), {cuts} cut(s)")
            plan = cut_plan(seed, cuts)
            # The first cut's update brings the machine back to 2.0, which the broken 2.1 needs.
            for index, (step, pause) in enumerate(plan):
                results.append((f"power cut during {step} (seed {seed})", run.run_cut(step, pause, index > 0)))
                if index == 0:
                    results.append((BROKEN.name, run.run_row(BROKEN)))
    except Exception as error:  # noqa: BLE001 - the run ends with the reason, the machines stopped
        results.append(("the run", [f"{type(error).__name__}: {error}"]))
    finally:
        run.stop()
    failed = any(problems for _, problems in results)
    if arguments.demo and not failed:
        print(f"node {NODE} runs {UPDATE.runs}, booted from {UPDATE.slot}", flush=True)
        sys.exit(0)
    for figure in run.figures:
        run.say(f"figure: {figure}")
    for name, problems in results:
        run.say(f"{'PASS' if not problems else 'FAIL'} {name}")
        for problem in problems:
            run.say(f"    {problem}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
