#!/bin/sh
# Makes assets/kick.mp3, the click played on every beat: a woodblock-like knock of 45 ms, a
# falling 1.8 kHz tone with a short noise transient, both dying away exponentially. Its attack is
# at the very first sample, because the beat is heard when the click starts.
# Needs sox and lame; the same tools give the same bytes on every run (-R fixes sox's noise).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Lengths in samples at 44100 Hz: 45 ms, and 12 ms for the noise.
length=1984s
noise=529s
sox -R -r 44100 -c 1 -n -b 16 "$work/tone.wav" synth "$length" sine 1800-1200
# The noise is over after 12 ms: it gives the knock its edge without a hiss after it.
sox -R -r 44100 -c 1 -n -b 16 "$work/noise.wav" synth "$length" whitenoise fade l 0 "$noise" "$noise"
# A logarithmic fade falls in dB at a steady rate, an exponential decay of the amplitude; the
# knock peaks at -3 dBFS, the same in both channels, with no dither noise in its tail.
sox -R -D -m -v 0.7 "$work/tone.wav" -v 0.25 "$work/noise.wav" -b 16 -c 2 "$work/click.wav" \
    fade l 0 "$length" "$length" gain -n -3
# CBR with the LAME tag: the tag tells the decoder the encoder delay and padding, so the decoded
# click starts at its own first sample and ends at its last.
lame --quiet --cbr -b 192 -q 2 -m j "$work/click.wav" "$root/assets/kick.mp3"
