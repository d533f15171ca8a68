#!/usr/bin/env bash
# Installs a built tree the ways a user does and checks each, without building the tree again:
#   1. `cmake --install` into a fresh prefix: the program runs from there; the library's
#      headers, CMake package and pkg-config file are where they belong, and no console header
#      is among them;
#   2. a project outside the tree (tests/install/consumer) builds against that prefix with
#      find_package, and its program gets one echo from the library's server through its client;
#   3. the same program built with nothing but `pkg-config --cflags --libs qzvWebSockets`;
#   4. the Debian packages (cpack -G DEB): their declared dependencies cover every shared
#      library the program loads; unpacked into a throw-away root, the program answers
#      --version and the manual page names every switch and command that --help names; apt
#      resolves both packages' dependencies (simulated); the two packages hold the same files
#      as the prefix.
#   tests/install/run.sh [build folder]     (default build/, built with every target)
# Prints one line per check and "install: N passed, N failed"; exits 1 when one failed.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)" || exit 1
work="$build/install-check"
rm -rf "$work" && mkdir -p "$work" || exit 1
prefix="$work/prefix"
jobs="${QZV_JOBS:-2}"

passed=0; failed=0
check() { # name command...
  local name="$1"; shift
  local log="$work/step-$((passed + failed + 1)).log" start=$SECONDS
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1)); echo "ok   $name ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1)); echo "FAIL $name ($((SECONDS - start)) s)"; tail -n 40 "$log" | sed 's/^/     /'
  fi
}
version="$(sed -nE 's/^CMAKE_PROJECT_VERSION:STATIC=(.*)/\1/p' "$build/CMakeCache.txt")"

# --- 1. cmake --install ------------------------------------------------------------------------
install_prefix() { cmake --install "$build" --prefix "$prefix"; }
prefix_layout() {
  local inc="$prefix/include/qzvWebSockets" bad=0
  [ "$("$prefix/bin/qzvSTOMPClient" --version)" = "qzvSTOMPClient version $version" ] || { echo "--version"; bad=1; }
  for f in lib/libqzvWebSockets.a lib/cmake/qzvWebSockets/qzvWebSocketsConfig.cmake \
           lib/cmake/qzvWebSockets/qzvWebSocketsConfigVersion.cmake \
           lib/cmake/qzvWebSockets/qzvWebSocketsTargets.cmake lib/pkgconfig/qzvWebSockets.pc \
           share/man/man1/qzvSTOMPClient.1.gz include/qzvWebSockets/qzvWebSocket_Client.h \
           include/qzvWebSockets/qzvWebSocket_Server.h; do
    [ -f "$prefix/$f" ] || { echo "missing: $f"; bad=1; }
  done
  ls "$inc"/detail/*.h >/dev/null 2>&1 || { echo "no header under detail/"; bad=1; }
  # The program's own front ends are no part of the library.
  for h in "$here"/src/console/*.h; do
    n="$(basename "$h")"
    [ ! -e "$inc/$n" ] && [ ! -e "$inc/detail/$n" ] || { echo "console header installed: $n"; bad=1; }
  done
  # Every installed header is one of the library's, once.
  local installed known
  installed="$(cd "$inc" && { ls -- *.h; cd detail && ls -- *.h; } | sort)"
  known="$(cd "$here/src" && for h in */*.h; do echo "${h#*/}"; done | sort -u)"
  [ -z "$(comm -23 <(sort -u <<<"$installed") <(echo "$known"))" ] || { echo "not library headers:" $(comm -23 <(sort -u <<<"$installed") <(echo "$known")); bad=1; }
  [ -z "$(uniq -d <<<"$installed")" ] || { echo "installed twice: $(uniq -d <<<"$installed")"; bad=1; }
  return $bad
}
check "cmake --install into a fresh prefix" install_prefix
check "installed layout, --version from the prefix" prefix_layout

# --- 2. find_package ---------------------------------------------------------------------------
consumer_cmake() {
  cmake -S "$here/tests/install/consumer" -B "$work/consumer-cmake" -G Ninja \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release &&
  cmake --build "$work/consumer-cmake" -j "$jobs" &&
  timeout 60 "$work/consumer-cmake/echo_consumer"
}
check "find_package(qzvWebSockets) consumer: build, one echo" consumer_cmake

# --- 3. pkg-config -----------------------------------------------------------------------------
consumer_pkgconfig() {
  local flags
  flags="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs qzvWebSockets)" || return 1
  echo "pkg-config: $flags"
  case "$flags" in *"$prefix/include/qzvWebSockets"*) ;; *) echo "Cflags do not name the prefix"; return 1 ;; esac
  # shellcheck disable=SC2086
  c++ -std=c++20 -O1 -o "$work/echo_consumer_pc" "$here/tests/install/consumer/echo_consumer.cpp" $flags &&
  timeout 60 "$work/echo_consumer_pc"
}
check "pkg-config qzvWebSockets consumer: build, one echo" consumer_pkgconfig

# --- 4. Debian packages ------------------------------------------------------------------------
debs="$work/deb"; root="$work/root"
make_debs() {
  (cd "$build" && cpack -G DEB -B "$debs") &&
  ls "$debs"/qzvstompclient_"$version"_*.deb "$debs"/libqzvwebsockets-dev_"$version"_*.deb
}
check "cpack -G DEB: qzvstompclient and libqzvwebsockets-dev" make_debs
console_deb="$(ls "$debs"/qzvstompclient_*.deb 2>/dev/null | head -n 1)"
dev_deb="$(ls "$debs"/libqzvwebsockets-dev_*.deb 2>/dev/null | head -n 1)"

