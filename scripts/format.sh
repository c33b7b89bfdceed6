#!/usr/bin/env bash
# Formats the C++ of src/, tests/ and bench/ (clang-format, .clang-format)
# and the page's sources and config files (Prettier, frontend/.prettierrc.json).
#   scripts/format.sh          rewrites every file that differs
#   scripts/format.sh --check  changes nothing; lists the files that differ
#                              and exits 1 when there are any
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
case ${1:-} in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

# Debian 12's clang-format is 14; other versions lay some constructs out
# differently, so the versioned binary comes first when it is there.
clang_format=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}
prettier=frontend/node_modules/.bin/prettier
[[ -n $clang_format ]] || { echo "clang-format is missing: run scripts/install-deps.sh" >&2; exit 2; }
[[ -x $prettier ]] || { echo "Prettier is missing: run scripts/install-deps.sh" >&2; exit 2; }

# Generated sources (korvella-embed's output) are left as their tool writes them.
mapfile -d '' cxx < <(find src tests bench -type d \( -name generated -o -name fixtures \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0 | sort -z)
jobs=$(nproc)

if ((check == 0)); then
  printf '%s\0' "${cxx[@]}" | xargs -0 -r -P "$jobs" -n 16 "$clang_format" -i --style=file
  (cd frontend && node_modules/.bin/prettier --write --log-level warn .)
  exit 0
fi

# --dry-run reports each place that would change as "file:line:col: ...";
# sed -u writes a line at a time, so the parallel batches do not interleave.
differ=$(printf '%s\0' "${cxx[@]}" | xargs -0 -r -P "$jobs" -n 16 sh -c \
  '"$0" --style=file --dry-run --ferror-limit=1 "$@" 2>&1 |
   sed -un "s/^\(.*\):[0-9]*:[0-9]*: .*\[-Wclang-format-violations\]\$/\1/p"' "$clang_format" |
  sort -u)
# --list-different exits 1 when a file differs, 2 when Prettier failed.
page=$(cd frontend && node_modules/.bin/prettier --list-different . | sed 's|^|frontend/|') || (($? == 1))
differ=$(printf '%s\n%s\n' "$differ" "$page" | sed '/^$/d')
if [[ -n $differ ]]; then
  echo "These files are not formatted (scripts/format.sh rewrites them):"
  echo "$differ"
  exit 1
fi
