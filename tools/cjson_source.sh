#!/usr/bin/env bash
# Puts the source of the cJSON version the host build uses (Debian's
# libcjson-dev) into DEST: cJSON.c, cJSON.h and VERSION, unpacked with
# Debian's patches by `apt-get source`. The source lines come from this
# machine's own apt sources (deb turned into deb-src) in a private apt
# state under DEST, so nothing of the system's apt configuration changes and
# no root is needed. Does nothing when DEST already holds that version.
set -euo pipefail
dest=$1
version=$(dpkg-query -W -f='${Version}' libcjson-dev 2>/dev/null || true)
[ -n "$version" ] || { echo "cjson_source: libcjson-dev is not installed (tools/deps.sh installs it)" >&2; exit 1; }
if [ -f "$dest/VERSION" ] && [ "$(cat "$dest/VERSION")" = "$version" ] && [ -f "$dest/cJSON.c" ]; then exit 0; fi
command -v dpkg-source >/dev/null || { echo "cjson_source: dpkg-source missing (install dpkg-dev)" >&2; exit 1; }

apt_dir="$dest/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/src"
: > "$apt_dir/sources.list"
# One-line sources: "deb [opts] URI suite comp..." becomes "deb-src ...".
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >> "$apt_dir/sources.list"
done
# deb822 sources: "Types: deb" becomes "Types: deb-src".
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -e 's/^Types:.*$/Types: deb-src/' "$f" > "$apt_dir/parts/$(basename "$f")"
done
opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
      -o APT::Sandbox::User=root -qq)
apt-get "${opts[@]}" update
(cd "$apt_dir/src" && apt-get "${opts[@]}" source --only-source "cjson=$version" >/dev/null)
src=$(find "$apt_dir/src" -mindepth 1 -maxdepth 1 -type d -name 'cjson-*' -print -quit)
[ -n "$src" ] && [ -f "$src/cJSON.c" ] || { echo "cjson_source: no cJSON.c in the source package" >&2; exit 1; }
cp "$src/cJSON.c" "$src/cJSON.h" "$dest/"
echo "$version" > "$dest/VERSION"
rm -rf "$apt_dir"
echo "cjson_source: cJSON $version from Debian's source package"
