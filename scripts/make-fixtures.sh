#!/bin/sh
# Makes the small MP3 files in tests/fixtures/ that the decoder tests read: one of each kind of
# stream the decoder plays, refuses or has to survive. Needs sox (with MP2 support) and lame;
# the variants no encoder writes are made from those bytes with python3. The same tools give the
# same bytes on every run.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/tests/fixtures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# tone FILE RATE CHANNELS SECONDS: a steady 660 Hz tone at -6 dBFS.
tone() {
    sox -R -D -r "$2" -c "$3" -n -b 16 "$1" synth "$4" sine 660 gain -6
}

tone "$work/mono.wav" 44100 1 0.1
lame --quiet --cbr -b 64 -m m "$work/mono.wav" "$out/mono.mp3"

# Rates other than 44100 Hz are resampled on decoding, to a known length: 0.2 s and 0.3 s.
tone "$work/rate48k.wav" 48000 2 0.2
lame --quiet --cbr -b 128 --resample 48 "$work/rate48k.wav" "$out/rate48k.mp3"
tone "$work/mpeg2.wav" 22050 2 0.3
lame --quiet --cbr -b 64 --resample 22.05 "$work/mpeg2.wav" "$out/mpeg2.mp3"
# 8000 Hz exists only in MPEG-2.5.
tone "$work/mpeg25.wav" 8000 1 0.3
lame --quiet --cbr -b 16 --resample 8 "$work/mpeg25.wav" "$out/mpeg25.mp3"

tone "$work/stereo.wav" 44100 2 0.1
sox -R -D "$work/stereo.wav" -t mp2 -C 128 "$out/layer2.mp3"
lame --quiet --freeformat -b 100 "$work/stereo.wav" "$out/freeformat.mp3"
# A leading ID3v2 tag, and the ID3v1 block lame puts after the last frame.
lame --quiet --cbr -b 128 --add-id3v2 --tt "Tick" --ta "Tickwhistle" "$work/stereo.wav" \
    "$out/id3v2.mp3"
# No bit reservoir, so that a frame from the middle decodes on its own.
lame --quiet --cbr -b 128 --nores -t "$work/stereo.wav" "$work/nores.mp3"
tone "$work/long.wav" 44100 2 0.5
lame --quiet --cbr -b 128 "$work/long.wav" "$work/long.mp3"

: >"$out/empty.mp3"
printf '\377\373' >"$out/twobytes.mp3"

/usr/bin/python3 - "$out" "$work" <<'PY'
import random
import sys
from pathlib import Path

out, work = Path(sys.argv[1]), Path(sys.argv[2])


def frame_starts(data):
    """Where each frame of an MPEG-1 Layer III stream without junk begins."""
    rates = [44100, 48000, 32000]
    kbps = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
    starts, at = [], 0
    while at + 4 <= len(data) and data[at] == 0xFF:
        starts.append(at)
        b2 = data[at + 2]
        at += 144 * kbps[b2 >> 4] * 1000 // rates[(b2 >> 2) & 3] + ((b2 >> 1) & 1)
    return starts


mono = (out / "mono.mp3").read_bytes()
starts = frame_starts(mono)

# Bitrate index 0 in the header of a later frame: the stream turns free-format midway.
free = bytearray(mono)
free[starts[3] + 2] &= 0x0F
(out / "freelater.mp3").write_bytes(free)

# Some writers put the 128-byte ID3v1 block first.
(out / "tagfirst.mp3").write_bytes(b"TAG" + b"Tick".ljust(125, b"\0") + mono)

(out / "truncated.mp3").write_bytes(mono[: starts[1] // 2])

nores = (work / "nores.mp3").read_bytes()
middle = frame_starts(nores)[2:4]
(out / "oneframe.mp3").write_bytes(nores[middle[0] : middle[1]])

# MPEG-1 Layer I, 44100 Hz, 32 kbit/s, mono: 32-byte frames whose zero bit allocation is silence.
(out / "layer1.mp3").write_bytes((bytes([0xFF, 0xFF, 0x10, 0xC0]) + bytes(28)) * 20)

(out / "garbage.mp3").write_bytes(random.Random(1).randbytes(4096))

# Frames in the middle of a valid stream overwritten, headers and all.
damaged = bytearray((work / "long.mp3").read_bytes())
damaged[3000:4000] = random.Random(2).randbytes(1000)
(out / "damaged.mp3").write_bytes(damaged)
PY

# A click longer than a beat at 120 bpm: 0.15 s of a decaying 100 Hz tone, silent to 0.6 s, so
# that back-to-back clicks are told apart by the quiet between them.
/usr/bin/python3 - "$work/longclick.wav" <<'PY'
import math
import struct
import sys
import wave

rate = 44100
with wave.open(sys.argv[1], "wb") as out:
    out.setnchannels(2)
    out.setsampwidth(2)
    out.setframerate(rate)
    frames = bytearray()
    for index in range(int(0.6 * rate)):
        value = 0
        if index < 0.15 * rate:
            value = int(20000 * math.exp(-index / 1500) * math.cos(2 * math.pi * 100 * index / rate))
        frames += struct.pack("<hh", value, value)
    out.writeframes(bytes(frames))
PY
lame --quiet --cbr -b 128 "$work/longclick.wav" "$out/longclick.mp3"
