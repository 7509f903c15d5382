#!/usr/bin/env bash
# The launch path must stay lean: `tolvane` may need only these libraries.
# Everything else (HTTP, archives, digests, keychain, YAML, regex) belongs in
# the package module and its libraries (lib/tolvane/libtolvane-<part>-<build
# identity>.so), loaded on demand.
set -euo pipefail
exe=${1:?usage: check-linkage.sh path/to/tolvane}
# The C++ runtime is linked statically and fmt is used header-only, so the
# shared libstdc++ (most of a small C++ program's start-up) is not loaded;
# the two libm functions it needs and zlib (only for the licence texts) are
# linked statically too, so the C library is the only one loaded at start.
allowed='^(libc\.so\.6|ld-linux-x86-64\.so\.2)$'
status=0
while read -r lib; do
  if ! [[ $lib =~ $allowed ]]; then
    echo "tolvane links a library outside the lean launch set: $lib" >&2
    status=1
  fi
done < <(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ $status -eq 0 ] && echo "linkage ok: $(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"

# The package module itself is loaded by every built-in command: the large
# libraries are reached through its libraries opened on first use, never
# through its own start-up set.
heavy='^lib(curl|ssl|crypto|archive|dbus-1|yaml-cpp)(-[a-z]+)?\.so'
for module in "$(dirname "$exe")"/../lib/tolvane/libtolvane-package-*.so; do
  [ -e "$module" ] || continue
  while read -r lib; do
    if [[ $lib =~ $heavy ]]; then
      echo "the package module $(basename "$module") links $lib, which belongs in a library opened on first use" >&2
      status=1
    fi
  done < <(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done
# Every module library resolves the project's own symbols against the
# executable alone (they are loaded RTLD_LOCAL, one by one): a symbol that
# only another library defines would fail every built-in command at load.
exported=$(nm -D --defined-only "$exe" | awk '{print $NF}' | sort -u)
for module in "$(dirname "$exe")"/../lib/tolvane/libtolvane-*.so; do
  [ -e "$module" ] || continue
  missing=$(nm -D --undefined-only "$module" | awk '{print $NF}' | grep -E '^_ZN7tolvane|^tolvane_' | sort -u |
    comm -23 - <(printf '%s\n' "$exported") || true)
  if [ -n "$missing" ]; then
    echo "$(basename "$module") needs symbols the executable does not export:" >&2
    printf '%s\n' "$missing" | head -20 >&2
    status=1
  fi
done
exit $status
