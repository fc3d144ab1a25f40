#!/usr/bin/env bash
# nvx-quotes --watch as a person uses it: in a terminal that tmux makes, with
# the reference provider beside the program. Keys are typed into the pane
# and the screen is read back with capture-pane.
#
#   quotes_watch_test.sh NVX_QUOTES WORK_DIR DAILY_PROVIDER BRIDGE HOST
#
# DAILY_PROVIDER is the test provider with a day's prices in every field,
# whose HANG symbols never get an answer and whose SLOW ones take 3 s;
# BRIDGE and HOST serve it from a process of its own.
#
# Each view runs in a shell that, once it ends, prints "exit <status>" and
# the terminal's icanon and echo modes, so a terminal left raw shows. tmux
# runs on sockets of its own, one per view, each killed when done; every
# wait polls the screen up to a generous deadline.
set -u
program=$(realpath "$1")
work=$2
mkdir -p "$work"
cp "$3" "$work/daily.dll"
bridge=$(realpath "$4")
host=$(realpath "$5")
export LC_ALL=C.UTF-8  # tmux's own output, and ${#line} in characters
socket_base="nvx-quotes-test-$$-$RANDOM"
views=0
socket=$socket_base-$views
failures=0

tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
trap 'tmux_ kill-server 2>/dev/null' EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# start WIDTH HEIGHT ENVIRONMENT ARGS: a fresh window running the view, on
# a new server: a client that reaches a server still shutting down after
# kill-server fails with "server exited unexpectedly".
start() {
  tmux_ kill-server 2>/dev/null
  views=$((views + 1))
  socket=$socket_base-$views
  tmux_ new-session -d -s watch -x "$1" -y "$2" \
    "cd '$work' && echo before && env $3 '$program' --watch $4; echo \"exit \$?\";
     stty -a | tr ' ;' '\n\n' | grep -Ex -- '-?(icanon|echo)' | tr '\n' ' '; echo; sleep 600"
}

screen=""
capture_options=()
capture() { screen=$(tmux_ capture-pane -p -t watch "${capture_options[@]}"); }

# wait_for REGEX [capture-pane options]: until a line of the screen matches,
# or the view has ended without one (the shell's lines after "exit N" are
# given two seconds to appear).
wait_for() {
  local pattern=$1 ended=""
  shift
  capture_options=("$@")
  local deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    capture
    grep -Eq -- "$pattern" <<<"$screen" && return 0
    if grep -Eq -- '^exit [0-9]+$' <<<"$screen"; then
      [ -n "$ended" ] || ended=$SECONDS
      ((SECONDS - ended >= 2)) && break
    fi
    sleep 0.1
  done
  fail "no line matching /$pattern/; the screen:"
  printf '%s\n' "$screen"
  return 1
}

# expect_line TEXT: the screen has exactly this line. A frame is drawn as
# its calls answer, so the screen is read again for a while before failing.
expect_line() {
  local deadline=$((SECONDS + 10))
  until grep -Fxq -- "$1" <<<"$screen"; do
    if ((SECONDS >= deadline)); then
      fail "no line \"$1\"; the screen:"
      printf '%s\n' "$screen"
      return
    fi
    sleep 0.1
    capture
  done
}

# line_of SYMBOL: that symbol's row on the last screen read.
line_of() { grep -E "^$1 " <<<"$screen"; }

# expect_restored: the view ended with status 0 and left the terminal as it
# found it, the shell's own lines back on the screen.
expect_restored() {
  wait_for '^exit ' || return
  wait_for '^(-?(icanon|echo) ?)+$' || return
  expect_line "exit 0"
  expect_line "icanon echo"
  expect_line "before"
  grep -q "refreshes" <<<"$screen" && fail "the view is still on the screen after it ended"
}

keys() { tmux_ send-keys -t watch "$@"; }

