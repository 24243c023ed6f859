"""The printed reports as their layout tables give them, built independently of the program
so that the journeys can compare its printer output byte for byte.

Each detail line is a list of (column, width, text) fields; between fields stand blanks; each
line ends with its own control bytes. Bytes are code page 437 (the journeys use ASCII text).
"""

RULE = b"\xc4" * 80
BODY = 47


def fields(layout):
    out = b""
    for col, width, text in layout:
        pad = col - 1 - len(out)
        assert pad >= 0, layout
        out += b" " * pad + text.encode("cp437")[:width].ljust(width)
    return out


class Printer:
    def __init__(self, name, title, owner):
        self.name, self.title, self.owner = name, title, owner
        self.out = bytearray(b"\r")  # the printer probe
        self.page = 0
        self.body = 0
        self.header()

    def header(self):
        self.page += 1
        self.out += fields([(37, 8, self.name)]) + b"\n\r"
        self.out += b" " * ((81 - len(self.title)) // 2) + self.title.encode() + b"\n\n\r"
        self.out += fields([(9, 19, "Personal Library of"), (29, 45, self.owner)]) + b"\r\n\n\r"
        self.body = 0

    def footer(self):
        n = max(BODY - self.body, 0)
        self.out += b"\r" + b"\n" * n
        self.out += b"\n\r" + b" " * 70 + b"PAGE " + str(self.page).rjust(3).encode() + b"\r\n\r\x0c\r"
        self.body += n + 2

    def section(self, data):
        height = data.count(b"\n")
        if self.body + height > BODY:
            if self.body <= BODY:
                self.footer()
            self.header()
        self.out += data
        self.body += height

    def close(self):
        self.footer()
        return bytes(self.out)


def comment_lines(memo, lines, width):
    memo = memo.ljust(lines * width)
    parts = [memo[i * width:(i + 1) * width] for i in range(lines)]
    last = 1
    for n in range(lines, 1, -1):
        if parts[n - 1].strip():
            last = n
            break
    return parts, last


def report(name, title, owner, records, detail, comment_col, memo_lines, memo_width,
           rule_lines=2):
    p = Printer(name, title, owner)
    rule = (b"\n\r" if rule_lines == 3 else b"") + RULE + b"\r\n\n\r"
    for r in records:
        parts, last = comment_lines(r["COMMENT"], memo_lines, memo_width)
        p.section(detail(r, parts[0]))
        for n in range(2, last + 1):
            p.section(fields([(comment_col, memo_width, parts[n - 1])]) + b"\r\n\r")
        p.section(rule)
    p.section(b"\r")  # the closing line
    return p.close()


# ---- the audio reports: "Melvora", one title, media name looked up ----

def audio_reports(owner, items, media):
    def name(r):
        return media.get(r["MEDIA"].upper(), "")

    def by(key):
        return sorted([r for r in items if r[key].strip()], key=lambda r: (r[key].upper(), r["n"]))

    cod = lambda r, c1: (fields([(3, 8, r["CODE"]), (13, 30, r["ARTIST"]), (44, 35, r["TITLE"])]) + b"\n\r"
                         + fields([(4, 8, r["MEDIA"]), (12, 2, "--"), (14, 30, name(r))]) + b"\n\n\r"
                         + fields([(14, 60, c1)]) + b"\r\n\r")
    art = lambda r, c1: (fields([(7, 30, r["ARTIST"]), (40, 35, r["TITLE"])]) + b"\n\r"
                         + fields([(7, 8, r["CODE"]), (21, 30, name(r))]) + b"\n\n\r"
                         + fields([(11, 60, c1)]) + b"\r\n\r")
    tit = lambda r, c1: (fields([(7, 35, r["TITLE"]), (45, 30, r["ARTIST"])]) + b"\n\r"
                         + fields([(15, 8, r["CODE"]), (27, 8, r["MEDIA"]), (35, 2, "--"),
                                   (37, 30, name(r))]) + b"\n\n\r"
                         + fields([(14, 60, c1)]) + b"\r\n\r")
    med = lambda r, c1: (fields([(4, 8, r["MEDIA"]), (12, 2, "--"), (14, 30, name(r)),
                                 (46, 30, r["ARTIST"])]) + b"\n\r"
                         + fields([(6, 8, r["CODE"]), (20, 35, r["TITLE"])]) + b"\n\n\r"
                         + fields([(11, 60, c1)]) + b"\r\n\r")
    t = "Audio Library Report"
    codes = sorted(items, key=lambda r: (r["CODE"].encode(), r["n"]))
    return [
        report("Melvora", t, owner, codes, cod, 14, 15, 60),
        report("Melvora", t, owner, by("ARTIST"), art, 11, 15, 60),
        report("Melvora", t, owner, by("TITLE"), tit, 14, 15, 60),
        report("Melvora", t, owner, by("MEDIA"), med, 11, 15, 60, rule_lines=3),
    ]


# ---- the video reports: "MELVORA", no lookup for items, the item's title for selections ----

def video_reports(owner, items, sels):
    def by(rows, key):
        return sorted([r for r in rows if r[key].strip()], key=lambda r: (r[key].upper(), r["n"]))

    cod = lambda r, c1: (fields([(1, 8, r["CODE"]), (12, 35, r["TITLE"]), (48, 30, r["ARTIST"])]) + b"\n\r"
                         + fields([(3, 8, r["MEDIA"])]) + b"\n\r" + fields([(11, 60, c1)]) + b"\r\n\r")
    art = lambda r, c1: (fields([(1, 30, r["ARTIST"]), (33, 35, r["TITLE"])]) + b"\n\r"
                         + fields([(3, 8, r["CODE"]), (13, 8, r["MEDIA"])]) + b"\n\r"
                         + fields([(10, 60, c1)]) + b"\r\n\r")
    tit = lambda r, c1: (fields([(1, 35, r["TITLE"]), (38, 30, r["ARTIST"])]) + b"\n\r"
                         + fields([(3, 8, r["CODE"]), (13, 8, r["MEDIA"])]) + b"\n\r"
                         + fields([(10, 60, c1)]) + b"\r\n\r")
    med = lambda r, c1: (fields([(1, 8, r["MEDIA"]), (12, 35, r["TITLE"]), (49, 30, r["ARTIST"])]) + b"\n\r"
                         + fields([(3, 8, r["CODE"])]) + b"\n\r" + fields([(11, 60, c1)]) + b"\r\n\r")
    titles = {i["CODE"].upper(): i["TITLE"] for i in items}

    def person(first, l3, l3col, k3, l4, k4):
        def detail(r, c1):
            item = titles.get(r["ITEM_CODE"].upper(), "")
            return (fields([(1, 40, r[first]), (42, 35, item)]) + b"\n\r"
                    + fields([(2, 60, r["TITLE"])]) + b"\n\r"
                    + fields([(2, l3col - 2, l3), (l3col, 40, r[k3])]) + b"\n\r"
                    + fields([(2, l3col - 2, l4), (l3col, 40, r[k4])]) + b"\n\n\r"
                    + fields([(16, 50, c1)]) + b"\r\n\r")
        return detail

    m = "MELVORA"
    codes = sorted(items, key=lambda r: (r["CODE"].encode(), r["n"]))
    return [
        report(m, "Video Library report by Code", owner, codes, cod, 11, 15, 60),
        report(m, "Video Library report by Artist", owner, by(items, "ARTIST"), art, 10, 15, 60),
        report(m, "Video Library report by Title", owner, by(items, "TITLE"), tit, 10, 15, 60),
        report(m, "Video Library report by Director", owner, by(sels, "DIRECTOR"),
               person("DIRECTOR", "Actor  :", 10, "ACTOR", "Actress:", "ACTRESS"), 16, 6, 50),
        report(m, "Video Library report by Actor", owner, by(sels, "ACTOR"),
               person("ACTOR", "Director:", 11, "DIRECTOR", "Actress :", "ACTRESS"), 16, 6, 50),
        report(m, "Video Library report by Actress", owner, by(sels, "ACTRESS"),
               person("ACTRESS", "Actor   :", 11, "ACTOR", "Director:", "DIRECTOR"), 16, 6, 50),
        report(m, "Video Library report by Media", owner, by(items, "MEDIA"), med, 11, 15, 60),
    ]
