#!/usr/bin/env python3
"""Generates src/panel/bitmaps.cpp: the panel font and the widgets' fixed
bitmaps. Every shape below is drawn here by hand (glyphs as pixel rows) or
by simple geometry; nothing is taken from another font.

Run:  python3 tools/panel_bitmaps.py > src/panel/bitmaps.cpp
      python3 tools/panel_bitmaps.py cgrom > src/platform/virtual/lcd_cgrom.cpp
(the second is the virtual LCD controller's built-in 8 x 8 character set,
made from the same hand-drawn letters).
"""
import sys

# ------------------------------------------------------------------ font
# Advance widths by character code.
WIDTHS = [2, 10, 10, 9, 9, 9, 10, 2, 2, 0, 0, 0, 0, 0, 0, 0] + [0] * 16 + [
    3, 2, 4, 8, 6, 11, 8, 2, 4, 4, 6, 9, 3, 6, 2, 6,
    6, 4, 6, 6, 6, 6, 6, 6, 6, 6, 4, 4, 9, 9, 9, 6,
    10, 7, 6, 7, 7, 6, 6, 7, 7, 4, 5, 6, 5, 8, 7, 8,
    6, 8, 7, 6, 6, 7, 6, 10, 6, 6, 6, 4, 6, 4, 9, 9,
    3, 6, 6, 5, 6, 6, 4, 6, 6, 2, 3, 6, 2, 8, 6, 6,
    6, 6, 4, 5, 4, 6, 6, 8, 6, 6, 5, 5, 4, 5, 5, 0]
assert len(WIDTHS) == 128

GLYPHS = {}   # code -> (top row, left column, rows)


def g(ch, art, top=2, left=0):
    code = ch if isinstance(ch, int) else ord(ch)
    GLYPHS[code] = (top, left, art.split())


# Capitals and digits stand on rows 2 to 8, lower case from row 4, and
# descenders use rows 9 and 10.
g('A', '..##.. .#..#. #....# #....# ###### #....# #....#')
g('B', '####. #...# #...# ####. #...# #...# ####.')
g('C', '.####. #....# #..... #..... #..... #....# .####.')
g('D', '####.. #...#. #....# #....# #....# #...#. ####..')
g('E', '##### #.... #.... ####. #.... #.... #####')
g('F', '##### #.... #.... ####. #.... #.... #....')
g('G', '.####. #....# #..... #..### #....# #....# .####.')
g('H', '#....# #....# #....# ###### #....# #....# #....#')
g('I', '### .#. .#. .#. .#. .#. ###')
g('J', '..## ...# ...# ...# ...# #..# .##.')
g('K', '#...# #..#. #.#.. ##... #.#.. #..#. #...#')
g('L', '#... #... #... #... #... #... ####')
g('M', '#.....# ##...## #.#.#.# #..#..# #.....# #.....# #.....#')
g('N', '#....# ##...# #.#..# #..#.# #...## #....# #....#')
g('O', '..###.. .#...#. #.....# #.....# #.....# .#...#. ..###..')
g('P', '####. #...# #...# ####. #.... #.... #....')
g('Q', '..###.. .#...#. #.....# #.....# #...#.# .#...#. ..###.#')
g('R', '#####. #....# #....# #####. #..#.. #...#. #....#')
g('S', '.###. #...# #.... .###. ....# #...# .###.')
g('T', '##### ..#.. ..#.. ..#.. ..#.. ..#.. ..#..')
g('U', '#....# #....# #....# #....# #....# #....# .####.')
g('V', '#...# #...# #...# #...# #...# .#.#. ..#..')
g('W', '#...#...# #...#...# #...#...# #...#...# .#.#.#.#. .#.#.#.#. ..#...#..')
g('X', '#...# #...# .#.#. ..#.. .#.#. #...# #...#')
g('Y', '#...# #...# .#.#. ..#.. ..#.. ..#.. ..#..')
g('Z', '##### ....# ...#. ..#.. .#... #.... #####')

g('a', '..... ..... .###. ....# .#### #...# .####')
g('b', '#.... #.... ####. #...# #...# #...# ####.')
g('c', '.... .... .### #... #... #... .###')
g('d', '....# ....# .#### #...# #...# #...# .####')
g('e', '..... ..... .###. #...# ##### #.... .###.')
g('f', '.## #.. ### #.. #.. #.. #..')
g('g', '..... ..... .#### #...# #...# #...# .#### ....# .###.')
g('h', '#.... #.... ####. #...# #...# #...# #...#')
g('i', '# . # # # # #')
g('j', '.# .. .# .# .# .# .# .# #.')
g('k', '#... #... #..# #.#. ##.. #.#. #..#')
g('l', '# # # # # # #')
g('m', '....... ....... ###.##. #..#..# #..#..# #..#..# #..#..#')
g('n', '..... ..... ####. #...# #...# #...# #...#')
g('o', '..... ..... .###. #...# #...# #...# .###.')
g('p', '..... ..... ####. #...# #...# #...# ####. #.... #....')
g('q', '..... ..... .#### #...# #...# #...# .#### ....# ....#')
g('r', '... ... #.# ##. #.. #.. #..')
g('s', '.... .... .### #... .##. ...# ###.')
g('t', '... .#. ### .#. .#. .#. ..#')
g('u', '..... ..... #...# #...# #...# #...# .####')
g('v', '..... ..... #...# #...# #...# .#.#. ..#..')
g('w', '....... ....... #.....# #.....# #..#..# #..#..# .##.##.')
g('x', '..... ..... #...# .#.#. ..#.. .#.#. #...#')
g('y', '..... ..... #...# #...# #...# #...# .#### ....# .###.')
g('z', '.... .... #### ...# .##. #... ####')

