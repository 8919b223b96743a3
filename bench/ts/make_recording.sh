#!/bin/sh
# Writes the benchmark's recording once: a minute of 1080p25 H.264 with two AC-3 streams, repeated to five
# minutes without re-encoding, in a transport stream at a constant 14 Mbit/s (about 525 MB).
set -e
out="$1"
[ -n "$out" ] || { echo "usage: $0 <output.ts>" >&2; exit 2; }
[ -s "$out" ] && exit 0
mkdir -p "$(dirname "$out")"
minute="$out.minute.mkv"
ff="ffmpeg -hide_banner -loglevel error -nostdin -y"
$ff -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -f lavfi -i sine=frequency=660:sample_rate=48000 -t 60 -map 0:v -map 1:a -map 2:a \
    -c:v libx264 -preset ultrafast -threads 4 -pix_fmt yuv420p -b:v 10M -maxrate 10M -bufsize 10M -g 25 \
    -c:a ac3 -b:a 192k -ac 2 "$minute"
$ff -stream_loop 4 -i "$minute" -map 0 -c copy -streamid 0:0x100 -streamid 1:0x101 -streamid 2:0x102 \
    -muxrate 14000000 -f mpegts "$out.part"
mv "$out.part" "$out"
rm -f "$minute"
