#!/usr/bin/python3
"""Paints the launcher's artwork into quenautopatch/res/.

    /usr/bin/python3 scripts/make_artwork.py

Needs Debian's python3-pil and fonts-noto-cjk. Everything is drawn from
code with a fixed random seed, so running it again gives the same files.

  138.bmp  800x468 background, 32 bits BGR with the fourth byte 0: a title
           strip above a light rule (rows 33-38), a dusk landscape with a
           castle, and a black band from row 423 for the status line.
  135.bmp  80x33 Start button, 24 bits: dark blue plate, caption 進入遊戲.
  134.bmp  17x17 Close button, 24 bits: blue square with a dark cross.
  140.png  48x48 icon, 32 bits, every pixel fully opaque or fully clear.
"""

import math
import os
import random
import struct
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quenautopatch", "res")
FONT_FILE = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"

W, H = 800, 468
TITLE_RULE = (33, 38)
BAND_TOP = 423
HORIZON = 330

rng = random.Random(1338)


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    t = max(0.0, min(1.0, t))
    return tuple(int(round(lerp(c1[i], c2[i], t))) for i in range(3))


def gradient(stops, t):
    """Colour at t in [0,1] along (position, colour) stops."""
    for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
        if t <= p1:
            return mix(c0, c1, (t - p0) / (p1 - p0) if p1 > p0 else 0)
    return stops[-1][1]


def ridge(width, base, rough, seed, octaves=7):
    """Mountain profile by midpoint displacement: y for every column."""
    r = random.Random(seed)
    size = 1 << octaves
    pts = [0.0] * (size + 1)
    pts[0], pts[size] = r.uniform(-1, 1), r.uniform(-1, 1)
    step, amp = size, 1.0
    while step > 1:
        half = step // 2
        for i in range(half, size, step):
            pts[i] = (pts[i - half] + pts[i + half]) / 2 + r.uniform(-amp, amp)
        step, amp = half, amp * 0.55
    out = []
    for x in range(width):
        f = x / (width - 1) * size
        i = min(int(f), size - 1)
        out.append(base + lerp(pts[i], pts[i + 1], f - i) * rough)
    return out


SKY = [
    (0.00, (12, 14, 44)),
    (0.35, (38, 32, 92)),
    (0.62, (118, 62, 120)),
    (0.82, (222, 118, 92)),
    (1.00, (255, 196, 120)),
]
SUN = (575, 300)


def sky_colour(x, y):
    t = (y - 39) / (HORIZON - 39)
    c = gradient(SKY, max(0.0, min(1.0, t)))
    d = math.hypot(x - SUN[0], (y - SUN[1]) * 1.4)
    glow = math.exp(-d / 120.0) * 0.85
    return mix(c, (255, 226, 170), glow)