echo "# UTF-8 and colour: rows, trend, keys, a resize, q"
start 100 12 "-u NO_COLOR LC_ALL=C.UTF-8" "--interval 600 IBM CSCO INTC"
wait_for "refreshes 1 " && {
  expect_line "SYMBOL   VALUE  CHANGE  TOTAL %  TREND"
  expect_line "IBM     289.19            0.00%  ▁"
  expect_line "q quit  space pause  r refresh now"
}
keys r
wait_for "refreshes 2 "
keys r
wait_for "refreshes 3 " && {
  expect_line "IBM     296.81  ▲ +3.40   +2.63%  ▁▅█"
  expect_line "CSCO    454.46  ▲ +1.63   +1.32%  ▁▆█"
  expect_line "INTC     12.58  ▼ -0.24   -1.02%  ▅█▁"
}
# With -e the lines start with attributes, so the rows are found by symbol.
wait_for "refreshes 3 " -e && {
  grep -E 'IBM ' <<<"$screen" | grep -q $'\e\\[32m' || fail "a rise is not green: $(cat -v <<<"$screen")"
  grep -E 'INTC ' <<<"$screen" | grep -q $'\e\\[31m' || fail "a fall is not red: $(cat -v <<<"$screen")"
}
keys Space
wait_for "PAUSED" && expect_line "q quit  space resume  r refresh now"
keys r
wait_for "refreshes 4 .*PAUSED"
keys Space
wait_for "refreshes 5 " && grep -q PAUSED <<<"$screen" && fail "still paused after space"
# A key while a refresh is under way is dropped, so r is pressed until
# there have been at least 50.
refreshes=0
deadline=$((SECONDS + 60))
while ((refreshes < 50 && SECONDS < deadline)); do
  keys r
  sleep 0.05
  screen=$(tmux_ capture-pane -p -t watch)
  refreshes=$(sed -n 's/.*refreshes \([0-9]*\) .*/\1/p' <<<"$screen")
