#!/usr/bin/env python3
"""Draws the viewer's page icons (PNG) and its two pictures (JPEG) into static/images/.

The icon is a small pipeline graph: three nodes joined by two edges on the page's blue. The
pictures show the page's look: folder bars and graph previews on the dark background. PNG files are
written with the standard library; the JPEG files are encoded by ffmpeg from raw pixels.
Run it again only to change the images: the results are committed.
"""
import math
import pathlib
import struct
import subprocess
import zlib

HERE = pathlib.Path(__file__).resolve().parent
IMAGES = HERE / "static" / "images"

BLUE = (0x1A, 0x4C, 0x9E)
LIGHT_BLUE = (0x21, 0x61, 0xC9)
DARK = (0x1A, 0x1A, 0x1A)
PANEL = (0x2A, 0x2A, 0x2A)
WHITE = (0xFF, 0xFF, 0xFF)
GREY = (0xE0, 0xE0, 0xE0)


class Canvas:
    """RGBA pixels with a few filled shapes; coverage is found by supersampling."""

    def __init__(self, width, height, colour=(0, 0, 0, 0)):
        self.width = width
        self.height = height
        self.pixels = bytearray(bytes(colour) * (width * height))

    def fill_rect(self, x0, y0, x1, y1, rgb):
        x0, y0 = max(0, int(x0)), max(0, int(y0))
        x1, y1 = min(self.width, int(x1)), min(self.height, int(y1))
        if x1 <= x0:
            return
        row = bytes(rgb + (255,)) * (x1 - x0)
        for y in range(y0, y1):
            start = (y * self.width + x0) * 4
            self.pixels[start:start + len(row)] = row

    def blend(self, x, y, rgb, alpha):
        i = (y * self.width + x) * 4
        old = self.pixels[i:i + 4]
        a_old = old[3] / 255
        a = alpha + a_old * (1 - alpha)
        if a == 0:
            return
        for c in range(3):
            self.pixels[i + c] = round((rgb[c] * alpha + old[c] * a_old * (1 - alpha)) / a)
        self.pixels[i + 3] = round(a * 255)

    def fill_shape(self, inside, box, rgb, samples=4):
        """Fills where inside(x, y) holds, within box, anti-aliased."""
        x0, y0, x1, y1 = box
        step = 1 / samples
        for y in range(max(0, int(y0)), min(self.height, math.ceil(y1))):
            for x in range(max(0, int(x0)), min(self.width, math.ceil(x1))):
                hits = sum(
                    inside(x + (i + 0.5) * step, y + (j + 0.5) * step)
                    for i in range(samples)
                    for j in range(samples)
                )
                if hits:
                    self.blend(x, y, rgb, hits / (samples * samples))

    def circle(self, cx, cy, r, rgb):
        self.fill_shape(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r,
                        (cx - r - 1, cy - r - 1, cx + r + 1, cy + r + 1), rgb)

    def line(self, ax, ay, bx, by, width, rgb):
        dx, dy = bx - ax, by - ay
        length2 = dx * dx + dy * dy or 1

        def inside(x, y):
            t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
            px, py = ax + t * dx, ay + t * dy
            return (x - px) ** 2 + (y - py) ** 2 <= (width / 2) ** 2

        pad = width + 1
        self.fill_shape(inside, (min(ax, bx) - pad, min(ay, by) - pad,
                                 max(ax, bx) + pad, max(ay, by) + pad), rgb)

    def rounded_rect(self, x0, y0, x1, y1, radius, rgb):
        def inside(x, y):
            cx = min(max(x, x0 + radius), x1 - radius)
            cy = min(max(y, y0 + radius), y1 - radius)
            return x0 <= x <= x1 and y0 <= y <= y1 and (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2

        self.fill_shape(inside, (x0 - 1, y0 - 1, x1 + 1, y1 + 1), rgb, samples=2)

    def graph(self, x, y, size, node_rgb, edge_rgb):
        """Three nodes, one on top feeding two below, in a size-by-size square at x, y."""
        r = size * 0.16
        top = (x + size * 0.5, y + size * 0.25)
        left = (x + size * 0.25, y + size * 0.72)
        right = (x + size * 0.75, y + size * 0.72)
        for end in (left, right):
            self.line(*top, *end, max(1.0, size * 0.07), edge_rgb)
        for cx, cy in (top, left, right):
            self.circle(cx, cy, r, node_rgb)

    def png(self):
        raw = b"".join(
            b"\x00" + bytes(self.pixels[y * self.width * 4:(y + 1) * self.width * 4])
            for y in range(self.height)
        )

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))

    def rgb(self):
        out = bytearray(self.width * self.height * 3)
        out[0::3] = self.pixels[0::4]
        out[1::3] = self.pixels[1::4]
        out[2::3] = self.pixels[2::4]
        return bytes(out)


