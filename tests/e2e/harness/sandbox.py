"""One test's private world: a temporary directory, a HOME, kick.mp3 and its own PulseAudio."""

import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

from .capture import Failure

SINK = "tw"

ASOUNDRC = "pcm.!default { type pulse }\nctl.!default { type pulse }\n"
PULSE_CLIENT_CONF = "autospawn = no\n"


class Sandbox:
    """Owns every process a test starts and removes all of it at the end, also on failure."""

    def __init__(self, assets_dir):
        self.assets_dir = assets_dir
        self.dir = None
        self._processes = []
        self._files = []
        self.pulseaudio = None
        # The setpriv options that make every process of the test another user's; none: root's.
        self._as_user = []

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="tw-e2e-")
        self.home = os.path.join(self.dir, "home")
        self.runtime = os.path.join(self.dir, "run")
        os.makedirs(os.path.join(self.home, ".config", "pulse"))
        os.makedirs(self.runtime, mode=0o700)
        self._write(os.path.join(self.home, ".asoundrc"), ASOUNDRC)
        self._write(os.path.join(self.home, ".config", "pulse", "client.conf"), PULSE_CLIENT_CONF)
        self.click_asset = self._place_click()
        return self

    def __exit__(self, *exc):
        # Newest first: the client goes before the sound server it plays to.
        for process in reversed(self._processes):
            stop_process(process)
        for handle in self._files:
            handle.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    @property
    def env(self):
        # The client reads no variables itself; ALSA's pulse plugin and the pulse tools do.
        return {
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        }

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_as(self, user):
        """From now on every process the test starts runs as `user`, a plain user without
        privileges, and owns the test's directory; call it before anything is started."""
        account = pwd.getpwnam(user)
        for folder, _, files in os.walk(self.dir):
            for path in [folder, *(os.path.join(folder, name) for name in files)]:
                os.chown(path, account.pw_uid, account.pw_gid)
        self._as_user = ["--reuid", str(account.pw_uid), "--regid", str(account.pw_gid),
                         "--clear-groups"]

    def spawn(self, argv, **popen_args):
        """Starts a process that dies with this runner, so a killed test leaves nothing behind."""
        guarded = ["setpriv", "--pdeathsig", "KILL", *self._as_user, "--", *argv]
        popen_args.setdefault("stdin", subprocess.DEVNULL)
        popen_args.setdefault("stdout", subprocess.DEVNULL)
        popen_args.setdefault("stderr", subprocess.DEVNULL)
        process = subprocess.Popen(guarded, cwd=self.dir, env=self.env, **popen_args)
        self._processes.append(process)
        return process

    def log_file(self, name):
        handle = open(self.path(name), "wb")
        self._files.append(handle)
        return handle

    def read_log(self, name):
        try:
            with open(self.path(name), "rb") as handle:
                return handle.read().decode(errors="replace")
        except OSError:
            return ""

    def start_pulseaudio(self, timeout=10.0):
        """A private PulseAudio with a null sink as default; the null sink paces in real time."""
        for tool in ("pulseaudio", "pactl", "parec"):
            if shutil.which(tool) is None:
                raise Failure(f"{tool} is not installed (Debian: pulseaudio, pulseaudio-utils)")
        daemon = self.spawn(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
             "--load=module-native-protocol-unix"],
            stdout=self.log_file("pulseaudio.log"), stderr=subprocess.STDOUT)
        self.pulseaudio = daemon
        socket_path = os.path.join(self.runtime, "pulse", "native")
        deadline = time.monotonic() + timeout
        # PulseAudio says nothing when it is ready; its socket appearing is the sign.
        while not os.path.exists(socket_path):
            if daemon.poll() is not None or time.monotonic() > deadline:
                raise Failure("PulseAudio did not come up:\n" + self.read_log("pulseaudio.log"))
            time.sleep(0.01)
        self.pactl("load-module", "module-null-sink", f"sink_name={SINK}")
        self.pactl("set-default-sink", SINK)

    def restart_sink_clock(self, timeout=10.0):
        """Makes the null sink follow the recorder's low latency at once.

        An idle null sink sleeps in blocks of two seconds and only takes up a stream's latency
        at its next wake-up; suspending and resuming it starts its clock afresh."""
        deadline = time.monotonic() + timeout
        while not self.pactl("list", "short", "source-outputs").strip():
            if time.monotonic() > deadline:
                raise Failure("the recorder did not attach to the sink's monitor")
            time.sleep(0.01)
        self.pactl("suspend-sink", SINK, "1")
        self.pactl("suspend-sink", SINK, "0")

    def pactl(self, *args):
        result = subprocess.run(["setpriv", *self._as_user, "--", "pactl", *args], env=self.env,
                                cwd=self.dir,
                                capture_output=True, timeout=10)
        if result.returncode != 0:
            error = result.stderr.decode(errors="replace")
            raise Failure(f"pactl {' '.join(args)} failed: {error}")
        return result.stdout

    def replace_click(self, source):
        """Puts another file in the place of kick.mp3, before the client is started."""
        shutil.copyfile(source, self.path("kick.mp3"))

    def _place_click(self):
        """Puts kick.mp3 in the working directory; True when it is the project's own asset."""
        target = self.path("kick.mp3")
        asset = os.path.join(self.assets_dir, "kick.mp3")
        if os.path.isfile(asset):
            shutil.copyfile(asset, target)
            return True
        # Without the asset a stand-in keeps the client's click set-up from failing, so the
        # tests of the link still run; the tests that listen to the click skip instead.
        if shutil.which("sox"):
            subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", target,
                            "synth", "0.05", "sine", "1000", "fade", "0", "0.05", "0.04"],
                           capture_output=True, timeout=30)
        return False

    @staticmethod
    def _write(path, text):
        with open(path, "w", encoding="ascii") as handle:
            handle.write(text)


def stop_process(process, grace=2.0):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