done
# Read again once the last refresh is drawn whole.
wait_for "refreshes $refreshes " && sleep 0.5
screen=$(tmux_ capture-pane -p -t watch)
refreshes=$(sed -n 's/.*refreshes \([0-9]*\) .*/\1/p' <<<"$screen")
ibm=$(line_of IBM)
trend=${ibm##*  }
[ "${#trend}" -eq "$refreshes" ] ||
  fail "at 100 columns the trend should show all $refreshes values: \"$ibm\""
tmux_ resize-window -t watch -x 60 -y 12
wait_for '^IBM .{56}$' && {
  for symbol in IBM CSCO INTC; do
    row=$(line_of $symbol)
    [ "${#row}" -eq 60 ] || fail "at 60 columns the $symbol row should fill the width: \"$row\""
  done
}
keys q
expect_restored

echo "# NO_COLOR and a terminal that is not UTF-8: ASCII, no colour, Ctrl-C"
start 100 12 "NO_COLOR=1 LC_ALL=C" "--interval 600 IBM CSCO INTC"
wait_for "refreshes 1 "
keys r
wait_for "refreshes 2 "
keys r
wait_for "refreshes 3 " -e && {
  grep -q $'\e\\[3[0-7]m' <<<"$screen" && fail "colour with NO_COLOR set: $(cat -v <<<"$screen")"
  LC_ALL=C grep -q $'[\x80-\xff]' <<<"$screen" && fail "bytes that are not ASCII: $(cat -v <<<"$screen")"
}
wait_for "refreshes 3 " && {
  expect_line "IBM     296.81  ^ +3.40   +2.63%  .+@"
  expect_line "INTC     12.58  v -0.24   -1.02%  +@."
}
keys C-c
expect_restored

echo "# --no-color, and SIGTERM"
start 100 12 "-u NO_COLOR LC_ALL=C.UTF-8" "--no-color --interval 600 IBM INTC"
wait_for "refreshes 1 "
keys r
wait_for "refreshes 2 " -e && {
  grep -q $'\e\\[3[0-7]m' <<<"$screen" && fail "colour with --no-color: $(cat -v <<<"$screen")"
}
shell=$(tmux_ display-message -p -t watch '#{pane_pid}')
view=$(ps -o pid= --ppid "$shell" | tr -d ' ')
if [ -n "$view" ]; then kill -TERM "$view"; else fail "no view process under the pane's shell"; fi
expect_restored

echo "# a call that never returns: the first frame at once, the row says so, q still ends it"
start 120 12 "-u NO_COLOR LC_ALL=C.UTF-8" "--provider daily.dll --interval 600 IBM HANG CSCO"
wait_for '^HANG .*… [0-9]+s$' && {
  grep -q "refreshes 0  last -" <<<"$screen" || fail "a refresh ended though a call hangs: $screen"
  line_of IBM | grep -Eq '^IBM +2\.25 ' || fail "the quote before the hanging one: $(line_of IBM)"
  line_of CSCO | grep -Eq '^CSCO +…$' || fail "the quote after it is not waiting: $(line_of CSCO)"
}
wait_for '^HANG .*… ([2-9]|[1-9][0-9]+)s$'  # its age goes on
asked=$SECONDS
keys q
expect_restored
((SECONDS - asked <= 5)) || fail "q took $((SECONDS - asked)) s to end the view while a call hangs"

echo "# the same with Ctrl-C, and the fields as columns"
start 120 12 "-u NO_COLOR LC_ALL=C.UTF-8" \
  "--provider daily.dll --interval 600 --field open --field volume IBM NOOPEN HANG"
wait_for '^HANG .*… [0-9]+s$' && {
  expect_line "SYMBOL  VALUE  CHANGE  TOTAL %  OPEN  VOLUME  TREND"
  line_of IBM | grep -Eq '^IBM +2\.25 +0\.00% +3\.25 +1500  ▁$' || fail "IBM's fields: $(line_of IBM)"
  line_of NOOPEN | grep -Eq '^NOOPEN +2\.25 +0\.00% +1500  ▁$' || fail "no open: $(line_of NOOPEN)"
}
tmux_ resize-window -t watch -x 40 -y 12
wait_for '^SYMBOL +VALUE +CHANGE +TOTAL %( +TREND)?$' # too narrow: no fields
asked=$SECONDS
keys C-c
expect_restored
((SECONDS - asked <= 5)) || fail "Ctrl-C took $((SECONDS - asked)) s while a call hangs"

echo "# a provider process that never answers ends with the view"
start 120 12 "-u NO_COLOR LC_ALL=C.UTF-8 NVX_PROVIDER_TIMEOUT=600 NVX_PROVIDER_COMMAND='$host $work/daily.dll'" \
  "--provider '$bridge' --interval 600 IBM HANG"
wait_for '^HANG .*… [0-9]+s$'
shell=$(tmux_ display-message -p -t watch '#{pane_pid}')
view=$(ps -o pid= --ppid "$shell" | tr -d ' ')
served=$(pgrep -f "^$host $work/daily.dll" | tr '\n' ' ')
[ -n "$served" ] || fail "no provider process under the view"
keys q
expect_restored
deadline=$((SECONDS + 5))
for pid in $served; do
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "provider process $pid outlived the view $view"
done

echo "# r while a refresh is under way does not queue another"
start 100 12 "-u NO_COLOR LC_ALL=C.UTF-8" "--provider daily.dll --interval 600 SLOW"
wait_for "refreshes 0 " && {
  keys r
  keys r
  keys r
  screen=$(tmux_ capture-pane -p -t watch)
  if grep -q "refreshes 0 " <<<"$screen"; then # every r came during the first refresh
    wait_for "refreshes 1 "
    sleep 2 # a queued refresh would show its slow call by now
    screen=$(tmux_ capture-pane -p -t watch)
    grep -q "refreshes 1 " <<<"$screen" && ! grep -Eq '… [0-9]+s$' <<<"$screen" ||
      fail "a refresh asked for during another one was queued: $screen"
  else
    echo "inconclusive: the first refresh ended before the keys came"
  fi
}
keys q
expect_restored

if ((failures > 0)); then
  echo "$failures failures"
  exit 1
fi
echo "all passed"