# The package names of a Depends field, without versions or alternatives' separators.
depends_names() { dpkg-deb -f "$1" Depends | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/:.*//; s/[[:space:]]//g' | grep -v '^$' | sort -u; }
# The candidate names of a file for the package database: as given and resolved (merged /usr).
candidates() { local r; r="$(realpath "$1")"; printf '%s\n' "$1" "$r" "${r#/usr}" "/usr${1#/usr}"; }
console_depends() {
  local names bad=0; names="$(depends_names "$console_deb")"
  echo "Depends: $(dpkg-deb -f "$console_deb" Depends)"
  for n in libssl3 zlib1g libedit2; do
    grep -qx "$n" <<<"$names" || { echo "not declared: $n"; bad=1; }
  done
  mkdir -p "$root" && dpkg -x "$console_deb" "$root" || return 1
  # Every shared library the program names (what those load, their own packages bring) comes
  # from a declared package.
  local program="$root/usr/bin/qzvSTOMPClient" resolved needed lib pkg
  resolved="$(ldd "$program")" || return 1
  needed="$(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }')"
  [ -n "$needed" ] || { echo "no NEEDED entries read"; return 1; }
  local -A path_of
  for n in $needed; do
    lib="$(awk -v n="$n" '$1 == n && $2 == "=>" { print $3 }' <<<"$resolved")"
    [ -z "$lib" ] && [ -e "/lib64/$n" ] && lib="/lib64/$n"
    [ -n "$lib" ] || { echo "$n not found by ldd"; bad=1; continue; }
    path_of[$n]="$lib"
  done
  # One look-up in the package database: "path package" for every candidate it knows.
  local owners
  owners="$(for lib in "${path_of[@]}"; do candidates "$lib"; done | sort -u |
            xargs dpkg -S 2>/dev/null | sed -E 's/^([^:,]+)[^ ]*( [^ ]+)*: (\/.*)$/\3 \1/')"
  for n in "${!path_of[@]}"; do
    lib="${path_of[$n]}"
    pkg="$(candidates "$lib" | while read -r c; do awk -v p="$c" '$1 == p { print $2; exit }' <<<"$owners"; done | head -n 1)"
    [ -n "$pkg" ] || { echo "no package holds $lib"; bad=1; continue; }
    grep -qx "$pkg" <<<"$names" || { echo "$n ($lib) is in $pkg, which is not declared"; bad=1; }
    echo "$n: $pkg"
  done
  return $bad
}
check "qzvstompclient declares what the program loads (libssl3, zlib1g, libedit2, ...)" console_depends

unpacked_program() {
  [ "$("$root/usr/bin/qzvSTOMPClient" --version)" = "qzvSTOMPClient version $version" ]
}
check "unpacked package: qzvSTOMPClient --version" unpacked_program

# Every start switch and every command word that --help names has its entry in the manual page.
manual_page() {
  local page="$root/usr/share/man/man1/qzvSTOMPClient.1.gz" text help bad=0
  [ -f "$page" ] || { echo "no manual page in the package"; return 1; }
  text="$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)" || return 1
  [ -n "$text" ] || { echo "the page renders empty"; return 1; }
  help="$("$root/usr/bin/qzvSTOMPClient" --help)" || return 1
  for s in $(grep -oE '(^|[ [])--?[a-z][a-z.]*' <<<"$help" | tr -d ' [' | sort -u); do
    grep -qE "^ +([^ ]+, )*$s([ ,]|$)" <<<"$text" || { echo "switch $s has no entry"; bad=1; }
  done
  for w in $(grep -oE '"message":"[a-z-]+"' <<<"$help" | cut -d'"' -f4 | sort -u); do
    grep -qE "^ +$w( -|$)" <<<"$text" || { echo "command $w has no entry"; bad=1; }
  done
  for section in "EVENT LINES" "EXIT STATUS" "EXAMPLES"; do
    grep -qx "$section" <<<"$text" || { echo "no section $section"; bad=1; }
  done
  return $bad
}
check "manual page covers every switch and command of --help" manual_page

# What `apt-get install ./file.deb` would do on this machine, simulated: the declared
# dependencies resolve and both packages install.
apt_simulation() {
  local out; out="$(apt-get -s install "$console_deb" "$dev_deb" 2>&1)" || { echo "$out"; return 1; }
  echo "$out" | grep -E '^(Inst|Conf) '
  grep -q '^Inst qzvstompclient ' <<<"$out" && grep -q '^Inst libqzvwebsockets-dev ' <<<"$out"
}
check "apt-get -s install of both packages resolves their dependencies" apt_simulation

same_files() {
  dpkg -x "$dev_deb" "$root" || return 1
  diff <(cd "$prefix" && find . -type f ! -path './share/doc/*' | sort) \
       <(cd "$root/usr" && find . -type f ! -path './share/doc/*' | sort)
}
check "the packages hold the files of the prefix" same_files

echo "install: $passed passed, $failed failed"
[ "$failed" = 0 ]
