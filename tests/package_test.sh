#!/usr/bin/env bash
# Builds the program as a packager would (a fresh folder, no options, no test libraries), installs
# it into a temporary prefix and runs the installed program, checks its man pages, and builds the
# .deb and checks its contents, dependencies and lintian's verdict.
# Usage: package_test.sh SOURCE_DIR CONSOLE_TESTS [WINDOWS_EXE]
set -euo pipefail
source=$1
console_tests=$2
windows_exe=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

build=$work/build
# GoogleTest hidden: building the program alone must not need it.
cmake -S "$source" -B "$build" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.log" ||
  fail "configure without GoogleTest: $(cat "$work/configure.log")"
cmake --build "$build" -j2 >"$work/build.log" || fail "build: $(cat "$work/build.log")"
[ ! -e "$build/tests" ] && [ ! -e "$build/bench" ] || fail "a plain build builds the tests"

cmake --install "$build" --prefix "$work/prefix" --strip >/dev/null
program=$work/prefix/bin/guitar-tuner
[ -x "$program" ] || fail "no bin/guitar-tuner"
# Neither debug information (a build type of Release by default) nor symbols are installed.
file "$program" | grep -q ', stripped' || fail "installed program not stripped: $(file "$program")"
"$console_tests" --gtest_brief=1 "$program" || fail "the installed program"
for page in "$source"/doc/*.1; do
  name=$(basename "$page")
  manual=$work/prefix/share/man/man1/$name.gz
  [ -f "$manual" ] || fail "no share/man/man1/$name.gz"
  warnings=$(zcat "$manual" | LC_ALL=C groff -man -t -ww -z 2>&1)
  [ -z "$warnings" ] || fail "$name: man page warnings: $warnings"
done
# The tones table read as man shows it, at widths that move the page breaks of the rendering
# (where a tbl table got a stray blank row): its ten rows and nothing between them.
for columns in 60 80 100 120; do
  table=$(zcat "$work/prefix/share/man/man1/guitar-tuner.1.gz" |
    LC_ALL=C groff -man -t -Tascii -P-cbu -rcR=1 -rLL="${columns}n" |
    sed -n '/^TONES$/,/^SOUND$/p' | sed '1d;$d' | sed '${/^$/d}')
  [ "$(grep -c . <<<"$table")" -eq 10 ] && ! grep -q '^ *$' <<<"$table" ||
    fail "tones table at $columns columns: $table"
done
for doc in copyright changelog.gz; do
  [ -f "$work/prefix/share/doc/guitar-tuner/$doc" ] || fail "no share/doc/guitar-tuner/$doc"
done

listener=$work/prefix/bin/guitar-listen
[ -x "$listener" ] || fail "no bin/guitar-listen"
file "$listener" | grep -q ', stripped' || fail "installed guitar-listen not stripped"
"$listener" --help | grep -q '^Usage: guitar-listen' || fail "the installed guitar-listen"

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null) || fail "cpack"
debs=("$work"/deb/guitar-tuner_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single guitar-tuner_*.deb"
contents=$(dpkg-deb -c "${debs[0]}")
for file in usr/bin/guitar-tuner usr/share/man/man1/guitar-tuner.1.gz usr/bin/guitar-listen \
  usr/share/man/man1/guitar-listen.1.gz usr/share/doc/guitar-tuner/copyright \
  usr/share/doc/guitar-tuner/changelog.gz; do
  grep -qE " \./$file\$" <<<"$contents" || fail "the .deb lacks $file: $contents"
done
depends=$(dpkg-deb -f "${debs[0]}" Depends)
for library in libasound2 libtinfo6 libc6 libsndfile1 libkissfft-float131; do
  grep -qw "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
recommends=$(dpkg-deb -f "${debs[0]}" Recommends)
[ "$recommends" = "libasound2-plugins | pipewire-alsa" ] || fail "Recommends: $recommends"
dpkg-deb -x "${debs[0]}" "$work/unpacked"
"$work/unpacked/usr/bin/guitar-tuner" </dev/null | grep -q '^Guitar tuner$' || fail "packaged program"
"$work/unpacked/usr/bin/guitar-listen" --version | grep -q '^guitar-listen ' ||
  fail "packaged guitar-listen"

# No errors and no warnings; the notes lintian gives at level "info" are not counted.
verdict=$(lintian --fail-on error,warning "${debs[0]}" 2>&1 | { grep -v '^running with root' || true; }) ||
  fail "lintian: $verdict"
[ -z "$verdict" ] || fail "lintian: $verdict"

if [ -n "$windows_exe" ]; then
  sections=$(x86_64-w64-mingw32-objdump -h "$windows_exe")
  ! grep -q '\.debug_' <<<"$sections" || fail "guitar-tuner.exe carries debug sections"
fi
echo "package test passed; Depends: $depends"
