"""The cluster's side of a rollout on the test machine: its Node with a few pods and a budget, the
NodeOS objects the operator acts on, and the NodeInstance the agent keeps, read until it ends.
"""
import time

from kube_api import GROUP

NAMESPACE = "vm"
APPS = "apps"


def _pod(name, node, app, kind, controller):
    owner = {"apiVersion": "apps/v1", "kind": kind, "name": controller, "uid": f"{controller}-uid",
             "controller": True, "blockOwnerDeletion": True}
    return {"apiVersion": "v1", "kind": "Pod",
            "metadata": {"name": name, "namespace": APPS, "labels": {"app": app}, "ownerReferences": [owner]},
            "spec": {"nodeName": node, "containers": [{"name": app, "image": f"registry.example.com/{app}:1.0"}]}}


class Rollout:
    def __init__(self, api, node):
        self.api = api
        self.node = node

    def make_node(self):
        """The Node, not Ready until the guest's kubelet reports its boot; a second Node holds the
        other replica of the budget's pods, so the drain can evict the one on this node."""
        for name in (self.node, f"{self.node}-peer"):
            self.api.delete(f"/api/v1/nodes/{name}")
            self.api.create("/api/v1/nodes", {"apiVersion": "v1", "kind": "Node",
                                              "metadata": {"name": name, "labels": {"kubernetes.io/hostname": name}},
                                              "spec": {}})
        self.api.create(f"/apis/policy/v1/namespaces/{APPS}/poddisruptionbudgets",
                        {"apiVersion": "policy/v1", "kind": "PodDisruptionBudget",
                         "metadata": {"name": "web", "namespace": APPS},
                         "spec": {"maxUnavailable": 1, "selector": {"matchLabels": {"app": "web"}}}})
        self.place_pods()

    def place_pods(self):
        """The node's pods, put back as their controllers would once the node is back."""
        pods = [_pod(f"node-exporter-{self.node}", self.node, "node-exporter", "DaemonSet", "node-exporter"),
                _pod(f"web-{self.node}", self.node, "web", "ReplicaSet", "web-7d4b9c"),
                _pod(f"web-{self.node}-peer", f"{self.node}-peer", "web", "ReplicaSet", "web-7d4b9c")]
        for pod in pods:
            name = pod["metadata"]["name"]
            status, _ = self.api.request("GET", f"/api/v1/namespaces/{APPS}/pods/{name}")
            if status == 404:
                self.api.create(f"/api/v1/namespaces/{APPS}/pods", pod)
            self.api.merge_patch(f"/api/v1/namespaces/{APPS}/pods/{name}/status",
                                 {"status": {"phase": "Running", "conditions": [{"type": "Ready", "status": "True"}]}})

    def forget_node(self):
        """A fresh machine: its NodeInstance goes, so that its agent registers it anew."""
        self.api.delete(f"{GROUP}/namespaces/{NAMESPACE}/nodeinstances/{self.node}")
        self.make_node()

    def create_nodeos(self, name, opstype, version, image=None):
        spec = {"opstype": opstype, "osversion": version, "concurrent": 1, "downloadurl": "", "checksum": "",
                "cacert": "", "clientcert": "", "clientkey": ""}
        if image:
            spec.update(image)
        self.api.create(f"{GROUP}/namespaces/{NAMESPACE}/nodeoss",
                        {"apiVersion": "upgrade.nodeos.dev/v1", "kind": "NodeOS",
                         "metadata": {"name": name, "namespace": NAMESPACE}, "spec": spec})

    def delete_nodeos(self, name):
        self.api.delete(f"{GROUP}/namespaces/{NAMESPACE}/nodeoss/{name}")

    def instance(self):
        return self.api.node_instance(NAMESPACE, self.node)

    def wait_registered(self, version, timeout):
        return self._wait(lambda i: i["spec"].get("status") == "idle" and i["spec"].get("version") == version, timeout)

    def wait_end(self, version, timeout):
        """The NodeInstance once it is idle at `version`, or held failed; None after `timeout` s."""
        def ended(instance):
            spec, phase = instance["spec"], instance.get("status", {}).get("phase", "")
            done = spec.get("status") == "idle" and spec.get("version") == version and phase.startswith("Idle")
            return done or phase.startswith("Failed:")
        return self._wait(ended, timeout)

    def _wait(self, condition, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            instance = self.instance()
            if instance is not None and condition(instance):
                return instance
            time.sleep(1)
        return None

    def schedulable(self):
        return not self.api.node(self.node).get("spec", {}).get("unschedulable", False)
