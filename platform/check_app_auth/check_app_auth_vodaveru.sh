#!/bin/bash
# Stand-in for the suite's check_app_auth_vodaveru.sh <user> <app dir> [1]: checks the
# arguments' shape and exits with the code the test chose in TRAVEK_APP_AUTH_EXIT (0 when
# unset). With TRAVEK_APP_AUTH_ARGS set, it first writes its arguments there, one a line.
# The real script's codes: 1 no permission, 2 and 136 no such application, 13 root login
# refused, 139 su lacks permissions.
if [ "$#" -lt 2 ] || [ "$#" -gt 3 ] || { [ "$#" -eq 3 ] && [ "$3" != "1" ]; }; then
  echo "usage: check_app_auth_vodaveru.sh <user> <app dir> [1]" >&2
  exit 64
fi
if [ -n "${TRAVEK_APP_AUTH_ARGS:-}" ]; then
  printf '%s\n' "$@" >"$TRAVEK_APP_AUTH_ARGS"
fi
code=${TRAVEK_APP_AUTH_EXIT:-0}
if ! [[ $code =~ ^[0-9]+$ ]] || [ "$code" -gt 255 ]; then
  echo "invalid exit code: $code" >&2
  exit 64
fi
exit "$code"
