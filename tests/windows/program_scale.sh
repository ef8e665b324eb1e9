#!/usr/bin/env bash
# The real program under Wine at the system's density (LogPixels), which it reads as a system DPI
# aware program: at 96 DPI the 700x140 window; at 120 and 192 that window grown by the
# density over 96, every widget at its place and size times the scale within two pixels of
# rounding, inside the window, its text covering the same share of it (scaled.awk). A Wine prefix
# of its own, whose density the other tests do not see; the session ends between densities, as
# Wine reads it once.
source "$(dirname "$0")/common.sh"

layout_tool=${VORANIX_WINDOW_LAYOUT:?the path of window_layout.exe}
fresh_prefix scale
map_drive D "$run/drive-d"
home="$run/drive-d/home/user"
mkdir -p "$home"

# The density | the scale. Not 144 DPI: Tk's fonts take the size of the system's message font in
# whole points, and Wine's (11 pixels at 96 DPI, 17 at 144) rounds to 9 points there and to 8 at
# the others, so that the texts are a point larger than the 96-DPI window's grown.
rows=('96|1' '120|1.25' '192|2')
reference=
for row in "${rows[@]}"; do
    IFS='|' read -r dpi scale <<<"$row"
    for key in 'HKCU\Control Panel\Desktop' 'HKCC\Software\Fonts'; do
        "$wine_run" reg add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 ||
            fail "$dpi DPI: cannot set LogPixels under $key"
    done
    wineserver -k 2>/dev/null || true
    wineserver -w
    printf '{"option": {"pantry": "D:/data/VORANiX"}}' >"$home/qorConfig.json"

    start_program scale "$program_dir" D: '\home\user'
    wait_window "Setup VORANiX" >/dev/null || { fail "$dpi DPI: no window"; stop_program scale; continue; }
    measured=$(timeout "$limit" "$wine_run" "$(windows_path "$layout_tool")" "Setup VORANiX" \
        "$limit" 2>"$run/layout.err") || {
        fail "$dpi DPI: no layout: $(cat "$run/layout.err")"
        stop_program scale
        continue
    }
    measured=${measured//$'\r'/}
    read -r width height < <(awk -v s="$scale" 'BEGIN { printf "%d %d\n", 700 * s + 0.5, 140 * s + 0.5 }')
    size=$(head -n 1 <<<"$measured")
    widgets=$(tail -n +2 <<<"$measured")
    echo "$dpi DPI: $size"$'\n'"$widgets"
    [[ $size == "${width}x$height" ]] || fail "$dpi DPI: the window is $size, not ${width}x$height"
    if [[ -z $reference ]]; then
        reference=$widgets
    elif [[ $(wc -l <<<"$widgets") != $(wc -l <<<"$reference") ]]; then
        fail "$dpi DPI: other widgets than at 96 DPI"
    else
        paste -d ' ' <(echo "$reference") <(echo "$widgets") |
            awk -v s="$scale" -v W="$width" -v H="$height" -v field="100 50" \
                -f "$here/../scaled.awk" >&2 ||
            fail "$dpi DPI: the window is not the 96-DPI one grown (reference, then measured)"
    fi
    stop_program scale
done

finish
