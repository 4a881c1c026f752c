"""One test's private world: a temporary directory, a HOME, kick.mp3 and its own sound server:
PulseAudio, or PipeWire with its PulseAudio server, on a session bus of its own."""

import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

from .capture import Failure
from .chain import asoundrc_lines, pipewire_plugin

SINK = "tw"

ASOUNDRC = "pcm.!default { type pulse }\nctl.!default { type pulse }\n"
PULSE_CLIENT_CONF = "autospawn = no\n"

# The session manager's device monitors would take the machine's sound cards, cameras and
# Bluetooth; the test's own null sink is the only device it may see. These run after the
# packaged defaults (50-*) and before the monitors are enabled (90-enable-all).
WIREPLUMBER_MAIN = ("alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
                    "libcamera_monitor.enabled = false\n")
WIREPLUMBER_BLUETOOTH = "bluez_monitor.enabled = false\n"

# Left to itself the graph takes the period the streams ask for (the recorder's 10 ms makes it
# 256 frames), and through ALSA's pulse plugin even aplay's clicks then now and then sound a
# period or more late (bench/stack_latency.py's reference runs show it); pinned, every frame
# is in place. The cases pin the period a desktop's graph runs when no stream asks for less.
PIPEWIRE_QUANTUM = 1024

PULSEAUDIO_PACKAGES = "Debian: pulseaudio, pulseaudio-utils"
PIPEWIRE_PACKAGES = ("Debian: dbus-daemon, pipewire, pipewire-bin, wireplumber, pipewire-pulse, "
                     "pulseaudio-utils")


