"""What runs on the host beside the test machine: the test API server, the HTTPS image server that
asks for a client certificate, and the operator, each a real program of the build, their lines in
the one output stream. The image server's certificate also names 10.0.2.101, the address the guest
reaches it at through qemu's guestfwd; the API server's names localhost, which the guest's
kubeconfig asks for with tls-server-name.
"""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import time

from kube_api import KubeApi
from stream import Lines

GUEST_API = "10.0.2.100"
GUEST_ARTEFACTS = "10.0.2.101"


def dies_with_parent():
    """For Popen's preexec_fn: a harness killed by a time-out takes its servers and qemu along."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def stop_process(process, grace=5):
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def openssl(*arguments):
    subprocess.run(["openssl", *arguments], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_pki(folder):
    """A CA, the image server's certificate and the agent's client certificate, EC P-256, a day."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_crt = f"{folder}/ca.key", f"{folder}/ca.crt"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
            "-subj", "/CN=nodeos vm test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign", "-keyout", ca_key, "-out", ca_crt)
    leaves = {"server": ("/CN=artefacts", f"subjectAltName=IP:{GUEST_ARTEFACTS},IP:127.0.0.1\n"
                                          "extendedKeyUsage=serverAuth\n"),
              "client": ("/CN=nodeos-agent", "extendedKeyUsage=clientAuth\n")}
    for name, (subject, extensions) in leaves.items():
        with open(f"{folder}/{name}.ext", "w", encoding="utf-8") as out:
            out.write(extensions)
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", subject,
                "-keyout", f"{folder}/{name}.key", "-out", f"{folder}/{name}.csr")
        openssl("x509", "-req", "-in", f"{folder}/{name}.csr", "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
                "-days", "1", "-extfile", f"{folder}/{name}.ext", "-out", f"{folder}/{name}.crt")


def first_line(path, pattern, process, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as source:
                for line in source:
                    if re.match(pattern, line):
                        return line.strip()
        if process.poll() is not None:
            break
        time.sleep(0.1)
    raise RuntimeError(f"{path}: no line matching {pattern}")


class HostSide:
    def __init__(self, bin_dir, images, work, stream):
        self.bin_dir = bin_dir
        self.images = images
        self.work = work
        self.stream = stream
        self.cluster = self.artefacts = self.operator = None
        self.operator_lines = Lines(stream, "[operator]")

    def start(self):
        self._start_cluster()
        self._start_artefacts()
        return self

    def _start_cluster(self):
        log = f"{self.work}/cluster.log"
        with open(log, "wb") as out:
            self.cluster = subprocess.Popen(
                [f"{self.bin_dir}/nodeos-testcluster", "--listen", "127.0.0.1:0", "--kubeconfig",
                 f"{self.work}/kubeconfig"], stdout=out, stderr=subprocess.STDOUT, preexec_fn=dies_with_parent)
        url = first_line(log, r"https://", self.cluster)
        self.api = KubeApi(f"{self.work}/kubeconfig")
        self.api_port = self.api.port
        self.stream.say("[vm-test]", f"test API server at {url}")

    def _start_artefacts(self):
        pki = f"{self.work}/pki"
        make_pki(pki)
        served = f"{self.work}/images"
        os.makedirs(served, exist_ok=True)
        for name in os.listdir(self.images):
            if name.endswith(".img.zst"):
                target = f"{served}/{name}"
                try:
                    os.link(f"{self.images}/{name}", target)
                except OSError:
                    shutil.copyfile(f"{self.images}/{name}", target)
        log = f"{self.work}/artefacts.log"
        with open(log, "wb") as out:
            self.artefacts = subprocess.Popen(
                [f"{self.bin_dir}/nodeos-artefact-server", "--listen", "127.0.0.1:0", "--root", served,
                 "--cert", f"{pki}/server.crt", "--key", f"{pki}/server.key", "--client-ca", f"{pki}/ca.crt"],
                stdout=out, stderr=subprocess.STDOUT, preexec_fn=dies_with_parent)
        url = first_line(log, r"https://", self.artefacts)
        self.artefact_port = int(url.rsplit(":", 1)[1])
        self.stream.say("[vm-test]", f"image server at {url} (client certificate required), "
                                     f"https://{GUEST_ARTEFACTS} for the guest")

    def start_operator(self):
        environment = dict(os.environ, KUBECONFIG=f"{self.work}/kubeconfig", NO_COLOR="1")
        self.operator = subprocess.Popen([f"{self.bin_dir}/nodeos-operator"], env=environment,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                         preexec_fn=dies_with_parent)
        self.operator_lines.follow_pipe(self.operator.stdout)

    def pki_text(self, name):
        with open(f"{self.work}/pki/{name}", encoding="utf-8") as source:
            return source.read()

    def guest_kubeconfig(self):
        """The API server as the guest reaches it: its guestfwd address, verified as localhost."""
        return (f"apiVersion: v1\nkind: Config\nclusters:\n- name: testcluster\n  cluster:\n"
                f"    server: https://{GUEST_API}:6443\n    tls-server-name: localhost\n"
                f"    certificate-authority: /run/nodeos/inputs/api-ca.crt\n"
                f"users:\n- name: admin\n  user:\n    token: {self.api.token}\n"
                f"contexts:\n- name: testcluster\n  context:\n    cluster: testcluster\n    user: admin\n"
                f"current-context: testcluster\n")

    def stop(self):
        stop_process(self.operator)
        stop_process(self.artefacts)
        stop_process(self.cluster)
