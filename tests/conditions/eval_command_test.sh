#!/bin/sh
# --eval against a running scada-sim: results, codes, exit codes, and no runtime at all.
# usage: eval_command_test.sh SERVER_BINARY SCADA_SIM_BINARY
set -u
server=$1
sim=$2
dir=$(mktemp -d)
sock="$dir/sim.sock"
trap 'kill "$simpid" 2>/dev/null; rm -rf "$dir"' EXIT
cat > "$dir/tags.txt" <<'TAGS'
TEMP_1 20 0 100 0 60
DOOR_1 0 0 1
ZERO 0 0 1
TAGS
printf '[runtime]\nsocket=%s\n' "$sock" > "$dir/pellmar_video_server.ini"
"$sim" serve --tags "$dir/tags.txt" --socket "$sock" > "$dir/sim.log" 2>&1 &
simpid=$!
i=0
while [ ! -S "$sock" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done

failures=0
check() {  # text, expected output, expected exit code
  out=$("$server" --dir "$dir" --eval "$1" 2>"$dir/err")
  code=$?
  if [ "$out" != "$2" ] || [ "$code" -ne "$3" ]; then
    echo "FAIL: --eval '$1': got '$out' exit $code, expected '$2' exit $3"
    failures=$((failures + 1))
  fi
}
check "TEMP_1 > 10" "True" 0
check "(temp_1 > 10) AND (DOOR_1 = 1)" "False" 0
check "// only a comment" "" 0
check "CHANGED( TEMP_1 )" "True" 0
check "TEMP_1 > 10 AND DOOR_1 < 2" "-7 Синтаксическая ошибка в условии возникновения события." 2
check "BECOMEINRANGE( TEMP_1, 10, 0 )" "-12 BecomeInRange: Нижнее значение диапазона больше верхнего." 2
check "TEMP_1 / ZERO > 1" "-7 Ошибка деления на нуль" 2
check "GETMAXVALUE( NOPE )" "-1 NOPEMax: Переменная с таким именем не найдена." 2

kill "$simpid"
wait "$simpid" 2>/dev/null
out=$("$server" --dir "$dir" --eval "TEMP_1 > 10" 2>"$dir/err")
code=$?
if [ "$code" -ne 1 ] || [ -n "$out" ] || [ ! -s "$dir/err" ]; then
  echo "FAIL: without a runtime: exit $code, stdout '$out'"
  failures=$((failures + 1))
fi
[ $failures -eq 0 ] && echo "all --eval cases passed"
exit $failures