class Sandbox:
    """Owns every process a test starts and removes all of it at the end, also on failure."""

    def __init__(self, assets_dir):
        self.assets_dir = assets_dir
        self.dir = None
        self._processes = []
        self._files = []
        self._stack_env = {}
        # What the client alone is started with besides the environment above.
        self.client_env = {}
        self._logs = []
        self.pulseaudio = None
        # The setpriv options that make every process of the test another user's; none: root's.
        self._as_user = []

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="tw-e2e-")
        self.home = os.path.join(self.dir, "home")
        self.runtime = os.path.join(self.dir, "run")
        os.makedirs(os.path.join(self.home, ".config", "pulse"))
        os.makedirs(self.runtime, mode=0o700)
        self._write(os.path.join(self.home, ".asoundrc"), ASOUNDRC + asoundrc_lines())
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
            **self._stack_env,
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

    def spawn(self, argv, extra_env=None, **popen_args):
        """Starts a process that dies with this runner, so a killed test leaves nothing behind."""
        guarded = ["setpriv", "--pdeathsig", "KILL", *self._as_user, "--", *argv]
        popen_args.setdefault("stdin", subprocess.DEVNULL)
        popen_args.setdefault("stdout", subprocess.DEVNULL)
        popen_args.setdefault("stderr", subprocess.DEVNULL)
        process = subprocess.Popen(guarded, cwd=self.dir, env={**self.env, **(extra_env or {})},
                                   **popen_args)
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
        require_tools(("pulseaudio", "pactl", "parec"), PULSEAUDIO_PACKAGES)
        deadline = time.monotonic() + timeout
        daemon = self._daemon("pulseaudio", [
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
            "--load=module-native-protocol-unix"])
        self.pulseaudio = daemon
        # PulseAudio says nothing when it is ready; its socket appearing is the sign.
        socket_path = self._runtime_path("pulse", "native")
        self._wait_running(lambda: os.path.exists(socket_path), "PulseAudio", deadline)
        self.pactl("load-module", "module-null-sink", f"sink_name={SINK}")
        self.pactl("set-default-sink", SINK)

    def start_pipewire(self, quantum=PIPEWIRE_QUANTUM, timeout=10.0):
        """A private PipeWire, its session manager and its PulseAudio server, with the same
        null sink as default; the client reaches it through ALSA's pulse plugin, as on a
        desktop. `quantum` forces the graph's period in frames; 0 leaves it to the graph."""
        require_tools(("dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pw-metadata",
                       "pactl", "parec"), PIPEWIRE_PACKAGES)
        deadline = time.monotonic() + timeout
        config = os.path.join(self.home, ".config")
        for part, text in (("main", WIREPLUMBER_MAIN), ("bluetooth", WIREPLUMBER_BLUETOOTH)):
            os.makedirs(os.path.join(config, "wireplumber", f"{part}.lua.d"))
            self._write(os.path.join(config, "wireplumber", f"{part}.lua.d", "80-private.lua"),
                        text)
        bus = self._runtime_path("bus")
        # Its own bus, configuration and state, and no real-time requests to the machine's
        # RealtimeKit: nothing of the stack reaches the machine's sessions.
        self._stack_env = {
            "XDG_CONFIG_HOME": config,
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={bus}",
            "DISABLE_RTKIT": "1",
        }
        self._daemon("dbus", ["dbus-daemon", "--session", f"--address=unix:path={bus}",
                              "--nofork", "--nopidfile"])
        self._wait_running(lambda: os.path.exists(bus), "the session bus", deadline)
        self._daemon("pipewire", ["pipewire"])
        self._wait_running(lambda: os.path.exists(self._runtime_path("pipewire-0")), "PipeWire",
                           deadline)
        self._daemon("wireplumber", ["wireplumber"])
        self._daemon("pipewire-pulse", ["pipewire-pulse"])
        # A pulse client makes the socket's directory when it finds none, and pipewire-pulse
        # fails on one made as it starts: no pactl before the socket is there.
        socket_path = self._runtime_path("pulse", "native")
        self._wait_running(lambda: os.path.exists(socket_path) and self._pulse_answers(),
                           "pipewire-pulse", deadline)
        self.pactl("load-module", "module-null-sink", f"sink_name={SINK}")
        # The session manager turns the chosen sink into the default one: seeing it there
        # shows the session manager at work, which also links the streams to come.
        self._wait_running(self._default_sink_set, "the session manager", deadline)
        if quantum:
            self._force_quantum(quantum, deadline)

    def _force_quantum(self, quantum, deadline):
        self._pw_metadata("clock.force-quantum", str(quantum))

        def applied():
            return f"value:'{quantum}'" in self._pw_metadata("clock.force-quantum")

        self._wait_running(applied, f"the forced quantum {quantum}", deadline)

    def _pw_metadata(self, *key_value):
        result = subprocess.run(["pw-metadata", "-n", "settings", "0", *key_value],
                                env=self.env, cwd=self.dir, capture_output=True, timeout=10)
        if result.returncode != 0:
            raise Failure(f"pw-metadata {' '.join(key_value)} failed: "
                          + result.stderr.decode(errors="replace"))
        return result.stdout.decode(errors="replace")

    def _pulse_answers(self):
        return subprocess.run(["pactl", "info"], env=self.env, cwd=self.dir,
                              capture_output=True, timeout=10).returncode == 0

    def _default_sink_set(self):
        try:
            self.pactl("set-default-sink", SINK)
            return self.pactl("get-default-sink").strip() == SINK.encode()
        except Failure:  # no default metadata yet: the session manager is still starting
            return False

    def _daemon(self, name, argv):
        process = self.spawn(argv, stdout=self.log_file(f"{name}.log"), stderr=subprocess.STDOUT)
        self._logs.append((name, process))
        return process

    def _wait_running(self, ready, what, deadline):
        """Waits for `ready` while every daemon started so far still runs."""
        while not ready():
            ended = [name for name, process in self._logs if process.poll() is not None]
            if ended or time.monotonic() > deadline:
                # The session's diagnostics add the daemons' logs.
                raise Failure(f"{what} did not come up"
                              + (f" ({', '.join(ended)} ended)" if ended else ""))
            time.sleep(0.01)

    def hold_off_sound_server(self, seconds):
        """Stops the process that runs the sound for `seconds`, as a machine busy elsewhere can
        hold it off."""
        server = dict(self._logs).get("pulseaudio") or dict(self._logs)["pipewire"]
        os.kill(server.pid, signal.SIGSTOP)
        try:
            time.sleep(seconds)
        finally:
            os.kill(server.pid, signal.SIGCONT)

    def sound_logs(self, lines=15):
        """The last lines of each sound daemon's log."""
        parts = []
        for name, _ in self._logs:
            log = self.read_log(f"{name}.log")
            if log:
                parts.append(f"{name} log (last lines):\n"
                             + "\n".join(log.splitlines()[-lines:]))
        return "\n".join(parts)

    def _runtime_path(self, *parts):
        return os.path.join(self.runtime, *parts)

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

    def route_alsa_to_own_pipewire(self):
        """From now on ALSA's default device here is PipeWire's own plugin for the client, as on a
        desktop with pipewire-alsa where no pulse server runs. The pulse plugin's configuration
        takes ALSA's default whenever a pulse server answers, so the client is kept from it."""
        if pipewire_plugin() is None:
            raise Failure("PipeWire's own ALSA plugin is not unpacked: run scripts/setup.sh test")
        self._write(os.path.join(self.home, ".asoundrc"),
                    asoundrc_lines() + 'pcm.!default { type pipewire playback_node "-1" }\n')
        self.client_env["PULSE_SERVER"] = "unix:" + self.path("no-pulse-server")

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


def require_tools(tools, packages):
    for tool in tools:
        if shutil.which(tool) is None:
            raise Failure(f"{tool} is not installed ({packages})")


def stop_process(process, grace=2.0):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
