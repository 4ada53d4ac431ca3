#!/bin/bash
# Stand-in for the suite's kill_process_diagnosis.sh <pid> <signal> <mode>: checks that its
# arguments are numbers, then sends the signal to the process. The mode is accepted and not
# used (the diagnosis programs always pass 0).
if [ "$#" -ne 3 ]; then
  echo "usage: kill_process_diagnosis.sh <pid> <signal> <mode>" >&2
  exit 2
fi
pid=$1
sig=$2
mode=$3
if ! [[ $pid =~ ^[1-9][0-9]*$ ]]; then
  echo "invalid pid: $pid" >&2
  exit 2
fi
if ! [[ $sig =~ ^[0-9]+$ ]] || [ "$sig" -lt 1 ] || [ "$sig" -gt 64 ]; then
  echo "invalid signal: $sig" >&2
  exit 2
fi
if ! [[ $mode =~ ^-?[0-9]+$ ]]; then
  echo "invalid mode: $mode" >&2
  exit 2
fi
kill -s "$sig" -- "$pid"
