"""A few calls to the test API server, as the harness of the test machine makes them.

Reads the kubeconfig that nodeos-testcluster writes (its server, CA and admin token) and speaks
JSON over TLS with the standard library, so the harness needs no Kubernetes client.
"""
import base64
import http.client
import json
import re
import ssl
import urllib.parse

GROUP = "/apis/upgrade.nodeos.dev/v1"


class ApiError(Exception):
    pass


class KubeApi:
    def __init__(self, kubeconfig_path):
        with open(kubeconfig_path, encoding="utf-8") as source:
            text = source.read()
        self.server = re.search(r"^\s*server: (\S+)$", text, re.M).group(1)
        self.ca_pem = base64.b64decode(re.search(r"certificate-authority-data: (\S+)", text).group(1)).decode()
        self.token = re.search(r"^\s*token: (\S+)$", text, re.M).group(1)
        address = urllib.parse.urlsplit(self.server)
        self.host, self.port = address.hostname, address.port
        self.context = ssl.create_default_context(cadata=self.ca_pem)

    def request(self, method, path, body=None, content_type="application/json"):
        connection = http.client.HTTPSConnection(self.host, self.port, context=self.context, timeout=30)
        headers = {"Authorization": f"Bearer {self.token}", "Accept": "application/json"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = content_type
        try:
            connection.request(method, path, body=data, headers=headers)
            answer = connection.getresponse()
            text = answer.read()
        finally:
            connection.close()
        return answer.status, (json.loads(text) if text else None)

    def call(self, method, path, body=None, content_type="application/json", accept=(200, 201)):
        status, answer = self.request(method, path, body, content_type)
        if status not in accept:
            raise ApiError(f"{method} {path}: {status} {answer}")
        return answer

    def get(self, path):
        return self.call("GET", path)

    def create(self, path, body):
        return self.call("POST", path, body, accept=(200, 201, 409))

    def merge_patch(self, path, body):
        return self.call("PATCH", path, body, "application/merge-patch+json")

    def delete(self, path):
        return self.call("DELETE", path, accept=(200, 202, 404))

    def node_instance(self, namespace, name):
        status, answer = self.request("GET", f"{GROUP}/namespaces/{namespace}/nodeinstances/{name}")
        return answer if status == 200 else None

    def node(self, name):
        return self.get(f"/api/v1/nodes/{name}")
