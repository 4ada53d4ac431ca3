#!/bin/bash
# Stand-in for the suite's perf_vodaveru.sh. A recording here is a text file of
# "<build id> <module>" lines, which "buildid-list -i <file> [--with-hits]" prints as they
# are and "buildid-list -k -i <file>" reduces to the kernel's id. "buildid-cache -vfk
# <kcore>" reports a kernel build id taken from the running kernel's version text.
set -u
case "${1:-}" in
  buildid-list)
    shift
    kernel=0
    file=
    while [ "$#" -gt 0 ]; do
      case "$1" in
        -k) kernel=1 ;;
        -i) shift; file=${1:-} ;;
        --with-hits) ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
      esac
      shift
    done
    [ -r "$file" ] || { echo "cannot read $file" >&2; exit 1; }
    if [ "$kernel" = 1 ]; then
      while read -r id module; do
        [ "$module" = "[kernel.kallsyms]" ] && { echo "$id"; exit 0; }
      done < "$file"
      exit 0
    fi
    cat -- "$file"
    ;;
  buildid-cache)
    [ "${2:-}" = "-vfk" ] && [ -r "${3:-}" ] || { echo "usage: buildid-cache -vfk <kcore>" >&2; exit 2; }
    id=$(sha1sum /proc/version | cut -c1-40)
    echo "kcore added to build-id cache directory with build id $id"
    ;;
  *)
    echo "unsupported: $*" >&2
    exit 2
    ;;
esac
