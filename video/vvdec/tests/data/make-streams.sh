#!/usr/bin/env bash
# Makes the VVC test streams of this folder. They are committed; run this only to make them
# again (the bytes will differ with another encoder version, and the tests compare against
# vvdecapp's output at run time, so any version works).
#
# Needs ffmpeg (for the raw test pictures) and vvencapp 1.14 (libvvenc's example encoder): the
# one named by VVENCAPP, else the one on PATH, else the one scripts/deps/build-vvc vvenc builds
# from the v1.14.0 tag (NMB_VVENC_TARBALL names its sources, as for the set-up). Every stream
# carries access unit delimiters (-aud 1), so the tests split it into access units at those.
set -euo pipefail
cd "$(dirname "$0")"
vvencapp=${VVENCAPP:-$(command -v vvencapp || true)}
if [ -z "$vvencapp" ]; then
  bash ../../../../scripts/deps/build-vvc vvenc
  vvencapp=${XDG_CACHE_HOME:-$HOME/.cache}/nembra-devtools/deps/vvenc/bin/vvencapp
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# raw SIZE FRAMES PIX_FMT: moving test pictures.
raw() {
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$1:rate=25" -frames:v "$2" -pix_fmt "$3" -f rawvideo "$tmp/$1-$3.yuv"
  echo "$tmp/$1-$3.yuv"
}

# encode OUT SIZE FRAMES INPUT_FORMAT INTERNAL_BITDEPTH [extra vvencapp options]
encode() {
  local out=$1 size=$2 frames=$3 format=$4 depth=$5
  shift 5
  local pix=yuv420p
  [ "$format" = yuv400 ] && pix=gray
  "$vvencapp" -i "$(raw "$size" "$frames" "$pix")" -s "$size" -c "$format" --fps 25/1 -f "$frames" \
    --preset faster -q 40 --internal-bitdepth "$depth" -aud 1 -t 2 "$@" -o "$out" >/dev/null
}

# Random access with a CRA every 8 pictures: B-pictures come out in another order than they go in.
encode i420-8bit-reorder.266 176x144 20 yuv420 8 --intraperiod 8
encode i420-10bit.266 176x144 20 yuv420 10 --intraperiod 8
encode gray-8bit.266 128x96 8 yuv400 8 --intraperiod 8
encode gray-10bit.266 128x96 8 yuv400 10 --intraperiod 8
# Neither dimension is a multiple of the coding block size: the stream crops.
encode odd-322x242.266 322x242 6 yuv420 8 --intraperiod 8

# Two streams of different picture sizes, one after the other.
encode "$tmp/first.266" 176x144 8 yuv420 8 --intraperiod 8
encode "$tmp/second.266" 128x96 8 yuv420 8 --intraperiod 8
cat "$tmp/first.266" "$tmp/second.266" >size-change.266

# Cut in the middle of an access unit, at 60% of the stream.
size=$(stat -c %s i420-8bit-reorder.266)
head -c $((size * 6 / 10)) i420-8bit-reorder.266 >cut-short.266

# Damaged: 16 bytes of slice data overwritten in three places.
cp i420-8bit-reorder.266 damaged.266
for at in $((size / 4)) $((size / 2)) $((size * 3 / 4)); do
  printf '\xde\xad\xbe\xef\xde\xad\xbe\xef\xde\xad\xbe\xef\xde\xad\xbe\xef' |
    dd of=damaged.266 bs=1 seek="$at" conv=notrunc status=none
done
