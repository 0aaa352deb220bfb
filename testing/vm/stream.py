"""One output stream for the whole run: each line prefixed with who said it, and the lines of a
source kept with the time they arrived, so that the harness can wait for one and count them.
"""
import re
import sys
import threading
import time

_ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1bc|[\x00-\x08\x0b-\x1f\x7f]")


class Stream:
    def __init__(self, quiet_prefixes=()):
        self._lock = threading.Lock()
        self.quiet_prefixes = set(quiet_prefixes)

    def say(self, prefix, text):
        if prefix in self.quiet_prefixes:
            return
        with self._lock:
            sys.stdout.write(f"{prefix} {text}\n")
            sys.stdout.flush()


class Lines:
    """The lines of one source, followed by a thread; wait() and count() look at them."""

    def __init__(self, stream, prefix):
        self.stream = stream
        self.prefix = prefix
        self.lines = []  # (monotonic time, text)
        self._changed = threading.Condition()

    def add(self, text):
        text = _ESCAPES.sub("", text).rstrip()
        if not text.strip():
            return
        with self._changed:
            self.lines.append((time.monotonic(), text))
            self._changed.notify_all()
        self.stream.say(self.prefix, text)

    def mark(self):
        with self._changed:
            return len(self.lines)

    def since(self, mark, pattern=None):
        with self._changed:
            texts = [text for _, text in self.lines[mark:]]
        return [text for text in texts if pattern is None or re.search(pattern, text)]

    def count(self, pattern, mark=0):
        return len(self.since(mark, pattern))

    def wait(self, pattern, timeout, mark=0):
        """The index of the first line from `mark` on that matches, or None after `timeout` s."""
        deadline = time.monotonic() + timeout
        expression = re.compile(pattern)
        with self._changed:
            index = mark
            while True:
                while index < len(self.lines):
                    if expression.search(self.lines[index][1]):
                        return index
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)

    def follow_pipe(self, pipe):
        def run():
            for raw in iter(pipe.readline, b""):
                self.add(raw.decode(errors="replace"))

        threading.Thread(target=run, daemon=True).start()

    def follow_file(self, path, stop):
        """Reads the file as it grows (the serial console), until `stop` is set."""

        def run():
            pending = b""
            while True:
                try:
                    source = open(path, "rb")
                    break
                except FileNotFoundError:
                    if stop.wait(0.1):
                        return
            with source:
                while True:
                    chunk = source.read(65536)
                    if not chunk:
                        if stop.wait(0.1):
                            break
                        continue
                    pending += chunk.replace(b"\r", b"\n")
                    *complete, pending = pending.split(b"\n")
                    for raw in complete:
                        self.add(raw.decode(errors="replace"))
            if pending:
                self.add(pending.decode(errors="replace"))

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread
