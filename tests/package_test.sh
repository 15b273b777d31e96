#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed program, checks its man page,
# and builds the .deb and checks its contents and dependencies.
# Usage: package_test.sh BUILD_DIR CONSOLE_TESTS
set -euo pipefail
build=$1
console_tests=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
program=$work/prefix/bin/guitar-tuner
manual=$work/prefix/share/man/man1/guitar-tuner.1
[ -x "$program" ] || fail "no bin/guitar-tuner"
[ -f "$manual" ] || fail "no share/man/man1/guitar-tuner.1"
"$console_tests" --gtest_brief=1 "$program" || fail "the installed program"

warnings=$(LC_ALL=C groff -man -t -ww -z "$manual" 2>&1)
[ -z "$warnings" ] || fail "man page warnings: $warnings"

listener=$work/prefix/bin/guitar-listen
listener_manual=$work/prefix/share/man/man1/guitar-listen.1
[ -x "$listener" ] || fail "no bin/guitar-listen"
[ -f "$listener_manual" ] || fail "no share/man/man1/guitar-listen.1"
"$listener" --help | grep -q '^Usage: guitar-listen' || fail "the installed guitar-listen"
warnings=$(LC_ALL=C groff -man -t -ww -z "$listener_manual" 2>&1)
[ -z "$warnings" ] || fail "guitar-listen man page warnings: $warnings"

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null) || fail "cpack"
debs=("$work"/deb/guitar-tuner_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single guitar-tuner_*.deb"
contents=$(dpkg-deb -c "${debs[0]}")
grep -qE ' \./usr/bin/guitar-tuner$' <<<"$contents" || fail "the .deb lacks the program: $contents"
grep -qE ' \./usr/share/man/man1/guitar-tuner\.1(\.gz)?$' <<<"$contents" ||
  fail "the .deb lacks the man page: $contents"
grep -qE ' \./usr/bin/guitar-listen$' <<<"$contents" || fail "the .deb lacks guitar-listen: $contents"
grep -qE ' \./usr/share/man/man1/guitar-listen\.1(\.gz)?$' <<<"$contents" ||
  fail "the .deb lacks guitar-listen's man page: $contents"
depends=$(dpkg-deb -f "${debs[0]}" Depends)
for library in libasound2 libtinfo6 libc6 libsndfile1 libfftw3-single3; do
  grep -qw "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
dpkg-deb -x "${debs[0]}" "$work/unpacked"
"$work/unpacked/usr/bin/guitar-tuner" </dev/null | grep -q '^Guitar tuner$' || fail "packaged program"
"$work/unpacked/usr/bin/guitar-listen" --version | grep -q '^guitar-listen ' ||
  fail "packaged guitar-listen"
echo "package test passed; Depends: $depends"
