# The window at a scale against the same window at 96 DPI, for the end-to-end tests on X11 and
# under Wine. Each input line: a widget at 96 DPI, then at the scale, each as "x y width height"
# and the box its text covers relative to it, "x y width height" (width 0: none).
# Variables: s, the scale; W and H, the window's size at it; field, "x y" of the widget whose text
# is the user's (the entry), where only the place and the size count: its text may be any length,
# and a font hinted at another size gives a long text a little more width or less.
# Every widget stands where it does at 96 DPI and has its size, both times the scale, within two
# pixels of rounding, inside the window, and its text covers the same share of it: each edge of
# the text within three pixels (at 96 DPI) of where it is there, as a font's size rounds to whole
# pixels (8 points: 11 pixels at 96 DPI, 21 at 192). Prints what differs; exit status 1 then.
function off(a, b) { return a > b ? a - b : b - a }
function bad(what) { print "widget " NR ": " what ": " $0; failed = 1 }
BEGIN { split(field, F, " ") }
{
    for (i = 1; i <= 4; i++)
        if (off($(8 + i), s * $i) > 2) { bad("not its 96-DPI place and size times " s); break }
    if ($9 < 0 || $10 < 0 || $9 + $11 > W || $10 + $12 > H) bad("past the window's edge")
    if ($1 == F[1] && $2 == F[2]) next
    if (($7 == 0) != ($15 == 0)) bad("text shown at one scale only")
    if ($7 > 0 && (off($13 / s, $5) > 3 || off($14 / s, $6) > 3 ||
                   off(($13 + $15) / s, $5 + $7) > 3 || off(($14 + $16) / s, $6 + $8) > 3))
        bad("its text covers another share of it")
}
END { exit failed }