def icon(size):
    canvas = Canvas(size, size)
    canvas.rounded_rect(0, 0, size, size, size * 0.18, BLUE)
    canvas.graph(size * 0.05, size * 0.05, size * 0.9, WHITE, GREY)
    return canvas


def picture(width, height):
    """The main page as it looks with a few graphs listed."""
    canvas = Canvas(width, height, DARK + (255,))
    unit = width / 100
    # Heading, search field and button.
    canvas.fill_rect(width * 0.3, unit * 2, width * 0.7, unit * 4, WHITE)
    canvas.fill_rect(width * 0.2, unit * 6, width * 0.68, unit * 8.5, PANEL)
    canvas.fill_rect(width * 0.7, unit * 6, width * 0.8, unit * 8.5, PANEL)
    y = unit * 11
    for folder in range(2):
        canvas.fill_rect(unit * 3, y, width - unit * 3, y + unit * 3, BLUE if folder else LIGHT_BLUE)
        canvas.fill_rect(unit * 4, y + unit * 1.2, unit * 14, y + unit * 1.8, WHITE)
        y += unit * 3.5
        for _ in range(2 if folder == 0 else 1):
            entry_height = unit * 12
            canvas.fill_rect(unit * 3, y, width - unit * 3, y + entry_height, (0x1B, 0x27, 0x3B))
            canvas.fill_rect(width * 0.42, y + unit, width * 0.58, y + unit * 1.8, GREY)
            # A wide pipeline graph: a row of elements joined by links.
            boxes = 6
            box_w, box_h = unit * 9, unit * 4
            gap = (width - unit * 10 - boxes * box_w) / (boxes - 1)
            by = y + unit * 4
            for b in range(boxes):
                bx = unit * 5 + b * (box_w + gap)
                canvas.fill_rect(bx, by, bx + box_w, by + box_h, WHITE)
                canvas.fill_rect(bx + unit * 0.3, by + unit * 0.3, bx + box_w - unit * 0.3,
                                 by + box_h - unit * 0.3, (0xAA, 0xDD, 0xFF))
                if b + 1 < boxes:
                    canvas.fill_rect(bx + box_w, by + box_h / 2 - unit * 0.15,
                                     bx + box_w + gap, by + box_h / 2 + unit * 0.15, GREY)
            y += entry_height + unit
        if y > height:
            break
    return canvas


def write_jpeg(canvas, path):
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
         "-s", f"{canvas.width}x{canvas.height}", "-i", "-", "-frames:v", "1",
         "-q:v", "3", str(path)],
        input=canvas.rgb(), check=True)


def main():
    IMAGES.mkdir(parents=True, exist_ok=True)
    for size in (16, 32, 57, 76, 96, 120, 128, 152, 180, 192, 196, 228):
        (IMAGES / f"favicon-{size}.png").write_bytes(icon(size).png())
    (IMAGES / "favicon.png").write_bytes(icon(16).png())
    write_jpeg(picture(2662, 1660), IMAGES / "nmb-dots-viewer.jpeg")
    write_jpeg(picture(1280, 707), IMAGES / "nmb-dots-viewer-video.jpeg")


if __name__ == "__main__":
    main()
