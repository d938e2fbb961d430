#!/usr/bin/env python3
"""Writes the page-load benchmark's site: a pupil's start page as a typical single-page
service ships it. The same bytes on every run (fixed seed), so runs and builds compare.

    gen-site.py OUT_DIR

Layout (the nginx configuration in run-pageload.sh gives each part its caching rules):
  index.html                      no-cache
  assets/*.<hash8>.js|css|png     hashed names, immutable
  assets/icons.svg                the sprite, used through <use href="/assets/icons.svg#id">
  media/*.png                     no-cache (pictures that change under the same name)
  favicon.ico
  api/v1/*.json                   the four calls whose data the page renders
About 30 requests and 2.4 MB before compression.
"""

import hashlib
import json
import os
import random
import struct
import sys
import zlib

rng = random.Random(20261217)

WORDS = ("lesson homework grade pupil teacher task answer subject schedule message mark "
         "class week reminder attempt score topic chapter exercise review draft submit "
         "render state props value index item list node parent child event handler").split()
RU = ("урок задание оценка ученик учитель ответ предмет расписание сообщение класс неделя "
      "напоминание попытка тема глава упражнение проверка черновик математика литература "
      "физика химия история география биология английский язык диктант контрольная").split()


def ident():
    w = rng.choice(WORDS)
    return w + rng.choice(WORDS).capitalize() + (str(rng.randrange(100)) if rng.random() < .3 else "")


def js_module(name, size):
    """Script text that looks and compresses like minified application code."""
    out = [f"/* {name} */\n\"use strict\";\n"]
    n = 0
    while sum(map(len, out)) < size:
        n += 1
        a, b, c = ident(), ident(), ident()
        s = rng.choice(RU) + " " + rng.choice(RU)
        out.append(
            f"function {a}_{n}({b},{c}){{var r={b}&&{b}.{rng.choice(WORDS)};"
            f"if(!r)return \"{s}\";for(var i=0;i<{c}.length;i++){{r+={c}[i]*{rng.randrange(1, 99)};}}"
            f"return {{{rng.choice(WORDS)}:r,{rng.choice(WORDS)}:\"{ident()}\",n:{rng.randrange(10**6)}}};}}\n")
    return "".join(out)


def css_sheet(size):
    out = []
    props = ["color:#%06x" , "margin:%dpx", "padding:%dpx %dpx", "border-radius:%dpx",
             "font-size:%dpx", "line-height:1.%d", "background:#%06x", "gap:%dpx"]
    while sum(map(len, out)) < size:
        sel = "." + "-".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 4)))
        decl = []
        for p in rng.sample(props, 4):
            k = p.count("%")
            vals = tuple(rng.randrange(0xffffff) if "x" in p else rng.randrange(1, 40) for _ in range(k))
            decl.append(p % vals)
        out.append(f"{sel},{sel}:hover{{{';'.join(decl)}}}\n")
    return "".join(out)


