#!/usr/bin/env bash
# Runs the same movra check command lines with two builds and compares what each says, byte for
# byte: standard output, standard error and exit status. For a change meant to make check faster
# without changing what it says: hostile names, sum, json, -z, CRLF, stdin and signed baselines,
# repetitions and improper lines in baselines large enough to be read in parts, and files
# missing, changed, moved and new.
#   bench/check_compare.sh OLD/movra NEW/movra [WORKDIR]
set -euo pipefail
old=$1 new=$2
work=${3:-$(mktemp -d /tmp/movra-check-compare.XXXXXX)}
mkdir -p "$work"
tree=$work/tree base=$work/base
rm -rf "$tree" "$base"
mkdir -p "$tree/sub/deep" "$base"

# The tree the baselines are taken of.
mk() { printf '%s' "$2" >"$tree/$1"; chmod "${3:-755}" -- "$tree/$1"; }
mk a alpha
mk sub/b bravo
mk sub/deep/c charlie
mk 'name with spaces' spaces
mk $'new\nline' newline
mk $'carriage\rreturn' cr
mk 'back\slash' backslash
mk $'\xff\xfebytes' notutf8
mk '-dash' dash
mk same1 same
mk gone gone
mk moving moving
mk changing before
mk plain plain 644
ln -s a "$tree/link"
for i in $(seq 1 300); do mk "sub/f$i" "file $i"; done

"$old" list -q --format=sum "$tree" >"$base/b.sum"
"$old" list -q --format=json "$tree" >"$base/b.json"
"$old" list -q --format=json --links --all "$tree" >"$base/all.json"
"$old" list -q -z --format=sum "$tree" >"$base/z.sum"
"$old" list -q -z --format=json "$tree" >"$base/z.json"
sed 's/$/\r/' "$base/b.sum" >"$base/crlf.sum"
sed 's/$/\r/' "$base/b.json" >"$base/crlf.json"
# Repetitions (the same and other content), improper lines, upper-case digests, odd names.
{
  cat "$base/b.sum"
  head -3 "$base/b.sum"
  echo "not a sum line"
  echo "# a comment"
  head -1 "$base/b.sum" | tr a-f A-F
  echo "$(printf '%064d' 0)  ./sub//b"
  echo "$(printf '%064d' 0)  /nowhere/x"
} >"$base/odd.sum"
{ cat "$base/b.sum"; echo "$(printf '%064d' 0)  a"; } >"$base/conflict.sum"
{ cat "$base/b.sum"; echo "$(printf '%064d' 0)  ../up"; } >"$base/up.sum"
# Large enough to be read in parts: comments, then the same lines again, improper ones between.
big() {
  local src=$1 out=$2
  {
    cat "$src"
    for i in $(seq 1 3); do
      awk 'BEGIN { for (i = 0; i < 40000; ++i) print "# ------------------------------------------------------------" }'
      echo "improper line $i"
      cat "$src"
    done
  } >"$out"
}
big "$base/b.sum" "$base/big.sum"
{ cat "$base/big.sum"; awk 'BEGIN { for (i = 0; i < 80000; ++i) print "# ---------------------------------------------------------" }'; echo "$(printf '%064d' 0)  sub/f7"; } >"$base/bigconflict.sum"
awk 'BEGIN { for (i = 0; i < 120000; ++i) printf "{\"path\":\"x/%d\",\"digest\":null}\n", i }' >"$base/filler.json"
{ cat "$base/b.json"; cat "$base/b.json"; } >"$base/twice.json"
# A signed one.
if command -v openssl >/dev/null; then
  openssl genpkey -algorithm ed25519 -out "$base/key.pem" 2>/dev/null
  openssl pkey -in "$base/key.pem" -pubout -out "$base/pub.pem"
  cp "$base/big.sum" "$base/signed.sum"
  openssl pkeyutl -sign -rawin -inkey "$base/key.pem" -in "$base/signed.sum" -out "$base/signed.sum.sig"
  cp "$base/signed.sum" "$base/badsig.sum"
  cp "$base/signed.sum.sig" "$base/badsig.sum.sig"
  echo "# tampered" >>"$base/badsig.sum"
fi

# Then the tree changes: missing, changed, moved, new, a mode, a link target.
rm "$tree/gone"
mv "$tree/moving" "$tree/moved"
printf after >"$tree/changing"
mk new new
mk sub/newer newer
chmod 711 "$tree/sub/b"
ln -sf sub/b "$tree/link"
mk 'tab	name' tab

cmds=()
for b in b.sum b.json all.json crlf.sum crlf.json odd.sum conflict.sum up.sum big.sum bigconflict.sum twice.json; do
  cmds+=("check $base/$b $tree" "check -q --format=json $base/$b $tree" "check --status $base/$b $tree")
done
cmds+=("check --all --links $base/b.sum $tree" "check --strict $base/odd.sum $tree"
  "check --ignore-missing $base/b.sum $tree" "check --listed-only $base/b.json $tree"
  "check --listed-only --format=json $base/big.sum $tree" "check -z $base/z.sum $tree"
  "check -z --format=json $base/z.json $tree" "check $base/b.json" "check $base/filler.json $tree"
  "check --exclude sub $base/b.sum $tree" "check -j1 $base/b.json $tree" "check $base/z.sum $tree")
if [ -f "$base/signed.sum" ]; then
  cmds+=("check --key $base/pub.pem $base/signed.sum $tree" "check --key $base/pub.pem $base/badsig.sum $tree"
    "check --key $base/pub.pem --format=json $base/signed.sum $tree")
fi

run() {  # BINARY STDIN ARGS...: out, err and status into $work/run.BINARY
  local bin=$1 in=$2 tag=$3
  shift 3
  local rc=0
  (cd "$work" && "$bin" "$@" <"$in" >"$work/$tag.out" 2>"$work/$tag.err") || rc=$?
  echo "$rc" >"$work/$tag.rc"
}

differ=0
compare() {  # STDIN ARGS...
  local in=$1
  shift
  run "$old" "$in" old "$@"
  run "$new" "$in" new "$@"
  # The binaries' own paths in messages are the same for both.
  for part in out err rc; do
    if ! cmp -s "$work/old.$part" "$work/new.$part"; then
      echo "DIFFERS ($part): movra $* < $in"
      diff <(sed -n 1,20p "$work/old.$part") <(sed -n 1,20p "$work/new.$part") | head -20 || true
      differ=1
    fi
  done
}

for c in "${cmds[@]}"; do
  # shellcheck disable=SC2086
  compare /dev/null $c
done
for b in b.sum big.sum b.json crlf.json; do
  compare "$base/$b" check - "$tree"
  compare "$base/$b" check --format=json - "$tree"
done
echo "$(( ${#cmds[@]} + 8 )) command lines compared"
[ "$differ" = 0 ] && echo "same output, messages and status" || { echo "outputs differ"; exit 1; }
