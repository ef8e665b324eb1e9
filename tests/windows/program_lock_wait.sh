#!/usr/bin/env bash
# The real program under Wine while "Execute" waits for another program's lock on the
# configuration file (file_holder.exe locks it whole, as a save of ours does): the window repaints
# after another window has covered it, and a second click on "Execute" starts no second save.
# Once the holder lets go, the one save ends as usual. All of it within the wait's 10 s.
source "$(dirname "$0")/common.sh"

holder=${VORANIX_FILE_HOLDER:?the path of file_holder.exe}
map_drive D "$run/drive-d"
home="$run/drive-d/home/wait"
config=$home/qorConfig.json
mkdir -p "$home"
printf '%s' '{"option": {"pantry": "C:/old"}}' >"$config"
expected=$(printf '%s\r\n' '{' '    "option": {' '        "pantry": "D:/new"' '    }' && printf '}')

# shot NAME: what the window shows on the screen now, in $run/NAME.xwd.
shot() {
    xwd -silent -id "$window" >"$run/$1.xwd"
}

# shows NAME: whether the window shows what it showed before the wait.
shows() {
    shot "$1" && cmp -s "$run/before.xwd" "$run/$1.xwd"
}

# seconds_since TIME: the seconds from EPOCHREALTIME's TIME to now, to a tenth.
seconds_since() {
    awk -v from="$1" -v now="$EPOCHREALTIME" 'BEGIN { printf "%.1f", now - from }'
}

# longer_since TIME SECONDS: whether more than SECONDS have passed since TIME.
longer_since() {
    awk -v from="$1" -v now="$EPOCHREALTIME" -v seconds="$2" \
        'BEGIN { exit !(now - from > seconds) }'
}

# showing TITLE: whether a window with this title is shown now.
showing() {
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1
}

# interrupted: says what ended the wait or came into it, if anything has.
interrupted() {
    if [[ -f $run/wait.status ]]; then
        echo "the program ended"
    elif showing Error; then
        echo "the wait ended with the Error box"
    elif showing Execute; then
        echo "a second click on Execute asked to run again"
    else
        return 1
    fi
}

# repaints WHEN: covers the window with another program's window, takes that away, and waits
# until the window shows again what it showed before the wait. Xvfb keeps nothing of a covered
# window: what shows again is the program's own drawing.
repaints() {
    xdotool windowmove "$cover" "$x" "$y" windowraise "$cover"
    if shows "covered"; then
        fail "$1: the window still shows itself under the cover"
        return 1
    fi
    xdotool windowmove "$cover" "$away" "$away"
    local reason
    until shows "shown"; do
        if reason=$(interrupted); then
            fail "$1: $reason before the window repainted ($(seconds_since "$waiting_from") s)"
            return 1
        fi
        sleep 0.05
    done
    echo "$1: the window repainted $(seconds_since "$waiting_from") s into the wait"
}

start_program wait "$program_dir" D: '\home\wait'
window=$(wait_window "Setup VORANiX") || { fail "no window"; finish; }
read -r x y < <(xwininfo -id "$window" | awk '/Absolute upper-left X:/ { x = $4 }
    /Absolute upper-left Y:/ { y = $4 } END { print x, y }')

# The other program's window, of the same size: xmessage, off the screen until it covers ours.
# Started now: its start takes seconds, too much of the wait's ten.
away=3000
xmessage -title voranix-cover -geometry "$(size_of "$window")+$away+$away" -bg '#ff00ff' cover \
    >/dev/null 2>&1 &
cover_pid=$!
trap 'kill "$cover_pid" 2>/dev/null || true' EXIT
cover=$(wait_window voranix-cover) || { fail "no cover window"; finish; }

# The folder typed, then the focus on "Execute", where it comes back after the question: the
# field's blinking cursor would change the picture.
press "$window" Reset
click "$window" 104 54
xdotool type --delay 50 'D:/new'
xdotool key Tab
# Settled once nothing has changed for longer than the cursor's blink (0.9 s).
shot before
settled=$EPOCHREALTIME
deadline=$((SECONDS + limit))
until longer_since "$settled" 1.5; do
    sleep 0.1
    shows now || { mv "$run/now.xwd" "$run/before.xwd"; settled=$EPOCHREALTIME; }
    ((SECONDS < deadline)) || { fail "the window never settled"; finish; }
done

hold holder lock "$config" || finish
box=$(press_for "$window" Execute Execute) || { fail "no Execute box"; finish; }
send_key "$box" Return Execute
# The box goes once the save has begun, and from then on the program's only loop is the wait's.
deadline=$((SECONDS + limit))
while xwininfo -id "$box" 2>/dev/null | grep -q IsViewable; do
    ((SECONDS < deadline)) || { fail "the Execute box stayed after Yes"; finish; }
    sleep 0.05
done
waiting_from=$EPOCHREALTIME

# A failure here leaves the program in a box or a wait: it is ended at once.
repaints "covered" || finish
press "$window" Execute
repaints "clicked" || finish
# The window that repainted after the click has handled the click too: a second save would have
# asked its question at once.
if find_window Execute 2 >/dev/null; then
    fail "a second click on Execute asked to run again while the save waited"
    finish
fi
if reason=$(interrupted); then
    fail "$reason before the checks were done ($(seconds_since "$waiting_from") s)"
    finish
fi

release holder
status=$(wait_status wait)
[[ $status == 0 ]] || fail "exit status $status after the holder let go"
[[ $(cat "$config"; echo .) == "$expected." ]] || fail "the file holds $(od -c "$config")"
[[ $(ls -A "$home") == qorConfig.json ]] || fail "the save left $(ls -A "$home" | tr '\n' ' ')"
[[ ! -s $run/wait.err ]] || fail "standard error says $(cat "$run/wait.err")"

finish