def paint_background():
    img = Image.new("RGB", (W, H))
    px = img.load()

    # Sky with the setting sun's glow, down to below the horizon so that the
    # lake can mirror it.
    for y in range(39, BAND_TOP):
        for x in range(W):
            px[x, y] = sky_colour(x, min(y, HORIZON))

    # Stars in the high sky, fading towards the glow.
    for _ in range(260):
        x, y = rng.randrange(W), rng.randrange(40, 200)
        fade = max(0.0, 1.0 - (y - 40) / 170.0) * rng.uniform(0.35, 1.0)
        if math.hypot(x - SUN[0], y - SUN[1]) < 170:
            continue
        px[x, y] = mix(px[x, y], (255, 250, 235), fade)

    # Sun disc.
    draw = ImageDraw.Draw(img)
    draw.ellipse((SUN[0] - 26, SUN[1] - 26, SUN[0] + 26, SUN[1] + 26), fill=(255, 236, 190))

    # Soft clouds across the glow.
    clouds = Image.new("L", (W, H), 0)
    cd = ImageDraw.Draw(clouds)
    for _ in range(26):
        cx, cy = rng.randrange(-40, W + 40), rng.randrange(150, 285)
        w, h = rng.randrange(60, 190), rng.randrange(5, 13)
        cd.ellipse((cx - w, cy - h, cx + w, cy + h), fill=rng.randrange(60, 150))
    clouds = clouds.filter(ImageFilter.GaussianBlur(6))
    cloud_tint = Image.new("RGB", (W, H), (250, 170, 150))
    img = Image.composite(cloud_tint, img, clouds)
    px = img.load()

    # Mountain ranges, far to near: hazier and lighter far away.
    ranges = [
        (ridge(W, 255, 70, 11), (150, 96, 132), 0.55),
        (ridge(W, 285, 80, 23), (92, 56, 102), 0.35),
        (ridge(W, 312, 55, 37), (44, 30, 66), 0.15),
    ]
    for profile, colour, haze in ranges:
        for x in range(W):
            top = int(profile[x])
            for y in range(max(39, top), HORIZON + 1):
                depth = (y - top) / 60.0
                c = mix(colour, (20, 14, 36), min(1.0, depth * 0.6))
                px[x, y] = mix(c, sky_colour(x, HORIZON), haze * (1 - min(1.0, depth)))
            if 39 <= top <= HORIZON:  # rim light on the ridges facing the sun
                px[x, top] = mix(px[x, top], (255, 200, 150), 0.6 * (1 - haze))

    # Lake: the sky and mountains mirrored, darkened, with ripples.
    for y in range(HORIZON + 1, BAND_TOP):
        depth = (y - HORIZON) / (BAND_TOP - HORIZON)
        src_y = HORIZON - int((y - HORIZON) * 1.6)
        shift = int(3 * math.sin(y * 0.9))
        for x in range(W):
            c = px[min(W - 1, max(0, x + shift)), max(39, src_y)]
            px[x, y] = mix(c, (10, 12, 34), 0.35 + 0.5 * depth)
        if rng.random() < 0.6:  # the sun's glitter, a column widening towards the shore
            half = 14 + 60 * depth
            for x in range(int(SUN[0] - half), int(SUN[0] + half)):
                near = 1 - abs(x - SUN[0]) / half
                if rng.random() < 0.5 * near * (1 - 0.6 * depth):
                    px[x, y] = mix(px[x, y], (255, 220, 160), 0.35 + 0.4 * near)

    # Castle on the left cliff, and a near shore with pines.
    draw = ImageDraw.Draw(img)
    dark = (14, 10, 24)
    cliff = [(0, 250), (60, 240), (120, 246), (175, 262), (220, 300), (250, 340), (260, 380),
             (0, 380)]
    draw.polygon(cliff, fill=dark)
    towers = [(40, 168, 22), (78, 140, 26), (122, 176, 20), (150, 198, 16)]
    draw.rectangle((30, 200, 165, 246), fill=dark)
    for x0 in range(30, 165, 10):  # battlements
        draw.rectangle((x0, 194, x0 + 5, 200), fill=dark)
    for x, top, w in towers:
        draw.rectangle((x, top, x + w, 246), fill=dark)
        draw.polygon([(x - 4, top), (x + w / 2, top - 34), (x + w + 4, top)], fill=dark)
        draw.line((x + w / 2, top - 34, x + w / 2, top - 46), fill=dark, width=1)
        draw.polygon([(x + w / 2, top - 46), (x + w / 2 + 9, top - 43), (x + w / 2, top - 40)],
                     fill=(170, 40, 40))
        for wy in range(top + 10, 236, 16):  # lit windows
            if rng.random() < 0.6:
                draw.rectangle((x + w / 2 - 2, wy, x + w / 2 + 1, wy + 5), fill=(255, 190, 90))
    shore = [(0, 400)] + [(x, 392 + 10 * math.sin(x / 70.0) + 4 * math.sin(x / 17.0))
                          for x in range(0, W + 1, 10)] + [(W, BAND_TOP), (0, BAND_TOP)]
    draw.polygon(shore, fill=(8, 8, 18))
    for _ in range(70):
        x = rng.randrange(0, W)
        if 380 < x < 760 and rng.random() < 0.7:
            continue
        base = 398 + 8 * math.sin(x / 70.0)
        h = rng.randrange(18, 48)
        draw.polygon([(x - h / 4, base), (x, base - h), (x + h / 4, base)], fill=(6, 10, 14))

    # Title strip: dark lacquer with a faint lattice, then the light rule.
    for y in range(0, TITLE_RULE[0]):
        for x in range(W):
            c = mix((46, 18, 22), (16, 8, 14), y / 32.0)
            if (x + y) % 12 == 0 or (x - y) % 12 == 0:
                c = mix(c, (120, 70, 40), 0.18)
            px[x, y] = c
    rule = [(150, 116, 60), (226, 196, 122), (255, 242, 196), (255, 236, 180), (214, 180, 104),
            (140, 104, 52)]
    for i, y in enumerate(range(TITLE_RULE[0], TITLE_RULE[1] + 1)):
        for x in range(W):
            edge = min(x, W - 1 - x) / 120.0
            px[x, y] = mix((90, 66, 34), rule[i], min(1.0, 0.35 + edge))

    # Vignette over the landscape only.
    for y in range(39, BAND_TOP):
        for x in range(W):
            dx, dy = (x - W / 2) / (W / 2), (y - 230) / 200.0
            v = max(0.0, math.hypot(dx, dy) - 0.75)
            if v > 0:
                px[x, y] = mix(px[x, y], (0, 0, 0), min(0.6, v * 0.9))

    # Status band: pure black.
    draw.rectangle((0, BAND_TOP, W - 1, H - 1), fill=(0, 0, 0))
    return img


