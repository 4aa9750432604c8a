#!/bin/sh
# Renders a man page from its Markdown source and compresses it, as
# installed man pages are.
#   build-man-page.sh PANDOC SOURCE.md OUTPUT.1.gz VERSION
set -eu
pandoc=$1 source=$2 output=$3 version=$4
# Without smart typography "--" stays two hyphens; outside requests every
# hyphen is written \- so options can be copied from the rendered page.
"$pandoc" --standalone --from markdown-smart --to man \
  --metadata footer="quorlax $version" --metadata date="" "$source" |
  sed -e '/^[.'"'"']/!s/-/\\-/g' |
  gzip -9n >"$output.tmp"
mv "$output.tmp" "$output"