def png(width, height, smooth):
    """An RGB picture: smooth ones compress like drawings, the others like photographs."""
    rows = []
    for y in range(height):
        if smooth:
            row = bytes((x * 255 // width + rng.randrange(8)) & 255 for x in range(width * 3))
        else:
            row = rng.randbytes(width * 3)
        rows.append(b"\0" + row)
    raw = zlib.compress(b"".join(rows), 6)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def hashed(stem, ext, data):
    return f"{stem}.{hashlib.sha256(data).hexdigest()[:8]}.{ext}"


def main():
    out = sys.argv[1]
    files = {}

    # Seven deferred scripts; the last is the page's own code.
    scripts = []
    for stem, size in [("runtime", 12_000), ("vendor-framework", 260_000), ("vendor-ui", 150_000),
                       ("i18n", 60_000), ("charts", 110_000), ("editor", 130_000)]:
        data = js_module(stem, size).encode()
        name = hashed(stem, "js", data)
        files["assets/" + name] = data
        scripts.append(name)
    app = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "page.js"), "rb").read()
    app += js_module("app", 90_000).encode()
    name = hashed("app", "js", app)
    files["assets/" + name] = app
    scripts.append(name)

    sheets = []
    for stem, size in [("main", 120_000), ("theme", 40_000)]:
        data = css_sheet(size).encode()
        name = hashed(stem, "css", data)
        files["assets/" + name] = data
        sheets.append(name)

    icon_ids = [f"i-{w}" for w in WORDS[:24]]
    symbols = []
    for i in icon_ids:
        pts = " ".join(f"L{rng.randrange(24)} {rng.randrange(24)}" for _ in range(120))
        symbols.append(f'<symbol id="{i}" viewBox="0 0 24 24"><path d="M12 2 {pts}Z"/></symbol>')
    files["assets/icons.svg"] = ('<svg xmlns="http://www.w3.org/2000/svg" style="display:none">'
                                 + "\n".join(symbols) + "</svg>\n").encode()

    pictures = []
    for stem, (w, h, smooth) in [("hero", (420, 150, False)), ("subjects", (300, 140, False)),
                                 ("math", (260, 130, False)), ("reading", (240, 130, False)),
                                 ("science", (230, 120, False)), ("history", (200, 120, False)),
                                 ("badge", (300, 200, True)), ("pattern", (400, 300, True))]:
        data = png(w, h, smooth)
        name = hashed(stem, "png", data)
        files["assets/" + name] = data
        pictures.append(name)
    avatars = []
    for k in range(6):
        data = png(96, 96, False)
        files[f"media/avatar-{k + 1}.png"] = data
        avatars.append(f"avatar-{k + 1}.png")
    files["favicon.ico"] = png(32, 32, True)

    def records(kind, n, fields):
        return [{"id": f"{kind}-{i}", **{f: " ".join(rng.choice(RU) for _ in range(rng.randrange(2, 9)))
                                        for f in fields}, "score": rng.randrange(1, 6)} for i in range(n)]
    apis = {
        "me": {"name": "Аня Соколова", "class": "7Б", "avatar": "/media/avatar-1.png",
               "streak": 12, "notes": records("note", 40, ["text"])},
        "lessons": {"items": records("lesson", 80, ["subject", "topic", "teacher"])},
        "assignments": {"items": records("task", 70, ["subject", "title", "details"])},
        "messages": {"items": records("msg", 60, ["from", "text"])},
    }
    for k, v in apis.items():
        files[f"api/v1/{k}.json"] = json.dumps(v, ensure_ascii=False).encode()

    cards = []
    for i in range(60):
        icon = icon_ids[i % len(icon_ids)]
        cards.append(f'<li class="card"><svg class="ico" width="24" height="24"><use href="/assets/icons.svg#{icon}"/></svg>'
                     f'<b>{" ".join(rng.choice(RU) for _ in range(3))}</b><p>{" ".join(rng.choice(RU) for _ in range(24))}</p></li>')
    html = f"""<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Вестрел — мои задания</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="/favicon.ico">
{''.join(f'<link rel="stylesheet" href="/assets/{s}">' for s in sheets)}
{''.join(f'<script defer src="/assets/{s}"></script>' for s in scripts)}
</head><body>
<header><img src="/assets/{pictures[0]}" alt="" width="420" height="150"><h1 id="who">…</h1></header>
<nav>{''.join(f'<a href="#s{i}"><svg width="24" height="24"><use href="/assets/icons.svg#{icon_ids[i]}"/></svg>{RU[i]}</a>' for i in range(8))}</nav>
<main>
<section><h2>Уроки</h2><ol id="lessons"></ol></section>
<section><h2>Задания</h2><table id="assignments"></table></section>
<section><h2>Сообщения</h2><ul id="messages"></ul></section>
<section class="gallery">{''.join(f'<img src="/assets/{p}" alt="">' for p in pictures[1:])}</section>
<section class="people">{''.join(f'<img src="/media/{a}" alt="" width="96" height="96">' for a in avatars)}</section>
<ul class="cards">{''.join(cards)}</ul>
</main></body></html>
"""
    files["index.html"] = html.encode()

    total = 0
    for path, data in sorted(files.items()):
        full = os.path.join(out, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        total += len(data)
        # A fixed modification time keeps Last-Modified and nginx's ETags the same from run to run.
        os.utime(full, (1765900800, 1765900800))
    print(f"{len(files)} files, {total / 1024:.0f} KiB", file=sys.stderr)


if __name__ == "__main__":
    main()