g('0', '.###. #...# #..## #.#.# ##..# #...# .###.')
g('1', '.#. ##. .#. .#. .#. .#. ###')
g('2', '.###. #...# ....# ...#. ..#.. .#... #####')
g('3', '.###. #...# ....# ..##. ....# #...# .###.')
g('4', '...#. ..##. .#.#. #..#. ##### ...#. ...#.')
g('5', '##### #.... ####. ....# ....# #...# .###.')
g('6', '..##. .#... #.... ####. #...# #...# .###.')
g('7', '##### ....# ...#. ..#.. .#... .#... .#...')
g('8', '.###. #...# #...# .###. #...# #...# .###.')
g('9', '.###. #...# #...# .#### ....# ...#. .##..')

g('!', '# # # # # . #')
g('"', '#.# #.#')
g('#', '..#.#.. ..#.#.. ####### ..#.#.. ####### ..#.#.. ..#.#..')
g('$', '..#.. .#### #.#.. .###. ..#.# ####. ..#..')
g('%', '.##....#. #..#..#.. .##..#... ....#.... ...#..##. ..#..#..# .#....##.')
g('&', '.##.... #..#... #..#... .##.... #..#.#. #...#.. .###.#.')
g("'", '# #')
g('(', '..# .#. #.. #.. #.. #.. #.. .#. ..#', top=1)
g(')', '#.. .#. ..# ..# ..# ..# ..# .#. #..', top=1)
g('*', '..... ..#.. #.#.# .###. #.#.# ..#.. .....')
g('+', '....... ...#... ...#... ####### ...#... ...#...', left=0)
g(',', '.# .# #.', top=7)
g('-', '#####', top=5)
g('.', '#', top=8)
g('/', '....# ....# ...#. ..#.. .#... #.... #....')
g(':', '.# .. .. .#', top=4)
g(';', '.# .. .. .# .# #.', top=4)
g('<', '....# ...#. ..#.. .#... ..#.. ...#. ....#', left=1)
g('=', '###### ...... ######', top=4, left=1)
g('>', '#.... .#... ..#.. ...#. ..#.. .#... #....', left=1)
g('?', '.###. #...# ....# ...#. ..#.. ..... ..#..')
g('@', '.#####. #.....# #.###.# #.#.#.# #.####. #...... .#####.', left=1)
g('[', '### #.. #.. #.. #.. #.. #.. #.. ###', top=1)
g('\\', '#.... #.... .#... ..#.. ...#. ....# ....#')
g(']', '### ..# ..# ..# ..# ..# ..# ..# ###', top=1)
g('^', '..#.. .#.#. #...#', left=1)
g('_', '########', top=9)
g('`', '#. .#')
g('{', '..## .#.. .#.. .#.. #... .#.. .#.. .#.. ..##', top=1)
g('|', '# # # # # # # # #', top=1, left=1)
g('}', '##.. ..#. ..#. ..#. ...# ..#. ..#. ..#. ##..', top=1)
g('~', '.#.# #.#.', top=4)

# Pictures of their own: scroll arrows in a box, ellipsis, up/down, left, right.
g(1, '######### #.......# #...#...# #..###..# #.#####.# #...#...# '
     '#...#...# #...#...# #.......# #.......# #########', top=0)
g(2, '######### #.......# #.......# #...#...# #...#...# #...#...# '
     '#.#####.# #..###..# #...#...# #.......# #########', top=0)
g(3, '##.##.## ##.##.##', top=7)
g(4, '...#... ..###.. .#####. ...#... ...#... ...#... .#####. ..###.. ...#...', top=1)
g(5, '..#..... .##..... ######## .##..... ..#.....', top=3)
g(6, '......#.. ......##. ######### ......##. ......#..', top=3)


def glyph_rows(code):
    """11 rows of pixel lists (0/1) for the glyph, 10 columns."""
    rows = [[0] * 10 for _ in range(11)]
    if code in GLYPHS:
        top, left, art = GLYPHS[code]
        width = max(len(r) for r in art)
        assert top + len(art) <= 11, chr(code)
        assert left + width <= 10, chr(code)
        limit = WIDTHS[code] if code in (1, 2, 6) else max(WIDTHS[code] - 1, 1)
        assert left + width <= max(limit, 1) or code in (37,), (code, left + width, WIDTHS[code])
        for r, line in enumerate(art):
            for c, ch in enumerate(line):
                if ch == '#':
                    rows[top + r][left + c] = 1
    return rows