def write_bmp(path, img, bits):
    """Uncompressed bottom-up BMP with a 40-byte header. 32 bits: B, G, R, 0."""
    w, h = img.size
    bpp = bits // 8
    stride = (w * bpp + 3) & ~3
    px = img.convert("RGB").load()
    rows = []
    for y in range(h - 1, -1, -1):
        row = bytearray()
        for x in range(w):
            r, g, b = px[x, y]
            row += bytes((b, g, r, 0)) if bits == 32 else bytes((b, g, r))
        row += b"\0" * (stride - len(row))
        rows.append(bytes(row))
    pixels = b"".join(rows)
    header = struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 14 + len(header) + len(pixels), 0, 0, 54))
        f.write(header)
        f.write(pixels)


def cjk_font(size):
    for index in range(10):
        font = ImageFont.truetype(FONT_FILE, size, index=index)
        if font.getname()[0] == "Noto Sans CJK TC":
            return font
    return ImageFont.truetype(FONT_FILE, size)


def paint_start_button():
    img = Image.new("RGB", (80, 33))
    px = img.load()
    for y in range(33):
        for x in range(80):
            px[x, y] = gradient([(0, (52, 92, 170)), (0.45, (18, 40, 104)), (1, (8, 18, 58))],
                                y / 32.0)
    d = ImageDraw.Draw(img)
    d.rectangle((0, 0, 79, 32), outline=(6, 10, 30))
    d.rectangle((1, 1, 78, 31), outline=(120, 160, 230))
    d.line((2, 31, 78, 31), fill=(24, 40, 90))
    d.line((78, 2, 78, 31), fill=(24, 40, 90))
    for y in range(2, 14):  # gloss on the upper half
        for x in range(2, 78):
            px[x, y] = mix(px[x, y], (255, 255, 255), 0.16 * (1 - (y - 2) / 12.0))
    font = cjk_font(15)
    text = "進入遊戲"
    left, top, right, bottom = d.textbbox((0, 0), text, font=font)
    x = (80 - (right - left)) / 2 - left
    y = (33 - (bottom - top)) / 2 - top
    d.text((x + 1, y + 1), text, font=font, fill=(4, 8, 30))
    d.text((x, y), text, font=font, fill=(255, 255, 255))
    return img


def paint_close_button():
    img = Image.new("RGB", (17, 17), (40, 84, 176))
    d = ImageDraw.Draw(img)
    d.rectangle((0, 0, 16, 16), outline=(8, 20, 60))
    d.line((1, 1, 15, 1), fill=(120, 160, 230))
    d.line((1, 1, 1, 15), fill=(120, 160, 230))
    for off in (0, 1):
        d.line((4 + off, 4, 12, 12 - off), fill=(6, 14, 40))
        d.line((4, 4 + off, 12 - off, 12), fill=(6, 14, 40))
        d.line((12 - off, 4, 4, 12 - off), fill=(6, 14, 40))
        d.line((12, 4 + off, 4 + off, 12), fill=(6, 14, 40))
    return img


def paint_icon():
    """A blue shield with a gold sword; alpha is either 0 or 255."""
    big = Image.new("RGBA", (192, 192), (0, 0, 0, 0))
    d = ImageDraw.Draw(big)
    shield = [(20, 16), (172, 16), (172, 92), (150, 140), (96, 180), (42, 140), (20, 92)]
    d.polygon(shield, fill=(214, 178, 92, 255))
    inner = [(34, 30), (158, 30), (158, 90), (140, 130), (96, 164), (52, 130), (34, 90)]
    d.polygon(inner, fill=(28, 58, 140, 255))
    d.polygon([(96, 30), (158, 30), (158, 90), (140, 130), (96, 164)], fill=(20, 42, 108, 255))
    d.rectangle((90, 40, 102, 140), fill=(236, 236, 244, 255))
    d.polygon([(90, 140), (102, 140), (96, 156)], fill=(236, 236, 244, 255))
    d.rectangle((66, 56, 126, 68), fill=(214, 178, 92, 255))
    d.rectangle((88, 22, 104, 40), fill=(120, 70, 30, 255))
    d.ellipse((86, 8, 106, 28), fill=(214, 178, 92, 255))
    small = big.resize((48, 48), Image.LANCZOS)
    px = small.load()
    for y in range(48):
        for x in range(48):
            r, g, b, a = px[x, y]
            px[x, y] = (r, g, b, 255) if a >= 128 else (0, 0, 0, 0)
    return small


def main():
    os.makedirs(OUT, exist_ok=True)
    write_bmp(os.path.join(OUT, "138.bmp"), paint_background(), 32)
    write_bmp(os.path.join(OUT, "135.bmp"), paint_start_button(), 24)
    write_bmp(os.path.join(OUT, "134.bmp"), paint_close_button(), 24)
    paint_icon().save(os.path.join(OUT, "140.png"))
    if "--preview" in sys.argv:
        for name in ("138", "135", "134"):
            Image.open(os.path.join(OUT, name + ".bmp")).save(f"/tmp/preview-{name}.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
