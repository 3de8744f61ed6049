#!/bin/sh
# Checks that the documents say what the programs do: both manual pages
# render with man, from the source tree and as built, under the project's
# version; and the examples of the README and of the manual pages run and
# give what they say: the peaks and rates of quarlend's examples, the status
# wrapper, the messages on standard error when the output is standard
# output, the links that reach TIMIT's .WAV, SPHERE's .sph and WSJ's .wv1
# names, and brisomet(1)'s recipes for a corpus, with the statuses that the
# README says xargs and GNU parallel give without the wrapper.
# Usage: docs_test.sh SOURCE_DIR BUILD_DIR VERSION
set -u
source=$1
build=$2
version=$3
quarlend=$build/quarlend/quarlend
brisomet=$build/brisomet/brisomet
for tool in man python3 sox; do
  if ! command -v $tool >/dev/null; then
    echo "documentation check skipped: no $tool"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The pages as a reader first meets them, and as installed.
for page in "$source/quarlend/quarlend.1" "$source/brisomet/brisomet.1" \
            "$build/quarlend/quarlend.1" "$build/brisomet/brisomet.1"; do
  text=$(MANWIDTH=80 man -l "$page" 2>man.err) || fail "man -l $page"
  [ -s man.err ] && fail "man -l $page warned: $(cat man.err)"
  case $text in *@*_*@*) fail "$page shows a placeholder";; esac
  case $(printf '%s\n' "$text" | tail -n 1) in
    *"floatwav $version"*) ;;
    *) fail "$page does not name floatwav $version";;
  esac
done

