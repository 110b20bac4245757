#!/usr/bin/env bash
# The link check (tools/check_links.sh) on two small trees of pages: one whose every link
# resolves, in every form the pages use, and one with one broken link of each kind beside
# broken links written as code, which are examples and must not be reported.
set -euo pipefail
check=$(cd "$(dirname "$0")" && pwd)/check_links.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

good=$tmp/good
mkdir -p "$good/docs"
touch "$good/pic.png"
cat >"$good/README.md" <<'EOF'
# The top

Pages: [b](b.md), [its part](b.md#a-part-with-code---sim), [the second](b.md#twice-1),
a folder [docs](docs/), ![a picture](pic.png), [here](#the-top), and
[elsewhere](https://example.com/x.md), which is not checked.
EOF
cat >"$good/b.md" <<'EOF'
# B

## A part with code (`--sim`)

## Twice

## Twice
EOF
cat >"$good/docs/c.md" <<'EOF'
# C

Back to [the top](../README.md#the-top) and to [b](../b.md "with a title").
EOF
out=$("$check" "$good") || fail "a tree whose links all resolve was refused: $out"
[[ "$out" == "check_links: 8 links in 3 pages resolve" ]] || fail "good tree: $out"

bad=$tmp/bad
mkdir -p "$bad/docs"
touch "$bad/pic.png"
cat >"$bad/README.md" <<'EOF'
# The top

A [missing page](nope.md) and a [missing part](b.md#nope), one of this page
[too](#nope), and a [part of a picture](pic.png#x).

    [an indented example](gone.md)

```
[a fenced example](gone.md)
```

A span: `[example](gone.md)`.
EOF
echo "# B" >"$bad/b.md"
cat >"$bad/docs/c.md" <<'EOF'
# C

[The top](README.md) is one folder up.
EOF
if out=$("$check" "$bad"); then fail "a tree with broken links passed: $out"; fi
expected=(
  "README.md:3: broken link nope.md: no such file nope.md"
  "README.md:3: broken link b.md#nope: no heading #nope in b.md"
  "README.md:4: broken link #nope: no heading #nope in README.md"
  "README.md:4: broken link pic.png#x: an anchor into pic.png, which is not a page"
  "docs/c.md:3: broken link README.md: no such file docs/README.md"
  "check_links: 5 of 5 links in 3 pages do not resolve"
)
for line in "${expected[@]}"; do
  grep -qxF -- "$line" <<<"$out" || fail "missing \"$line\" in:"$'\n'"$out"
done
[[ $(wc -l <<<"$out") -eq ${#expected[@]} ]] || fail "more than the broken links reported:"$'\n'"$out"
echo "check_links_test: passed"
