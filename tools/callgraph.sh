#!/usr/bin/env bash
# The file-level call graph of the firmware's objects, from their symbol
# tables: an arrow A -> B when A's object refers to a symbol B's object
# defines (a call, or a use of its data). Fails (exit 1) on a call from a
# lower layer to a higher one, and on a cycle of files that spans folders.
#
#   tools/callgraph.sh [-q] -L FOLDER[,FOLDER...] [-L ...] [-A FROM:TO ...] OBJECT|DIR...
#
# Each -L names one layer by its source folders, lowest layer first. An
# object's source path is read from its path below CMake's <target>.dir/
# folder (CMakeFiles/fw_io.dir/applications/io/lines.cpp.o is
# applications/io/lines.cpp); a file belongs to the layer of the longest
# folder that holds it. -A FROM:TO (source paths) lets one arrow stand: it
# is printed, marked "allowed", and left out of both checks. -q prints only
# the failures.
set -euo pipefail
nm=${NM:-nm}
layers=() allowed=() quiet=0
while [ $# -gt 0 ]; do
  case $1 in
    -L) layers+=("$2"); shift 2 ;;
    -A) allowed+=("$2"); shift 2 ;;
    -q) quiet=1; shift ;;
    --) shift; break ;;
    -*) echo "callgraph: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ ${#layers[@]} -gt 0 ] && [ $# -gt 0 ] || { sed -n '2,16p' "$0" >&2; exit 2; }

# A folder given stands for the objects below it.
objects=()
for a in "$@"; do
  if [ -d "$a" ]; then
    while IFS= read -r o; do objects+=("$o"); done < <(find "$a" -name '*.o' | LC_ALL=C sort)
  else
    objects+=("$a")
  fi
done
[ ${#objects[@]} -gt 0 ] || { echo "callgraph: no objects" >&2; exit 2; }

# One line per object: "@ <source path>", then its symbols as nm -P gives them.
for obj in "${objects[@]}"; do
  src=${obj#*.dir/}
  src=${src%.o}
  [ "$src" != "$obj" ] || { echo "callgraph: $obj is not below a CMake target's .dir folder" >&2; exit 2; }
  echo "@ $src"
  "$nm" -P "$obj"
done | awk -v layers="$(IFS='|'; echo "${layers[*]}")" -v allowed="$(IFS='|'; echo "${allowed[*]:-}")" \
          -v quiet="$quiet" '
function layer_of(f,    i, n, best, bl, parts, j, d) {
  best = -1; bl = 0
  for (i = 1; i <= nlayers; i++) {
    n = split(layerdirs[i], parts, ",")
    for (j = 1; j <= n; j++) {
      d = parts[j] "/"
      if (substr(f, 1, length(d)) == d && length(d) > bl) { best = i; bl = length(d) }
    }
  }
  return best
}
function folder_of(f,    p) { p = f; sub(/\/[^\/]*$/, "", p); return p }
# Tarjan strongly connected components over the file graph.
function strong(v,    i, w) {
  idx[v] = low[v] = ++counter; stack[++sp] = v; onstack[v] = 1
  for (i = 1; i <= nout[v]; i++) {
    w = out[v, i]
    if (!(w in idx)) { strong(w); if (low[w] < low[v]) low[v] = low[w] }
    else if (onstack[w] && idx[w] < low[v]) low[v] = idx[w]
  }
  if (low[v] == idx[v]) {
    ncomp++
    do { w = stack[sp--]; onstack[w] = 0; comp[w] = ncomp; members[ncomp] = members[ncomp] " " w } while (w != v)
  }
}
BEGIN {
  nlayers = split(layers, layerdirs, "|")
  n = split(allowed, al, "|")
  for (i = 1; i <= n; i++) { split(al[i], ap, ":"); allow[ap[1], ap[2]] = 1 }
}
$1 == "@" { file = $2; files[file] = 1; next }
{
  name = $1; type = $2
  if (type == "U") { uses[file, name] = 1; usedby[name] = usedby[name] " " file }
  else if (type ~ /^[A-TX-Z]$/ && type != "U" && type != "V" && type != "W") definer[name] = file
}
END {
  fail = 0
  for (key in uses) {
    split(key, kp, SUBSEP); a = kp[1]; s = kp[2]
    if (!(s in definer)) continue
    b = definer[s]
    if (a == b) continue
    if (!((a, b) in edge)) { edge[a, b] = s; if (!((a, b) in allow)) { nout[a]++; out[a, nout[a]] = b } }
    else if (length(edge[a, b]) < 160) edge[a, b] = edge[a, b] " " s
  }
  for (f in files) {
    if (layer_of(f) < 0) { print "callgraph: " f " is in no layer" > "/dev/stderr"; fail = 1 }
  }
  # The graph, sorted, with the symbols that make each arrow.
  cmd = "sort"
  for (key in edge) {
    split(key, kp, SUBSEP); a = kp[1]; b = kp[2]
    la = layer_of(a); lb = layer_of(b)
    mark = ""
    if ((a, b) in allow) mark = "  allowed"
    else if (la < lb) { mark = "  UPWARD"; bad[++nbad] = "call from a lower layer to a higher one: " a " -> " b " (" edge[key] ")" }
    if (!quiet) print a " -> " b "  [" edge[key] "]" mark | cmd
  }
  close(cmd)
  counter = 0; sp = 0; ncomp = 0
  for (f in files) if (!(f in idx)) strong(f)
  for (c = 1; c <= ncomp; c++) {
    n = split(members[c], m, " ")
    if (n < 2) continue
    split("", seen); nf = 0
    for (i = 1; i <= n; i++) { d = folder_of(m[i]); if (!(d in seen)) { seen[d] = 1; nf++ } }
    if (nf > 1) bad[++nbad] = "cycle across folders:" members[c]
    else if (!quiet) print "cycle inside " folder_of(m[1]) ":" members[c]
  }
  for (i = 1; i <= nbad; i++) print "callgraph: " bad[i] > "/dev/stderr"
  if (nbad) fail = 1
  if (!fail && !quiet) print "callgraph: no upward call, no cycle across folders"
  exit fail
}'