# speech.flt: a second of a 440 Hz tone whose peak is 0.8, with random
# peaks so that the truncation's 31999 shows where it happens.
python3 - <<'EOF'
import math, random, struct
random.seed(7)
v = [0.8 * math.sin(2 * math.pi * 440 * i / 22050) * random.uniform(0.5, 1) for i in range(22050)]
v[1000] = -0.8
open("speech.flt", "wb").write(struct.pack("<%df" % len(v), *v))
EOF
wavpeak() { # file: "rate peak" of a 16-bit mono WAV file
  python3 -c '
import struct, sys
b = open(sys.argv[1], "rb").read()
rate = struct.unpack_from("<I", b, 24)[0]
s = struct.unpack_from("<%dh" % ((len(b) - 44) // 2), b, 44)
print(rate, max(abs(x) for x in s))' "$1"
}
status() { "$@" >out.txt 2>err.txt; echo $?; }

# README: Usage.
[ "$(status "$quarlend" speech.flt speech.wav)" = 1 ] && [ ! -s out.txt ] || fail "quarlend speech.flt speech.wav"
case $(wavpeak speech.wav) in "22050 32000" | "22050 31999") ;; *) fail "default: $(wavpeak speech.wav)";; esac
[ "$(status "$quarlend" speech.flt half.wav -s 16000 -g 0.5)" = 1 ] || fail "quarlend -s 16000 -g 0.5"
case $(wavpeak half.wav) in "16000 16000" | "16000 15999") ;; *) fail "-g 0.5: $(wavpeak half.wav)";; esac
[ "$(status "$brisomet" speech.wav speech.out.flt)" = 1 ] && [ ! -s out.txt ] || fail "brisomet speech.wav"
python3 -c '
import struct, sys
b = open("speech.out.flt", "rb").read()
v = struct.unpack("<%df" % (len(b) // 4), b)
sys.exit(0 if max(abs(x) for x in v) == 1.0 and len(v) == 22050 else 1)' || fail "brisomet's floats are not within -1...1 with a peak of 1"

# README: Exit status.
converted() { msg=$("$@"); s=$?; [ -n "$msg" ] && printf '%s\n' "$msg"
              [ $s -eq 1 ] && [ -z "$msg" ]; }
converted "$quarlend" speech.flt wrapped.wav >wrapper.txt || fail "the wrapper gave failure for a success"
[ -s wrapper.txt ] && fail "the wrapper printed on a success"
if converted "$quarlend" speech.flt wrapped.snd >wrapper.txt 2>/dev/null; then fail "the wrapper gave success for a failure"; fi
grep -q "File Problems" wrapper.txt || fail "the wrapper did not pass the message on"
"$brisomet" speech.wav - 2>errors | cat >/dev/null
[ -s errors ] && fail "a success with - as output wrote on standard error"
printf 'not a WAV file' > bad.wav
"$brisomet" bad.wav - 2>errors | cat >/dev/null
grep -q "File Problems" errors || fail "a failure with - as output said nothing on standard error"

# README: the links for names that do not end in v.
sox -V1 speech.wav SA1.WAV 2>/dev/null || cp speech.wav SA1.WAV
sox -V1 speech.wav -t sph speech.sph
cp speech.sph 4a0a0101.wv1
for name in SA1.WAV speech.sph 4a0a0101.wv1; do
  ln -s "$name" "$name.wav"
  [ "$(status "$brisomet" "$name.wav" "$name.flt")" = 1 ] && [ ! -s out.txt ] || fail "brisomet through $name.wav: $(cat out.txt err.txt)"
  cmp -s "$name.flt" speech.out.flt || fail "$name.wav does not give speech.wav's floats"
done

# brisomet(1): a corpus on one machine. The statuses: 0 for a batch that
# converted, 123 for one that did not; and 123 for a good batch without the
# wrapper, as the README says.
mkdir -p corpus/a corpus/b
for i in 1 2 3; do cp speech.wav "corpus/a/$i.wav"; cp speech.wav "corpus/b/$i.wav"; done
onemachine() {
  find corpus -name '*.wav' -print0 | xargs -0 -n 1 -P "$(nproc)" sh -c '
    msg=$(brisomet "$1" "${1%.wav}.flt"); s=$?
    [ -n "$msg" ] && printf "%s: %s\n" "$1" "$msg"
    [ $s -eq 1 ] && [ -z "$msg" ]' sh
}
PATH=$build/brisomet:$PATH
export PATH
onemachine >batch.txt 2>&1; s=$?
[ $s = 0 ] || fail "the recipe gave $s for a batch that converted: $(cat batch.txt)"
[ "$(find corpus -name '*.flt' | wc -l)" = 6 ] || fail "the recipe did not convert every file"
find corpus -name '*.wav' -print0 | xargs -0 -n 1 sh -c 'brisomet "$1" "${1%.wav}.flt"' sh >/dev/null 2>&1
[ $? = 123 ] || fail "xargs without the wrapper does not exit 123 after a good batch"
cp bad.wav corpus/b/bad.wav
onemachine >batch.txt 2>&1; s=$?
[ $s = 123 ] || fail "the recipe gave $s for a batch with a bad file"
grep -q "corpus/b/bad.wav: " batch.txt || fail "the recipe did not name the bad file"
rm corpus/b/bad.wav

# brisomet(1): several machines, with GNU parallel where it is installed;
# the login ":" is this machine, through the same command line.
if command -v parallel >/dev/null; then
  find corpus -name '*.flt' -delete
  find corpus -name '*.wav' | parallel --will-cite -S : --wd . \
    'msg=$(brisomet {} {.}.flt); s=$?; [ -n "$msg" ] && echo "{}: $msg"; [ $s -eq 1 ] && [ -z "$msg" ]' >batch.txt 2>&1
  s=$?
  [ $s = 0 ] || fail "the parallel recipe gave $s: $(cat batch.txt)"
  [ "$(find corpus -name '*.flt' | wc -l)" = 6 ] || fail "the parallel recipe did not convert every file"
  find corpus -name '*.wav' | parallel --will-cite 'brisomet {} {.}.flt' >/dev/null 2>&1
  [ $? = 6 ] || fail "GNU parallel without the wrapper does not exit with the number of files"
else
  echo "GNU parallel is not installed: its recipe is not run"
fi

[ $failures = 0 ] && echo "the documents' examples hold"
[ $failures = 0 ]
