#!/usr/bin/env bash
# The real program under Wine at the system's density (LogPixels), which it reads as a system DPI
# aware program: at 96 DPI the 700x140 window; at 120 and 192 that window grown by the
# density over 96, every widget at its place and size times the scale within two pixels of
# rounding, inside the window, its text covering the same share of it (scaled.awk). On a small
# screen (an X server of its own, whose size becomes Wine's work area) the largest quarter step
# at which the window fits it, every widget within the work area. A Wine prefix of its own, whose
# density the other tests do not see; the session ends between densities, as Wine reads it once.
source "$(dirname "$0")/common.sh"
source "$root/scripts/xvfb.sh"

layout_tool=${VORANIX_WINDOW_LAYOUT:?the path of window_layout.exe}
fresh_prefix scale
map_drive D "$run/drive-d"
home="$run/drive-d/home/user"
mkdir -p "$home"

# The density | the screen ("-": the run's display, 1920x1080) | the scale. Not 144 DPI: Tk's
# fonts take the size of the system's message font in whole points, and Wine's (11 pixels at 96
# DPI, 17 at 144) rounds to 9 points there and to 8 at the others, so that the texts are a point
# larger than the 96-DPI window's grown.
rows=('96|-|1' '120|-|1.25' '192|-|2' '192|1366x768|1.75' '192|1024x768|1.25')

# Ends the row's program and its own display, if it had one.
end_row() {
    stop_program scale
    if [[ $screen != - ]]; then
        wineserver -k 2>/dev/null || true
        wineserver -w
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
        export DISPLAY=$shared_display
    fi
}

reference=
shared_display=$DISPLAY
for row in "${rows[@]}"; do
    IFS='|' read -r dpi screen scale <<<"$row"
    if [[ $screen != - ]]; then
        start_xvfb "$screen" || { fail "no display of $screen"; continue; }
    fi
    for key in 'HKCU\Control Panel\Desktop' 'HKCC\Software\Fonts'; do
        "$wine_run" reg add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 ||
            fail "$dpi DPI: cannot set LogPixels under $key"
    done
    wineserver -k 2>/dev/null || true
    wineserver -w
    printf '{"option": {"pantry": "D:/data/VORANiX"}}' >"$home/qorConfig.json"

    start_program scale "$program_dir" D: '\home\user'
    wait_window "Setup VORANiX" >/dev/null || { fail "$row: no window"; end_row; continue; }
    measured=$(timeout "$limit" "$wine_run" "$(windows_path "$layout_tool")" "Setup VORANiX" \
        "$limit" 2>"$run/layout.err") || {
        fail "$row: no layout: $(cat "$run/layout.err")"
        end_row
        continue
    }
    measured=${measured//$'\r'/}
    read -r width height < <(awk -v s="$scale" 'BEGIN { printf "%d %d\n", 700 * s + 0.5, 140 * s + 0.5 }')
    read -r size left top area_left area_top area_right area_bottom <<<"$(head -n 1 <<<"$measured")"
    widgets=$(tail -n +2 <<<"$measured")
    echo "$row: $size at $left $top in $area_left $area_top $area_right $area_bottom"$'\n'"$widgets"
    [[ $size == "${width}x$height" ]] || fail "$row: the window is $size, not ${width}x$height"
    if [[ $screen != - && "$area_right $area_bottom" != "${screen/x/ }" ]]; then
        fail "$row: the work area ends at $area_right $area_bottom, not at the screen's size"
    fi
    while read -r x y w h _; do
        ((left + x >= area_left && top + y >= area_top && left + x + w <= area_right &&
            top + y + h <= area_bottom)) ||
            fail "$row: a widget passes the work area's edge: $x $y $w $h in the window at $left $top"
    done <<<"$widgets"
    if [[ -z $reference ]]; then
        reference=$widgets
    elif [[ $(wc -l <<<"$widgets") != $(wc -l <<<"$reference") ]]; then
        fail "$row: other widgets than at 96 DPI"
    else
        paste -d ' ' <(echo "$reference") <(echo "$widgets") |
            awk -v s="$scale" -v W="$width" -v H="$height" -v field="100 50" \
                -f "$here/../scaled.awk" >&2 ||
            fail "$row: the window is not the 96-DPI one grown (reference, then measured)"
    fi
    end_row
done

finish
