"""One test's private world: a temporary directory, a HOME, kick.mp3 and its own sound server:
PulseAudio, or PipeWire with its PulseAudio server, on a session bus of its own."""

import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from .capture import Failure
from .chain import OWN_PIPEWIRE_DEVICE, asoundrc_lines, pipewire_plugin
from .system_bus import BROKER, CONFIG as SYSTEM_BUS_CONFIG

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

# The daemons that make each stack's sound server, in the order they start. The session bus is
# none of them: a restart of the sound server leaves it running, as on a desktop.
STACK_DAEMONS = {"pulseaudio": ("pulseaudio",),
                 "pipewire": ("pipewire", "wireplumber", "pipewire-pulse")}

# A server started again comes up behind these names (numbered by its start, so that one may
# come up beside the one it replaces and neither removes the other's sockets at its end) and
# takes the ones its clients know only once its null sink and the recorder on it are in place
# (see open_gate).
GATE_PULSE = "gate-pulse-{}"
GATE_PIPEWIRE = "gate-pipewire-{}"
PIPEWIRE_SOCKET = "pipewire-0"

# A sink that reports a Bluetooth headset's latency: PipeWire's tunnel to a PulseAudio server,
# here its own pipewire-pulse, run by a PipeWire process of its own (pipewire-pulse would wait
# on itself while loading it). The tunnel reports its latency to the streams that reach it as
# the default sink (to one that names it as its target, the null sink's); what it really holds
# is another depth each time it wakes.
TUNNEL_CONF = """context.spa-libs = {{
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}}
context.modules = [
    {{ name = libpipewire-module-protocol-native }}
    {{ name = libpipewire-module-client-node }}
    {{ name = libpipewire-module-adapter }}
    {{ name = libpipewire-module-pulse-tunnel
        args = {{
            tunnel.mode = sink
            pulse.server.address = "unix:{server}"
            pulse.latency = {latency_ms}
            target.object = "{target}"
            audio.rate = 48000
            stream.props = {{ node.name = "{name}" node.description = "{name}"
                              media.class = Audio/Sink }}
        }}
    }}
]
"""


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
        # (name, log file, process) of every sound daemon started, oldest first.
        self._daemons = []
        # The daemons the test ended itself: their end is no failure.
        self._ended_on_purpose = set()
        # The daemons freeze_sound_server stopped, oldest first.
        self._frozen = []
        self.pulseaudio = None
        # The stack the sound server runs ("pulseaudio" or "pipewire"), and the period forced on
        # PipeWire's graph, for a start after a stop.
        self.stack = None
        self.quantum = None
        self._starts = 0
        # What the processes started behind the gate see instead of the names clients know.
        self._gate_env = {}
        # The module that made each null sink, by the sink's name.
        self._sink_modules = {}
        # The setpriv options that make every process of the test another user's; none: root's.
        self._as_user = []
        # The test's own system bus (start_system_bus), or None.
        self.system_bus = None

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
        # A frozen server would hold up its own end and its clients'.
        self.thaw_sound_server()
        # Newest first: the client goes before the sound server it plays to.
        for process in reversed(self._processes):
            stop_process(process)
        for handle in self._files:
            handle.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    @property
    def public_env(self):
        """The environment of a client of the test: it knows none of the gate's names."""
        return {name: value for name, value in self.env.items() if name not in self._gate_env}

    @property
    def env(self):
        # The client reads no variables itself; ALSA's pulse plugin and the pulse tools do, and
        # the bus library the client asks for real time through.
        return {
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            # Nothing of a test reaches the machine's system bus and its broker of real time; a
            # test that wants a bus starts its own (start_system_bus).
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + self.path("no-system-bus"),
            **self._stack_env,
            **self._gate_env,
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

    def spawn(self, argv, extra_env=None, as_root=False, **popen_args):
        """Starts a process that dies with this runner, so a killed test leaves nothing behind;
        `as_root`: as root even where the test runs as a plain user, as the machine's own
        services do."""
        guarded = ["setpriv", "--pdeathsig", "KILL", *([] if as_root else self._as_user), "--",
                   *argv]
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
        self.stack = "pulseaudio"
        self._bring_up(time.monotonic() + timeout)

    def start_pipewire(self, quantum=PIPEWIRE_QUANTUM, timeout=10.0):
        """A private PipeWire, its session manager and its PulseAudio server, with the same
        null sink as default; the client reaches it through ALSA's pulse plugin, as on a
        desktop. `quantum` forces the graph's period in frames; 0 leaves it to the graph."""
        require_tools(("dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pw-metadata",
                       "pactl", "parec"), PIPEWIRE_PACKAGES)
        deadline = time.monotonic() + timeout
        self.stack, self.quantum = "pipewire", quantum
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
        self._bring_up(deadline)

    def _bring_up(self, deadline):
        """Starts the stack's daemons and makes the null sink the default. Every start after the
        first is behind the gate: its sockets have names no client of the test knows."""
        self._starts += 1
        gated = self._starts > 1
        gate_pipewire = GATE_PIPEWIRE.format(self._starts)
        pulse_dir = self._runtime_path(GATE_PULSE.format(self._starts) if gated else "pulse")
        if gated:
            os.makedirs(pulse_dir, mode=0o700)
            self._gate_env = {"PULSE_RUNTIME_PATH": pulse_dir}
            if self.stack == "pipewire":
                self._gate_env["PIPEWIRE_REMOTE"] = gate_pipewire
        # PulseAudio and pipewire-pulse say nothing when they are ready; their socket answering
        # is the sign. A pulse client makes the socket's directory when it finds none, and
        # pipewire-pulse fails on one made as it starts: no pactl before the socket is there.
        socket_path = os.path.join(pulse_dir, "native")
        if self.stack == "pulseaudio":
            self.pulseaudio = self._daemon("pulseaudio", [
                "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                "--load=module-native-protocol-unix"])
            self._wait_running(lambda: os.path.exists(socket_path) and self._pulse_answers(),
                               "PulseAudio", deadline)
        else:
            core = gate_pipewire if gated else PIPEWIRE_SOCKET
            self._daemon("pipewire", ["pipewire"], {"PIPEWIRE_CORE": core})
            self._wait_running(lambda: os.path.exists(self._runtime_path(core)), "PipeWire",
                               deadline)
            self._daemon("wireplumber", ["wireplumber"])
            self._daemon("pipewire-pulse", ["pipewire-pulse"])
            self._wait_running(lambda: os.path.exists(socket_path) and self._pulse_answers(),
                               "pipewire-pulse", deadline)
        self._sink_modules = {}
        self.add_sink(SINK)
        if self.stack == "pulseaudio":
            self.pactl("set-default-sink", SINK)
            return
        # The session manager turns the chosen sink into the default one: seeing it there
        # shows the session manager at work, which also links the streams to come.
        self._wait_running(self._default_sink_set, "the session manager", deadline)
        if self.quantum:
            self._force_quantum(self.quantum, deadline)

    def sound_server_daemons(self):
        """The processes of the sound server that run now, oldest first."""
        return [process for name, _, process in self._daemons
                if name in STACK_DAEMONS[self.stack] and process.poll() is None]

    def stop_sound_server(self, kill=False, daemons=None):
        """Ends every daemon of the sound server (or those of `daemons`, a server started before
        another came up beside it), newest first, and waits for their end: a restart of the
        service (SIGTERM), or with `kill` its crash (SIGKILL). The sockets stay where a killed
        server leaves them; the ones a stopped server would have removed go."""
        for process in reversed(self.sound_server_daemons() if daemons is None else daemons):
            if process.poll() is None:
                self._ended_on_purpose.add(process)
                process.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
                process.wait(10)
        if not kill:
            # A server that came up behind the gate serves under names it did not bind, and
            # removes only its own.
            for path in (self._runtime_path("pulse", "native"),
                         self._runtime_path(PIPEWIRE_SOCKET)):
                if os.path.exists(path):
                    os.remove(path)

    def start_sound_server(self, timeout=10.0):
        """Starts the stopped sound server again, behind the gate, with the same null sink as
        default and, on PipeWire, the same period; the client's ALSA configuration is as it
        was. Until open_gate no client of the test can reach it."""
        self._bring_up(time.monotonic() + timeout)

    def open_gate(self):
        """Gives the server started behind the gate the names its clients know, each socket at
        once; returns the monotonic moment after which it answers them. The gate's names stay
        too: pipewire-pulse reaches PipeWire by its name for every client it serves."""
        if not self._gate_env:
            raise Failure("no sound server waits behind the gate")
        os.makedirs(self._runtime_path("pulse"), mode=0o700, exist_ok=True)
        links = [(os.path.join(self._gate_env["PULSE_RUNTIME_PATH"], "native"),
                  self._runtime_path("pulse", "native"))]
        if self.stack == "pipewire":
            links.insert(0, (self._runtime_path(self._gate_env["PIPEWIRE_REMOTE"]),
                             self._runtime_path(PIPEWIRE_SOCKET)))
        for gate, known in links:
            # A second name for the same socket, put in the place of what a killed server left
            # there in one step.
            staged = known + ".staged"
            os.link(gate, staged)
            os.replace(staged, known)
        answers = time.monotonic()
        self._gate_env = {}
        return answers

    def add_sink(self, name):
        """Another null sink beside the ones there; the default stays as it was."""
        module = self.pactl("load-module", "module-null-sink", f"sink_name={name}")
        self._sink_modules[name] = module.decode().strip()

    def remove_sink(self, name):
        """Removes a null sink, as a device that goes away: the server moves its streams."""
        self.pactl("unload-module", self._sink_modules.pop(name))

    def add_latent_sink(self, name, latency_ms, target=SINK, timeout=10.0):
        """A sink (PipeWire's only) that plays into `target` and reports `latency_ms` more
        latency than it; see TUNNEL_CONF."""
        if self.stack != "pipewire":
            raise Failure("only PipeWire has a sink that reports a latency of its choosing here")
        config = self.path(f"{name}-tunnel.conf")
        self._write(config, TUNNEL_CONF.format(server=self._runtime_path("pulse", "native"),
                                               latency_ms=latency_ms, target=target, name=name))
        self._daemon(f"{name}-tunnel", ["pipewire", "-c", config])
        self._wait_running(lambda: name in self.sink_names(), f"the sink {name}",
                           time.monotonic() + timeout)
        # The tunnel fills its buffer afresh whenever it wakes, to another depth each time
        # (tens of ms apart), while its report stays: kept awake by a stream of silence, its
        # latency is the same for every stream that comes to it.
        self._daemon(f"{name}-keeper", ["aplay", "-q", "-D", OWN_PIPEWIRE_DEVICE, "-t", "raw",
                                         "-f", "S16_LE", "-r48000", "-c2", "/dev/zero"],
                     {"PIPEWIRE_NODE": name})

    def set_default_sink(self, name, timeout=5.0):
        """Makes `name` the default sink, as a headset that connects becomes it; on PipeWire
        the session manager has taken it up on return."""
        self.pactl("set-default-sink", name)
        self._wait_running(lambda: self.pactl("get-default-sink").strip() == name.encode(),
                           f"{name} as the default sink", time.monotonic() + timeout)

    def sink_names(self):
        return [sink["name"] for sink in self.pactl_json("sinks")]

    def streams(self):
        """{index: (process id, sink name)} of every stream played to a sink, as the pulse
        layer lists them. PipeWire's own ALSA plugin names its process on its client alone."""
        clients = {str(client["index"]): client["properties"].get("application.process.id")
                   for client in self.pactl_json("clients")}
        sinks = {sink["index"]: sink["name"] for sink in self.pactl_json("sinks")}
        return {stream["index"]: (int(stream["properties"].get("application.process.id")
                                      or clients.get(str(stream["client"])) or 0),
                                  sinks.get(stream["sink"]))
                for stream in self.pactl_json("sink-inputs")}

    def stream_of(self, pid):
        """(index, sink name) of the stream process `pid` plays, or None."""
        return next(((index, sink) for index, (owner, sink) in self.streams().items()
                     if owner == pid), None)

    def wait_stream_on(self, pid, sink, what, timeout=5.0):
        """Waits until process `pid`'s stream plays on `sink`; returns the monotonic moment it
        was first seen there."""
        deadline = time.monotonic() + timeout
        while True:
            stream = self.stream_of(pid)
            if stream is not None and stream[1] == sink:
                return time.monotonic()
            if time.monotonic() > deadline:
                raise Failure(f"{what}: the stream of process {pid} is not on {sink} after "
                              f"{timeout:g} s (it is: {stream})")
            time.sleep(0.01)

    def move_stream(self, pid, sink, timeout=5.0):
        """Moves process `pid`'s stream to `sink`, as a user does in a mixer; returns the moment
        the server had moved it: the stream listed there, or gone (a player may open another
        at once; the pulse plugin does on an underrun, on the default sink)."""
        stream = self.stream_of(pid)
        if stream is None:
            raise Failure(f"process {pid} plays no stream to move")
        index = stream[0]
        if self.stack == "pipewire":
            self._target_stream(index, sink)
        else:
            self.pactl("move-sink-input", str(index), sink)
        deadline = time.monotonic() + timeout
        while True:
            streams = self.streams()
            if index not in streams or streams[index][1] == sink:
                return time.monotonic()
            if time.monotonic() > deadline:
                raise Failure(f"the move: the stream {index} of process {pid} is still on "
                              f"{streams[index][1]} {timeout:g} s after it was moved to {sink}")
            time.sleep(0.01)

    def _target_stream(self, index, sink):
        """Moves a stream on PipeWire the way pipewire-pulse does, by naming its target in the
        session manager's metadata, which the session manager then links it to. (pactl's move
        through pipewire-pulse now and then takes the second null sink for the default one and
        names no target at all, so that the stream stays.)"""
        node = next(stream["properties"]["object.id"] for stream in self.pactl_json("sink-inputs")
                    if stream["index"] == index)
        target = next(found["properties"] for found in self.pactl_json("sinks")
                      if found["name"] == sink)
        for key, value in (("target.node", target["object.id"]),
                           ("target.object", target["object.serial"])):
            result = subprocess.run(["pw-metadata", "-n", "default", node, key, value, "Spa:Id"],
                                    env=self.env, cwd=self.dir, capture_output=True, timeout=10)
            if result.returncode != 0:
                raise Failure(f"pw-metadata {key} failed: "
                              + result.stderr.decode(errors="replace"))

    def pactl_json(self, kind):
        return json.loads(self.pactl("-f", "json", "list", kind))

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
        return subprocess.run(["setpriv", *self._as_user, "--", "pactl", "info"], env=self.env,
                              cwd=self.dir, capture_output=True, timeout=10).returncode == 0

    def _default_sink_set(self):
        try:
            self.pactl("set-default-sink", SINK)
            return self.pactl("get-default-sink").strip() == SINK.encode()
        except Failure:  # no default metadata yet: the session manager is still starting
            return False

    def start_system_bus(self, timeout=10.0):
        """The test's own system bus, run by root as the machine's is; from now on the client
        (and nothing else of the test) finds it where it looks for the system bus."""
        socket = self.path("system-bus")
        config = self.path("system-bus.conf")
        self._write(config, SYSTEM_BUS_CONFIG.format(socket=socket))
        self.system_bus = self._daemon("system-bus", [
            "dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"], as_root=True)
        self._wait_running(lambda: os.path.exists(socket), "the system bus",
                           time.monotonic() + timeout)
        self.client_env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + socket

    def start_realtime_broker(self, *options, timeout=10.0):
        """The stand-in for the desktop's broker of real time on the test's system bus, run by
        root as the real one is; `options` are its own (see realtime_broker.py)."""
        self._daemon("realtime-broker", [sys.executable, "-B", BROKER, *options],
                     {"DBUS_SYSTEM_BUS_ADDRESS": self.client_env["DBUS_SYSTEM_BUS_ADDRESS"]},
                     as_root=True)
        self._wait_running(lambda: self.read_log("realtime-broker.log").startswith("ready\n"),
                           "the stand-in broker of real time", time.monotonic() + timeout)

    def broker_log(self):
        """What the stand-in broker was asked and what it answered, a line each."""
        return self.read_log("realtime-broker.log").splitlines()[1:]

    def _daemon(self, name, argv, extra_env=None, as_root=False):
        starts = sum(1 for started, _, _ in self._daemons if started == name)
        log = f"{name}.log" if not starts else f"{name}-{starts + 1}.log"
        process = self.spawn(argv, extra_env, as_root, stdout=self.log_file(log),
                             stderr=subprocess.STDOUT)
        self._daemons.append((name, log, process))
        return process

    def _wait_running(self, ready, what, deadline):
        """Waits for `ready` while every daemon started so far and not ended by the test still
        runs."""
        while not ready():
            ended = [name for name, _, process in self._daemons
                     if process.poll() is not None and process not in self._ended_on_purpose]
            if ended or time.monotonic() > deadline:
                # The session's diagnostics add the daemons' logs.
                raise Failure(f"{what} did not come up"
                              + (f" ({', '.join(ended)} ended)" if ended else ""))
            time.sleep(0.01)

    def hold_off_sound_server(self, seconds):
        """Stops the process that runs the sound for `seconds`, as a machine busy elsewhere can
        hold it off."""
        server = [process for name, _, process in self._daemons
                  if name in ("pulseaudio", "pipewire") and process.poll() is None][-1]
        os.kill(server.pid, signal.SIGSTOP)
        try:
            time.sleep(seconds)
        finally:
            os.kill(server.pid, signal.SIGCONT)

    def freeze_sound_server(self):
        """Stops every daemon of the sound server where it stands, its sockets still there and
        taking connections that nothing answers, until thaw_sound_server: a server hung, not
        gone."""
        for name, _, process in self._daemons:
            if name in STACK_DAEMONS[self.stack] and process.poll() is None:
                os.kill(process.pid, signal.SIGSTOP)
                self._frozen.append(process)

    def thaw_sound_server(self):
        """Lets the frozen daemons go on, newest first; returns the monotonic moment after which
        they all run again."""
        while self._frozen:
            process = self._frozen.pop()
            if process.poll() is None:
                os.kill(process.pid, signal.SIGCONT)
        return time.monotonic()

    def burn_every_core(self, seconds):
        """A process per core that spins at normal priority for `seconds`, then ends by itself,
        as a parallel build keeps a machine busy; returns them (stop_process ends one sooner)."""
        spin = (f"import time\nend = time.monotonic() + {seconds}\n"
                "while time.monotonic() < end:\n    pass\n")
        return [self.spawn([sys.executable, "-c", spin])
                for _ in range(len(os.sched_getaffinity(0)))]

    def sound_logs(self, lines=15):
        """The last lines of each sound daemon's log."""
        parts = []
        for _, name, _ in self._daemons:
            log = self.read_log(name)
            if log:
                parts.append(f"{name} (last lines):\n"
                             + "\n".join(log.splitlines()[-lines:]))
        return "\n".join(parts)

    def _runtime_path(self, *parts):
        return os.path.join(self.runtime, *parts)

    def restart_sink_clock(self, sink=SINK, timeout=10.0):
        """Makes the null sink follow the recorder's low latency at once.

        An idle null sink sleeps in blocks of two seconds and only takes up a stream's latency
        at its next wake-up; suspending and resuming it starts its clock afresh."""
        deadline = time.monotonic() + timeout
        while not self._recorded(sink):
            if time.monotonic() > deadline:
                raise Failure(f"the recorder did not attach to {sink}'s monitor")
            time.sleep(0.01)
        self.pactl("suspend-sink", sink, "1")
        self.pactl("suspend-sink", sink, "0")

    def _recorded(self, sink):
        sources = {fields[0]: fields[1] for fields in self._short("sources")}
        return any(sources.get(fields[1]) == f"{sink}.monitor"
                   for fields in self._short("source-outputs"))

    def _short(self, kind):
        return [line.split("\t") for line in
                self.pactl("list", "short", kind).decode(errors="replace").splitlines()]

    def pactl(self, *args):
        result = subprocess.run(["setpriv", *self._as_user, "--", "pactl", *args], env=self.env,
                                cwd=self.dir,
                                capture_output=True, timeout=10)
        if result.returncode != 0:
            error = result.stderr.decode(errors="replace")
            raise Failure(f"pactl {' '.join(args)} failed: {error}")
        return result.stdout

    def pacmd(self, *args):
        """PulseAudio's command line, as the user the sound server runs as (it refuses others);
        returns the finished process, its output captured."""
        return subprocess.run(["setpriv", *self._as_user, "--", "pacmd", *args], env=self.env,
                              cwd=self.dir, capture_output=True, timeout=10)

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
