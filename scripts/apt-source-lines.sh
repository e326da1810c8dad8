#!/usr/bin/env bash
# Writes the source-package lines of a machine's apt sources: apt-source-lines.sh <apt folder>
# <out folder>. Every binary archive of <apt folder> (sources.list, sources.list.d/*.list and the
# deb822 sources.list.d/*.sources) becomes the same URIs, suites, components and options with
# type deb-src, in <out>/sources.list and <out>/sources.list.d/derived.sources, for apt's
# Dir::Etc::SourceList and Dir::Etc::SourceParts. Fails when there is no archive to derive from.
set -euo pipefail
etc=$1
out=$2
mkdir -p "$out/sources.list.d"
shopt -s nullglob
lists=("$etc/sources.list" "$etc"/sources.list.d/*.list)
stanzas=("$etc"/sources.list.d/*.sources)
shopt -u nullglob

for f in "${lists[@]}"; do
  [ ! -f "$f" ] || awk '$1 == "deb" { $1 = "deb-src"; print }' "$f"
done >"$out/sources.list"

# One stanza a paragraph; a field goes on over the lines that start with white space. A stanza
# that is disabled or has no binary archive is left out; the others keep every field but Types.
for f in "${stanzas[@]}"; do
  awk 'BEGIN { RS = ""; FS = "\n" }
    {
      out = ""; types = ""; enabled = 1; field = ""
      for (i = 1; i <= NF; i++) {
        line = $i
        if (line ~ /^#/) continue
        if (line ~ /^[ \t]/) {
          if (field == "types") types = types " " line
          else out = out line "\n"
          continue
        }
        field = tolower(substr(line, 1, index(line, ":") - 1))
        value = tolower(substr(line, index(line, ":") + 1))
        if (field == "types") { types = value; continue }
        if (field == "enabled" && value ~ /^[ \t]*(no|false|off|without|disable|0)[ \t]*$/)
          enabled = 0
        out = out line "\n"
      }
      if (enabled && (" " types " ") ~ /[ \t]deb[ \t]/) printf "Types: deb-src\n%s\n", out
    }' "$f"
done >"$out/sources.list.d/derived.sources"

if [ ! -s "$out/sources.list" ] && [ ! -s "$out/sources.list.d/derived.sources" ]; then
  echo "apt-source-lines: no binary archive in the apt sources of $etc" >&2
  exit 1
fi
