"""Two network namespaces joined by a veth pair, and partitions between them made with nftables."""
import itertools
import os
import subprocess

_counter = itertools.count()


def _run(*command):
    subprocess.run(list(command), check=True, capture_output=True, timeout=30)


class NetPair:
    """near (where the service runs) and far (the device server), 10.99.0.2 and 10.99.0.1 on a
    veth pair; names carry this process's id, so parallel runs never meet."""

    NEAR_IP, FAR_IP = "10.99.0.2", "10.99.0.1"

    def __init__(self):
        tag = "%d-%d" % (os.getpid(), next(_counter))
        self.near = "vvnear-" + tag
        self.far = "vvfar-" + tag
        short = "%d%d" % (os.getpid() % 10000000, next(_counter) % 10)
        self.near_if, self.far_if = "vn" + short, "vf" + short
        self.made = []

    def start(self):
        for name in (self.near, self.far):
            _run("ip", "netns", "add", name)
            self.made.append(name)
            _run("ip", "-n", name, "link", "set", "lo", "up")
        _run("ip", "link", "add", self.near_if, "netns", self.near, "type", "veth", "peer",
             "name", self.far_if, "netns", self.far)
        _run("ip", "-n", self.near, "addr", "add", self.NEAR_IP + "/24", "dev", self.near_if)
        _run("ip", "-n", self.far, "addr", "add", self.FAR_IP + "/24", "dev", self.far_if)
        _run("ip", "-n", self.near, "link", "set", self.near_if, "up")
        _run("ip", "-n", self.far, "link", "set", self.far_if, "up")

    def prefix(self, name):
        """The command that runs a program inside namespace name."""
        return ["ip", "netns", "exec", name]

    def partition(self):
        """Every packet between the two dropped, both ways, as a cut cable or a dead switch."""
        self._drop("")

    def lose(self, percent):
        """Each packet between the two dropped with this chance, each way."""
        self._drop("numgen random mod 100 < %d " % percent)

    def _drop(self, condition):
        rules = ("table inet vvpartition {\n"
                 "  chain in { type filter hook input priority 0; policy accept; "
                 "iifname \"%s\" %sdrop; }\n"
                 "  chain out { type filter hook output priority 0; policy accept; "
                 "oifname \"%s\" %sdrop; }\n"
                 "}\n" % (self.near_if, condition, self.near_if, condition))
        subprocess.run(self.prefix(self.near) + ["nft", "-f", "-"], input=rules.encode(),
                       check=True, capture_output=True, timeout=30)

    def heal(self):
        _run(*self.prefix(self.near), "nft", "delete", "table", "inet", "vvpartition")

    def stop(self):
        """Removes the namespaces (and with them the veth pair); the processes inside must have
        ended first."""
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "delete", name], capture_output=True, timeout=30)
        self.made = []