def font_table():
    table = []
    for code in range(128):
        rows = glyph_rows(code)
        rec = []
        for r in rows:
            v = 0
            for c in range(10):
                if r[c]:
                    v |= 0x8000 >> c
            rec += [v >> 8, v & 0xFF]
        rec += [WIDTHS[code] & 0xFF, WIDTHS[code] >> 8]
        table.append(rec)
    return table


# ---------------------------------------------------------------- canvas
class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.p = [[0] * w for _ in range(h)]

    def set(self, x, y, v=1):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.p[y][x] = v

    def hline(self, x0, x1, y, dotted=False, v=1):
        for i, x in enumerate(range(x0, x1 + 1)):
            if not dotted or i % 3 != 2:
                self.set(x, y, v)

    def vline(self, x, y0, y1, dotted=False, v=1):
        for i, y in enumerate(range(y0, y1 + 1)):
            if not dotted or i % 3 != 2:
                self.set(x, y, v)

    def rect(self, x0, y0, x1, y1, dotted=False):
        self.hline(x0, x1, y0, dotted)
        self.vline(x0, y0, y1, dotted)
        self.vline(x1, y0, y1, dotted)
        self.hline(x0, x1, y1, dotted)

    def fill(self, x0, y0, x1, y1, v=1):
        for y in range(y0, y1 + 1):
            self.hline(x0, x1, y, v=v)

    def text_width(self, text, bold=False):
        return sum(WIDTHS[ord(c)] + (1 if bold else 0) for c in text) - 1

    def text(self, x, y, text, bold=False, v=1):
        for ch in text:
            rows = glyph_rows(ord(ch))
            for r in range(11):
                for c in range(10):
                    if rows[r][c]:
                        self.set(x + c, y + r, v)
                        if bold:
                            self.set(x + c + 1, y + r, v)
            x += WIDTHS[ord(ch)] + (1 if bold else 0)
        return x

    def ctext(self, cx, y, text, bold=False, v=1):
        return self.text(cx - self.text_width(text, bold) // 2, y, text, bold, v)

    def blit(self, x, y, art, scale=1):
        for r, line in enumerate(art):
            for c, ch in enumerate(line):
                if ch == '#':
                    for dy in range(scale):
                        for dx in range(scale):
                            self.set(x + c * scale + dx, y + r * scale + dy)

    def bytes(self):
        out = []
        for row in self.p:
            for b in range((self.w + 7) // 8):
                v = 0
                for i in range(8):
                    x = b * 8 + i
                    if x < self.w and row[x]:
                        v |= 0x80 >> i
                out.append(v)
        return out


def bar_with_word(word, arrows=False, line_row=0):
    c = Canvas(128, 16)
    c.hline(0, 127, line_row)
    w = c.text_width(word)
    x0 = 64 - w // 2 - 5
    x1 = x0 + w + 9
    c.rect(x0, 2, x1, 15, dotted=True)
    c.text(x0 + 5, 3, word)
    if arrows:
        c.text(3, 3, '\x05')
        c.text(116, 3, '\x06')
    return c


def yes_no_bar():
    c = Canvas(128, 16)
    c.hline(0, 127, 0)
    for word, x0, x1 in (('Yes', 17, 42), ('No', 82, 107)):
        c.text(x0 + (x1 - x0 + 1 - c.text_width(word)) // 2, 3, word)
    return c


def hourglass(c, ox, oy, w, h, level):
    """An hourglass of w x h at (ox, oy); level 0..steps: sand moved down."""
    cx = ox + w // 2
    c.hline(ox, ox + w - 1, oy)
    c.hline(ox, ox + w - 1, oy + 1)
    c.hline(ox, ox + w - 1, oy + h - 1)
    c.hline(ox, ox + w - 1, oy + h - 2)
    inner_top, inner_bot = oy + 2, oy + h - 3
    mid = (inner_top + inner_bot) // 2
    half = (w - 4) // 2
    # Glass outline: two triangles meeting at the waist.
    rows = []
    for y in range(inner_top, inner_bot + 1):
        d = abs(y - mid) / max(mid - inner_top, 1)
        hw = max(1, int(round(1 + (half - 1) * d)))
        rows.append((y, hw))
        c.set(cx - hw - 1, y)
        c.set(cx + hw, y)
    return rows, mid


def sand(c, rows, mid, cx, fraction):
    """Fills the glass: the top part loses sand from its top, the bottom
    part fills from its bottom; fraction 0..1 has run through."""
    top = [(y, hw) for y, hw in rows if y < mid]
    bot = [(y, hw) for y, hw in rows if y > mid]
    ntop = len(top)
    keep = int(round(ntop * (1 - fraction)))
    for y, hw in top[ntop - keep:]:
        c.hline(cx - hw + 1, cx + hw - 2, y) if hw > 1 else c.set(cx - 1, y)
    fillb = int(round(len(bot) * fraction))
    for y, hw in bot[len(bot) - fillb:]:
        c.hline(cx - hw + 1, cx + hw - 2, y) if hw > 1 else c.set(cx - 1, y)
    if 0 < fraction < 1:
        for y in range(mid - 1, bot[-1][0] - fillb + 1):
            c.set(cx - 1, y)


def busy_box():
    c = Canvas(100, 68)
    # The text line at rows 54 to 66, x 3 to 97, is cleared by the label:
    # nothing of the picture lies there.
    c.rect(0, 0, 99, 67)
    c.rect(1, 1, 98, 67)
    c.fill(2, 2, 97, 14)
    c.ctext(50, 2, 'Please wait', bold=True, v=0)
    rows, mid = hourglass(c, 38, 18, 24, 33, 0)
    sand(c, rows, mid, 50, 0.35)
    return c


def busy_frames():
    pictures = []
    for i in range(14):
        c = Canvas(64, 65)
        c.rect(0, 0, 63, 64)
        rows, mid = hourglass(c, 14, 6, 36, 53, 0)
        sand(c, rows, mid, 32, i / 13)
        pictures.append(c)
    order = [0, 0] + list(range(1, 13)) + [13, 13]
    assert len(order) == 16 and len(set(order)) == 14
    return [pictures[i] for i in order]


DIGIT_ART = {str(d): GLYPHS[ord(str(d))][2] for d in range(10)}

SMALL_DIGITS = [
    '.####. ##..## ##..## ##..## ##..## ##..## ##..## ##..## .####.',
    '..##.. .###.. ..##.. ..##.. ..##.. ..##.. ..##.. ..##.. .####.',
    '.####. ##..## ....## ...##. ..##.. .##... ##.... ##.... ######',
    '.####. ##..## ....## ..###. ....## ....## ....## ##..## .####.',
    '...##. ..###. .####. ##.##. ##.##. ###### ...##. ...##. ...##.',
    '###### ##.... ##.... #####. ....## ....## ....## ##..## .####.',
    '..###. .##... ##.... #####. ##..## ##..## ##..## ##..## .####.',
    '###### ....## ....## ...##. ...##. ..##.. ..##.. ..##.. ..##..',
    '.####. ##..## ##..## .####. ##..## ##..## ##..## ##..## .####.',
    '.####. ##..## ##..## ##..## .##### ....## ....## ...##. .###..',
]
SMALL_PERCENT = ('.##....## #..#..##. #..#.##.. .##.##... ...##.... '
                 '..##.##.. .##.#..#. ##..#..#. #....##..')
BIG_PERCENT = '.#....#. #.#..#.. .#..#... ...#.... ..#..#.. .#..#.#. #....#..'


def big_digit(d):
    c = Canvas(12, 14)
    if d is not None:
        c.blit(1 if d == '1' else 0, 0, DIGIT_ART[d] if d != '1' else
               ['.#.', '##.', '.#.', '.#.', '.#.', '.#.', '###'], scale=2)
    return c


def small_digit(d):
    c = Canvas(8, 12)
    if d is not None:
        c.blit(1, 1, SMALL_DIGITS[d].split())
    return c


def drive_picture(w, h, letter):
    c = Canvas(w, h)
    c.rect(0, 0, w - 1, h - 1)
    c.rect(1, 1, w - 2, h - 2)
    cx, cy, r = w // 2 - 3, h // 2, min(w, h) // 2 - 4
    for a in range(0, 360, 2):
        import math
        c.set(int(round(cx + r * math.cos(math.radians(a)))), int(round(cy + r * math.sin(math.radians(a)))))
    c.fill(cx - 1, cy - 1, cx + 1, cy + 1)
    # Actuator arm from the corner to the platter.
    ax, ay = w - 5, h - 5
    for t in range(0, 21):
        c.set(int(round(ax + (cx + r // 2 - ax) * t / 20)), int(round(ay + (cy - ay) * t / 20)))
    c.fill(ax - 1, ay - 1, ax + 1, ay + 1)
    c.text(3, 1, letter)
    return c


def picker_picture(heading):
    c = Canvas(128, 128)
    c.rect(0, 0, 127, 111)
    c.ctext(64, 6, heading, bold=True)
    c.hline(1, 126, 22)
    c.rect(2, 28, 125, 108, dotted=True)
    bar = bar_with_word('Done')
    for y in range(16):
        c.p[112 + y] = bar.p[y][:]
    return c


def time_label(left, right):
    c = Canvas(52, 10)
    c.ctext(13, -1, left)
    c.ctext(39, -1, right)
    return c


# --------------------------------------------------------- screen pictures
# Digits and signs of 3 x 5 pixels for scale marks too small for the font.
TINY = {
    '0': '### #.# #.# #.# ###', '1': '.#. ##. .#. .#. ###', '5': '### #.. ### ..# ###',
    '%': '#.# ..# .#. #.. #.#',
}


def tiny_text(c, x, y, text):
    for ch in text:
        c.blit(x, y, TINY[ch].split())
        x += 4
    return x


def tiny_width(text):
    return 4 * len(text) - 1


def word_width(text, bold=False, space=3):
    """Ink width of the text: advances less the last glyph's gap, with the
    blanks drawn space pixels wide."""
    return sum((space if ch == ' ' else WIDTHS[ord(ch)] + (1 if bold else 0)) for ch in text) - 1


def spaced_text(c, x, y, text, bold=False, space=3):
    for ch in text:
        if ch == ' ':
            x += space
            continue
        c.text(x, y, ch, bold)
        x += WIDTHS[ord(ch)] + (1 if bold else 0)
    return x


def centred(c, x0, x1, y, text, bold=False):
    """The text centred between x0 and x1 (inclusive); blanks are narrowed
    to 2 pixels when it would not fit otherwise. Fails when even then it
    does not fit: a picture never cuts or crowds its words."""
    space = 3
    if word_width(text, bold) > x1 - x0 + 1:
        space = 2
    w = word_width(text, bold, space)
    assert w <= x1 - x0 + 1, (text, w, x1 - x0 + 1)
    spaced_text(c, x0 + (x1 - x0 + 1 - w) // 2, y, text, bold, space)


def platter(c, cx, cy, r, arm_to=None):
    import math
    for a in range(0, 360, 3):
        c.set(int(round(cx + r * math.cos(math.radians(a)))), int(round(cy + r * math.sin(math.radians(a)))))
    c.fill(cx - 1, cy - 1, cx + 1, cy + 1)
    if arm_to:
        ax, ay = arm_to
        n = max(abs(ax - cx), abs(ay - cy))
        for t in range(n + 1):
            c.set(int(round(ax + (cx - ax) * t / n * 0.8)), int(round(ay + (cy - ay) * t / n * 0.8)))
        c.fill(ax - 1, ay - 1, ax + 1, ay + 1)


def about_picture():
    """The About screen: the name beside a drive platter across the top, a
    rule, the empty text area (2, 45)-(127, 111) and a framed Done."""
    c = Canvas(128, 128)
    platter(c, 17, 20, 13, arm_to=(30, 36))
    c.text(38, 7, 'QUENDRAL', bold=True)
    c.text(38, 22, 'Disk duplicator')
    c.hline(0, 127, 40)
    c.hline(0, 127, 112)
    c.rect(50, 114, 82, 127)
    centred(c, 51, 81, 115, 'Done')
    return c


def drive_info_bar():
    """Bottom bar of the drive text: Done and See More, each centred in
    the room of its selection box (12-45 and 61-118, rows 3 to 15)."""
    c = Canvas(128, 16)
    c.hline(0, 127, 0)
    centred(c, 13, 44, 4, 'Done')
    centred(c, 62, 117, 4, 'See More')
    return c


def selective_title():
    c = Canvas(127, 10)
    x = spaced_text(c, 1, -1, 'Select ')
    x = spaced_text(c, x, -1, 'MASTER ', bold=True)
    x = spaced_text(c, x, -1, 'Partitions')
    assert x - 1 <= 127
    return c


def selective_bottom():
    """"Hit CloneNow! when done", the key's name shown as a key cap (light
    letters on a dark field), which keeps the line within the width."""
    c = Canvas(127, 11)
    words = [('Hit', False), ('CloneNow!', True), ('when', False), ('done', False)]
    width = sum(word_width(w) + (4 if key else 0) for w, key in words) + 3 * 4
    x = (127 - width) // 2
    for w, key in words:
        if key:
            c.fill(x, 0, x + word_width(w) + 3, 10)
            c.text(x + 2, -1, w, v=0)
            x += word_width(w) + 4
        else:
            x = c.text(x, -1, w) - 1
        x += 4
    assert x - 4 <= 127, x
    return c


def gauge(level):
    """Diagnostics gauge, 32 x 45: a tube filled to the level (0 empty, 1
    half, 2 full) with a scale marked 100% at the top and 0% at the
    bottom, and the word Debug underneath (rows 33 to 43)."""
    c = Canvas(32, 45)
    c.rect(20, 0, 30, 30)
    for t in range(5):
        c.hline(16, 18, 2 + t * 6)
    c.vline(16, 2, 26)
    tiny_text(c, 0, 0, '100%')
    tiny_text(c, 14 - tiny_width('0%'), 24, '0%')
    if level == 1:
        c.fill(22, 15, 28, 28)
    elif level >= 2:
        c.fill(22, 2, 28, 28)
    centred(c, 0, 31, 33, 'Debug')
    return c


def mode_symbol(c, mode, x0, y0, x1, y1):
    """The symbol of a clone mode drawn inside (x0, y0)-(x1, y1)."""
    cx, cy = (x0 + x1) // 2, (y0 + y1) // 2
    if mode == 'Clever':
        # A graduate's cap: the flat board seen from the side, the head
        # band under it and the tassel hanging from its corner.
        top = y0 + 2
        for d in range(14):
            h = (13 - d) * 5 // 13
            c.vline(cx - d, top + 5 - h, top + 5 + h)
            c.vline(cx + d, top + 5 - h, top + 5 + h)
        c.fill(cx - 8, top + 10, cx + 8, top + 15)
        c.hline(cx - 8, cx + 8, top + 16)
        c.fill(cx - 6, top + 11, cx + 6, top + 14, v=0)
        c.vline(cx + 12, top + 5, top + 13)
        c.fill(cx + 11, top + 13, cx + 13, top + 17)
    elif mode == 'Mirror':
        # Two drives, the copy beside the master, an equals sign between.
        for ox in (x0 + 1, x1 - 11):
            c.rect(ox, y0 + 3, ox + 10, y0 + 16)
            platter(c, ox + 5, y0 + 8, 3)
            c.hline(ox + 2, ox + 8, y0 + 14)
        c.hline(cx - 2, cx + 2, y0 + 8)
        c.hline(cx - 2, cx + 2, y0 + 11)
    elif mode == 'Selective':
        # A list of three partitions, two of them ticked.
        for i, ticked in enumerate((True, False, True)):
            y = y0 + 1 + i * 7
            c.rect(cx - 16, y, cx - 11, y + 5)
            if ticked:
                c.set(cx - 15, y + 3); c.set(cx - 14, y + 4); c.set(cx - 13, y + 3)
                c.set(cx - 12, y + 2); c.set(cx - 11, y + 1); c.set(cx - 10, y)
            c.hline(cx - 8, cx + 16, y + 3)
            c.hline(cx - 8, cx + 4 + 4 * i, y + 1)
    elif mode == 'Master Mgr':
        # The master's partition moved into a target's free space.
        for ox in (x0 + 2, x1 - 18):
            c.rect(ox, y0 + 2, ox + 16, y0 + 19)
            c.hline(ox, ox + 16, y0 + 9)
        c.fill(x0 + 3, y0 + 3, x0 + 17, y0 + 8)
        c.fill(x1 - 17, y0 + 10, x1 - 3, y0 + 18, v=0)
        for yy in range(y0 + 11, y0 + 19, 2):
            c.hline(x1 - 17, x1 - 3, yy, dotted=True)
        c.hline(x0 + 21, x1 - 22, y0 + 10)
        for d in range(4):
            c.vline(x1 - 22 - d, y0 + 10 - d, y0 + 10 + d)
    elif mode == 'Erase':
        # A drive with its surface swept clean by stripes.
        c.rect(cx - 11, y0 + 2, cx + 11, y0 + 19)
        for i in range(4):
            c.hline(cx - 9, cx + 9, y0 + 5 + i * 4, dotted=(i % 2 == 1))
    elif mode == 'Scan':
        # A magnifying glass over a surface.
        platter(c, cx - 3, y0 + 9, 7)
        for d in range(6):
            c.fill(cx + 2 + d, y0 + 14 + d, cx + 3 + d, y0 + 15 + d)
    elif mode == 'Repair':
        # A spanner.
        platter(c, cx - 7, y0 + 6, 4)
        c.fill(cx - 8, y0 + 2, cx - 6, y0 + 5, v=0)
        for d in range(12):
            c.fill(cx - 4 + d, y0 + 9 + d // 2, cx - 3 + d, y0 + 10 + d // 2)


# Settings screen mode pictures: (name, rows, width) as the screen places
# them, the item-0 box relative to the picture's left edge (its x1, y from
# 50 - 18 = 32 to 46 of the picture).
MODE_PICTURES = [
    ('Clever', 43, 32, 45 - 47, 81 - 47),
    ('Mirror', 43, 32, 45 - 47, 81 - 47),
    ('Selective', 43, 51, 39 - 37, 85 - 37),
    ('Master Mgr', 48, 60, 34 - 37, 90 - 37),
    ('Erase', 43, 32, 45 - 47, 81 - 47),
    ('Scan', 43, 47, 48 - 39, 76 - 39),
    ('Repair', 44, 39, 41 - 39, 76 - 39),
]


def mode_picture(name, rows, width, box0, box1):
    """A mode's symbol with its name underneath, the name clear of the
    item-0 box that the screen draws around it (rows 32 to 46)."""
    c = Canvas(width, rows)
    mode_symbol(c, name, 0, 0, width - 1, 29)
    left = max(0, box0 + 2)
    right = min(width - 1, box1 - 2)
    centred(c, left, right, 33, name)
    return c


def verify_icon(on):
    """Verification, 45 x 32: a frame above the caption Verify, empty, or
    with a check mark and 100% when every sector is compared."""
    c = Canvas(45, 32)
    c.rect(2, 0, 42, 19)
    if on:
        for d in range(5):
            c.fill(6 + d, 9 + d, 7 + d, 10 + d)
        for d in range(11):
            c.fill(11 + d, 13 - d, 12 + d, 14 - d)
        tiny_text(c, 26, 11, '100%')
    centred(c, 0, 44, 21, 'Verify')
    return c


# ---------------------------------------------------------- list choices
# The 19 x 19 icons of a partition list row's cloning choice, in the order
# of choiceIcons: none, automatic (a cap; the Master Manager destination
# list shows a check mark instead), mirror, defrag, convert, keep size.
CHOICE_ICONS = [
    ('none', '''
###################
#.................#
#.................#
#.................#
#.................#
#.................#
#.................#
#.................#
#.................#
#.................#
#.................#
#.................#
#.................#
#.................#
#.................#
#.................#
#.................#
#.................#
###################
'''),
    ('automatic', '''
###################
#.................#
#.......###.......#
#.....#######.....#
#...###########...#
#.#####.###.#####.#
#...###########...#
#.....#######...#.#
#......#####....#.#
#......#####....#.#
#......#####...###.
#......#####.....##
#.....#######....##
#.................#
#.................#
#.................#
#.................#
#.................#
###################
'''),
    ('automatic, Master Manager destination', '''
###################
#.................#
#.................#
#..............##.#
#.............###.#
#............###..#
#...........###...#
#..........###....#
#..##.....###.....#
#..###...###......#
#...###.###.......#
#....#####........#
#.....###.........#
#......#..........#
#.................#
#.................#
#.................#
#.................#
###################
'''),
    ('mirror', '''
###################
#.................#
#......#####......#
#.....#.....#.....#
#....#..#....#....#
#....#.#.....#....#
#....#.......#....#
#....#.......#....#
#.....#.....#.....#
#......#####......#
#........#........#
#........#........#
#........#........#
#.......###.......#
#.......###.......#
#.......###.......#
#........#........#
#.................#
###################
'''),
    ('defrag', '''
###################
#.................#
#..###............#
#..###............#
#..###.....###....#
#...........###...#
#...........###...#
#.................#
#......###........#
#......###........#
#.................#
#.................#
#.###.###.###.###.#
#.###.###.###.###.#
#.###.###.###.###.#
#.................#
#.###.###.###.###.#
#.###.###.###.###.#
###################
'''),
    ('convert', '''
###################
#.................#
#.#..###..........#
#.#..#............#
#.#..###..........#
#.#..#.#..........#
#.#..###......#...#
#.............##..#
#....##########.#.#
#.............##..#
#.........###.#...#
#...........#.###.#
#.........###...#.#
#...........#.###.#
#.........###.#...#
#.............###.#
#.................#
#.................#
###################
'''),
    ('keep size', '''
###################
##................#
#.#...............#
#..#..............#
#...#.......#####.#
#....#............#
#.....#.....#####.#
#......#..........#
#.......#.........#
#........#........#
#.........#.......#
#.#####....#......#
#...........#.....#
#.#####......#....#
#.............#...#
#..............#..#
#...............#.#
#................##
###################
'''),
]


def choice_icon(art):
    c = Canvas(19, 19)
    c.blit(0, 0, art.split())
    return c


# ---------------------------------------------------------------- output
def emit(name, data, per_line=16, const=True, dims=''):
    out = []
    out.append(('const ' if const else '') + 'uint8_t %s%s = {' % (name, dims))
    for i in range(0, len(data), per_line):
        out.append('    ' + ', '.join('0x%02X' % b for b in data[i:i + per_line]) + ',')
    out.append('};')
    return '\n'.join(out)


def main():
    parts = []
    table = font_table()
    parts.append('uint8_t fontTable[128][24] = {')
    for code, rec in enumerate(table):
        name = repr(chr(code)) if 32 <= code < 127 else 'code %d' % code
        parts.append('    {%s},  // %s' % (', '.join('0x%02X' % b for b in rec), name.replace('\\', '\\\\')))
    parts.append('};')
    parts.append(emit('doneBar', bar_with_word('Done').bytes(), dims='[256]'))
    parts.append(emit('messageBar', bar_with_word('OK').bytes(), dims='[256]'))
    parts.append(emit('yesNoBar', yes_no_bar().bytes(), dims='[256]'))
    parts.append(emit('helpBar', bar_with_word('Done', arrows=True, line_row=2).bytes(), dims='[256]'))
    parts.append(emit('busyBoxBitmap', busy_box().bytes(), dims='[68 * 13]'))
    frames = []
    for f in busy_frames():
        frames += f.bytes()
    parts.append(emit('busyFrames', frames, dims='[16][65 * 8]'.replace('[16][65 * 8]', '[16 * 65 * 8]')))
    big = []
    for d in [str(i) for i in range(10)] + [None]:
        big += big_digit(d).bytes()
    parts.append(emit('bigDigits', big, dims='[11 * 14 * 2]'))
    pc = Canvas(17, 14)
    pc.blit(0, 0, BIG_PERCENT.split(), scale=2)
    parts.append(emit('bigPercent', pc.bytes(), dims='[14 * 3]'))
    small = []
    for d in list(range(10)) + [None]:
        small += small_digit(d).bytes()
    parts.append(emit('smallDigits', small, dims='[11 * 12]'))
    sp = Canvas(11, 12)
    sp.blit(1, 1, SMALL_PERCENT.split())
    parts.append(emit('smallPercent', sp.bytes(), dims='[12 * 2]'))
    parts.append(emit('minutesLabel', time_label('min', 'sec').bytes(), dims='[10 * 7]'))
    parts.append(emit('hoursLabel', time_label('hrs', 'min').bytes(), dims='[10 * 7]'))
    sep = Canvas(3, 14)
    sep.fill(0, 3, 2, 5)
    sep.fill(0, 8, 2, 10)
    parts.append(emit('timeSeparator', sep.bytes(), dims='[14]'))
    parts.append(emit('masterDrivePicture', drive_picture(32, 27, 'M').bytes(), dims='[27 * 4]'))
    parts.append(emit('targetDrivePicture', drive_picture(36, 31, 'T').bytes(), dims='[31 * 5]'))
    pk = []
    for heading in ('Front Percent', 'Rear Percent', 'Erase Passes'):
        pk += picker_picture(heading).bytes()
    parts.append(emit('pickerPictures', pk, dims='[3 * 2048]'))
    parts.append(emit('aboutPicture', about_picture().bytes(), dims='[2048]'))
    parts.append(emit('driveInfoBar', drive_info_bar().bytes(), dims='[256]'))
    parts.append(emit('selectiveTitle', selective_title().bytes(), dims='[10 * 16]'))
    parts.append(emit('selectiveBottom', selective_bottom().bytes(), dims='[11 * 16]'))
    gauges = []
    for level in range(3):
        gauges += gauge(level).bytes()
    parts.append(emit('debugGauges', gauges, dims='[3 * 45 * 4]'))
    for name, rows, width, b0, b1 in MODE_PICTURES:
        ident = 'modePicture' + name.replace(' ', '')
        parts.append(emit(ident, mode_picture(name, rows, width, b0, b1).bytes(),
                          dims='[%d * %d]' % (rows, (width + 7) // 8)))
    parts.append(emit('verifyIcons', verify_icon(False).bytes() + verify_icon(True).bytes(), dims='[2 * 32 * 6]'))
    icons = []
    for _, art in CHOICE_ICONS:
        icons += choice_icon(art).bytes()
    parts.append(emit('choiceIcons', icons, dims='[%d * 19 * 3]' % len(CHOICE_ICONS)))

    sys.stdout.write('// Generated by tools/panel_bitmaps.py; edit that script, not this file.\n'
                     '// clang-format off\n#include "panel/bitmaps.h"\n\nnamespace quendral {\n\n')
    sys.stdout.write('\n\n'.join(parts))
    sys.stdout.write('\n\n}  // namespace quendral\n')


CG_OVERRIDES = {
    'W': '#...# #...# #...# #.#.# #.#.# ##.## #...#',
    '%': '##... ##..# ...#. ..#.. .#... #..## ...##',
}


def cgrom():
    out = []
    for code in range(128):
        ch = code + 0x20
        rows = [0] * 8
        if 0x21 <= ch <= 0x7E:
            c = chr(ch)
            if c in CG_OVERRIDES:
                top, left, art = 2, 0, CG_OVERRIDES[c].split()
            else:
                top, left, art = GLYPHS[ch]
            width = left + max(len(r) for r in art)
            first = 2 if top + len(art) <= 10 else 3   # keep descenders in the cell
            x0 = max(0, (7 - width) // 2)
            for r, line in enumerate(art):
                y = top + r - first
                for cc, px in enumerate(line):
                    if px == '#' and 0 <= y < 8 and x0 + left + cc < 8:
                        rows[y] |= 0x80 >> (x0 + left + cc)
        out.append(rows)
    sys.stdout.write('// Generated by tools/panel_bitmaps.py cgrom; edit that script, not this file.\n'
                     '// clang-format off\n#include "platform/virtual/lcd_controller.h"\n\n'
                     'namespace quendral::virt {\n\nconst uint8_t lcdCharacterRom[128][8] = {\n')
    for code, rows in enumerate(out):
        ch = chr(code + 0x20) if code + 0x20 < 0x7F else ''
        sys.stdout.write('    {%s},  // %s\n' % (', '.join('0x%02X' % r for r in rows),
                                               repr(ch).replace('\\', '\\\\')))
    sys.stdout.write('};\n\n}  // namespace quendral::virt\n')


if __name__ == '__main__':
    if len(sys.argv) > 1 and sys.argv[1] == 'cgrom':
        cgrom()
    else:
        main()
