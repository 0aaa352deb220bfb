"""The test machine as the harness drives it: its own copy of the cached disk, the inputs disk that
brings the agent, the shipped hooks and the credentials at boot, qemu (run-vm.sh) under nice, the
serial console followed line by line, power cuts through QMP, and the ESP's grubenv read back from
the disk file itself (what the guest synced is what qemu wrote there).
"""
import json
import os
import shutil
import socket
import subprocess
import threading
import time

from host_side import dies_with_parent, stop_process
from stream import Lines

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
ESP_OFFSET = 1024 * 1024  # the first partition starts at 1 MiB (build-images.sh)


class Machine:
    def __init__(self, name, images, work, host, stream, bin_dir, agent_options):
        self.name = name
        self.images = images
        self.work = work
        self.host = host
        self.bin_dir = bin_dir
        self.agent_options = agent_options
        self.console = Lines(stream, f"[{name}]")
        self.process = None
        self._stop_following = None
        self.disk = f"{work}/disk.img"
        self.started_at = None

    def prepare(self):
        os.makedirs(self.work, exist_ok=True)
        subprocess.run(["cp", "--sparse=always", f"{self.images}/disk.img", self.disk], check=True)
        self._make_inputs()

    def _make_inputs(self):
        folder = f"{self.work}/inputs"
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(f"{folder}/hooks")
        shutil.copy2(f"{self.bin_dir}/nodeos-agent", f"{folder}/nodeos-agent")
        for hook in ("install", "reboot", "health"):
            shutil.copy2(f"{REPOSITORY}/deploy/agent/hooks/{hook}", f"{folder}/hooks/{hook}")
        files = {
            "kubeconfig": self.host.guest_kubeconfig(),
            "api-ca.crt": self.host.api.ca_pem,
            "kubelet.env": f"NODEOS_NODE={self.name}\nNODEOS_API_TOKEN={self.host.api.token}\n",
            "agent.env": f"NODE_NAME={self.name}\nNODEOS_NAMESPACE=vm\n"
                         f"NODEOS_AGENT_OPTIONS={' '.join(self.agent_options)}\n",
        }
        for name, text in files.items():
            with open(f"{folder}/{name}", "w", encoding="utf-8") as out:
                out.write(text)
        size_mib = os.path.getsize(f"{folder}/nodeos-agent") * 5 // 4 // (1024 * 1024) + 16
        subprocess.run(["mke2fs", "-q", "-t", "ext4", "-O", "^has_journal", "-L", "nodeos-inputs", "-E", "root_owner=0:0", "-d", folder,
                        f"{self.work}/inputs.img", f"{size_mib}M"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def start(self):
        self._stop_following = threading.Event()
        self.console.follow_file(f"{self.work}/console.log", self._stop_following)
        self.started_at = time.monotonic()
        self.process = subprocess.Popen(
            ["nice", "-n", "10", f"{HERE}/run-vm.sh", "--disk", self.disk, "--inputs", f"{self.work}/inputs.img",
             "--work", self.work, "--api-port", str(self.host.api_port), "--artefact-port",
             str(self.host.artefact_port)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            preexec_fn=dies_with_parent)
        self.console.follow_pipe(self.process.stdout)

    def power_cut(self):
        """A hard reset: no shutdown, no sync; the guest's page cache is lost."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as qmp:
            qmp.settimeout(10)
            qmp.connect(f"{self.work}/qmp.sock")
            reader = qmp.makefile("rb")
            reader.readline()  # the greeting
            for command in ("qmp_capabilities", "system_reset"):
                qmp.sendall(json.dumps({"execute": command}).encode() + b"\n")
                while True:
                    answer = json.loads(reader.readline())
                    if "return" in answer or "error" in answer:
                        break
                if "error" in answer:
                    raise RuntimeError(f"QMP {command}: {answer['error']}")

    def grubenv(self):
        """The variables of the ESP's grubenv as they are on the disk now."""
        answer = subprocess.run(["mtype", "-i", f"{self.disk}@@{ESP_OFFSET}", "::/grubenv"], check=True,
                                capture_output=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
        variables = {}
        for line in answer.stdout.decode(errors="replace").splitlines():
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                variables[key] = value
        return variables

    def stop(self):
        stop_process(self.process)
        if self._stop_following is not None:
            self._stop_following.set()

    def keep(self, folder):
        """Leaves the disk, the firmware's variables and the console log in `folder`."""
        os.makedirs(folder, exist_ok=True)
        for name in ("disk.img", "OVMF_VARS.fd", "console.log"):
            if os.path.exists(f"{self.work}/{name}"):
                subprocess.run(["cp", "--sparse=always", f"{self.work}/{name}", f"{folder}/{name}"], check=True)
